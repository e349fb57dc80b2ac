#pragma once
// Serves the asset table over HTTP on 127.0.0.1 with the page-fallback rule, and local files of
// the app-data folder under the local-asset prefix. The shell's loopback transport serves pages
// this way; tests and the browser tests use it on its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "desktop/config/asset_table.h"
#include "desktop/config/local_asset_scope.h"
#include "support/base/result.h"

namespace hesk::config {

class AssetHttpServer {
 public:
  struct Options {
    AssetTable table;
    std::optional<LocalAssetScope> local_files;  // none: the local-asset prefix answers 404
    std::uint16_t port = 0;                      // 0: the system picks a free one
  };

  // Binds 127.0.0.1 and starts answering before it returns.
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
