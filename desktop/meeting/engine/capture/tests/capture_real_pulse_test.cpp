// Both capture threads against a private PulseAudio server: the microphone track from a tone
// source through the PulseAudio input layer, the system track from the null output's monitor
// while a sine plays into it. Each track file must hold its own tone and not the other's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/engine/capture/mic_capture.h"
#include "desktop/meeting/engine/capture/system_audio_capture.h"
#include "desktop/meeting/engine/capture/tests/capture_fixtures.h"
#include "platform/audio/linux/pulse_audio.h"
#include "platform/audio/linux/pulse_loopback.h"
#include "platform/audio/linux/tests/tone_check.h"
#include "recorder/console.h"
#include "support/time/manual_clock.h"
#include "testing/pulse/pulse_server.h"
#include "testing/system_parts/skip.h"

namespace hesk::meeting::real_pulse_tests {
namespace {

using namespace std::chrono_literals;

// Failure guard for real audio from a real server, which plays in real time.
constexpr auto kRealEventGuard = std::chrono::seconds(30);
constexpr std::uint32_t kMicHz = 440;
constexpr std::uint32_t kSystemHz = 1000;
constexpr std::size_t kThreeSeconds = 3 * 16000;

struct TrackRun {
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::shared_ptr<std::atomic<bool>> muted = std::make_shared<std::atomic<bool>>(false);
  support::Channel<Signal> stop = support::unbounded_channel<Signal>();
  support::Channel<CaptureReady> ready = support::unbounded_channel<CaptureReady>();
  support::Channel<support::Result<TrackSummary>> done = support::unbounded_channel<support::Result<TrackSummary>>();
  support::Channel<LiveAudioChunk> live = support::unbounded_channel<LiveAudioChunk>();
  support::ThreadHandle thread;

  // Waits for the ready answer, then moves the manual clock for the thread's polls until 3
  // seconds of audio have gone by on the live feed, stops the thread and takes its result.
  support::Result<TrackSummary> record_three_seconds() {
    const auto guard = std::chrono::steady_clock::now() + kRealEventGuard;
    auto answer = ready.receiver.recv_until(support::real_clock()->now() + kRealEventGuard);
    EXPECT_TRUE(answer.has_value());
    if (!answer) return std::unexpected(std::string("no ready answer"));
    EXPECT_TRUE(answer->has_value()) << answer->error();
    std::size_t heard = 0;
    while (heard < kThreeSeconds && std::chrono::steady_clock::now() < guard) {
      if (auto chunk = live.receiver.try_recv()) {
        heard += chunk->samples.size();
      } else if (clock->waiter_count() > 0) {
        clock->advance(kLoopbackPollPause);
      } else {
        std::this_thread::yield();
      }
    }
    EXPECT_GE(heard, kThreeSeconds);
    (void)stop.sender.send(Signal{});
    // The thread's last polls and the writer's drain still run on the manual clock.
    std::optional<support::Result<TrackSummary>> result;
    while (!result && std::chrono::steady_clock::now() < guard) {
      if (auto got = done.receiver.try_recv()) {
        result = std::move(*got);
      } else if (clock->waiter_count() > 0) {
        clock->advance(kLoopbackPollPause);
      } else {
        std::this_thread::yield();
      }
    }
    if (thread.joinable()) {
      EXPECT_TRUE(thread.join());
    }
    if (!result) return std::unexpected(std::string("no result"));
    return *result;
  }
};

// The track as floats, with its power at both test tones.
struct Tones {
  std::size_t samples = 0;
  double mic_power = 0;
  double system_power = 0;
};
Tones tones_in(const std::filesystem::path& wav) {
  const std::vector<std::int16_t> pcm = testing::read_track_samples(wav);
  std::vector<float> samples;
  samples.reserve(pcm.size());
  for (std::int16_t s : pcm) samples.push_back(static_cast<float>(s) / 32768.0f);
  return Tones{samples.size(), platform::pulse::testing::tone_power(samples, 16000, kMicHz),
               platform::pulse::testing::tone_power(samples, 16000, kSystemHz)};
}

TEST(CaptureOnRealPulse, MicAndSystemTracksHoldTheirOwnTones) {
  if (auto reason = test_pulse::PulseServer::unavailable_reason()) SKIP_WITHOUT_SYSTEM_PART(*reason);
  test_pulse::PulseServerOptions options;
  options.sources = {test_pulse::TestSource{"tone_mic", "Test Tone Microphone", kMicHz}};
  options.output_tone_hz = kSystemHz;
  auto server = test_pulse::PulseServer::start(options);
  ASSERT_TRUE(server.has_value()) << server.error();
  platform::pulse::PulseOptions pulse;
  pulse.server = (*server)->address();
  core::testing::TempFolder dir;

  auto input_host = platform::pulse::make_pulse_audio_host(support::Env::hermetic(), pulse);
  ASSERT_TRUE(input_host.has_value()) << input_host.error();
  TrackRun mic;
  const std::filesystem::path mic_wav = dir.path() / "meeting" / "mic.wav";
  MicCaptureDeps mic_deps{*input_host, support::Env::hermetic(), std::make_shared<recorder::RecordingConsole>(),
                          mic.clock, run_track_writer};
  mic.thread = spawn_mic_capture(
      MicCaptureInputs{mic_wav, mic.muted, mic.live.sender, mic.stop.receiver, mic.ready.sender, nullptr}, mic_deps,
      mic.done.sender);
  mic.live.sender = support::Sender<LiveAudioChunk>();
  mic.done.sender = support::Sender<support::Result<TrackSummary>>();
  auto mic_track = mic.record_three_seconds();
  ASSERT_TRUE(mic_track.has_value()) << mic_track.error() << "\n" << (*server)->log();

  TrackRun system;
  const std::filesystem::path system_wav = dir.path() / "meeting" / "system.wav";
  SystemAudioCaptureDeps system_deps{platform::pulse::make_pulse_loopback_host(support::Env::hermetic(), pulse),
                                     system.clock, run_track_writer};
  system.thread =
      spawn_system_audio_capture(SystemAudioCaptureInputs{system.stop.receiver, system.ready.sender, system.done.sender,
                                                          system.live.sender, system_wav, system.muted, nullptr},
                                 system_deps);
  system.live.sender = support::Sender<LiveAudioChunk>();
  system.done.sender = support::Sender<support::Result<TrackSummary>>();
  auto system_track = system.record_three_seconds();
  ASSERT_TRUE(system_track.has_value()) << system_track.error() << "\n" << (*server)->log();

  const Tones mic_tones = tones_in(mic_wav);
  EXPECT_GE(mic_tones.samples, kThreeSeconds);
  EXPECT_EQ(mic_track->samples_written, mic_tones.samples);
  EXPECT_GT(mic_tones.mic_power, 1000.0 * mic_tones.system_power) << "mic.wav holds the source's 440 Hz";
  const Tones system_tones = tones_in(system_wav);
  EXPECT_GE(system_tones.samples, kThreeSeconds);
  EXPECT_EQ(system_track->samples_written, system_tones.samples);
  EXPECT_GT(system_tones.system_power, 1000.0 * system_tones.mic_power) << "system.wav holds the output's 1000 Hz";
}

}  // namespace
}  // namespace hesk::meeting::real_pulse_tests
