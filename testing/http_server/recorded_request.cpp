/*
 * Looks up headers and multipart parts by scanning them in the order they are stored, so the first
 * match wins.
 */
#include "testing/http_server/recorded_request.h"

#include <algorithm>
#include <cctype>

namespace test_http {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  // The four-iterator form also compares lengths, so "Host" does not match "Hos".
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) values.push_back(value);
  }
  return values;
}

// Names must match in case here. The pointer goes into parts, so it is valid only while this
// request lives and parts is unchanged.
const RecordedPart* RecordedRequest::part(std::string_view name) const {
  for (const auto& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace test_http
