/*
 * Builds HTTP requests in memory; nothing is sent from here. Request::make fills in the method and
 * URL, and each setter then changes one piece and returns the same object, so calls can be
 * chained. The body setters share one variant, so the last one called decides the body, while
 * header fields add up.
 */
#include "support/http/request.h"

namespace support::http {

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
    case Method::Options: return "OPTIONS";
  }
  // Reached only when `method` holds no named enumerator, for example after a cast. Without a
  // default case the compiler can warn when a new enumerator is not handled above.
  return "GET";
}

MultipartPart MultipartPart::text(std::string name, std::string value) {
  // Both optionals stay unset here, while file() sets both even when given empty strings.
  return {std::move(name), std::move(value), std::nullopt, std::nullopt};
}

MultipartPart MultipartPart::file(std::string name, std::string bytes, std::string file_name,
                                  std::string content_type) {
  return {std::move(name), std::move(bytes), std::move(file_name), std::move(content_type)};
}

Request Request::make(Method method, std::string url) {
  Request request;
  request.method = method;
  request.url = std::move(url);
  return request;
}

// The setters return a reference to this object, so a chain that starts from a temporary must be
// used or copied within the same expression.
Request& Request::header(std::string name, std::string value) {
  headers.add(std::move(name), std::move(value));
  return *this;
}

Request& Request::bytes(std::string data, std::string content_type) {
  body = BytesBody{std::move(data), std::move(content_type)};
  return *this;
}

Request& Request::json_text(std::string encoded) {
  body = JsonBody{std::move(encoded)};
  return *this;
}

// Encodes at once, so later changes to `value` do not reach the request.
Request& Request::json(const json::Value& value) { return json_text(value.dump()); }

Request& Request::multipart(std::vector<MultipartPart> parts) {
  body = MultipartBody{std::move(parts)};
  return *this;
}

Request& Request::timeout(Duration d) {
  // Zero is stored as a real deadline that is due at once, not as "no deadline".
  options.timeout = d;
  return *this;
}

Request& Request::connect_timeout(Duration d) {
  options.connect_timeout = d;
  return *this;
}

Request& Request::read_timeout(Duration d) {
  options.read_timeout = d;
  return *this;
}

Request& Request::redirects(RedirectPolicy policy) {
  options.redirects = policy;
  return *this;
}

Request& Request::proxy(ProxyPolicy policy) {
  options.proxy = std::move(policy);
  return *this;
}

Request& Request::user_agent(std::string agent) {
  options.user_agent = std::move(agent);
  return *this;
}

Request& Request::extra_ca_file(std::string pem_path) {
  options.extra_ca_file = std::move(pem_path);
  return *this;
}

}  // namespace support::http
