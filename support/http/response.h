#pragma once
// What a server answered: the head (status and fields) and, for whole responses, the body.

#include <string>
#include <string_view>

#include "support/http/headers.h"
#include "support/http/status.h"

namespace support::http {

struct ResponseHead {
  int status = 0;
  Headers headers;
  std::string url;  // where the response came from, after any redirects

  std::string_view reason() const { return status_reason(status); }
  bool is_success() const { return is_success_status(status); }
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  std::string url;  // where the response came from, after any redirects

  std::string_view reason() const { return status_reason(status); }
  bool is_success() const { return is_success_status(status); }
};

}  // namespace support::http
