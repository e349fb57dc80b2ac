// Both capture threads against a private PulseAudio server: the microphone track from a tone
// source through the PulseAudio input layer, the system track from the null output's monitor
// while a sine plays into it. Each track file must hold its own tone and not the other's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/engine/capture/mic_capture.h"
#include "desktop/meeting/engine/capture/system_audio_capture.h"
#include "desktop/meeting/engine/capture/tests/capture_fixtures.h"
#include "platform/audio/linux/pulse_audio.h"
#include "platform/audio/linux/pulse_loopback.h"
#include "platform/audio/linux/tests/tone_check.h"
#include "recorder/console.h"
#include "support/time/clock.h"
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

// Powers at the two test tones of 16 kHz samples.
struct Tones {
  std::size_t samples = 0;
  double mic_power = 0;
  double system_power = 0;
};
Tones tones_of(const std::vector<std::int16_t>& pcm) {
  std::vector<float> samples;
  samples.reserve(pcm.size());
  for (std::int16_t s : pcm) samples.push_back(static_cast<float>(s) / 32768.0f);
  return Tones{samples.size(), platform::pulse::testing::tone_power(samples, 16000, kMicHz),
               platform::pulse::testing::tone_power(samples, 16000, kSystemHz)};
}
Tones tones_in(const std::filesystem::path& wav) { return tones_of(testing::read_track_samples(wav)); }
// Whether `tones` hold `hz` and hardly the other test tone.
bool holds(const Tones& tones, std::uint32_t hz) {
  return hz == kMicHz ? tones.mic_power > 1000.0 * tones.system_power : tones.system_power > 1000.0 * tones.mic_power;
}

// One capture thread. It polls its server on the real clock, as the program does: the server's
// audio comes in real time, so a manual clock would only let the thread spin through its polls
// (and take the cores the server needs) while the test waits for the audio anyway.
struct TrackRun {
  std::shared_ptr<support::Clock> clock = support::real_clock();
  std::shared_ptr<std::atomic<bool>> muted = std::make_shared<std::atomic<bool>>(false);
  support::Channel<Signal> stop = support::unbounded_channel<Signal>();
  support::Channel<CaptureReady> ready = support::unbounded_channel<CaptureReady>();
  support::Channel<support::Result<TrackSummary>> done = support::unbounded_channel<support::Result<TrackSummary>>();
  support::Channel<LiveAudioChunk> live = support::unbounded_channel<LiveAudioChunk>();
  support::ThreadHandle thread;

  // Waits for the ready answer, then for the audio the track needs on the live feed: 3 seconds of
  // it, holding the track's own tone (a stream's first fragments may be silence from before its
  // tone reached it). Then stops the thread and takes its result. Every wait is bounded.
  support::Result<TrackSummary> record_its_tone(std::uint32_t hz) {
    const auto guard = support::real_clock()->now() + kRealEventGuard;
    auto answer = ready.receiver.recv_until(guard);
    EXPECT_TRUE(answer.has_value());
    if (!answer) return std::unexpected(std::string("no ready answer"));
    EXPECT_TRUE(answer->has_value()) << answer->error();
    std::vector<std::int16_t> heard;
    while (heard.size() < kThreeSeconds || !holds(tones_of(heard), hz)) {
      auto chunk = live.receiver.recv_until(guard);
      if (!chunk) break;
      heard.insert(heard.end(), chunk->samples.begin(), chunk->samples.end());
    }
    EXPECT_GE(heard.size(), kThreeSeconds);
    EXPECT_TRUE(holds(tones_of(heard), hz)) << "the live feed never carried the " << hz << " Hz tone";
    (void)stop.sender.send(Signal{});
    auto result = done.receiver.recv_until(guard);
    if (thread.joinable()) {
      EXPECT_TRUE(thread.join());
    }
    if (!result) return std::unexpected(std::string("no result"));
    return std::move(*result);
  }
};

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
  auto mic_track = mic.record_its_tone(kMicHz);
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
  auto system_track = system.record_its_tone(kSystemHz);
  ASSERT_TRUE(system_track.has_value()) << system_track.error() << "\n" << (*server)->log();

  const Tones mic_tones = tones_in(mic_wav);
  EXPECT_GE(mic_tones.samples, kThreeSeconds);
  EXPECT_EQ(mic_track->samples_written, mic_tones.samples);
  EXPECT_TRUE(holds(mic_tones, kMicHz)) << "mic.wav holds the source's 440 Hz";
  const Tones system_tones = tones_in(system_wav);
  EXPECT_GE(system_tones.samples, kThreeSeconds);
  EXPECT_EQ(system_track->samples_written, system_tones.samples);
  EXPECT_TRUE(holds(system_tones, kSystemHz)) << "system.wav holds the output's 1000 Hz";
}

}  // namespace
}  // namespace hesk::meeting::real_pulse_tests
