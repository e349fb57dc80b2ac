#include "desktop/config/asset_http.h"

#include "desktop/config/log_targets.h"

#include <httplib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "desktop/config/bridge_contract.h"
#include "desktop/config/detail/connection_front.h"
#include "support/base/catch_all.h"
#include "support/log/log.h"

namespace hesk::config {
namespace detail {

// httplib's request parser and router, fed from the connection front instead of its own sockets.
// Named rather than file-local: the server's Impl holds one, and GCC warns about a member of a
// file-local type once files are compiled together.
class AssetRouter : public httplib::Server {
 public:
  // httplib takes an invalid listening socket for a shutdown and cuts streamed answers short.
  // This router never listens or stops itself, so the value is only ever compared.
  AssetRouter() { svr_sock_ = 0; }
  ~AssetRouter() override { svr_sock_ = INVALID_SOCKET; }

  // Parses the head, routes it and writes the answer; false when the connection must close.
  bool answer(httplib::Stream& stream, bool last, bool& client_closes,
              const std::function<void(httplib::Request&)>& setup) {
    return process_request(stream, last, client_closes, setup);
  }
};

}  // namespace detail

namespace {

// No site may show these pages in a frame of its own.
httplib::Headers framing_refused() {
  return {{"Content-Security-Policy", "frame-ancestors 'none'"}, {"X-Frame-Options", "DENY"}};
}

class HeadStream final : public httplib::Stream {
 public:
  explicit HeadStream(detail::RequestConnection& connection) : connection_(connection) {}
  bool is_readable() const override { return connection_.head_left(); }
  bool is_writable() const override { return !connection_.timed_out(); }
  ssize_t read(char* ptr, size_t size) override { return connection_.read(ptr, size); }
  // Once a hook has taken the request, its owner writes the answer: the router's is dropped.
  ssize_t write(const char* ptr, size_t size) override {
    if (connection_.held()) return static_cast<ssize_t>(size);
    return connection_.write(ptr, size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = connection_.remote_ip();
    port = connection_.remote_port();
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return connection_.socket(); }

 private:
  detail::RequestConnection& connection_;
};

bridge::RequestFacts facts_of(const httplib::Request& req) {
  bridge::RequestFacts f;
  auto header = [&](const char* name) -> std::optional<std::string_view> {
    auto it = req.headers.find(name);
    if (it == req.headers.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  f.host = header("Host");
  f.origin = header("Origin");
  f.token = header(std::string(bridge::kTokenHeader).c_str());
  f.sec_fetch_site = header("Sec-Fetch-Site");
  return f;
}

std::optional<std::string_view> header_of(const httplib::Request& req, const char* name) {
  auto it = req.headers.find(name);
  if (it == req.headers.end()) return std::nullopt;
  return std::string_view(it->second);
}

RouteRequest route_request_of(const httplib::Request& req) {
  RouteRequest r;
  r.method = req.method;
  r.path = req.path;
  for (const auto& [key, value] : req.params) r.query.emplace_back(key, value);
  r.facts = facts_of(req);
  r.cookie = header_of(req, "Cookie");
  r.body = req.body;
  r.client_closes = req.get_header_value("Connection") == "close";
  return r;
}

void write_answer(const RouteAnswer& answer, httplib::Response& res) {
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  res.set_content(answer.body, answer.content_type);
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// The status line and headers of an answer written past the router, framing refusal included.
std::string head_bytes(const RouteAnswer& answer, std::string_view framing) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n", answer.status, reason_phrase(answer.status),
                                 answer.content_type);
  for (const auto& [name, value] : framing_refused()) head += fmt::format("{}: {}\r\n", name, value);
  for (const auto& [name, value] : answer.headers) head += fmt::format("{}: {}\r\n", name, value);
  head += framing;
  head += "\r\n";
  return head;
}

// A request a hook took: its answer goes out through the connection front's held connection.
class HeldAnswer final : public LaterAnswer {
 public:
  HeldAnswer(detail::HeldConnection connection, bool keep_alive)
      : connection_(std::move(connection)), keep_alive_(keep_alive) {}
  ~HeldAnswer() override {
    // An owner that lets go unanswered leaves the client a status, not a closed connection it
    // would read as a network failure.
    if (!started_) {
      RouteAnswer dropped;
      dropped.status = 500;
      dropped.body = "the request was dropped without an answer";
      answer(dropped);
    } else if (streaming_) {
      close();
    }
  }

  void answer(const RouteAnswer& answer) override {
    if (started_.exchange(true)) return;
    std::string bytes = head_bytes(answer, fmt::format("Content-Length: {}\r\nConnection: {}\r\n", answer.body.size(),
                                                       keep_alive_ ? "keep-alive" : "close"));
    bytes += answer.body;
    connection_.send(bytes, /*bounded=*/false);
    connection_.finish(keep_alive_);
  }

  bool open_stream(const RouteAnswer& head) override {
    if (started_.exchange(true)) return false;
    streaming_ = true;
    if (!connection_.send(head_bytes(head, "Transfer-Encoding: chunked\r\n"))) return false;
    return head.body.empty() || send(head.body);
  }

  bool send(std::string_view piece) override {
    if (!streaming_) return false;
    if (piece.empty()) return !connection_.closed();  // an empty chunk would end the stream
    return connection_.send(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece));
  }

  bool closed() const override { return connection_.closed(); }

  void close() override {
    if (streaming_) {
      // The last chunk ends the stream cleanly, so the reader sees an end and not a failure.
      connection_.send("0\r\n\r\n");
      connection_.finish(false);
      return;
    }
    started_ = true;
    connection_.close();
  }

 private:
  detail::HeldConnection connection_;
  bool keep_alive_;
  std::atomic<bool> started_{false};
  std::atomic<bool> streaming_{false};
};

// The connection a worker is answering; the router's handlers reach it through here.
thread_local detail::RequestConnection* answering_connection = nullptr;

// Ranges of one request are few in practice; more (or more bytes than the file holds) get the
// whole file instead, so a request cannot make the server read a file many times over.
constexpr std::size_t kMaxRanges = 16;
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::string_view kBoundary = "hesk-byteranges-7d4f2a9c";

struct ByteRange {
  std::size_t first;
  std::size_t last;  // inclusive
};

// The asked ranges that lie in the file, clipped to its end; "N-", "-N" and "A-B" forms.
std::vector<ByteRange> satisfiable_ranges(const httplib::Ranges& asked, std::size_t size) {
  std::vector<ByteRange> out;
  for (const auto& [a, b] : asked) {
    if (size == 0) break;
    if (a < 0 && b < 0) continue;
    std::size_t first, last;
    if (a < 0) {  // the last b bytes
      if (b == 0) continue;
      std::size_t n = std::min(static_cast<std::size_t>(b), size);
      first = size - n;
      last = size - 1;
    } else {
      first = static_cast<std::size_t>(a);
      if (first >= size) continue;
      last = b < 0 ? size - 1 : std::min(static_cast<std::size_t>(b), size - 1);
      if (b >= 0 && static_cast<std::size_t>(b) < first) continue;
    }
    out.push_back({first, last});
  }
  return out;
}

bool read_span(const std::string& path, std::size_t offset, std::size_t length, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in || !in.seekg(static_cast<std::streamoff>(offset))) return false;
  out.assign(length, '\0');
  in.read(out.data(), static_cast<std::streamsize>(length));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return true;
}

}  // namespace

std::size_t connection_cap_for(std::size_t descriptor_limit) {
  std::size_t spare = descriptor_limit > kDescriptorsKeptForTheProgram * 2
                          ? descriptor_limit - kDescriptorsKeptForTheProgram
                          : descriptor_limit / 2;
  return std::clamp<std::size_t>(spare, 2, kMaxConnections);
}

std::string_view local_file_content_type(std::string_view path) {
  if (path.ends_with(".wav")) return "audio/wav";
  if (path.ends_with(".mp3")) return "audio/mpeg";
  if (path.ends_with(".ogg") || path.ends_with(".opus")) return "audio/ogg";
  if (path.ends_with(".m4a")) return "audio/mp4";
  if (path.ends_with(".webm")) return "audio/webm";
  if (path.ends_with(".flac")) return "audio/flac";
  return content_type_for(path);
}

struct AssetHttpServer::Impl {
  Options options;
  detail::AssetRouter router;
  std::optional<bridge::BridgeAccess> access;
  std::unique_ptr<detail::ConnectionFront> front;

