// fake-llm-server: a stand-in for the chat-completions provider in end-to-end runs.
//
//   fake-llm-server --port 0
//
// The system picks the port (the only choice: nothing else may be bound in tests). Prints
// "listening on 127.0.0.1:{port}" once it answers, is scripted over its "/__fake/" routes (see
// fake_llm_server.h) and serves until its standard input closes, so it never outlives the test
// that started it.

#include <cstdio>
#include <string>

#include "support/base/run_main.h"
#include "testing/fake_llm_server/fake_llm_server.h"

namespace {

int run(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--port" || std::string(argv[2]) != "0") {
    std::fputs("usage: fake-llm-server --port 0\n", stderr);
    return 2;
  }
  test_llm::FakeLlmServer server;
  server.enable_control_routes();
  std::printf("listening on 127.0.0.1:%d\n", server.port());
  std::fflush(stdout);
  // The parent holds our standard input; when it goes away, so do we.
  while (std::fgetc(stdin) != EOF) {
  }
  server.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return support::run_main(argc, argv, run); }
