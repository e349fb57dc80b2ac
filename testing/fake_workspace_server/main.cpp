// fake-workspace-server: a stand-in for a workspace server in tests.
//
//   fake-workspace-server [--port N] [--email E] [--password P] [--token T] [--account-id ID]
//                         [--org-name NAME]
//
// Prints "listening on 127.0.0.1:{port}" once it answers and serves until its standard input
// closes, so it never outlives the test that started it.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/base/run_main.h"
#include "testing/fake_workspace_server/fake_workspace.h"

namespace {

int usage() {
  std::fputs(
      "usage: fake-workspace-server [--port N] [--email E] [--password P] [--token T] [--account-id ID] "
      "[--org-name NAME]\n",
      stderr);
  return 2;
}

int run(int argc, char** argv) {
  fake_workspace::Options options;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--port") {
      char* end = nullptr;
      long port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) return usage();
      options.port = static_cast<int>(port);
    } else if (name == "--email") {
      options.email = value;
    } else if (name == "--password") {
      options.password = value;
    } else if (name == "--token") {
      options.token = value;
    } else if (name == "--account-id") {
      options.account_id = value;
    } else if (name == "--org-name") {
      options.org_name = value;
    } else {
      return usage();
    }
  }
  std::string error;
  auto server = fake_workspace::Server::start(std::move(options), error);
  if (!server) {
    std::fprintf(stderr, "fake-workspace-server: %s\n", error.c_str());
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", server->port());
  std::fflush(stdout);
  // The parent holds our standard input; when it goes away, so do we.
  while (std::fgetc(stdin) != EOF) {
  }
  server->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return support::run_main(argc, argv, run); }
