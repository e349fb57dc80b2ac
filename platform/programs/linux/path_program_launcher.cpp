/*
 * Finds programs on PATH and starts them detached from this process. PathProgramLauncher::start
 * resolves the name with find() and passes the full path to start_for_user; callers that already
 * have a program use the free functions directly. Both start functions go through spawn_for_user,
 * so they launch with the same settings and differ only in whether they wait for an early end.
 */
#include "platform/programs/linux/path_program_launcher.h"

#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "support/process/child.h"

namespace hesk::platform {
namespace {

namespace fs = std::filesystem;

// What a session without PATH searches, as exec does.
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

// Folders usually carry the execute bit as well, hence the test for a regular file. The error_code
// overload turns a missing or unreadable path into false instead of an exception.
bool runnable_file(const fs::path& candidate) {
  std::error_code error;
  return fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0;
}

}  // namespace

PathProgramLauncher::PathProgramLauncher(support::Env env, std::shared_ptr<support::Clock> clock)
    : env_(std::move(env)), clock_(std::move(clock)) {}

std::optional<fs::path> PathProgramLauncher::find(std::string_view name) const {
  // A slash would let the name lead out of the folder being searched, and a NUL would cut the path
  // short when it is passed to access() as a C string.
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string search = env_.get_bytes("PATH").value_or(std::string(kDefaultSearchPath));
  // A view into `search`, which therefore has to live as long as the loop.
  std::string_view rest = search;
  while (true) {
    // In the last entry there is no colon: npos makes substr take all that is left, and the loop
    // ends after checking it. An empty entry, as before the colon in ":/usr/bin", is not absolute
    // and is skipped.
    const std::size_t colon = rest.find(':');
    const fs::path folder(std::string(rest.substr(0, colon)));
    if (folder.is_absolute()) {
      fs::path candidate = folder / std::string(name);
      if (runnable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

support::Result<void> PathProgramLauncher::start(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(std::string("no program to start"));
  std::optional<fs::path> program = find(argv.front());
  if (!program) return std::unexpected(fmt::format("{} is not installed", argv.front()));
  // The name in argv[0] is replaced by the path found; only the elements after it are passed as
  // arguments.
  return start_for_user(program->string(), std::vector<std::string>(argv.begin() + 1, argv.end()), clock_);
}

namespace {

// The null streams keep the program from reading our input or writing into our output.
support::Result<support::process::Child> spawn_for_user(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        std::shared_ptr<support::Clock> clock) {
  support::process::Command command(program);
  command
      .args(args)
      // What is started is the user's program, which lives on after this one and writes the
      // user's files as they set.
      .outlive_parent()
      .keep_umask()
      .stdin_mode(support::process::Stdio::Null)
      .stdout_mode(support::process::Stdio::Null)
      .stderr_mode(support::process::Stdio::Null);
  return support::process::spawn(command, std::move(clock));
}

}  // namespace

support::Result<void> start_for_user(const std::string& program, const std::vector<std::string>& args,
                                     std::shared_ptr<support::Clock> clock) {
  TRY(spawn_for_user(program, args, std::move(clock)));
  // Let go: the process library's reaper collects its exit.
  return {};
}

support::Result<void> start_for_user_watched(const std::string& program, const std::vector<std::string>& args,
                                             std::chrono::milliseconds window, std::shared_ptr<support::Clock> clock) {
  // Taken before the spawn, so the time spent starting the program counts towards the window.
  const support::SteadyTime deadline = clock->now() + window;
  TRY_ASSIGN(support::process::Child child, spawn_for_user(program, args, clock));
  auto ended = child.wait_until(deadline);
  if (!ended) {
    // Still running: it took the link. Any other failure of the wait says nothing about it.
    return {};
  }
  // An end within the window is a success only with code 0; death by a signal is reported like any
  // other failing end.
  if (ended->success()) return {};
  return std::unexpected(fmt::format("{} ended with {}", program, ended->display()));
}

}  // namespace hesk::platform
