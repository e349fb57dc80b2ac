#pragma once
// An HTTP request: method, URL, header fields, body and per-request options. Options left
// unset take the client's defaults, and those left unset there take the built-in ones (no
// deadlines, up to 10 redirects, proxies from the environment).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/http/headers.h"
#include "support/json/value.h"
#include "support/time/clock.h"

namespace support::http {

enum class Method { Get, Head, Post, Put, Patch, Delete, Options };
std::string_view method_name(Method method);

// One part of a multipart/form-data body, held in memory.
struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;

  static MultipartPart text(std::string name, std::string value);
  static MultipartPart file(std::string name, std::string bytes, std::string file_name, std::string content_type);
};

struct BytesBody {
  std::string bytes;
  std::string content_type;  // "application/octet-stream" when empty
};
// Encoded JSON text, sent as "application/json".
struct JsonBody {
  std::string text;
};
struct MultipartBody {
  std::vector<MultipartPart> parts;
};
using Body = std::variant<std::monostate, BytesBody, JsonBody, MultipartBody>;

struct RedirectPolicy {
  bool follow = true;
  std::size_t max_redirects = 10;  // what the usual HTTP clients allow

  static RedirectPolicy none() { return {false, 0}; }
  static RedirectPolicy limited(std::size_t max) { return {true, max}; }
};

struct ProxyPolicy {
  enum class Mode {
    FromEnvironment,  // http_proxy/HTTP_PROXY, https_proxy/HTTPS_PROXY, all_proxy/ALL_PROXY, no_proxy/NO_PROXY
    Direct,           // never a proxy
    Fixed,            // always `url` (except for loopback hosts)
  };
  Mode mode = Mode::FromEnvironment;
  std::string url;

  static ProxyPolicy from_environment() { return {}; }
  static ProxyPolicy direct() { return {Mode::Direct, {}}; }
  static ProxyPolicy fixed(std::string url) { return {Mode::Fixed, std::move(url)}; }
};

struct RequestOptions {
  // From the start of sending until the whole response has arrived.
  std::optional<Duration> timeout;
  // From the start until the connection (TLS included) is established.
  std::optional<Duration> connect_timeout;
  // Longest wait for the response head, and then between two pieces of the body.
  std::optional<Duration> read_timeout;
  std::optional<RedirectPolicy> redirects;
  std::optional<ProxyPolicy> proxy;
  std::optional<std::string> user_agent;
  // A PEM file of certificates trusted in addition to the system's roots.
  std::optional<std::string> extra_ca_file;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  Headers headers;
  Body body;
  RequestOptions options;

  static Request make(Method method, std::string url);
  static Request get(std::string url) { return make(Method::Get, std::move(url)); }
  static Request head(std::string url) { return make(Method::Head, std::move(url)); }
  static Request post(std::string url) { return make(Method::Post, std::move(url)); }
  static Request put(std::string url) { return make(Method::Put, std::move(url)); }
  static Request patch(std::string url) { return make(Method::Patch, std::move(url)); }
  static Request del(std::string url) { return make(Method::Delete, std::move(url)); }

  Request& header(std::string name, std::string value);
  Request& bytes(std::string bytes, std::string content_type);
  Request& json_text(std::string encoded);
  Request& json(const json::Value& value);  // compact, members in their declared order
  Request& multipart(std::vector<MultipartPart> parts);
  Request& timeout(Duration d);
  Request& connect_timeout(Duration d);
  Request& read_timeout(Duration d);
  Request& redirects(RedirectPolicy policy);
  Request& proxy(ProxyPolicy policy);
  Request& user_agent(std::string agent);
  Request& extra_ca_file(std::string pem_path);
};

}  // namespace support::http
