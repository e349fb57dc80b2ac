/*
 * Formats the failure messages with fmt and hands body shortening to the text helpers, the cut
 * mode deciding whether the limit counts characters or bytes.
 */
#include "support/base/request_error.h"

#include <fmt/format.h>

#include "support/base/text.h"

namespace support {

std::string request_failed(std::string_view request, std::string_view cause) {
  return fmt::format("{} failed: {}", request, cause);
}

std::string parse_failed(std::string_view what, std::string_view cause) {
  return fmt::format("parse {}: {}", what, cause);
}

std::string error_body_excerpt(std::string_view body, BodyCut cut, std::size_t limit) {
  return cut == BodyCut::Chars ? cut_to_chars(body, limit) : cut_to_bytes(body, limit);
}

}  // namespace support
