#pragma once
// A private D-Bus session bus for tests: its config and socket in a fresh temporary folder (which
// also holds home/, data/ and runtime/ for the programs the test starts on it), and a guard that
// ends every server the test starts, however the test process ends: each runs under a small shell
// that kills its whole process group once our end of its standard input closes.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/base/result.h"
#include "support/process/child.h"
#include "support/time/clock.h"

namespace test_dbus {

// The first executable named `program` on PATH.
std::optional<std::string> find_on_path(const std::string& program);

// A program's whole environment, name and value.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs `program` with `args` and exactly `env` under the guard, its standard input from /dev/null
// (or, with `input`, those bytes), its standard output on the returned child's pipe.
support::Result<support::process::Child> spawn_guarded(const Environment& env, const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       const std::optional<std::string>& input = std::nullopt);

// Closes the guard's standard input (which kills the group), waits for it, and kills what is left.
void stop_guarded(support::process::Child& child);

// One line of `pipe`, read into `buffer` until a line break; `what` names the writer in errors.
support::Result<std::string> read_line(support::process::PipeReader& pipe, std::string& buffer, const std::string& what,
                                       support::SteadyTime deadline);

struct DbusSessionOptions {
  // Handed to every program the bus starts (empty: none).
  std::string display;
  // Activatable services: a bus name and the command line the bus runs for it.
  std::vector<std::pair<std::string, std::string>> services;
  // Settings kept as a desktop keeps them (dconf, its database under the folder's config/, its
  // service started by the bus) instead of in each program's memory.
  bool real_settings = false;
};

class DbusSession {
 public:
  // Failure guard for the bus to start; a healthy bus takes a few milliseconds.
  static constexpr std::chrono::seconds kGuard{30};

  static std::optional<std::string> unavailable_reason();
  static support::Result<std::unique_ptr<DbusSession>> start(DbusSessionOptions options = {});

  DbusSession(const DbusSession&) = delete;
  DbusSession& operator=(const DbusSession&) = delete;
  ~DbusSession();

  // "unix:path=<folder>/bus".
  const std::string& address() const { return address_; }
  // The temporary folder, removed at the end (after every process with its home in it has been
  // ended); home/, data/ and runtime/ are empty folders in it.
  const std::filesystem::path& folder() const { return folder_; }

  // An environment for a program on this bus: PATH, HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR, the
  // bus address, the settings backend (in memory, or dconf with XDG_CONFIG_HOME), DISPLAY when
  // the session has one, and TMPDIR when the folder was made in this process's own.
  Environment environment() const;

  // Writes the bus address and the settings backend (see environment()) into this process's
  // environment, for libraries that read them from there alone. Call before any other thread
  // starts.
  void export_to_process() const;

 private:
  DbusSession() = default;

  std::filesystem::path folder_;
  std::string temporary_;  // the folder folder_ was made in
  std::string address_;
  std::string display_;
  bool real_settings_ = false;
  std::optional<support::process::Child> bus_;
};

}  // namespace test_dbus
