#pragma once
// Collects the head of a response from the header lines curl hands over one at a time. A new
// status line starts a new head, so after redirects and interim (1xx) answers the parser holds
// the head of the latest response.

#include <string_view>
#include <vector>

#include "support/http/headers.h"

namespace support::http::detail {

class HeadParser {
 public:
  // One line as received, with or without its line ending.
  void feed(std::string_view line);

  // The blank line ending the current head has been seen.
  bool complete() const { return complete_; }
  int status() const { return status_; }
  Headers headers() const;

 private:
  int status_ = 0;
  std::vector<Headers::Entry> entries_;
  bool complete_ = false;
};

}  // namespace support::http::detail
