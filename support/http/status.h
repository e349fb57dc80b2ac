#pragma once
// HTTP status codes as the program writes them in messages: the number, a blank and the
// registered reason phrase ("404 Not Found"), or "<unknown status code>" for a number that has
// none.

#include <optional>
#include <string>
#include <string_view>

namespace support::http {

inline constexpr std::string_view kUnknownStatusReason = "<unknown status code>";

// The registered phrase of `code`, if it has one.
std::optional<std::string_view> standard_reason(int code);
// The registered phrase, or kUnknownStatusReason.
std::string_view status_reason(int code);
// "404 Not Found", "599 <unknown status code>".
std::string status_text(int code);

inline bool is_success_status(int code) { return code >= 200 && code <= 299; }
inline bool is_error_status(int code) { return code >= 400 && code <= 599; }

}  // namespace support::http
