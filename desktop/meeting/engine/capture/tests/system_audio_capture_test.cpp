// The system-audio track over the fake loopback layer: opening failures, the polling loop, the
// mute, a failing loop and a writer that panics.
#include "desktop/meeting/engine/capture/system_audio_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/engine/capture/tests/capture_fixtures.h"
#include "platform/audio/fake/fake_loopback.h"
#include "support/base/panic.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::meeting {
namespace {

using platform::fake::FakeLoopbackHost;
using platform::fake::LoopbackCall;
using testing::read_track_samples;

// Runs `on_get_buffer` inside the first packet read of each stream, so a test can act while the
// capture drains.
class HookedHost final : public platform::LoopbackHost {
 public:
  // The hook is handed down by copy from host to endpoint, client and packet reader, because the
  // read it must run in happens on the innermost object.
  HookedHost(std::shared_ptr<FakeLoopbackHost> inner, std::function<void()> on_get_buffer)
      : inner_(std::move(inner)), on_get_buffer_(std::move(on_get_buffer)) {}

  support::Result<std::unique_ptr<platform::LoopbackEndpoint>> default_playback_endpoint() override {
    TRY_ASSIGN(auto endpoint, inner_->default_playback_endpoint());
    return std::unique_ptr<platform::LoopbackEndpoint>(std::make_unique<Endpoint>(std::move(endpoint), on_get_buffer_));
  }

 private:
  struct Packets final : platform::LoopbackPackets {
    std::unique_ptr<platform::LoopbackPackets> inner;
    std::function<void()> hook;
    support::Result<std::uint32_t> next_packet_size() override { return inner->next_packet_size(); }
    support::Result<platform::LoopbackPacket> get_buffer() override {
      // The exchange empties the member before the call, so the hook runs once per reader and
      // later reads go straight through. It runs on the capture's thread, before the inner read.
      if (hook) std::exchange(hook, nullptr)();
      return inner->get_buffer();
    }
    support::Result<void> release_buffer(std::uint32_t frames) override { return inner->release_buffer(frames); }
  };
  struct Client final : platform::LoopbackClient {
    std::unique_ptr<platform::LoopbackClient> inner;
    std::function<void()> hook;
    support::Result<platform::LoopbackMixFormat> mix_format() override { return inner->mix_format(); }
    support::Result<void> initialize(std::uint32_t ms) override { return inner->initialize(ms); }
    support::Result<std::unique_ptr<platform::LoopbackPackets>> capture_client() override {
      TRY_ASSIGN(auto packets, inner->capture_client());
      auto hooked = std::make_unique<Packets>();
      hooked->inner = std::move(packets);
      // Copied, not moved, so each packet reader made from this client gets a hook of its own.
      hooked->hook = hook;
      return std::unique_ptr<platform::LoopbackPackets>(std::move(hooked));
    }
    support::Result<void> start() override { return inner->start(); }
    support::Result<void> stop() override { return inner->stop(); }
  };
  struct Endpoint final : platform::LoopbackEndpoint {
    Endpoint(std::unique_ptr<platform::LoopbackEndpoint> e, std::function<void()> h)
        : inner(std::move(e)), hook(std::move(h)) {}
    std::unique_ptr<platform::LoopbackEndpoint> inner;
    std::function<void()> hook;
    support::Result<std::unique_ptr<platform::LoopbackClient>> activate() override {
      TRY_ASSIGN(auto client, inner->activate());
      auto hooked = std::make_unique<Client>();
      hooked->inner = std::move(client);
      hooked->hook = hook;
      return std::unique_ptr<platform::LoopbackClient>(std::move(hooked));
    }
  };

