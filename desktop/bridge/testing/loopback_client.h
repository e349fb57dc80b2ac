#pragma once
// A small HTTP client over raw sockets for tests of the loopback bridge: it can send any header
// (or leave one out), read answers whole and event streams piece by piece, and open a printed
// window address the way a browser does (launch code, cookie, page) to find the window's token.

#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json/value.h"
#include "testing/http_server/raw_connection.h"

namespace hesk::bridge::testing {

// How long a test waits in real time for something the bridge does at once; a failure guard.
inline constexpr auto kRealBound = std::chrono::seconds(5);

inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct HttpAnswer {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;  // every byte received for this answer

  std::string header(std::string_view name) const {
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(std::string_view name) const { return headers.count(lower(name)) > 0; }
};

// One client connection, driven by hand.
class Wire {
 public:
  explicit Wire(std::uint16_t port) : connection_(port) {}

  bool connected() const { return connection_.connected(); }
  bool send(std::string_view bytes) { return connection_.send(bytes); }
  void close() { connection_.close(); }
  // Reads more bytes within `bound`; false when the server closed or nothing came.
  bool read_more(std::chrono::steady_clock::duration bound = kRealBound) { return connection_.read_more(bound); }
  bool closed_by_server() const { return connection_.closed_by_server(); }
  // Waits until the server closes the connection, reading whatever comes.
  bool wait_closed(std::chrono::steady_clock::duration bound = kRealBound) { return connection_.wait_closed(bound); }

  // One whole answer with a Content-Length body. The guard is on silence, not on the whole
  // answer: a large answer on a loaded machine takes as long as its bytes take, and fails only
  // when the bridge stops sending for a whole bound.
  std::optional<HttpAnswer> read_answer() {
    for (;;) {
      if (auto answer = take_answer()) return answer;
      if (!read_more(kRealBound)) return take_answer();
    }
  }

  // The head of an answer whose body is chunked; the body follows through next_chunk_bytes().
  std::optional<HttpAnswer> read_stream_head() {
    auto until = std::chrono::steady_clock::now() + kRealBound;
    while (buffer().find("\r\n\r\n") == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until || !read_more(until - std::chrono::steady_clock::now())) {
        return std::nullopt;
      }
    }
    std::size_t end = buffer().find("\r\n\r\n");
    HttpAnswer answer = parse_head(buffer().substr(0, end));
    buffer().erase(0, end + 4);
    return answer;
  }

  // Decodes the chunks of a chunked body that have arrived, waiting up to `bound` for at least
  // one; true once the last chunk came.
  bool read_chunks(std::string& out, std::chrono::steady_clock::duration bound) {
    auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      bool decoded = false;
      for (;;) {
        std::size_t line = buffer().find("\r\n");
        if (line == std::string::npos) break;
        std::size_t size = std::stoul(buffer().substr(0, line), nullptr, 16);
        if (buffer().size() < line + 2 + size + 2) break;
        if (size == 0) {
          buffer().erase(0, line + 4);
          return true;
        }
        out += buffer().substr(line + 2, size);
        buffer().erase(0, line + 2 + size + 2);
        decoded = true;
      }
      if (decoded || std::chrono::steady_clock::now() >= until) return false;
      if (!read_more(until - std::chrono::steady_clock::now())) return false;
    }
  }

 private:
  static HttpAnswer parse_head(const std::string& head) {
    HttpAnswer answer;
    answer.raw = head + "\r\n\r\n";
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    if (status_line.size() >= 12) answer.status = std::stoi(status_line.substr(9, 3));
    std::size_t at = line_end;
    while (at != std::string::npos && at < head.size()) {
      std::size_t start = at + 2;
      std::size_t end = head.find("\r\n", start);
      std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        answer.headers.emplace(lower(line.substr(0, colon)), value);
      }
      at = end;
    }
    return answer;
  }

  std::optional<HttpAnswer> take_answer() {
    std::size_t end = buffer().find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    HttpAnswer answer = parse_head(buffer().substr(0, end));
    std::size_t length = answer.has_header("Content-Length") ? std::stoul(answer.header("Content-Length")) : 0;
    if (buffer().size() < end + 4 + length) return std::nullopt;
    answer.body = buffer().substr(end + 4, length);
    answer.raw += answer.body;
    buffer().erase(0, end + 4 + length);
    return answer;
  }

  std::string& buffer() { return connection_.received(); }

  test_http::RawConnection connection_;
};

// One request's text; a header given as nullopt is left out.
struct RequestSpec {
  std::string method = "POST";
  std::string path;
  std::optional<std::string> host;  // default: the bridge's own
  std::optional<std::string> origin;
  std::optional<std::string> token;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// An event stream as a page holds it.
class StreamClient {
 public:
  explicit StreamClient(std::uint16_t port) : wire_(port) {}

  bool open(const std::string& request) {
    if (!wire_.send(request)) return false;
    auto head = wire_.read_stream_head();
    if (!head) return false;
    head_ = *head;
    if (head_.status != 200) return false;
    auto first = next_message();
    if (!first || !first->find("stream")) return false;
    id_ = *first->find("stream")->as_u64();
    return true;
  }
  const HttpAnswer& head() const { return head_; }
  std::uint64_t id() const { return id_; }

