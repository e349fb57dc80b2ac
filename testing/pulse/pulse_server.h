#pragma once
// A private PulseAudio server for tests: its own runtime, state and config folders under a fresh
// temporary folder (so its socket, cookie and pid never meet the machine's own sound server), a
// null sink as the default output (optionally playing a sine, which its monitor then carries),
// and the sources a test asks for: tone sources the server itself clocks in real time,
// and silent ones. Only the native protocol on a unix socket in that folder is loaded, after
// everything else, so the server is fully set up by the time a client can reach it.
//
// Each fixture is its own server process; tests run side by side without sharing anything.
//
// The tone sources render ahead in blocks of about two seconds, so a client gets the first two
// seconds at once and the rest in bursts: count samples, never time their arrival.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/base/result.h"
#include "support/base/spawn_thread.h"
#include "support/process/child.h"

namespace test_pulse {

struct TestSource {
  std::string name;         // the server's source name: letters, digits, '_' and '.'
  std::string description;  // the friendly name clients see; no quotes or backslashes
  // A sine of this many Hz; none gives silence.
  std::optional<std::uint32_t> tone_hz;
  std::uint32_t rate = 48000;
  // Tone sources are always mono 32-bit float; silent ones take this format and channel count.
  std::string silent_format = "s16le";
  std::uint8_t silent_channels = 2;
};

struct PulseServerOptions {
  std::vector<TestSource> sources = {TestSource{"tone_mic", "Test Tone Microphone", 440}};
  // The server's default source; the first source when empty.
  std::string default_source;
  // The null sink "test_output", the default output: its sample format (PulseAudio's names,
  // "s16le", "float32le", "s24-32le", ...), rate and channel count.
  std::string output_format = "s16le";
  std::uint32_t output_rate = 44100;
  std::uint8_t output_channels = 2;
  // A sine of this many Hz played into the output; none plays nothing.
  std::optional<std::uint32_t> output_tone_hz{};
};

class PulseServer {
 public:
  // The reason to skip a test that needs a server: the pulseaudio program is not on PATH.
  static std::optional<std::string> unavailable_reason();

  // Starts the server and returns once it accepts clients. Fails with the server's own log when
  // it cannot be started or exits during start-up.
  static support::Result<std::unique_ptr<PulseServer>> start(PulseServerOptions options = {});

  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // "unix:<socket path>", as PULSE_SERVER takes it.
  const std::string& address() const { return address_; }
  const std::filesystem::path& folder() const { return folder_; }
  // The server's own cookie. Clients of the same user get in on their credentials without it;
  // it keeps the server away from the user's real cookie.
  std::string cookie_path() const { return (folder_ / "cookie").string(); }

  // Ends the server at once (SIGKILL), as a crash would, and waits for it to be gone.
  support::Result<void> kill();
  // Stops the server where it stands (SIGSTOP), as a hung one would: its socket stays open and
  // nothing answers. `resume` lets it go on.
  support::Result<void> freeze();
  support::Result<void> resume();
  // Takes every tone source away, as unplugging a microphone would (through pactl, which comes
  // with the server).
  support::Result<void> unplug_tone_sources();
  // Takes the output away (and the sine playing into it).
  support::Result<void> unplug_output();
  // Everything the server has logged so far, for failure messages.
  std::string log() const;

 private:
  PulseServer() = default;
  void drain_log();
  support::Result<void> unload_module(const std::string& module);

  std::filesystem::path folder_;
  std::string address_;
  bool output_tone_ = false;
  std::optional<support::process::Child> child_;
  support::ThreadHandle log_thread_;
  std::optional<support::process::PipeReader> log_pipe_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string log_;
  bool log_ended_ = false;
};

// A fresh private temporary folder (mode 0700) whose path is short enough for a unix socket.
support::Result<std::filesystem::path> make_temp_folder(const std::string& prefix);

}  // namespace test_pulse
