#pragma once
// For the live transcript worker's tests: the worker started on its thread over a meeting folder
// with the fake whisper tool (or scripted Nemotron answers), audio pushed into its channel, the
// event through the fake main thread, and its waits on a manual clock that moves only while a
// window's tool run waits for a child that has ended (or, for a child meant to hang, always).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "desktop/meeting/engine/capture/live_transcript_worker.h"
#include "desktop/meeting/engine/processing/tests/scripted_nemotron_transcriber.h"
#include "desktop/meeting/engine/processing/tests/track_transcription_fixture.h"
#include "support/events/fake_main_thread.h"
#include "support/events/recording_app_events.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::meeting::testing {

inline constexpr std::size_t kSecondOfSamples = 16000;

// One whisper segment of the tool's JSON: its span, text and one scored word per text word.
struct ToolSegment {
  std::uint64_t from_ms;
  std::uint64_t to_ms;
  std::string text;
  double prob = 0.9;
};

class LiveWorkerTest : public TrackTranscriptionTest {
 protected:
  void SetUp() override {
    TrackTranscriptionTest::SetUp();
    live_dir_ = meeting_dir() / "live";
    std::filesystem::create_directories(live_dir_);
    deps_.whisper.clock = clock_;
    deps_.whisper.conditioning.condition = [](std::span<float>) {};
    deps_.nemotron_conditioning.condition = [](std::span<float>) {};
    deps_.nemotron_conditioning.detector = &detector_;
    deps_.nemotron_conditioning.silero_model = [this] { return std::optional(dir_.path() / "silero.bin"); };
    deps_.nemotron = scripted_;
    auto live = lock_or_recover(*live_);
    live->session_id = "m1";
    live->status = "running";
    live->running = true;
    live->provider = "whisper.cpp";
  }
  void TearDown() override {
    if (handle_ && handle_->thread.joinable()) stop_and_join();
    TrackTranscriptionTest::TearDown();
  }

  LiveTranscriptSettings whisper_settings(std::uint64_t context_secs, std::uint64_t step_secs,
                                          std::uint64_t min_secs = 1) {
    LiveTranscriptSettings settings;
    settings.engine = WhisperCppEngine{config_};
    settings.context_samples = context_secs * kSecondOfSamples;
    settings.step_samples = step_secs * kSecondOfSamples;
    settings.min_samples = min_secs * kSecondOfSamples;
    settings.timeout = std::chrono::seconds(10);
    return settings;
  }

  void start(LiveTranscriptSettings settings) {
    services_.emplace(LiveWorkerServices{main_, events_, deps_});
    auto handle = spawn_live_transcript_worker(ActiveMeetingSession{"m1", meeting_dir(), {}, {}, 0},
                                               std::move(settings), live_dir_, live_, *services_);
    ASSERT_TRUE(handle.has_value()) << handle.error();
    handle_ = std::move(*handle);
  }

  // `seconds` of audio for `source` in one-second chunks.
  void push(MeetingSource source, std::size_t seconds, std::int16_t value = 3000) {
    for (std::size_t s = 0; s < seconds; ++s) {
      ASSERT_TRUE(handle_->audio.try_send(LiveAudioChunk{std::vector<std::int16_t>(kSecondOfSamples, value), source}));
    }
  }
  void push_samples(MeetingSource source, std::vector<std::int16_t> samples) {
    ASSERT_TRUE(handle_->audio.try_send(LiveAudioChunk{std::move(samples), source}));
  }

