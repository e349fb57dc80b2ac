#pragma once
// A request as the loopback server received it, kept for the test to inspect.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/http_server/reply.h"

namespace test_http {

// One part of a multipart/form-data body, its content byte for byte.
struct RecordedPart {
  std::string name;
  std::string file_name;     // empty when the part had none
  std::string content_type;  // empty when the part had none
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;   // as sent, still percent-encoded, without the query
  std::string query;  // as sent, without the "?"
  HeaderList headers;
  std::string body;                 // empty for multipart bodies, whose parts are below
  std::vector<RecordedPart> parts;  // in the order they were sent

  // The first value of a header, looked up without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_values(std::string_view name) const;
  // The first part of that name, or null.
  const RecordedPart* part(std::string_view name) const;
};

}  // namespace test_http