  bool answer(detail::RequestConnection& connection) {
    HeadStream stream(connection);
    bool client_closes = false;
    bool has_body = false;
    answering_connection = &connection;
    bool written = router.answer(stream, connection.last_request(), client_closes, [&](httplib::Request& req) {
      has_body = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
      // Answers go out as they are: compressing them again on every request, for a reader on this
      // machine, cost the script module about two seconds of one core per window load.
      req.headers.erase("Accept-Encoding");
      // The embedded pages are small and answered whole; only local audio is sought by range.
      if (!req.path.starts_with(bridge::kLocalAssetPrefix)) req.ranges.clear();
    });
    answering_connection = nullptr;
    // Without hooks every route is a GET and a body is never read, so the bytes after the head
    // are no next request; with hooks the front collects a body whole before the head comes here.
    return written && !client_closes && !(has_body && !options.hooks);
  }

  void serve_route(const httplib::Request& req, httplib::Response& res) {
    if (auto host = access->check_host(facts_of(req)); !host) return refuse(res, 403, host.error());
    detail::RequestConnection* connection = answering_connection;
    RouteRequest request = route_request_of(req);
    std::shared_ptr<LaterAnswer> taken;
    TakeRequest take = [&]() -> std::shared_ptr<LaterAnswer> {
      if (!taken) {
        taken = std::make_shared<HeldAnswer>(connection->hold(), !request.client_closes && !connection->last_request());
      }
      return taken;
    };
    auto answered = options.hooks->route(request, take);
    if (taken) {
      if (answered) taken->answer(*answered);
      return;
    }
    if (!answered) return refuse(res, 500, "the request was not answered");
    write_answer(*answered, res);
  }