  std::shared_ptr<FakeLoopbackHost> inner_;
  std::function<void()> on_get_buffer_;
};

// 10 ms of 16 kHz stereo float, both channels `value`.
platform::fake::FakePacket stereo_packet(float value) {
  // 160 frames of two channels make 320 interleaved values; in the mono track the packet counts as
  // 160 samples.
  const std::vector<float> samples(320, value);
  return platform::fake::f32_packet(samples, 2);
}

// The usual order is to script the fake and set the mute, host or writer, then start, wait_idle,
// and stop_idle or result. The host and writer are handed over in start, so replacing them later
// has no effect on the running capture.
struct SystemRig {
  core::testing::TempFolder dir;
  std::shared_ptr<FakeLoopbackHost> fake = std::make_shared<FakeLoopbackHost>(platform::float_mix_format(16000, 2));
  // Kept apart from the fake so that a test can put a wrapper in front of it and still script and
  // inspect the fake underneath.
  std::shared_ptr<platform::LoopbackHost> host = fake;
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::shared_ptr<std::atomic<bool>> muted = std::make_shared<std::atomic<bool>>(false);
  support::Channel<Signal> stop = support::unbounded_channel<Signal>();
  support::Channel<CaptureReady> ready = support::unbounded_channel<CaptureReady>();
  support::Channel<support::Result<TrackSummary>> done = support::unbounded_channel<support::Result<TrackSummary>>();
  support::ThreadHandle thread;
  TrackWriterBody writer = run_track_writer;

  std::filesystem::path wav() const { return dir.path() / "meetings" / "m1" / "system.wav"; }

