#pragma once
// How a failed backend answer becomes the text the user interface shows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hesk::backend {

// Longest body excerpt in an error status's message, in bytes cut at a character boundary.
inline constexpr std::size_t kApiErrorBodyBytes = 300;
// Longest raw body returned by api_error_text when the body carries no error string.
inline constexpr std::size_t kApiErrorTextBytes = 200;

struct ApiError {
  // "{what} error {status}: {body excerpt}", the status as "404 Not Found".
  std::string message;
  // Machine-readable code for the user interface ("missing_api_keys", or the body's own
  // "error_code").
  std::optional<std::string> code;

  const std::string& display() const { return message; }
  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// The string member "error" of a JSON object body; otherwise the body cut to 200 bytes.
std::string api_error_text(std::string_view body);

// The error of a status outside 2xx for the request named `what` ("voice/polish").
ApiError api_error_from_body(std::string_view what, std::uint16_t status, std::string_view body);

}  // namespace hesk::backend
