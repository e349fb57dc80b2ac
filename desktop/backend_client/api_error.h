#pragma once
// How a failed backend answer becomes the error the user interface shows: the text, and for an
// error status the machine-readable code the interface acts on.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/base/error_value.h"

namespace hesk::backend_client {

// Longest body excerpt in an error status's message, in bytes cut at a character boundary.
inline constexpr std::size_t kApiErrorBodyBytes = 300;
// Longest raw body returned by api_error_text when the body carries no error string.
inline constexpr std::size_t kApiErrorTextBytes = 200;

enum class ApiErrorKind : std::uint8_t {
  Status = 0,          // a status outside 2xx
  MissingApiKeys = 1,  // such a status whose body says the user's service keys are missing
  Transport = 2,       // the request got no answer
  Parse = 3,           // an answer that could not be read as what the route expects
};

class ApiError : public support::ErrorValue<ApiError, ApiErrorKind> {
 public:
  // "{what} error {status}: {body excerpt}", the status as "404 Not Found"; `code` is the body's
  // own "error_code".
  static ApiError status(std::string message, std::optional<std::string> code) {
    return ApiError(ApiErrorKind::Status, std::move(message), std::move(code));
  }
  // The same message; the code is "missing_api_keys".
  static ApiError missing_api_keys(std::string message) {
    return ApiError(ApiErrorKind::MissingApiKeys, std::move(message), "missing_api_keys");
  }
  // "{request} failed: {client's description}".
  static ApiError transport(std::string message) {
    return ApiError(ApiErrorKind::Transport, std::move(message), std::nullopt);
  }
  // The route's parse text followed by the reader's or the client's description.
  static ApiError parse(std::string message) { return ApiError(ApiErrorKind::Parse, std::move(message), std::nullopt); }

  // Machine-readable code for the user interface ("missing_api_keys", or the body's own
  // "error_code"); none for the kinds without an answer's body.
  const std::optional<std::string>& code() const { return code_; }

  const std::string& display() const { return message_; }
  // The kind's name, the quoted message and, where there is one, the quoted code.
  std::string debug() const;

  bool operator==(const ApiError& other) const {
    return kind() == other.kind() && message_ == other.message_ && code_ == other.code_;
  }

 private:
  ApiError(ApiErrorKind kind, std::string message, std::optional<std::string> code)
      : ErrorValue(kind), message_(std::move(message)), code_(std::move(code)) {}

  std::string message_;
  std::optional<std::string> code_;
};

// The string member "error" of a JSON object body; otherwise the body cut to 200 bytes.
std::string api_error_text(std::string_view body);

// The error of a status outside 2xx for the request named `what` ("voice/polish").
ApiError api_error_from_body(std::string_view what, std::uint16_t status, std::string_view body);

}  // namespace hesk::backend_client
