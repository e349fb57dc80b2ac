// The recorder over the PulseAudio layer, against a private server with a 440 Hz tone source.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "asr-core/wav_decode.h"
#include "platform/audio/linux/pulse_audio.h"
#include "platform/audio/linux/tests/pulse_server_test.h"
#include "platform/audio/linux/tests/tone_check.h"
#include "recorder/recorder.h"
#include "recorder/resample.h"
#include "testing/pulse/pulse_server.h"

namespace hesk::platform::pulse {
namespace {

using test_pulse::PulseServer;
using test_pulse::PulseServerOptions;
using test_pulse::TestSource;

// Failure guard for real audio from a real server.
constexpr std::chrono::seconds kRecorderGuard{30};
// How long the dictation pipeline waits for the recorder's stop reply.
constexpr std::chrono::seconds kStopWait{3};

// Console lines, with a wait for the line a test expects.
class WatchedConsole final : public recorder::RecorderConsole {
 public:
  void out(std::string_view line) override { add(out_, line); }
  void err(std::string_view line) override { add(err_, line); }

  bool wait_for_err(std::string_view part) {
    std::unique_lock lock(mutex_);
    // The predicate looks through the lines already stored, so a line written before the wait
    // began also counts. It gives false after 30 seconds.
    return changed_.wait_for(lock, kRecorderGuard, [&] {
      for (const std::string& line : err_) {
        if (line.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::vector<std::string> out_lines() {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the test can compare it while the recorder goes on
    // writing.
    return out_;
  }
  std::vector<std::string> err_lines() {
    std::lock_guard lock(mutex_);
    return err_;
  }

 private:
  // The reference names out_ or err_, so it is touched only once the lock is held.
  void add(std::vector<std::string>& lines, std::string_view line) {
    std::lock_guard lock(mutex_);
    lines.emplace_back(line);
    changed_.notify_all();
  }

  // Guards both line lists, which the recorder writes and the test reads from different threads.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> out_;
  std::vector<std::string> err_;
};

// The dictation WAV as the pipeline hands it on: RIFF, 16-bit PCM, mono, 16 kHz, 44-byte header.
std::string dictation_wav(const std::vector<float>& samples_16k) {
  // Writes the lowest byte first, as RIFF requires, whatever the byte order of the machine.
  auto put32 = [](std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto put16 = [](std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  };
  const auto data_bytes = static_cast<std::uint32_t>(samples_16k.size() * 2);
  std::string wav = "RIFF";
  // The RIFF size leaves out its own first 8 bytes, so the 44-byte header adds 36: 16000 samples
  // give 32000 data bytes and a size of 32036.
  put32(wav, 36 + data_bytes);
  wav += "WAVEfmt ";
  put32(wav, 16);
  put16(wav, 1);  // PCM
  put16(wav, 1);  // mono
  put32(wav, recorder::kCaptureTargetRate);
  // Bytes per second: 16000 mono samples of 2 bytes make 32000.
  put32(wav, recorder::kCaptureTargetRate * 2);
  put16(wav, 2);
  put16(wav, 16);
  wav += "data";
  put32(wav, data_bytes);
  for (float x : samples_16k) {
    // Keeps the product within 16 bits: 1.1 would scale to 36044, past the limit of 32767, while
    // the clamped range runs from -32767 to 32767.
    const float clamped = std::max(-1.0f, std::min(1.0f, x));
    // Goes through the signed type first, so that -1 is stored as the bit pattern FFFF.
    put16(wav, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(clamped * 32767.0f))));
  }
  return wav;
}

// Adds the recorder's services to the server fixture. A test starts the server, starts a take,
// draws chunks from the handle and ends with stop.
class PulseRecorderTest : public PulseServerTest {
 protected:
  void start_recording_server(PulseServerOptions options = {}) {
    // An ASSERT leaves only the function it stands in, so the wrapper is what stops this one when
    // the server or host could not be made.
    ASSERT_NO_FATAL_FAILURE(start_server(std::move(options)));
    services.host = host;
    services.env = support::Env::hermetic();
    // The console is shared with the recorder, so the test can read its lines during and after a
    // take.
    services.console = console;
  }

  // Takes chunks off the handle until `samples` have come (or the channel ends); the count.
  std::size_t take_chunks(recorder::RecorderHandle& handle, std::size_t samples) {
    std::size_t seen = 0;
    // One deadline covers the whole call, so slow chunks cannot extend the wait.
    const auto deadline = support::real_clock()->now() + kRecorderGuard;
    while (seen < samples) {
      auto chunk = handle.chunks->recv_until(deadline);
      // An empty result means the channel ended or the time ran out, so the count may be short. As
      // chunks are taken whole, it may also be larger than asked.
      if (!chunk) break;
      seen += chunk->size();
    }
    return seen;
  }

  // Stops the take and gives the reply, bounded as the dictation pipeline bounds it.
  std::optional<recorder::CapturedAudio> stop(recorder::RecorderHandle& handle) {
    auto reply = recorder::request_recorder_stop(handle);
    if (!reply) return std::nullopt;
    auto take = reply->recv_until(support::real_clock()->now() + kStopWait);
    // Joined even when no reply came in time, so the capture thread has ended before the caller
    // looks at the results.
    if (handle.capture_thread.joinable()) (void)handle.capture_thread.join();
    if (!take) return std::nullopt;
    return std::move(*take);
  }

  std::shared_ptr<WatchedConsole> console = std::make_shared<WatchedConsole>();
  recorder::RecorderServices services;
};

TEST_F(PulseRecorderTest, TwoSecondsOfToneReachTheDictationWav) {
  ASSERT_NO_FATAL_FAILURE(start_recording_server());
  auto handle = recorder::start_recorder(services);
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_EQ(handle->sample_rate, 48000u);

  ASSERT_GE(take_chunks(*handle, 2 * 48000), 2u * 48000);
  auto take = stop(*handle);
  ASSERT_TRUE(take);
  // Written just after the start returned; the capture thread has ended by now.
  EXPECT_EQ(console->out_lines(),
            (std::vector<std::string>{"[rec] opened input 'Test Tone Microphone' at 48000Hz F32\n"}));
  EXPECT_EQ(take->sample_rate, 48000u);
  ASSERT_GE(take->samples.size(), 2u * 48000);

  // Going from 48000 to 16000 Hz keeps one sample in three: the 96000 samples of two seconds
  // become 32000, the least that the decoded WAV must hold.
  auto at_16k = recorder::resample_capture_to_16k(take->samples, take->sample_rate);
  ASSERT_TRUE(at_16k) << at_16k.error();
  const std::string wav = dictation_wav(*at_16k);
  // Read back the way the recognisers read it.
  auto decoded = asr_core::decode_wav_samples(wav);
  ASSERT_TRUE(decoded) << decoded.error().display();
  ASSERT_GE(decoded->size(), 2u * 16000);
  EXPECT_NEAR(testing::zero_crossing_hz(*decoded, 16000), 440.0, 2.0);
  const double at_tone = testing::tone_power(*decoded, 16000, 440.0);
  // For a sine of amplitude A, tone_power gives about A * A / 4, so 0.01 asks for an amplitude
  // above 0.2.
  EXPECT_GT(at_tone, 0.01);
  // 880 Hz is the second harmonic, which distortion would raise; 300 Hz stands for unrelated
  // sound.
  EXPECT_GT(at_tone, 100.0 * testing::tone_power(*decoded, 16000, 880.0));
  EXPECT_GT(at_tone, 100.0 * testing::tone_power(*decoded, 16000, 300.0));
  EXPECT_TRUE(console->err_lines().empty()) << ::testing::PrintToString(console->err_lines());
}

TEST_F(PulseRecorderTest, ServerKilledMidTakeReportsDeviceLossAndKeepsTheSamples) {
  ASSERT_NO_FATAL_FAILURE(start_recording_server());
  auto handle = recorder::start_recorder(services);
  ASSERT_TRUE(handle) << handle.error();
  std::size_t received = take_chunks(*handle, 48000 / 2);
  ASSERT_GE(received, 48000u / 2);

  ASSERT_TRUE(server->kill());
  // Waits until the recorder has noticed the loss, so that stop meets a take whose stream has
  // already failed.
  ASSERT_TRUE(console->wait_for_err("[rec] stream error: lost the connection to the PulseAudio server at "))
      << ::testing::PrintToString(console->err_lines());
  auto take = stop(*handle);
  ASSERT_TRUE(take);
  // Every sample that reached the recovery tap is in the take: nothing captured is lost.
  received += take_chunks(*handle, SIZE_MAX);
  EXPECT_EQ(take->samples.size(), received);
  EXPECT_EQ(take->sample_rate, 48000u);
  EXPECT_NEAR(testing::zero_crossing_hz(take->samples, 48000), 440.0, 3.0);

  // The next take finds no server and so no device.
  auto again = recorder::start_recorder(services);
  ASSERT_FALSE(again);
  // With the server gone, a new take reports a missing device and not the connection error.
  EXPECT_EQ(again.error(), "no input device found");
}

TEST_F(PulseRecorderTest, MicrophoneUnpluggedMidTakeKeepsTheSamples) {
  ASSERT_NO_FATAL_FAILURE(start_recording_server());
  auto handle = recorder::start_recorder(services);
  ASSERT_TRUE(handle) << handle.error();
  std::size_t received = take_chunks(*handle, 48000 / 2);
  ASSERT_GE(received, 48000u / 2);

  // The server itself stays up, so the expected error names the microphone and not a lost
  // connection.
  ASSERT_TRUE(server->unplug_tone_sources());
  ASSERT_TRUE(
      console->wait_for_err("[rec] stream error: the audio device 'Test Tone Microphone' is no longer available\n"))
      << ::testing::PrintToString(console->err_lines());
  auto take = stop(*handle);
  ASSERT_TRUE(take);
  received += take_chunks(*handle, SIZE_MAX);
  EXPECT_EQ(take->samples.size(), received);
  EXPECT_NEAR(testing::zero_crossing_hz(take->samples, 48000), 440.0, 3.0);
}

TEST_F(PulseRecorderTest, HeadsetDefaultGivesWayToTheBuiltInMicrophone) {
  PulseServerOptions options;
  // Only the built-in microphone has a tone, so 440 Hz in the take proves which source was
  // recorded. The USB device is no headset either, yet it must be passed over.
  options.sources = {TestSource{"headset", "AirPods Pro Hands-Free", std::nullopt},
                     TestSource{"usb", "USB Audio Device", std::nullopt},
                     TestSource{"builtin", "Built-in Microphone", 440}};
  ASSERT_NO_FATAL_FAILURE(start_recording_server(options));
  auto handle = recorder::start_recorder(services);
  ASSERT_TRUE(handle) << handle.error();
  // Read without a wait, so the notice has to be written before start_recorder returns.
  EXPECT_EQ(
      console->err_lines(),
      (std::vector<std::string>{"[rec] default input 'AirPods Pro Hands-Free' looks like a Bluetooth headset; using "
                                "'Built-in Microphone' to avoid headset audio mode\n"}));
  ASSERT_GE(take_chunks(*handle, 48000 / 2), 48000u / 2);
  auto take = stop(*handle);
  ASSERT_TRUE(take);
  EXPECT_NEAR(testing::zero_crossing_hz(take->samples, 48000), 440.0, 3.0);
}

}  // namespace
}  // namespace hesk::platform::pulse
