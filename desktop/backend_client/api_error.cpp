/*
 * Turns the body of a failed answer into an error value or a plain text. Both entry points read
 * the body as JSON to find a string member, and neither needs the parse to succeed: one falls back
 * on the cut raw body, the other has already built its message and only goes without a code.
 */
#include "desktop/backend_client/api_error.h"

#include <fmt/format.h>

#include "support/base/request_error.h"
#include "support/base/text.h"
#include "support/http/status.h"
#include "support/json/value.h"

namespace hesk::backend_client {

namespace {

// A body read as a document: a repeated key keeps its later value.
std::optional<support::json::Value> parse_body(std::string_view body) {
  auto value = support::json::Value::parse(body, support::json::Duplicates::keep_last);
  // The parse error is dropped because the callers can do without a document.
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<std::string> string_member(const support::json::Value& value, std::string_view key) {
  const support::json::Value* member = value.find(key);
  // A member of another type counts as absent, so {"error_code":7} falls through to the "message"
  // check.
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return *member->get_string();
}

std::string_view kind_name(ApiErrorKind kind) {
  switch (kind) {
    case ApiErrorKind::Status: return "Status";
    case ApiErrorKind::MissingApiKeys: return "MissingApiKeys";
    case ApiErrorKind::Transport: return "Transport";
    case ApiErrorKind::Parse: return "Parse";
  }
  return "ApiError";
}

}  // namespace

std::string ApiError::debug() const {
  if (!code_) return fmt::format("{}({})", kind_name(kind()), support::debug_quote(message_));
  return fmt::format("{}({}, code: {})", kind_name(kind()), support::debug_quote(message_),
                     support::debug_quote(*code_));
}

std::string api_error_text(std::string_view body) {
  if (auto value = parse_body(body)) {
    if (auto error = string_member(*value, "error")) return *error;
  }
  return support::cut_to_bytes(body, kApiErrorTextBytes);
}

ApiError api_error_from_body(std::string_view what, std::uint16_t status, std::string_view body) {
  std::string message = fmt::format("{} error {}: {}", what, support::http::status_text(status),
                                    support::error_body_excerpt(body, support::BodyCut::Bytes, kApiErrorBodyBytes));
  if (auto value = parse_body(body)) {
    // The body's own code is tried first: {"error_code":"quota","message":"API keys required"}
    // gives a Status error with the code "quota".
    if (auto code = string_member(*value, "error_code")) return ApiError::status(std::move(message), std::move(code));
    // An exact, case-sensitive match; an absent message is an empty optional and compares unequal.
    if (string_member(*value, "message") == "API keys required") return ApiError::missing_api_keys(std::move(message));
  }
  return ApiError::status(std::move(message), std::nullopt);
}

}  // namespace hesk::backend_client