  // The next message within `bound`, as JSON; nothing when none came.
  std::optional<support::json::Value> next_message(std::chrono::steady_clock::duration bound = kRealBound) {
    auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      std::size_t end = body_.find("\n\n");
      if (end != std::string::npos) {
        std::string block = body_.substr(0, end);
        body_.erase(0, end + 2);
        raw_messages_ += block + "\n\n";
        if (!block.starts_with("data: ")) return std::nullopt;
        auto parsed = support::json::Value::parse(block.substr(6));
        if (!parsed) return std::nullopt;
        return *parsed;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= until) return std::nullopt;
      if (wire_.read_chunks(body_, until - now)) ended_ = last_chunk_ = true;
      if (wire_.closed_by_server()) ended_ = true;
      if (ended_ && body_.find("\n\n") == std::string::npos) return std::nullopt;
    }
  }
  // The stream's last chunk came, or the server closed the connection.
  bool ended() const { return ended_; }
  bool got_last_chunk() const { return last_chunk_; }
  const std::string& raw_messages() const { return raw_messages_; }
  Wire& wire() { return wire_; }

 private:
  Wire wire_;
  HttpAnswer head_;
  std::uint64_t id_ = 0;
  std::string body_;
  std::string raw_messages_;
  bool ended_ = false;
  bool last_chunk_ = false;
};

// The text of one request to the server at `host`.
inline std::string request_text(const RequestSpec& spec, const std::string& host) {
  std::string text = spec.method + " " + spec.path + " HTTP/1.1\r\n";
  text += "Host: " + spec.host.value_or(host) + "\r\n";
  if (spec.origin) text += "Origin: " + *spec.origin + "\r\n";
  if (spec.token) text += "X-Tolvane-Token: " + *spec.token + "\r\n";
  for (const auto& [name, value] : spec.headers) text += name + ": " + value + "\r\n";
  if (spec.method == "POST" || !spec.body.empty()) {
    text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(spec.body.size()) + "\r\n";
  }
  return text + "\r\n" + spec.body;
}

// The meta record a bridged page carries, unescaped from its element's attribute.
inline std::optional<support::json::Value> page_meta(const std::string& html) {
  std::string marker = "data-tolvane-meta=\"";
  std::size_t at = html.find(marker);
  if (at == std::string::npos) return std::nullopt;
  at += marker.size();
  std::string escaped = html.substr(at, html.find('"', at) - at);
  std::string text;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped.compare(i, 6, "&quot;") == 0) {
      text += '"';
      i += 5;
    } else if (escaped.compare(i, 5, "&amp;") == 0) {
      text += '&';
      i += 4;
    } else {
      text += escaped[i];
    }
  }
  auto parsed = support::json::Value::parse(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The origin ("http://<host>:<port>") an address begins with; empty when it is no http address.
inline std::string origin_of(std::string_view address) {
  constexpr std::string_view scheme = "http://";
  if (!address.starts_with(scheme)) return {};
  std::size_t end = address.find_first_of("/?#", scheme.size());
  return std::string(address.substr(0, end));
}

// The Host header that goes with `origin`.
inline std::string host_of(std::string_view origin) {
  constexpr std::string_view scheme = "http://";
  return std::string(origin.starts_with(scheme) ? origin.substr(scheme.size()) : origin);
}

// A printed address opened as a browser opens it: the launch code is spent for a cookie, and the
// page is fetched with it.
struct OpenedWindow {
  std::string origin;  // the address's origin, where the cookie lives
  HttpAnswer redirect;
  std::string cookie;  // "name=value"
  HttpAnswer page;
  std::optional<support::json::Value> meta;  // none: the page came without the bridge
};

inline std::optional<HttpAnswer> exchange(std::uint16_t port, const RequestSpec& spec) {
  Wire wire(port);
  if (!wire.send(request_text(spec, "127.0.0.1:" + std::to_string(port)))) return std::nullopt;
  return wire.read_answer();
}

inline std::optional<HttpAnswer> get(std::uint16_t port, std::string path,
                                     std::vector<std::pair<std::string, std::string>> headers = {},
                                     std::optional<std::string> host = std::nullopt) {
  RequestSpec spec;
  spec.method = "GET";
  spec.path = std::move(path);
  spec.headers = std::move(headers);
  spec.host = std::move(host);
  return exchange(port, spec);
}

// `address` is "http://<host>:<port>/<page>#<fragment>", reached at 127.0.0.1:<port>.
inline std::optional<OpenedWindow> open_address(std::uint16_t port, std::string_view address) {
  OpenedWindow out;
  out.origin = origin_of(address);
  if (!out.origin.ends_with(":" + std::to_string(port))) return std::nullopt;
  const std::string host = host_of(out.origin);
  std::string path(address.substr(out.origin.size()));
  path = path.substr(0, path.find('#'));
  auto redirect = get(port, path, {{"Sec-Fetch-Site", "none"}}, host);
  if (!redirect) return std::nullopt;
  out.redirect = *redirect;
  std::string set_cookie = redirect->header("Set-Cookie");
  out.cookie = set_cookie.substr(0, set_cookie.find(';'));
  auto page = get(port, redirect->header("Location"), {{"Cookie", out.cookie}, {"Sec-Fetch-Site", "none"}}, host);
  if (!page) return std::nullopt;
  out.page = *page;
  out.meta = page_meta(page->body);
  return out;
}

// A bridge request as the page of `origin` with `token` makes it.
inline RequestSpec bridge_request(std::string_view origin, const std::string& token, std::string path,
                                  std::string body) {
  RequestSpec spec;
  spec.path = std::move(path);
  spec.host = host_of(origin);
  spec.origin = std::string(origin);
  spec.token = token;
  spec.body = std::move(body);
  return spec;
}

// A bridge request as the page with `token` makes it, on the bare address of `port`.
inline RequestSpec bridge_request(std::uint16_t port, const std::string& token, std::string path, std::string body) {
  return bridge_request("http://127.0.0.1:" + std::to_string(port), token, std::move(path), std::move(body));
}

}  // namespace hesk::bridge::testing
