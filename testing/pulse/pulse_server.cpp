#include "testing/pulse/pulse_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "support/base/env.h"
#include "support/time/clock.h"

namespace test_pulse {
namespace {

// Failure guards for real events (the server starting, the killed server being reaped); a
// healthy server needs well under a second for either, even on a loaded two-core machine.
constexpr std::chrono::seconds kStartGuard{30};
constexpr std::chrono::seconds kExitGuard{10};
// What the server logs once its start-up script has run to the end.
constexpr std::string_view kStartedLine = "Daemon startup complete.";
// The size of a PulseAudio authentication cookie.
constexpr std::size_t kCookieBytes = 256;
// sun_path holds 108 bytes with its terminating NUL.
constexpr std::size_t kMaxSocketPath = 107;

std::optional<std::filesystem::path> find_on_path(const std::string& program) {
  const std::string path = support::Env::process().get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t begin = 0;
  while (begin <= path.size()) {
    const std::size_t end = std::min(path.find(':', begin), path.size());
    const std::string folder = path.substr(begin, end - begin);
    if (!folder.empty()) {
      std::filesystem::path candidate = std::filesystem::path(folder) / program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    begin = end + 1;
  }
  return std::nullopt;
}

bool plain_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

support::Result<std::string> startup_script(const PulseServerOptions& options, const std::string& socket_path,
                                            const std::string& cookie_path) {
  if (options.sources.empty()) return std::unexpected(std::string("a test server needs at least one source"));
  // Any failing line ends the server, so a broken script shows up at start rather than as a
  // missing source later.
  std::string script = ".fail\n";
  const bool plain_format =
      !options.output_format.empty() &&
      options.output_format.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
  if (!plain_format) {
    return std::unexpected(fmt::format("unusable output format '{}'", options.output_format));
  }
  script += fmt::format("load-module module-null-sink sink_name=test_output format={} rate={} channels={}\n",
                        options.output_format, options.output_rate, options.output_channels);
  script += "set-default-sink test_output\n";
  if (options.output_tone_hz) {
    script += fmt::format("load-module module-sine sink=test_output frequency={}\n", *options.output_tone_hz);
  }
  for (const TestSource& source : options.sources) {
    if (!plain_name(source.name)) return std::unexpected(fmt::format("unusable source name '{}'", source.name));
    if (source.description.find_first_of("\"'\\\n") != std::string::npos) {
      return std::unexpected(fmt::format("unusable source description '{}'", source.description));
    }
    if (source.tone_hz) {
      script += fmt::format("load-module module-sine-source source_name={} rate={} frequency={}\n", source.name,
                            source.rate, *source.tone_hz);
    } else {
      script += fmt::format("load-module module-null-source source_name={} rate={} format={} channels={}\n",
                            source.name, source.rate, source.silent_format, source.silent_channels);
    }
    script += fmt::format("update-source-proplist {} device.description=\"{}\"\n", source.name, source.description);
  }
  const std::string default_source =
      options.default_source.empty() ? options.sources.front().name : options.default_source;
  script += fmt::format("set-default-source {}\n", default_source);
  // Last, so a client that reaches the socket finds everything above in place.
  script += fmt::format("load-module module-native-protocol-unix socket={} auth-cookie={}\n", socket_path, cookie_path);
  return script;
}

// The server's own cookie, so only clients that were given it get in.
support::Result<void> write_cookie(const std::string& path) {
  std::random_device random;
  std::string cookie(kCookieBytes, '\0');
  for (char& byte : cookie) byte = static_cast<char>(random() & 0xff);
  std::ofstream out(path, std::ios::binary);
  out << cookie;
  if (!out) return std::unexpected(fmt::format("cannot write {}", path));
  return {};
}

}  // namespace

support::Result<std::filesystem::path> make_temp_folder(const std::string& prefix) {
  std::string base = support::Env::process().get("TMPDIR").value_or("/tmp");
  // Leave room for "/runtime/native" and the random part; a long TMPDIR falls back to /tmp.
  if (base.empty() || base.size() + prefix.size() + 32 > kMaxSocketPath) base = "/tmp";
  std::string pattern = fmt::format("{}/{}XXXXXX", base, prefix);
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(fmt::format("cannot create a temporary folder in {}: {}", base, std::strerror(errno)));
  }
  return std::filesystem::path(pattern);
}

std::optional<std::string> PulseServer::unavailable_reason() {
  if (find_on_path("pulseaudio")) return std::nullopt;
  return std::string("the pulseaudio program is not installed (scripts/install-deps installs it)");
}

support::Result<std::unique_ptr<PulseServer>> PulseServer::start(PulseServerOptions options) {
  const std::optional<std::filesystem::path> program = find_on_path("pulseaudio");
  if (!program) return std::unexpected(*unavailable_reason());

  std::unique_ptr<PulseServer> server(new PulseServer());
  TRY_ASSIGN(server->folder_, make_temp_folder("tolvane-pulse-"));
  const std::filesystem::path runtime = server->folder_ / "runtime";
  std::error_code error;
  for (const char* sub : {"runtime", "state", "config", "home"}) {
    std::filesystem::create_directory(server->folder_ / sub, error);
    if (error)
      return std::unexpected(fmt::format("cannot create {}: {}", (server->folder_ / sub).string(), error.message()));
    ::chmod((server->folder_ / sub).c_str(), 0700);
  }
  const std::string socket_path = (runtime / "native").string();
  server->address_ = "unix:" + socket_path;

  server->output_tone_ = options.output_tone_hz.has_value();
  TRY(write_cookie(server->cookie_path()));
  TRY_ASSIGN(std::string script, startup_script(options, socket_path, server->cookie_path()));
  const std::filesystem::path script_path = server->folder_ / "startup.pa";
  {
    std::ofstream out(script_path);
    out << script;
    if (!out) return std::unexpected(fmt::format("cannot write {}", script_path.string()));
  }

  // A clean environment: nothing of the machine's own session (its PULSE_SERVER, D-Bus bus or
  // display) reaches the server, and its cookie and state stay in the private folder.
  // The server runs under a small shell that kills it once our end of its standard input
  // closes, which happens when this process ends in any way, a crash included: a test that dies
  // never leaves a server behind (it would never exit on its own). Only the server keeps the log
  // pipe open, so its end shows as the end of the log. A death signal would end the shell before
  // it could end the server, so the shell outlives us by the moment that takes.
  support::process::Command command("/bin/sh");
  command.outlive_parent()
      .env_clear()
      .env("PATH", "/usr/local/bin:/usr/bin:/bin")
      .env("HOME", (server->folder_ / "home").string())
      .env("XDG_RUNTIME_DIR", runtime.string())
      .env("XDG_CONFIG_HOME", (server->folder_ / "config").string())
      .env("PULSE_RUNTIME_PATH", runtime.string())
      .env("PULSE_STATE_PATH", (server->folder_ / "state").string())
      .env("PULSE_CONFIG_PATH", (server->folder_ / "config").string())
      .args({"-c", "\"$0\" \"$@\" </dev/null & exec 2>/dev/null; read -r _; kill -9 $!", program->string(), "-n",
             "--daemonize=no", "--system=false", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=false",
             "--realtime=false", "--high-priority=false", "--disable-shm=true", "--log-target=stderr",
             "--log-level=info", "-F", script_path.string()})
      .stdin_mode(support::process::Stdio::Piped)
      .stdout_mode(support::process::Stdio::Null)
      .stderr_mode(support::process::Stdio::Piped);
  TRY_ASSIGN(server->child_, support::process::spawn(command));
  server->log_pipe_ = server->child_->take_stderr();
  PulseServer* raw = server.get();
  server->log_thread_ = support::spawn_thread("pulse-test-log", [raw] { raw->drain_log(); });

  std::unique_lock lock(server->mutex_);
  const bool settled = server->changed_.wait_for(
      lock, kStartGuard, [&] { return server->log_ended_ || server->log_.find(kStartedLine) != std::string::npos; });
  if (!settled || server->log_.find(kStartedLine) == std::string::npos) {
    std::string log = server->log_;
    lock.unlock();
    return std::unexpected(
        fmt::format("the test PulseAudio server did not start{}:\n{}", settled ? "" : " in time", log));
  }
  return server;
}

void PulseServer::drain_log() {
  while (true) {
    std::expected<std::string, support::process::IoError> bytes =
        log_pipe_->read_some(4096, support::SteadyTime::max());
    std::lock_guard lock(mutex_);
    if (!bytes) {
      log_ended_ = true;
      changed_.notify_all();
      return;
    }
    log_ += *bytes;
    changed_.notify_all();
  }
}

support::Result<void> PulseServer::kill() {
  if (!child_) return {};
  // The whole group: the guarding shell and the server.
  TRY(child_->kill_tree());
  std::expected<support::process::ExitStatus, support::process::IoError> status =
      child_->wait_until(support::real_clock()->now() + kExitGuard);
  if (!status) {
    return std::unexpected(fmt::format("the killed PulseAudio server did not end: {}", status.error().display()));
  }
  // The server's end of the log pipe closes only when it has exited, and its socket with it.
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, kExitGuard, [&] { return log_ended_; })) {
    return std::unexpected(std::string("the killed PulseAudio server still holds its log open"));
  }
  return {};
}

