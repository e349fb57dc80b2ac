#pragma once
// Serves the asset table over HTTP on 127.0.0.1 with the page-fallback rule, and local files of
// the app-data folder under the local-asset prefix. The shell's loopback transport serves pages
// this way; tests and the browser tests use it on its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "desktop/config/asset_table.h"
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
// Answers written at once: three windows with a browser's six sockets each never wait. Idle and
// half-sent requests wait apart from these workers.
inline constexpr std::size_t kAnswerWorkers = 3 * 6;
inline constexpr std::size_t kMaxRequestsPerConnection = 100;

class AssetHttpServer {
 public:
  struct Options {
    AssetTable table;
    std::optional<LocalAssetScope> local_files;  // none: the local-asset prefix answers 404
    std::uint16_t port = 0;                      // 0: the system picks a free one
    std::shared_ptr<support::Clock> clock;       // none: the real clock
  };

  // Binds 127.0.0.1 and listens before it returns.
  static support::Result<std::unique_ptr<AssetHttpServer>> start(Options options);
  ~AssetHttpServer();
  AssetHttpServer(const AssetHttpServer&) = delete;
  AssetHttpServer& operator=(const AssetHttpServer&) = delete;

  std::uint16_t port() const;
  std::string origin() const;  // "http://127.0.0.1:<port>"
  // Stops listening and waits for the listener; idempotent.
  void stop();

  struct Impl;

 private:
  explicit AssetHttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The content type of a local file by its extension (the audio the front end plays).
std::string_view local_file_content_type(std::string_view path);

}  // namespace hesk::config