  void start() {
    // The channel ends are copied into the inputs, so the rig still holds its own copies until the
    // lines below drop them.
    thread = spawn_system_audio_capture(
        SystemAudioCaptureInputs{stop.receiver, ready.sender, done.sender, std::nullopt, wav(), muted, nullptr},
        SystemAudioCaptureDeps{host, clock, writer});
    // With the rig's copies gone, the capture side holds the only ends. The ready channel can then
    // close once the thread has finished with it, and the wait in result ends even if no summary
    // is ever sent.
    stop.receiver = support::Receiver<Signal>();
    ready.sender = support::Sender<CaptureReady>();
    done.sender = support::Sender<support::Result<TrackSummary>>();
  }
  // The loop has drained what was pending and pauses on the clock, and the writer (which waits
  // on the same clock) has taken every chunk; a writer that does not wait counts as none.
  void wait_idle(std::size_t waiters = 2) { ASSERT_TRUE(clock->wait_for_waiters(waiters, std::chrono::seconds(10))); }
  support::Result<TrackSummary> result() {
    // Blocks until the capture reports, then joins, so whatever a test checks after this call is
    // no longer being changed by the thread.
    auto result = done.receiver.recv();
    EXPECT_TRUE(result);
    EXPECT_TRUE(thread.join());
    // A channel that closed without a summary becomes an error, so callers always have a result to
    // look at.
    return result ? *result : std::unexpected(std::string("no result"));
  }
  support::Result<TrackSummary> stop_idle() {
    (void)stop.sender.send(Signal{});
    // The loop looks for a stop only after its pause, so the stop is sent first and the pause
    // ended second. The other way round, the loop could wake, find nothing and pause again with
    // nobody to move the clock. Call wait_idle beforehand so that the pause has begun.
    clock->advance(kLoopbackPollPause);
    return result();
  }
};

TEST(SystemAudioCapture, OpeningFailuresAreTheReadyAnswerAndTheResult) {
  struct Case {
    const char* name;
    std::function<void(SystemRig&)> script;
    std::string error;
  };
  // The last three cases fail outside the opening step, so their errors lack the "open failed"
  // prefix. The folder case puts a plain file where the meetings folder belongs, and the wav case
  // puts a folder where the track file belongs.
  const std::vector<Case> cases = {
      {"no output", [](SystemRig& rig) { rig.fake->fail(LoopbackCall::Endpoint, "no sink"); },
       "system audio loopback open failed: default output device lookup failed: no sink"},
      {"activation", [](SystemRig& rig) { rig.fake->fail(LoopbackCall::Activate, "refused"); },
       "system audio loopback open failed: output device activation failed: refused"},
      {"mix format", [](SystemRig& rig) { rig.fake->fail(LoopbackCall::MixFormat, "gone"); },
       "system audio loopback open failed: output mix format read failed: gone"},
      {"short extension",
       [](SystemRig& rig) {
         auto mix = platform::extensible_mix_format(48000, 2, 32, 32, platform::kSubFormatFloat);
         // An extensible format carries 22 extra bytes, so with 20 its sub-format cannot be relied
         // on, and the refusal names the raw tag 65534 (0xFFFE) instead of treating the mix as
         // float.
         mix.extension_size = 20;
         rig.fake->set_mix_format(mix);
       },
       "system audio loopback open failed: unsupported system audio mix format tag=65534, bits_per_sample=32"},
      {"8-bit pcm", [](SystemRig& rig) { rig.fake->set_mix_format(platform::pcm_mix_format(48000, 2, 8)); },
       "system audio loopback open failed: unsupported system audio PCM bits_per_sample=8"},
      {"initialize", [](SystemRig& rig) { rig.fake->fail(LoopbackCall::Initialize, "busy"); },
       "system audio loopback open failed: loopback stream set-up failed: busy"},
      {"capture client", [](SystemRig& rig) { rig.fake->fail(LoopbackCall::CaptureClient, "none"); },
       "system audio loopback open failed: loopback packet reader set-up failed: none"},
      {"start, unwrapped", [](SystemRig& rig) { rig.fake->fail(LoopbackCall::Start, "suspended"); },
       "failed to start system audio loopback stream: suspended"},
      {"folder, unwrapped", [](SystemRig& rig) { rig.dir.write("meetings", "a file"); },
       "failed to create system audio artifact directory: Not a directory"},
      {"wav, unwrapped", [](SystemRig& rig) { rig.dir.make_folder("meetings/m1/system.wav"); },
       "failed to create system WAV: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemRig rig;
    c.script(rig);
    rig.start();
    auto result = rig.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // No waiting is needed: result has joined the thread, so its answer is already in the channel.
    auto answer = rig.ready.receiver.try_recv();
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(), c.error);
    // Closed, not merely empty: exactly one answer was sent and no sender is left to send another.
    EXPECT_EQ(rig.ready.receiver.try_recv().error(), support::RecvError::Closed);
    EXPECT_EQ(rig.fake->live_clients(), 0);
  }
}

TEST(SystemAudioCapture, PacketsReachTheTrackAsMonoAndSilenceAsZeros) {
  support::log::testing::ScopedRecordingLogger logs;
  SystemRig rig;
  // Four packets of 160 frames give 640 mono samples. The silent packet and the one without data
  // add 160 zeros each instead of being skipped, so the track keeps its length in time.
  rig.fake->script_packets({stereo_packet(0.5f), platform::fake::silent_packet(160, 8),
                            platform::fake::null_data_packet(160), stereo_packet(-0.25f)});
  rig.start();
  auto ready = rig.ready.receiver.recv();
  // Two checks in one: an answer arrived, and that answer is a success.
  ASSERT_TRUE(ready && *ready);
  rig.wait_idle();
  auto report = rig.stop_idle();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->native_rate, 16000u);
  EXPECT_EQ(report->samples_written, 640u);
  std::vector<std::int16_t> expected(160, meeting_sample_to_i16(0.5f));
  expected.insert(expected.end(), 320, 0);
  expected.insert(expected.end(), 160, meeting_sample_to_i16(-0.25f));
  EXPECT_EQ(read_track_samples(rig.wav()), expected);
  EXPECT_EQ(rig.fake->live_clients(), 0);
  EXPECT_FALSE(rig.fake->started());
  // The log names what this platform opened.
  EXPECT_TRUE(logs.sink().contains(support::log::Level::Info,
                                   "[meeting_engine] opened system loopback: monitor of the default PulseAudio sink"));
}