support::Result<void> PulseServer::freeze() {
  if (!child_) return std::unexpected(std::string("the server has ended"));
  // The whole group, as kill() does: the guarding shell and the server.
  if (::kill(-child_->pid(), SIGSTOP) != 0)
    return std::unexpected(fmt::format("cannot stop the server: {}", std::strerror(errno)));
  return {};
}

support::Result<void> PulseServer::resume() {
  if (!child_) return std::unexpected(std::string("the server has ended"));
  if (::kill(-child_->pid(), SIGCONT) != 0)
    return std::unexpected(fmt::format("cannot resume the server: {}", std::strerror(errno)));
  return {};
}

support::Result<void> PulseServer::unplug_tone_sources() { return unload_module("module-sine-source"); }

support::Result<void> PulseServer::unplug_output() {
  // The sine goes first: unloading the sink alone would move it to another output.
  if (output_tone_) TRY(unload_module("module-sine"));
  output_tone_ = false;
  return unload_module("module-null-sink");
}

support::Result<void> PulseServer::unload_module(const std::string& module) {
  const std::optional<std::filesystem::path> pactl = find_on_path("pactl");
  if (!pactl) return std::unexpected(std::string("the pactl program is not installed (it comes with pulseaudio)"));
  support::process::Command command(pactl->string());
  command.env_clear()
      .env("PATH", "/usr/local/bin:/usr/bin:/bin")
      .env("HOME", (folder_ / "home").string())
      .env("XDG_CONFIG_HOME", (folder_ / "config").string())
      .args({"--server=" + address_, "unload-module", module})
      .stdin_mode(support::process::Stdio::Null)
      .stdout_mode(support::process::Stdio::Piped)
      .stderr_mode(support::process::Stdio::Piped);
  TRY_ASSIGN(support::process::Child child, support::process::spawn(command));
  std::expected<support::process::Output, support::process::IoError> output =
      child.output_until(support::real_clock()->now() + kExitGuard);
  if (!output) return std::unexpected(fmt::format("pactl did not finish: {}", output.error().display()));
  if (!output->status.success()) {
    return std::unexpected(fmt::format("pactl failed: {}{}", output->stdout_bytes, output->stderr_bytes));
  }
  return {};
}

std::string PulseServer::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

PulseServer::~PulseServer() {
  (void)kill();
  if (log_thread_.joinable()) (void)log_thread_.join();
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

}  // namespace test_pulse
