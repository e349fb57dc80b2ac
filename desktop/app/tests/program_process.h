#pragma once
// Starting the real hesk_desktop in tests: a private home (so app data, logs and the instance
// socket are the test's own), an environment with nothing of the machine's, and reading the
// lines it prints.

#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "support/process/child.h"
#include "support/process/command.h"
#include "support/time/clock.h"
#include "testing/leftover_processes/leftover_processes.h"

namespace hesk::app::testing {

// A home for runs of the program, in the temporary folder (or in /tmp when that folder's path is
// too long for the program's instance socket below the home). Removed at the end, once nothing
// runs with its home there any more: the program's helpers (the web views' processes) can outlive
// it for a moment and write into the home after a test has removed it.
class TempHome {
 public:
  // The instance socket's place below the home (see program()), and the most sun_path holds.
  static constexpr std::string_view kInstanceSocket = "/data/Glossmere/instance/hesk.sock";
  static constexpr std::size_t kMaxSocketPath = 107;
  // Failure guard for what is left running to die once killed.
  static constexpr std::chrono::seconds kLeftoverGuard{10};

  TempHome() {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    const std::string name = "home-XXXXXX";
    if ((base / name).string().size() + kInstanceSocket.size() > kMaxSocketPath) base = "/tmp";
    std::string pattern = (base / name).string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempHome() {
    (void)test_processes::end_processes_homed_in(path_, kLeftoverGuard);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path log_file() const { return path_ / "data" / "Tolvane" / "logs" / "hesk.log"; }

 private:
  std::filesystem::path path_;
};

inline support::process::Command program(const std::filesystem::path& home, std::vector<std::string> arguments) {
  namespace process = support::process;
  process::Command command(HESK_DESKTOP_EXE);
  command.args(arguments)
      .cwd(home)
      .env_clear()
      .env("HOME", home.string())
      .env("XDG_DATA_HOME", (home / "data").string())
      .env("XDG_CONFIG_HOME", (home / "config").string())
      // A sound server that is certainly not there, whatever runs on this machine.
      .env("PULSE_SERVER", "unix:" + (home / "no-pulse").string())
      .env("HESK_DISABLE_SENTRY", "1")
      .stdin_mode(process::Stdio::Null)
      .stdout_mode(process::Stdio::Piped)
      .stderr_mode(process::Stdio::Null);
  // A sanitizer build's settings reach the program too, so its leak check at exit reads the same
  // suppressions as the tests (the rest of the machine's environment stays out).
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) command.env(name, value);
  }
  return command;
}

// The address a page asks the program for a local file at, as its bridge writes it: the prefix
// and the path with every byte but letters and digits percent-encoded.
inline std::string local_asset_target(const std::filesystem::path& file) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string target = "/__local-asset/";
  for (unsigned char c : file.string()) {
    if (std::isalnum(c)) {
      target += static_cast<char>(c);
    } else {
      target += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return target;
}

// Reads whole lines from `reader` until one matches `form`, or the bound (a failure guard for
// a real process, not a wait) passes. `pending` keeps what was read past that line.
inline std::optional<std::string> line_matching(support::process::PipeReader& reader, std::string& pending,
                                                const std::regex& form, std::chrono::seconds bound) {
  const auto deadline = support::real_clock()->now() + bound;
  for (;;) {
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (std::regex_search(line, form)) return line;
    }
    auto more = reader.read_some(4096, deadline);
    if (!more || more->empty()) return std::nullopt;
    pending += *more;
  }
}

}  // namespace hesk::app::testing
