#pragma once
// For the session tests: an app-data tree with the whisper tool, a model and the Silero model in
// place (so the speech engine resolves), a fake microphone and a fake loopback playing scripted
// tones, the real capture threads over them, and the engine state. Two manual clocks: the
// session's (start times, the ready and stop waits, the live worker), moved only after the event
// a test waits for, and the capture threads' poll clock, which a pump moves whenever a capture
// thread pauses between polls (nothing on it is a time-out).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/meeting/engine/capture/live_worker_stop.h"
#include "desktop/meeting/engine/capture/session_services.h"
#include "desktop/meeting/engine/capture/session_start.h"
#include "desktop/meeting/engine/capture/session_stop.h"
#include "desktop/meeting/engine/capture/tests/capture_fixtures.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/engine/models/tests/model_tree.h"
#include "desktop/meeting/engine/processing/track_conditioning.h"
#include "desktop/meeting/model/meeting_paths.h"
#include "platform/audio/fake/fake_audio.h"
#include "platform/audio/fake/fake_loopback.h"
#include "recorder/console.h"
#include "support/events/fake_main_thread.h"
#include "support/events/recording_app_events.h"
#include "support/log/testing/recording_sink.h"
#include "support/time/manual_clock.h"

namespace hesk::meeting::testing {

using namespace std::chrono_literals;

// Failure guard for a real event (a thread answers, a wait parks); never reached when the code
// works.
inline constexpr auto kSessionRealGuard = std::chrono::seconds(30);

// A sine of `hz` at 16 kHz, at a level the speech gate passes.
inline std::vector<float> tone(double hz, std::size_t samples, float level = 0.3f) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    out[i] = level * static_cast<float>(std::sin(2.0 * 3.14159265358979 * hz * static_cast<double>(i) / 16000.0));
  }
  return out;
}

// What a track file must hold for `samples` pushed through the sink.
inline std::vector<std::int16_t> as_track(const std::vector<float>& samples) {
  std::vector<std::int16_t> out;
  out.reserve(samples.size());
  for (float s : samples) {
    const float v = std::clamp(s, -1.0f, 1.0f);
    out.push_back(static_cast<std::int16_t>(v >= 0 ? v * 32767.0f : v * 32768.0f));
  }
  return out;
}

