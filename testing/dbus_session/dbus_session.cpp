#include "testing/dbus_session/dbus_session.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

#include <fmt/format.h>

#include "support/base/env.h"
#include "testing/leftover_processes/leftover_processes.h"

namespace test_dbus {
namespace {

// sun_path holds 108 bytes with its terminating NUL; the folder leaves room for the sockets made
// below it, the deepest a keyring's (keyring-XXXXXX/runtime/keyring/control, 39 bytes).
constexpr std::size_t kMaxFolder = 107 - 40;
constexpr std::string_view kFolderName = "/dbus-XXXXXX";
constexpr const char* kInputVariable = "TOLVANE_GUARD_INPUT";

// Runs the program named by "$0" in the background, gives it our standard output, and kills the
// whole process group (the program and anything it started) once standard input closes.
constexpr const char* kDconfService = "/usr/libexec/dconf-service";

constexpr const char* kGuardScript = "\"$0\" \"$@\" </dev/null & exec >/dev/null 2>/dev/null; read -r _; kill -9 0";
// The same, feeding the program the bytes of $TOLVANE_GUARD_INPUT (which it does not inherit).
constexpr const char* kGuardInputScript =
    "printf '%s' \"$TOLVANE_GUARD_INPUT\" | env -u TOLVANE_GUARD_INPUT \"$0\" \"$@\" & "
    "exec >/dev/null 2>/dev/null; read -r _; kill -9 0";

// Failure guard for what the bus's programs left running to die once killed.
constexpr std::chrono::seconds kLeftoverGuard{10};

// The temporary folder of this process when its path leaves room below it for the bus's folder
// and its sockets, else /tmp.
std::string temporary_base() {
  std::string base = support::Env::process().get("TMPDIR").value_or("/tmp");
  if (base.empty() || base.front() != '/' || base.size() + kFolderName.size() > kMaxFolder) base = "/tmp";
  return base;
}

support::Result<std::filesystem::path> make_folder(const std::string& base) {
  std::string pattern = base + std::string(kFolderName);
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(fmt::format("cannot create a temporary folder in {}: {}", base, std::strerror(errno)));
  }
  return std::filesystem::path(pattern);
}

support::Result<void> write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path);
  out << content;
  if (!out) return std::unexpected(fmt::format("cannot write {}", path.string()));
  return {};
}

std::string bus_config(const std::filesystem::path& folder) {
  return fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={0}/bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{0}/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
                     folder.string());
}

}  // namespace

std::optional<std::string> find_on_path(const std::string& program) {
  const std::string path = support::Env::process().get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t begin = 0;
  while (begin <= path.size()) {
    const std::size_t end = std::min(path.find(':', begin), path.size());
    const std::string folder = path.substr(begin, end - begin);
    if (!folder.empty()) {
      const std::string candidate = folder + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    begin = end + 1;
  }
  return std::nullopt;
}

support::Result<support::process::Child> spawn_guarded(const Environment& env, const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       const std::optional<std::string>& input) {
  support::process::Command command("/bin/sh");
  command.env_clear();
  for (const auto& [name, value] : env) command.env(name, value);
  if (input) command.env(kInputVariable, *input);
  command.arg("-c").arg(input ? kGuardInputScript : kGuardScript).arg(program).args(args);
  // The guard ends the group itself once its input closes; a death signal would end it first and
  // leave the program it started behind.
  command.outlive_parent()
      .stdin_mode(support::process::Stdio::Piped)
      .stdout_mode(support::process::Stdio::Piped)
      .stderr_mode(support::process::Stdio::Inherit);
  return support::process::spawn(command);
}

void stop_guarded(support::process::Child& child) {
  child.close_stdin();
  (void)child.wait_until(support::real_clock()->now() + std::chrono::seconds(10));
  (void)child.kill_tree();
}

support::Result<std::string> read_line(support::process::PipeReader& pipe, std::string& buffer, const std::string& what,
                                       support::SteadyTime deadline) {
  for (;;) {
    const std::size_t end = buffer.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return line;
    }
    auto bytes = pipe.read_some(4096, deadline);
    if (!bytes) return std::unexpected(fmt::format("{} gave no answer: {}", what, bytes.error().display()));
    buffer += *bytes;
  }
}

