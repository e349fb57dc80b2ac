#pragma once
// Reading a response body as JSON.

#include <expected>

#include "support/http/error.h"
#include "support/http/response.h"
#include "support/json/value.h"

namespace support::http {

// The body parsed strictly as one JSON value; a Decode error carrying the parser's sentence
// otherwise.
std::expected<json::Value, HttpError> read_json(const Response& response);

}  // namespace support::http
