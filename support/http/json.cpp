/*
 * Parses a response body as JSON, turning a parse failure into an error with the response's URL.
 */
#include "support/http/json.h"

namespace support::http {

std::expected<json::Value, HttpError> read_json(const Response& response) {
  auto parsed = json::Value::parse(response.body);
  if (!parsed) return std::unexpected(HttpError::decode(response.url, parsed.error().text()));
  return std::move(*parsed);
}

}  // namespace support::http
