#include "support/http/detail/head_parser.h"

#include <charconv>
#include <string>

#include "support/base/text.h"

namespace support::http::detail {

namespace {

std::string_view strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// "HTTP/1.1 404 Not Found", "HTTP/2 200": the three digits after the first blank.
int parse_status(std::string_view line) {
  auto blank = line.find(' ');
  if (blank == std::string_view::npos) return 0;
  std::string_view rest = line.substr(blank + 1);
  int code = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
  if (error != std::errc() || end - rest.data() != 3) return 0;
  return code;
}

}  // namespace

void HeadParser::feed(std::string_view raw) {
  std::string_view line = strip_line_end(raw);
  if (line.starts_with("HTTP/")) {
    status_ = parse_status(line);
    entries_.clear();
    complete_ = false;
    return;
  }
  if (complete_) return;  // trailers after the body are not part of the head
  if (line.empty()) {
    complete_ = true;
    return;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !entries_.empty()) {
    // An obsolete folded continuation: it belongs to the previous field's value.
    entries_.back().second += ' ';
    entries_.back().second += trim_ascii(line);
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  entries_.emplace_back(std::string(trim_ascii(line.substr(0, colon))),
                        std::string(trim_ascii(line.substr(colon + 1))));
}

Headers HeadParser::headers() const {
  Headers headers;
  for (const auto& [name, value] : entries_) headers.add(name, value);
  return headers;
}

}  // namespace support::http::detail