std::optional<std::string> DbusSession::unavailable_reason() {
  if (!find_on_path("dbus-daemon")) return "dbus-daemon is not installed (scripts/install-deps installs it)";
  return std::nullopt;
}

support::Result<std::unique_ptr<DbusSession>> DbusSession::start(DbusSessionOptions options) {
  if (auto reason = unavailable_reason()) return std::unexpected(*reason);
  std::unique_ptr<DbusSession> owned(new DbusSession());
  DbusSession& session = *owned;
  session.temporary_ = temporary_base();
  TRY_ASSIGN(session.folder_, make_folder(session.temporary_));
  session.display_ = std::move(options.display);
  session.real_settings_ = options.real_settings;
  if (options.real_settings) {
    if (::access(kDconfService, X_OK) != 0) {
      return std::unexpected(
          fmt::format("{} is not installed (scripts/install-deps installs dconf-service)", kDconfService));
    }
    options.services.emplace_back("ca.desrt.dconf", kDconfService);
  }
  const std::filesystem::path& folder = session.folder_;
  std::error_code error;
  for (const char* sub : {"services", "home", "data", "runtime", "config"}) {
    std::filesystem::create_directory(folder / sub, error);
    if (error) return std::unexpected(fmt::format("cannot create {}: {}", (folder / sub).string(), error.message()));
  }
  std::filesystem::permissions(folder / "runtime", std::filesystem::perms::owner_all, error);
  TRY(write_file(folder / "bus.conf", bus_config(folder)));
  for (const auto& [name, exec] : options.services) {
    TRY(write_file(folder / "services" / (name + ".service"),
                   fmt::format("[D-BUS Service]\nName={}\nExec={}\n", name, exec)));
  }
  session.address_ = fmt::format("unix:path={}/bus", folder.string());

  // The bus hands its environment to what it starts.
  TRY_ASSIGN(session.bus_,
             spawn_guarded(session.environment(), *find_on_path("dbus-daemon"),
                           {"--nofork", "--print-address", "--config-file=" + (folder / "bus.conf").string()}));
  std::string buffer;
  TRY_ASSIGN(std::string printed,
             read_line(*session.bus_->stdout_pipe(), buffer, "the session bus", support::real_clock()->now() + kGuard));
  if (printed.rfind("unix:", 0) != 0) return std::unexpected(fmt::format("the session bus printed '{}'", printed));
  return owned;
}

Environment DbusSession::environment() const {
  Environment env{{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                  {"HOME", (folder_ / "home").string()},
                  {"XDG_DATA_HOME", (folder_ / "data").string()},
                  {"XDG_RUNTIME_DIR", (folder_ / "runtime").string()},
                  {"DBUS_SESSION_BUS_ADDRESS", address_}};
  if (real_settings_) {
    env.emplace_back("GSETTINGS_BACKEND", "dconf");
    env.emplace_back("XDG_CONFIG_HOME", (folder_ / "config").string());
  } else {
    env.emplace_back("GSETTINGS_BACKEND", "memory");
  }
  if (!display_.empty()) env.emplace_back("DISPLAY", display_);
  // What they leave in a temporary folder (a browser's singleton socket, say) goes where this
  // process's own goes, not into the machine's /tmp.
  if (temporary_ != "/tmp") env.emplace_back("TMPDIR", temporary_);
  return env;
}

void DbusSession::export_to_process() const {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  // The process's own settings are the session's: in memory, or the session's dconf (whose
  // database and change notes lie in the two folders).
  for (const auto& [name, value] : environment()) {
    const bool settings =
        name == "GSETTINGS_BACKEND" || (real_settings_ && (name == "XDG_CONFIG_HOME" || name == "XDG_RUNTIME_DIR"));
    if (settings) ::setenv(name.c_str(), value.c_str(), 1);
  }
}

DbusSession::~DbusSession() {
  // The guard shell kills the bus and everything it started in its group; what left the group (a
  // browser's helpers, say) or still runs for a moment keeps the session's home, and goes too.
  if (bus_) stop_guarded(*bus_);
  if (!folder_.empty()) (void)test_processes::end_processes_homed_in(folder_, kLeftoverGuard);
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

}  // namespace test_dbus