// Real-time bounded wait for a condition another thread makes true.
inline bool wait_real(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kSessionRealGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

// The worker "thread" runs at once on the enqueueing thread and leaves the jobs queued.
inline MeetingJobWorkerLaunch inline_job_worker() {
  return MeetingJobWorkerLaunch{
      .body =
          [](std::shared_ptr<MeetingJobQueue> queue, std::shared_ptr<support::Mutex<TranscriptionState>>) {
            lock_or_recover(queue->state)->worker_running = false;
          },
      .spawn = [](std::string, std::function<void()> run) -> support::Result<void> {
        run();
        return {};
      },
  };
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    tree_.install_everything();
    tree_.store("TOLVANE_MEETING_LIVE_TRANSCRIPT_ENABLED", "false");
    mic_device_ = std::make_shared<platform::fake::FakeInputDevice>(
        "Desk Mic", platform::InputConfig{1, 16000, platform::SampleFormat::F32});
    audio_host_->set_default(mic_device_);
    pump_ = std::thread([this] {
      while (!pump_stop_.load()) {
        if (poll_clock_->waiter_count() > 0) poll_clock_->advance(10ms);
        std::this_thread::yield();
      }
    });
  }
  ~SessionTest() override {
    // Whatever a test left running ends before the layers it uses go.
    (void)stop_meeting_session(state_, services());
    join_live_leftovers();
    pump_stop_.store(true);
    pump_.join();
  }

  MeetingSessionServices services() {
    MeetingSessionServices out;
    out.folders = tree_.sources().folders;
    out.clock = clock_;
    out.mic = mic_launcher_ ? mic_launcher_ : recording(mic_capture_launcher(mic_deps()), mic_had_live_);
    out.system_audio =
        system_launcher_ ? system_launcher_ : recording(system_audio_capture_launcher(system_deps()), system_had_live_);
    out.asr = tree_.sources();
    out.live = live_services_;
    out.job_worker = inline_worker();
    return out;
  }

  MicCaptureDeps mic_deps() {
    return MicCaptureDeps{audio_host_, support::Env::hermetic(), std::make_shared<recorder::RecordingConsole>(),
                          poll_clock_, run_track_writer};
  }
  SystemAudioCaptureDeps system_deps() { return SystemAudioCaptureDeps{loopback_, poll_clock_, run_track_writer}; }

  static MeetingJobWorkerLaunch inline_worker() { return inline_job_worker(); }

  // Notes whether the thread was handed a live sample sender.
  static CaptureLauncher recording(CaptureLauncher inner, std::shared_ptr<std::atomic<int>> had_live) {
    return [inner = std::move(inner), had_live](CaptureThreadStart start) {
      had_live->store(start.live ? 1 : 0);
      return inner(std::move(start));
    };
  }

  void live_on() {
    tree_.store("TOLVANE_MEETING_LIVE_TRANSCRIPT_ENABLED", "true");
    TrackRouterDeps deps;
    deps.whisper.clock = clock_;
    deps.whisper.conditioning.condition = [](std::span<float>) {};
    deps.nemotron_conditioning.condition = [](std::span<float>) {};
    live_services_ = std::make_shared<const LiveWorkerServices>(LiveWorkerServices{main_, events_, deps});
  }

  MeetingEngineStatus start(std::optional<std::string> id = std::nullopt,
                            std::optional<std::string> org = std::nullopt) {
    return start_meeting_session(state_, services(), std::move(id), std::move(org));
  }
  MeetingEngineStatus stop() { return stop_meeting_session(state_, services()); }

  // Runs `work` on its own thread and gives its result. Once `due` holds and a thread is parked
  // on the session clock (the wait `work` is expected to run out), the clock moves by `step`,
  // once.
  template <class F>
  auto run_with_one_timeout(
      F work, support::Duration step, std::function<bool()> due = [] { return true; }) {
    auto future = std::async(std::launch::async, std::move(work));
    const auto until = std::chrono::steady_clock::now() + kSessionRealGuard;
    bool moved = false;
    while (future.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < until) {
      if (!moved && due() && clock_->wait_for_waiters(1, 20ms)) {
        clock_->advance(step);
        moved = true;
      }
      std::this_thread::yield();
    }
    EXPECT_TRUE(moved) << "the wait to run out never came";
    return future.get();
  }

  // Plays on the fake microphone, on this thread.
  void play_mic(const std::vector<float>& samples) {
    mic_device_->script_blocks({samples});
    mic_device_->play_all();
  }
  // Scripts packets on the fake loopback and waits until the capture thread has read them all.
  void play_system(const std::vector<float>& samples) {
    const std::size_t before = loopback_->packets_released();
    loopback_->script_packets({platform::fake::f32_packet(samples, 1)});
    EXPECT_TRUE(wait_real([&] { return loopback_->packets_released() > before; }));
  }

  std::filesystem::path meetings() const { return meetings_dir(*tree_.sources().folders); }
  std::size_t queued_jobs() { return lock_or_recover(state_.job_queue->state)->jobs.size(); }
  std::vector<std::string> queued_ids() {
    std::vector<std::string> ids;
    for (const TranscriptionJob& job : lock_or_recover(state_.job_queue->state)->jobs) ids.push_back(job.meeting_id);
    return ids;
  }
  std::optional<std::string> last_error() { return *lock_or_recover(state_.last_error); }
  std::optional<std::string> system_error() { return *lock_or_recover(state_.system_capture_error); }
  std::optional<ActiveMeetingSession> session() { return *lock_or_recover(state_.session); }
  bool has_mic_capture() { return lock_or_recover(state_.mic_capture)->has_value(); }
  bool has_system_capture() { return lock_or_recover(state_.system_capture)->has_value(); }
  std::size_t logged(support::log::Level level, std::string_view text) { return logs_.sink().count(level, text); }

  // The `key` field of every event whose message contains `text`, in order.
  std::vector<std::string> fields(std::string_view text, std::string_view key) {
    std::vector<std::string> out;
    for (const support::log::LogEvent& event : logs_.sink().events()) {
      if (event.message.find(text) == std::string::npos) continue;
      for (const support::log::Field& field : event.fields) {
        if (field.key == key) out.push_back(field.value);
      }
    }
    return out;
  }

  void join_live_leftovers() { (void)join_lingering_live_workers(*state_.job_queue, clock_->now()); }

  ModelTree tree_;
  support::log::testing::ScopedRecordingLogger logs_;
  MeetingEngineState state_;
  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  std::shared_ptr<support::ManualClock> poll_clock_ = std::make_shared<support::ManualClock>();
  std::shared_ptr<platform::fake::FakeAudioHost> audio_host_ = std::make_shared<platform::fake::FakeAudioHost>();
  std::shared_ptr<platform::fake::FakeInputDevice> mic_device_;
  std::shared_ptr<platform::fake::FakeLoopbackHost> loopback_ =
      std::make_shared<platform::fake::FakeLoopbackHost>(platform::float_mix_format(16000, 1));
  CaptureLauncher mic_launcher_;
  CaptureLauncher system_launcher_;
  std::shared_ptr<std::atomic<int>> mic_had_live_ = std::make_shared<std::atomic<int>>(-1);
  std::shared_ptr<std::atomic<int>> system_had_live_ = std::make_shared<std::atomic<int>>(-1);
  support::FakeMainThread main_;
  support::RecordingAppEvents events_;
  std::shared_ptr<const LiveWorkerServices> live_services_;

 private:
  std::atomic<bool> pump_stop_{false};
  std::thread pump_;
};

}  // namespace hesk::meeting::testing
