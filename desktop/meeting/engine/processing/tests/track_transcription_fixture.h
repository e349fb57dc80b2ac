#pragma once
// For the track transcription tests: a meeting folder with the fake whisper tool and a model
// file, the tool's script and call log, tracks written as a capture leaves them, and runs on a
// manual clock that moves whenever the code under test waits on it.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/engine/models/asr_engine.h"
#include "desktop/meeting/engine/processing/tests/meeting_settings_fixture.h"
#include "desktop/meeting/engine/tests/track_fixtures.h"
#include "desktop/meeting/model/meeting_settings.h"
#include "support/fs/atomic_write.h"
#include "support/time/manual_clock.h"

namespace hesk::meeting::testing {

using namespace std::chrono_literals;

// Failure guard for a real event (a child ends); never reached when the code works.
inline constexpr auto kRealEventGuard = std::chrono::seconds(60);
inline constexpr auto kWaiterPoll = std::chrono::milliseconds(20);

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Whether a child of this process still runs (a zombie has ended: it waits only for its reaper).
inline bool child_process_running() {
  const std::string parent = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    std::string ppid;
    fields >> state >> ppid;
    if (ppid == parent && state != "Z") return true;
  }
  return false;
}

// Samples of a steady tone loud enough for the speech gate.
inline std::vector<std::int16_t> speech_samples(std::size_t count) { return constant_samples(count, 3000); }

class TrackTranscriptionTest : public ::testing::Test {
 protected:
  // Knobs a test may set; cleared after each test.
  static constexpr const char* kKnobs[] = {"TOLVANE_MEETING_FINAL_ASR_CHUNK_SECS", "TOLVANE_MEETING_LANG_AUTODETECT",
                                           "TOLVANE_MEETING_REDECODE_THRESHOLD", "TOLVANE_MEETING_REDECODE_MODEL",
                                           "TOLVANE_MEETING_REDECODE"};

  void SetUp() override {
    use_private_meeting_settings();
    std::filesystem::create_directories(dir_.path() / "bin");
    std::filesystem::create_directories(meeting_dir());
    std::filesystem::create_symlink(FAKE_WHISPER_CLI_PATH, dir_.path() / "bin" / "whisper-cli");
    ASSERT_TRUE(support::write_file_atomic(dir_.path() / "ggml-test.bin", std::string(1'000'000, 'm')).has_value());
    config_.whisper_bin = dir_.path() / "bin" / "whisper-cli";
    config_.model_path = dir_.path() / "ggml-test.bin";
    ::setenv("TOLVANE_FAKE_WHISPER_SCRIPT", script_path().c_str(), 1);
    write_script("");
  }
  void TearDown() override {
    ::unsetenv("TOLVANE_FAKE_WHISPER_SCRIPT");
    for (const char* knob : kKnobs) (void)update_meeting_setting(knob, std::nullopt);
  }

  void set_knob(const char* knob, const std::string& value) {
    auto set = update_meeting_setting(knob, value);
    ASSERT_TRUE(set.has_value()) << set.error();
  }

  std::filesystem::path meeting_dir() const { return dir_.path() / "meeting"; }
  std::filesystem::path script_path() const { return dir_.path() / "script"; }
  std::filesystem::path log_path() const { return dir_.path() / "calls.log"; }
  // Every call of the tool appends its arguments to the log, then does `body`.
  void write_script(const std::string& body) {
    ASSERT_TRUE(support::write_file_atomic(script_path(), "log " + log_path().string() + "\n" + body).has_value());
  }
  std::filesystem::path fixture(const std::string& name, const std::string& body) {
    std::filesystem::path path = dir_.path() / name;
    EXPECT_TRUE(support::write_file_atomic(path, body).has_value());
    return path;
  }
  // The tool's whisper JSON output with one segment per (from, to, text).
  std::filesystem::path json_fixture(const std::string& name,
                                     const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>>& rows) {
    std::string body = R"({"transcription":[)";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& [from, to, text] = rows[i];
      if (i) body += ",";
      body += R"({"offsets":{"from":)" + std::to_string(from) + R"(,"to":)" + std::to_string(to) + R"(},"text":")" +
              text + R"("})";
    }
    return fixture(name, body + "]}");
  }

  // Each call's arguments from the tool's log.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out(1);
    std::istringstream lines(read_file(log_path()));
    for (std::string line; std::getline(lines, line);) {
      if (line == "--") {
        out.emplace_back();
      } else {
        out.back().push_back(line);
      }
    }
    out.pop_back();
    return out;
  }
  // The file each transcription call (not a language probe) read, by name.
  std::vector<std::string> transcribed_files() const {
    std::vector<std::string> names;
    for (const auto& call : calls()) {
      if (std::find(call.begin(), call.end(), "-dl") != call.end()) continue;
      auto f = std::find(call.begin(), call.end(), "-f");
      names.push_back(f != call.end() && f + 1 != call.end() ? std::filesystem::path(*(f + 1)).filename().string()
                                                             : "<none>");
    }
    return names;
  }
  // The value after `flag` in the first transcription call.
  std::string first_call_value(const std::string& flag) const {
    for (const auto& call : calls()) {
      if (std::find(call.begin(), call.end(), "-dl") != call.end()) continue;
      auto f = std::find(call.begin(), call.end(), flag);
      return f != call.end() && f + 1 != call.end() ? *(f + 1) : "<none>";
    }
    return "<no call>";
  }

  TrackSummary track(const std::string& name, const std::vector<std::int16_t>& samples) {
    return write_track(meeting_dir() / name, samples);
  }

  // Runs `work` on another thread, moving the manual clock each time it waits (the child's poll
  // and its watchdog). Time moves only once the child has ended, so a slow start of a real
  // process never reads as a time-out; a test of a child that never ends says so.
  template <class F>
  auto on_clock(F work, bool child_hangs = false) {
    auto result = std::async(std::launch::async, work);
    const auto until = std::chrono::steady_clock::now() + kRealEventGuard;
    while (result.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < until) {
      if (!clock_->wait_for_waiters(2, kWaiterPoll)) continue;
      while (!child_hangs && child_process_running() && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      clock_->advance(100ms);
    }
    EXPECT_EQ(result.wait_for(kRealEventGuard), std::future_status::ready);
    return result.get();
  }

  core::testing::TempFolder dir_;
  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  MeetingWhisperConfig config_;
};

}  // namespace hesk::meeting::testing