  // Every later tool call answers with this JSON (and no text file).
  void answer_with(const std::vector<ToolSegment>& segments) {
    std::string body = R"({"transcription":[)";
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const ToolSegment& s = segments[i];
      if (i) body += ",";
      body += R"({"offsets":{"from":)" + std::to_string(s.from_ms) + R"(,"to":)" + std::to_string(s.to_ms) +
              R"(},"text":")" + s.text + R"(","tokens":[{"text":")" + s.text + R"(","p":)" + std::to_string(s.prob) +
              R"(,"offsets":{"from":)" + std::to_string(s.from_ms) + R"(,"to":)" + std::to_string(s.to_ms) + "}}]}";
    }
    write_script("json " + fixture("answer.json", body + "]}").string() + "\n");
  }
  void answer_hang() { write_script("hang\n"); }

  std::size_t logged(support::log::Level level, std::string_view text) { return logs_.sink().count(level, text); }
  std::size_t windows_completed() { return logged(support::log::Level::Info, "live transcript window completed"); }
  std::size_t windows_failed() { return logged(support::log::Level::Warn, "live transcript window failed"); }
  std::size_t windows_skipped() { return logged(support::log::Level::Debug, "live window had no confident speech"); }
  std::size_t windows_seen() { return windows_completed() + windows_failed() + windows_skipped(); }

  // Moves the clock while a tool run waits (two waiters: its poll and its watchdog) until `done`
  // holds. Unless the child is meant to hang, time moves only once it has ended.
  bool drive_until(const std::function<bool()>& done, bool child_hangs = false) {
    const auto until = std::chrono::steady_clock::now() + kRealEventGuard;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      if (!clock_->wait_for_waiters(2, kWaiterPoll)) continue;
      while (!child_hangs && child_process_running() && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      clock_->advance(100ms);
    }
    return done();
  }
  // Waits in real time (never moving the clock) until `done` holds.
  static bool wait_real(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kRealEventGuard;
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::yield();
    }
  }
  bool answered() {
    auto got = handle_->done.try_recv();
    return got.has_value() || got.error() == support::RecvError::Closed;
  }
  bool drive_to_windows(std::size_t n, bool child_hangs = false) {
    return drive_until([&] { return windows_seen() >= n; }, child_hangs);
  }

  // As the stop operation does: flag, message, sample sender dropped; then the answer and join.
  void stop_and_join() {
    handle_->stop_flag->store(true);
    (void)handle_->stop.try_send(Signal{});
    handle_->audio = support::Sender<LiveAudioChunk>();
    EXPECT_TRUE(wait_done());
    (void)handle_->thread.join();
  }
  bool wait_done() {
    return drive_until([&] { return answered(); });
  }

  LiveTranscriptState live_state() { return *lock_or_recover(*live_); }
  std::vector<PersistedLiveSegment> live_lines() {
    return read_live_transcript_lines(read_file(live_dir_ / "live-transcript.jsonl"));
  }
  std::optional<LiveManifest> manifest() {
    if (!std::filesystem::exists(live_dir_ / "live-manifest.json")) return std::nullopt;
    auto read = read_live_manifest(read_file(live_dir_ / "live-manifest.json"));
    if (!read) return std::nullopt;
    return *read;
  }
  std::vector<MeetingLiveTranscriptPayload> emitted() {
    main_.run_pending();
    std::vector<MeetingLiveTranscriptPayload> out;
    for (const auto& value : events_.payloads(kLiveTranscriptEvent)) {
      auto payload = support::json::decode<MeetingLiveTranscriptPayload>(value);
      EXPECT_TRUE(payload.has_value());
      if (payload) out.push_back(*payload);
    }
    return out;
  }

  support::log::testing::ScopedRecordingLogger logs_;
  support::FakeMainThread main_;
  support::RecordingAppEvents events_;
  SpeechEverywhere detector_;
  std::shared_ptr<ScriptedNemotronTranscriber> scripted_ = std::make_shared<ScriptedNemotronTranscriber>();
  TrackRouterDeps deps_;
  std::optional<LiveWorkerServices> services_;
  std::shared_ptr<support::Mutex<LiveTranscriptState>> live_ = std::make_shared<support::Mutex<LiveTranscriptState>>();
  std::filesystem::path live_dir_;
  std::optional<LiveWorkerHandle> handle_;
};

}  // namespace hesk::meeting::testing
