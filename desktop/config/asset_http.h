#pragma once
// Serves the asset table over HTTP on 127.0.0.1 with the page-fallback rule, and local files of
// the app-data folder under the local-asset prefix. The shell's loopback transport serves pages
// this way; tests and the browser tests use it on its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/config/asset_table.h"
#include "desktop/config/bridge_contract.h"
#include "desktop/config/local_asset_scope.h"
#include "support/base/result.h"
#include "support/time/clock.h"

namespace hesk::config {

// A connection must deliver a whole request head within this time of opening or of its previous
// answer, or it is closed: a browser sends its head at once, and an idle keep-alive socket is
// cheap to open again on loopback.
inline constexpr auto kRequestReadDeadline = std::chrono::seconds(10);
// Request line and headers together; a page's own requests carry about one kilobyte.
inline constexpr std::size_t kMaxRequestHeadBytes = 16 * 1024;
// One answer must be written within this time; the largest page asset is about a megabyte.
inline constexpr auto kAnswerWriteDeadline = std::chrono::seconds(60);
// Connections open at once from one address (every window is 127.0.0.1); more are closed at once.
inline constexpr std::size_t kMaxConnectionsPerClient = 64;
// Connections open at once from all addresses, and fewer when the descriptor limit leaves less
// than this above the descriptors the rest of the program needs.
inline constexpr std::size_t kMaxConnections = 512;
inline constexpr std::size_t kDescriptorsKeptForTheProgram = 256;
// Of those, the last few only take the windows' address: a window's six sockets and its event
// stream, so a fresh page loads whoever else holds connections.
inline constexpr std::size_t kConnectionsKeptForPages = 8;
// How long the listener rests when accepting fails for want of descriptors.
inline constexpr auto kAcceptBackoff = std::chrono::milliseconds(250);
// Answers written at once: three windows with a browser's six sockets each never wait. Idle and
// half-sent requests wait apart from these workers.
inline constexpr std::size_t kAnswerWorkers = 3 * 6;
inline constexpr std::size_t kMaxRequestsPerConnection = 100;
// A routed request's body (a command's arguments: at most an exported history or a meeting's
// notes) is collected whole before a worker sees it.
inline constexpr std::size_t kMaxRequestBodyBytes = 8 * 1024 * 1024;
// Stream bytes a held connection may have waiting for a slow reader before it is dropped (a whole
// answer is written whatever its size).
inline constexpr std::size_t kMaxHeldBacklogBytes = 8 * 1024 * 1024;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request the routing hooks see. The views live as long as the hook call.
struct RouteRequest {
  std::string_view method;
  std::string_view path;  // decoded, without the query
  HeaderList query;       // decoded query parameters, in order
  bridge::RequestFacts facts;
  std::optional<std::string_view> cookie;  // the Cookie header
  std::string_view body;
  bool client_closes = false;  // the request asked to close the connection
};

struct RouteAnswer {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  HeaderList headers;  // beside the framing refusal every answer carries
};

// An answer given after the hook has returned: once, whole, or as a stream without an end.
// Safe from any thread; once the connection is gone every call does nothing (and send() says so).
class LaterAnswer {
 public:
  virtual ~LaterAnswer() = default;
  // Writes one whole answer; the connection then carries the client's next request.
  virtual void answer(const RouteAnswer& answer) = 0;
  // Writes the head of an answer whose body follows in pieces (status, type and headers of
  // `head`; its body is the first piece when not empty). False when the connection is gone.
  virtual bool open_stream(const RouteAnswer& head) = 0;
  // One piece of an open stream. False once the connection is gone or its reader fell too far
  // behind (which closes it).
  virtual bool send(std::string_view piece) = 0;
  virtual bool closed() const = 0;
  virtual void close() = 0;
};

// Takes the request off the worker that read it; the answer then comes through the returned
// object, from any thread.
using TakeRequest = std::function<std::shared_ptr<LaterAnswer>()>;

struct RouteHooks {
  // Requests whose path begins with `prefix`, any method, after the Host check. The hook answers
  // at once, or calls `take` and answers later (then it returns nothing).
  std::string prefix;
  std::function<std::optional<RouteAnswer>(const RouteRequest& request, const TakeRequest& take)> route;
  // Every page answer (an HTML entry of the table) passes here before it is written; the hook
  // may change its body and headers or turn it into another answer.
  std::function<void(const RouteRequest& request, RouteAnswer& page)> page;
};

class AssetHttpServer {
 public:
  struct Options {
    AssetTable table;
    std::optional<LocalAssetScope> local_files;  // none: the local-asset prefix answers 404
    std::uint16_t port = 0;                      // 0: the system picks a free one
    std::shared_ptr<support::Clock> clock;       // none: the real clock
    std::optional<RouteHooks> hooks;             // none: only pages and local files, all GET
    // The name pages are served on; a page asked for at the bare address is sent on to it.
    std::string host_name = std::string(bridge::kLoopbackHost);
    // Connections open at once in all; 0: kMaxConnections, or less under a low descriptor limit.
    std::size_t max_connections = 0;
  };

  // Binds 127.0.0.1 and listens before it returns.
  static support::Result<std::unique_ptr<AssetHttpServer>> start(Options options);
  ~AssetHttpServer();
  AssetHttpServer(const AssetHttpServer&) = delete;
  AssetHttpServer& operator=(const AssetHttpServer&) = delete;

  std::uint16_t port() const;
  std::string origin() const;  // "http://<host name>:<port>"
  // Stops listening and waits for the listener; idempotent.
  void stop();

  struct Impl;

 private:
  explicit AssetHttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The total connection cap for a process whose descriptor limit is `descriptor_limit`.
std::size_t connection_cap_for(std::size_t descriptor_limit);

// The content type of a local file by its extension (the audio the front end plays).
std::string_view local_file_content_type(std::string_view path);

}  // namespace hesk::config