TEST(SystemAudioCapture, StopDuringADrainWaitsForThePendingPackets) {
  SystemRig rig;
  std::vector<platform::fake::FakePacket> packets(50, stereo_packet(0.1f));
  rig.fake->script_packets(packets);
  // The hook sends the stop during the first packet read, while 49 packets are still to be read.
  rig.host = std::make_shared<HookedHost>(rig.fake, [&rig] { (void)rig.stop.sender.send(Signal{}); });
  rig.start();
  // The stop came with the first packet; the loop looks at it only after its pause.
  rig.wait_idle();
  // The stop is already in the channel, so only the pause has to end; stop_idle would send a
  // second one.
  rig.clock->advance(kLoopbackPollPause);
  auto report = rig.result();
  ASSERT_TRUE(report) << report.error();
  // All 50 packets were read and released although the stop was waiting from the first, and each
  // gave 160 samples to the track.
  EXPECT_EQ(rig.fake->packets_released(), 50u);
  EXPECT_EQ(report->samples_written, 50u * 160u);
}

TEST(SystemAudioCapture, MutedPacketsAreReadAndReleasedButNotWritten) {
  SystemRig rig;
  // Muted before the start, so that even the first packet meets the mute.
  rig.muted->store(true);
  rig.fake->script_packets({stereo_packet(0.5f), stereo_packet(0.5f)});
  rig.start();
  rig.wait_idle();
  auto report = rig.stop_idle();
  ASSERT_TRUE(report) << report.error();
  // Packets must be released even when muted, or the stream would stay stuck on the first one. The
  // track is still a readable file, with no samples in it.
  EXPECT_EQ(rig.fake->packets_released(), 2u);
  EXPECT_EQ(report->samples_written, 0u);
  EXPECT_TRUE(read_track_samples(rig.wav()).empty());
}

TEST(SystemAudioCapture, LoopFailureStillFinalisesTheTrack) {
  struct Case {
    LoopbackCall call;
    std::string error;
    std::size_t samples;  // a packet whose release fails has been handed on already
  };
  // One good packet gives 160 samples in each case. A failed size or packet read yields nothing
  // more, while a failed release comes after the second packet was handed on, making 320.
  const std::vector<Case> cases = {
      {LoopbackCall::NextPacketSize, "system audio packet size read failed: stream ended", 160},
      {LoopbackCall::GetBuffer, "system audio packet read failed: stream ended", 160},
      {LoopbackCall::ReleaseBuffer, "system audio packet release failed: stream ended", 320},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    SystemRig rig;
    rig.fake->script_packets({stereo_packet(0.5f)});
    rig.start();
    rig.wait_idle();
    // The loop is paused here, so the first packet has gone through whole and the failure meets
    // only the second one, scripted next.
    rig.fake->fail(c.call, "stream ended");
    rig.fake->script_packets({stereo_packet(0.5f)});
    rig.clock->advance(kLoopbackPollPause);
    // No stop is sent: the loop ends on its own error and reports it.
    auto result = rig.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // What was handed on was written and the file finalised around it.
    EXPECT_EQ(read_track_samples(rig.wav()).size(), c.samples);
    // Each sample takes 2 bytes, so 160 samples add 320 bytes to the header and 320 samples add
    // 640.
    EXPECT_EQ(std::filesystem::file_size(rig.wav()), kTrackWavHeaderBytes + 2 * c.samples);
  }
}

TEST(SystemAudioCapture, PanickingWriterOverridesASuccessfulCapture) {
  SystemRig rig;
  // The panic happens on the writer's own thread, so the capture learns of it only when it
  // collects the writer.
  rig.writer = [](TrackWriterInputs) -> support::Result<TrackWriterReport> { support::panic("writer fault"); };
  rig.start();
  // Only the capture loop waits on the clock here; waiting for the usual two would run into the
  // guard.
  rig.wait_idle(1);
  auto result = rig.stop_idle();
  ASSERT_FALSE(result);
  // The capture itself was stopped normally, yet the writer's failure replaces its summary, since
  // the track cannot be vouched for.
  EXPECT_EQ(result.error(), "system audio writer thread panicked");
}

}  // namespace
}  // namespace hesk::meeting
