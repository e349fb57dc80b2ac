// fake-backend-service: a stand-in for the backend service in tests.
//
//   fake-backend-service --port N [--secret S] [--polish-script NAME] [--health MODE]
//                        [--start MODE] [--workspace-token T] [--assistant-token T]
//
// Options left out are read from the environment: POLISH_SHARED_SECRET (as the real service
// does), FAKE_BACKEND_POLISH_SCRIPT, FAKE_BACKEND_HEALTH and FAKE_BACKEND_START, so that a copy
// started as the real executable (with "--port N" alone) can still be steered; and
// FAKE_BACKEND_CONTROL_TOKEN, a second bearer token for the control routes alone. A stored sign-in
// is kept in the private folder under the user's data folder (kept_sign_in.h).

#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "support/base/env.h"
#include "support/base/run_main.h"
#include "testing/fake_backend_service/fake_service.h"

namespace {

std::optional<fake_backend::ServiceOptions> parse(int argc, char** argv) {
  const support::Env env = support::Env::process();
  fake_backend::ServiceOptions options;
  options.secret = env.get("POLISH_SHARED_SECRET").value_or("");
  options.polish_script = env.get("FAKE_BACKEND_POLISH_SCRIPT").value_or(options.polish_script);
  options.health = env.get("FAKE_BACKEND_HEALTH").value_or(options.health);
  options.start = env.get("FAKE_BACKEND_START").value_or(options.start);
  options.control_token = env.get("FAKE_BACKEND_CONTROL_TOKEN").value_or("");
  options.private_folder = fake_backend::private_folder(env);
  for (int i = 1; i < argc; ++i) options.args.emplace_back(argv[i]);
  for (std::size_t i = 0; i + 1 < options.args.size(); i += 2) {
    const std::string& name = options.args[i];
    const std::string& value = options.args[i + 1];
    if (name == "--port") {
      try {
        options.port = std::stoi(value);
      } catch (...) {
        return std::nullopt;
      }
    } else if (name == "--secret") {
      options.secret = value;
    } else if (name == "--polish-script") {
      options.polish_script = value;
    } else if (name == "--health") {
      options.health = value;
    } else if (name == "--start") {
      options.start = value;
    } else if (name == "--workspace-token") {
      options.workspace_token = value;
    } else if (name == "--assistant-token") {
      options.assistant_token = value;
    } else {
      return std::nullopt;
    }
  }
  if (options.args.size() % 2 != 0 || options.port < 0 || options.port > 65535) return std::nullopt;
  return options;
}

int run(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::cerr << "usage: fake-backend-service --port N [--secret S] [--polish-script NAME] [--health MODE] "
                 "[--start MODE] [--workspace-token T] [--assistant-token T]\n";
    return 2;
  }
  if (options->secret.empty()) {
    std::cerr << "fake backend: no shared secret (POLISH_SHARED_SECRET or --secret)\n";
    return 2;
  }
  if (options->start == "exit") return 3;
  if (options->start == "ignore-term") std::signal(SIGTERM, SIG_IGN);
  fake_backend::ServiceState state(std::move(*options));
  return fake_backend::serve(state);
}

}  // namespace

int main(int argc, char** argv) { return support::run_main(argc, argv, run); }