  void refuse(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
  }

  void serve_page_request(const httplib::Request& req, httplib::Response& res) {
    if (access->addressed_to_bare_loopback(facts_of(req))) {
      // The bare address only leads to the pages' own name, where their cookies live; it serves
      // nothing itself, so no cookie is ever set for it.
      res.status = 307;
      res.set_header("Location", access->origin() + (req.target.starts_with('/') ? req.target : "/"));
      res.set_header("Cache-Control", "no-store");
      res.set_content("the pages are served at " + access->origin() + "\n", "text/plain; charset=utf-8");
      return;
    }
    if (auto host = access->check_host(facts_of(req)); !host) return refuse(res, 403, host.error());
    auto page = serve_page(options.table, req.path);
    if (!page) return refuse(res, 404, "no entry page in this build");
    if (options.hooks && options.hooks->page && page->content_type.starts_with("text/html")) {
      RouteAnswer answer;
      answer.content_type = std::string(page->content_type);
      answer.body = std::move(page->body);
      options.hooks->page(route_request_of(req), answer);
      return write_answer(answer, res);
    }
    res.status = 200;
    // The built scripts and styles are named for their content, so the web view may keep them and
    // its compiled code between window loads; the entry page (and every fallback to it) is not.
    if (page->key.starts_with("/assets/")) res.set_header("Cache-Control", "public, max-age=31536000, immutable");
    res.set_content(std::move(page->body), std::string(page->content_type));
  }

