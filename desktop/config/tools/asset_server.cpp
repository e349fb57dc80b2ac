// Serves the program's embedded asset table on 127.0.0.1, for the browser tests: what they load
// are the bytes the program carries, and of the local root only what the program serves of its
// app-data folder (the meetings' audio). Prints "listening on <origin>" once it answers, and runs
// until its standard input closes (or it is terminated).
//
//   hesk_asset_server [--port N] [--local-root DIR]

#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/config/asset_http.h"
#include "desktop/config/embedded_assets.h"
#include "desktop/meeting/model/meeting_paths.h"
#include "support/base/run_main.h"

namespace {

int usage() {
  std::fputs("usage: hesk_asset_server [--port N] [--local-root DIR]\n", stderr);
  return 2;
}

int run(int argc, char** argv) {
  hesk::config::AssetHttpServer::Options options;
  options.table = hesk::config::embedded_assets();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--port") {
      char* end = nullptr;
      long port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return usage();
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--local-root") {
      options.local_files.emplace(argv[++i], hesk::meeting::meeting_audio_asset_patterns());
    } else {
      return usage();
    }
  }
  auto server = hesk::config::AssetHttpServer::start(std::move(options));
  if (!server) {
    std::fprintf(stderr, "hesk_asset_server: %s\n", server.error().c_str());
    return 1;
  }
  std::printf("listening on %s\n", (*server)->origin().c_str());
  std::fflush(stdout);
  // The parent holds our standard input; when it goes away, so do we.
  while (std::fgetc(stdin) != EOF) {
  }
  (*server)->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return support::run_main(argc, argv, run); }