  void serve_local_file(const httplib::Request& req, httplib::Response& res) {
    if (auto allowed = access->check_local_asset(facts_of(req)); !allowed) return refuse(res, 403, allowed.error());
    if (!options.local_files) return refuse(res, 404, "no local files are served here");
    std::string requested = req.path.substr(bridge::kLocalAssetPrefix.size());
    auto real = options.local_files->resolve(requested);
    if (!real) {
      bool outside = real.error().starts_with("asset protocol not configured");
      support::log::debug(kConfigLog, fmt::format("[assets] local file refused: {}", real.error()));
      return refuse(res, outside ? 403 : 404, real.error());
    }
    std::error_code ec;
    auto size = static_cast<std::size_t>(std::filesystem::file_size(*real, ec));
    if (ec) return refuse(res, 404, "asset not found: " + requested);
    std::string path = real->string();
    std::string type(local_file_content_type(path));

    // Ranges are answered here rather than by the server library, whose multipart answers over a
    // streamed body carry a wrong total size.
    auto& request_ranges = const_cast<httplib::Request&>(req).ranges;
    httplib::Ranges asked = std::move(request_ranges);
    request_ranges.clear();
    auto ranges = satisfiable_ranges(asked, size);
    if (!asked.empty() && ranges.empty()) {
      res.set_header("Content-Range", fmt::format("bytes */{}", size));
      return refuse(res, 416, "range not satisfiable");
    }
    std::size_t asked_bytes = 0;
    for (const auto& r : ranges) asked_bytes += r.last - r.first + 1;
    if (ranges.size() > kMaxRanges || asked_bytes > size) ranges.clear();  // answer the whole file

    if (ranges.size() > 1) {
      std::string body;
      for (const auto& r : ranges) {
        std::string part;
        if (!read_span(path, r.first, r.last - r.first + 1, part))
          return refuse(res, 404, "asset not found: " + requested);
        body += fmt::format("--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n", kBoundary, type,
                            r.first, r.last, size);
        body += part;
        body += "\r\n";
      }
      body += fmt::format("--{}--\r\n", kBoundary);
      res.status = 206;
      res.set_content(std::move(body), fmt::format("multipart/byteranges; boundary={}", kBoundary));
      return;
    }
    std::size_t first = 0, length = size;
    if (ranges.size() == 1) {
      first = ranges[0].first;
      length = ranges[0].last - first + 1;
      res.status = 206;
      res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", first, ranges[0].last, size));
    }
    res.set_content_provider(
        length, type, [path, first](std::size_t offset, std::size_t count, httplib::DataSink& sink) {
          return support::run_catching(false, [&] {
            std::string chunk;
            if (!read_span(path, first + offset, std::min<std::size_t>(count, kChunkBytes), chunk) || chunk.empty()) {
              return false;
            }
            return sink.write(chunk.data(), chunk.size());
          });
        });
  }
};

AssetHttpServer::AssetHttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AssetHttpServer::~AssetHttpServer() { stop(); }

support::Result<std::unique_ptr<AssetHttpServer>> AssetHttpServer::start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (!impl->options.clock) impl->options.clock = support::real_clock();
  Impl* raw = impl.get();
  const std::string local_prefix = std::string(bridge::kLocalAssetPrefix) + ".*";
  raw->router.Get(local_prefix, [raw](const httplib::Request& req, httplib::Response& res) {
    support::run_catching([&] { raw->serve_local_file(req, res); });
  });
  if (raw->options.hooks) {
    // The prefix is a plain path ("/__bridge/"): nothing in it needs escaping for the pattern.
    const std::string hooked = raw->options.hooks->prefix + ".*";
    auto route = [raw](const httplib::Request& req, httplib::Response& res) {
      support::run_catching([&] { raw->serve_route(req, res); });
    };
    raw->router.Get(hooked, route);
    raw->router.Post(hooked, route);
    raw->router.Put(hooked, route);
    raw->router.Patch(hooked, route);
    raw->router.Delete(hooked, route);
    raw->router.Options(hooked, route);
  }
  raw->router.Get(".*", [raw](const httplib::Request& req, httplib::Response& res) {
    support::run_catching([&] { raw->serve_page_request(req, res); });
  });
  raw->router.set_default_headers(framing_refused());
  raw->router.set_keep_alive_max_count(kMaxRequestsPerConnection);
  raw->router.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(kRequestReadDeadline).count());

  detail::FrontLimits limits;
  limits.max_head_bytes = kMaxRequestHeadBytes;
  limits.read_deadline = kRequestReadDeadline;
  limits.answer_deadline = kAnswerWriteDeadline;
  limits.max_connections_per_client = kMaxConnectionsPerClient;
  limits.max_connections = raw->options.max_connections;
  if (limits.max_connections == 0) {
    rlimit descriptors{};
    std::size_t limit = ::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY
                            ? static_cast<std::size_t>(descriptors.rlim_cur)
                            : kMaxConnections + kDescriptorsKeptForTheProgram;
    limits.max_connections = connection_cap_for(limit);
  }
  limits.kept_for_pages = std::min(kConnectionsKeptForPages, limits.max_connections / 2);
  limits.accept_backoff = kAcceptBackoff;
  limits.workers = kAnswerWorkers;
  limits.max_requests_per_connection = kMaxRequestsPerConnection;
  limits.max_body_bytes = raw->options.hooks ? kMaxRequestBodyBytes : 0;
  limits.max_held_backlog = kMaxHeldBacklogBytes;
  TRY_ASSIGN(auto front,
             detail::ConnectionFront::start(raw->options.port, limits, raw->options.clock,
                                            [raw](detail::RequestConnection& c) { return raw->answer(c); }));
  raw->access.emplace(front->port(), std::vector<std::pair<std::string, std::string>>{}, raw->options.host_name);
  raw->front = std::move(front);
  return std::unique_ptr<AssetHttpServer>(new AssetHttpServer(std::move(impl)));
}

std::uint16_t AssetHttpServer::port() const { return impl_->access->port(); }

std::string AssetHttpServer::origin() const { return impl_->access->origin(); }

void AssetHttpServer::stop() {
  if (impl_ && impl_->front) impl_->front->stop();
}

}  // namespace hesk::config
