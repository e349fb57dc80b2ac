// The microphone track over the fake input layer: the mix-down, each start failure, the mute,
// the teardown order and a writer that panics.
#include "desktop/meeting/engine/capture/mic_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/engine/capture/mic_mixdown.h"
#include "desktop/meeting/engine/capture/tests/capture_fixtures.h"
#include "platform/audio/fake/fake_audio.h"
#include "support/base/panic.h"

namespace hesk::meeting {
namespace {

using platform::InputConfig;
using platform::SampleFormat;
using platform::fake::FakeAudioHost;
using platform::fake::FakeInputDevice;
using testing::read_track_samples;

// Integers are scaled by 32768, and unsigned ones are first shifted by 32768 so that the centre
// becomes 0.
TEST(MicMixdown, FramesBecomeTheMeanOfTheirChannels) {
  struct Case {
    const char* name;
    std::vector<float> out;
    std::vector<float> expected;
  };
  // Seven samples over two channels make three frames, and the 9 left over is dropped. A channel
  // count of 0 passes samples through instead of dividing by it. For u16 stereo, 65535 becomes
  // 32767/32768 and 32768 becomes 0, so the mean is 32767/65536.
  const std::vector<Case> cases = {
      {"stereo float pairs", mic_mono_from_f32(std::vector<float>{0.2f, 0.4f, -1.0f, 1.0f}, 2), {0.3f, 0.0f}},
      {"trailing half frame ignored", mic_mono_from_f32(std::vector<float>{1, 1, 2, 2, 3, 3, 9}, 2), {1, 2, 3}},
      {"mono float unchanged", mic_mono_from_f32(std::vector<float>{0.25f, -0.5f}, 1), {0.25f, -0.5f}},
      {"no channel count passes samples", mic_mono_from_f32(std::vector<float>{0.1f, 0.2f}, 0), {0.1f, 0.2f}},
      {"i16 full-scale pair", mic_mono_from_i16(std::vector<std::int16_t>{32767, 32767}, 2), {32767.0f / 32768.0f}},
      {"i16 mono", mic_mono_from_i16(std::vector<std::int16_t>{-32768, 16384}, 1), {-1.0f, 0.5f}},
      {"u16 centre and floor", mic_mono_from_u16(std::vector<std::uint16_t>{32768, 0}, 1), {0.0f, -1.0f}},
      {"u16 stereo", mic_mono_from_u16(std::vector<std::uint16_t>{65535, 32768}, 2), {32767.0f / 65536.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.out.size(), c.expected.size());
    for (std::size_t i = 0; i < c.out.size(); ++i) EXPECT_FLOAT_EQ(c.out[i], c.expected[i]) << i;
  }
}

// A meeting folder, a fake default microphone and the channels of one mic capture thread.
struct MicRig {
  core::testing::TempFolder dir;
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  std::shared_ptr<FakeInputDevice> device;
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::shared_ptr<std::atomic<bool>> muted = std::make_shared<std::atomic<bool>>(false);
  support::Channel<Signal> stop = support::unbounded_channel<Signal>();
  support::Channel<CaptureReady> ready = support::unbounded_channel<CaptureReady>();
  support::Channel<support::Result<TrackSummary>> done = support::unbounded_channel<support::Result<TrackSummary>>();
  support::ThreadHandle thread;
  // The body run by the writer thread; a test can replace it before start() to observe the writer
  // or make it fail.
  TrackWriterBody writer = run_track_writer;

  // The default is already mono at 16 kHz, so delivered and written sample counts can be compared
  // directly.
  explicit MicRig(InputConfig config = {1, 16000, SampleFormat::F32}) {
    device = std::make_shared<FakeInputDevice>("Desk Mic", config);
    host->set_default(device);
  }
  // The rig does not create these folders; the capture has to, and two start failures are provoked
  // by putting something in the way.
  std::filesystem::path wav() const { return dir.path() / "meetings" / "m1" / "mic.wav"; }

  // Works once per rig, because it gives the channel ends away.
  void start() {
    MicCaptureDeps deps{host, support::Env::hermetic(), std::make_shared<recorder::RecordingConsole>(), clock, writer};
    thread = spawn_mic_capture(MicCaptureInputs{wav(), muted, std::nullopt, stop.receiver, ready.sender, nullptr}, deps,
                               done.sender);
    // Drops the rig's own copies of what the thread now holds. With a ready or done sender left
    // here, the channel would not close when the thread ends: a missing result would hang the
    // test, and the checks for Closed would fail.
    stop.receiver = support::Receiver<Signal>();
    ready.sender = support::Sender<CaptureReady>();
    done.sender = support::Sender<support::Result<TrackSummary>>();
  }
  // Has to come before a block is delivered, because the stream plays only once the capture has
  // reported ready.
  CaptureReady wait_ready() {
    auto answer = ready.receiver.recv();
    EXPECT_TRUE(answer);
    return answer ? *answer : std::unexpected(std::string("no ready answer"));
  }
  support::Result<TrackSummary> stop_and_wait() {
    (void)stop.sender.send(Signal{});
    // The result is read before the join and whatever became of the signal above, since the
    // capture may already have ended by itself.
    auto result = done.receiver.recv();
    EXPECT_TRUE(result);
    if (thread.joinable()) {
      EXPECT_TRUE(thread.join());
    }
    return result ? *result : std::unexpected(std::string("no result"));
  }
};

// A failed start is told twice with the same text: to whoever waits for ready, and as the result
// of the capture.
TEST(MicCapture, EachStartFailureIsTheReadyAnswerAndTheResult) {
  struct Case {
    const char* name;
    InputConfig config;
    // Prepares the failure before the thread starts, since the device is opened right at the
    // start.
    std::function<void(MicRig&)> script;
    std::string error;
  };
  const InputConfig f32{1, 16000, SampleFormat::F32};
  // Texts after the colon come from the layer below, so "busy" or "no such rate" must pass through
  // unchanged, while the part before names the failed step. The I32 device fails only when the
  // stream is built, not when its config is read.
  const std::vector<Case> cases = {
      {"no device", f32, [](MicRig& rig) { rig.host->set_default(nullptr); }, "no input device found"},
      {"no config", f32, [](MicRig& rig) { rig.device->fail_default_config("busy"); }, "no default input config: busy"},
      {"i32 device",
       {2, 48000, SampleFormat::I32},
       [](MicRig&) {},
       "failed to build mic input stream (I32): The requested stream configuration is not supported by the device."},
      {"build refused", f32, [](MicRig& rig) { rig.device->fail_build("no such rate"); },
       "failed to build mic input stream (F32): no such rate"},
      {"play refused", f32, [](MicRig& rig) { rig.device->fail_play("device in use"); },
       "failed to start mic input stream: device in use"},
      {"folder blocked by a file", f32, [](MicRig& rig) { rig.dir.write("meetings", "not a folder"); },
       "failed to create mic artifact directory: Not a directory"},
      {"wav path is a folder", f32, [](MicRig& rig) { rig.dir.make_folder("meetings/m1/mic.wav"); },
       "failed to create mic WAV: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MicRig rig(c.config);
    c.script(rig);
    rig.start();
    auto result = rig.done.receiver.recv();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), c.error);
    // No waiting is needed: the result has arrived, and the ready answer must have been sent by
    // then.
    auto answer = rig.ready.receiver.try_recv();
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(), c.error);
    // Only one answer, and no stream left behind.
    EXPECT_EQ(rig.ready.receiver.try_recv().error(), support::RecvError::Closed);
    EXPECT_FALSE(rig.device->stream_playing());
    EXPECT_TRUE(rig.thread.join());
  }
}

// Each block lasts 10 ms: 960 samples are 480 stereo frames at 48 kHz, 320 are 160 stereo frames
// at 16 kHz. So each case ends as 160 samples in the track.
TEST(MicCapture, StereoDeviceIsRecordedAsMonoAtSixteenKilohertz) {
  struct Case {
    InputConfig config;
    platform::fake::FakeBlock block;
    std::int16_t sample;  // every sample of the track
  };
  // A constant level is left alone by both the channel mean and the resampling, so one value
  // describes the track. For u16, (49152 - 32768) / 32768 is 0.5.
  const std::vector<Case> cases = {
      {{2, 48000, SampleFormat::F32}, std::vector<float>(960, 0.5f), meeting_sample_to_i16(0.5f)},
      {{2, 16000, SampleFormat::I16}, std::vector<std::int16_t>(320, -16384), meeting_sample_to_i16(-0.5f)},
      {{1, 16000, SampleFormat::U16}, std::vector<std::uint16_t>(160, 49152), meeting_sample_to_i16(0.5f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::sample_format_name(c.config.format));
    MicRig rig(c.config);
    rig.start();
    ASSERT_TRUE(rig.wait_ready());
    ASSERT_TRUE(rig.device->deliver(c.block));
    auto report = rig.stop_and_wait();
    ASSERT_TRUE(report) << report.error();
    // The report gives the device's own rate, not the 16 kHz of the file.
    EXPECT_EQ(report->native_rate, c.config.sample_rate);
    EXPECT_EQ(read_track_samples(rig.wav()), std::vector<std::int16_t>(160, c.sample));
    // Exactly one ready answer.
    EXPECT_EQ(rig.ready.receiver.try_recv().error(), support::RecvError::Closed);
  }
}

TEST(MicCapture, MutedStretchIsMissingFromTheTrack) {
  MicRig rig;
  rig.start();
  ASSERT_TRUE(rig.wait_ready());
  // Twenty seconds in 100 ms blocks, seconds 5 to 15 muted.
  for (int block = 0; block < 200; ++block) {
    // The flag is set before the block is handed over and must be read as the block arrives; read
    // later in the writer, the cut would not fall exactly on a block.
    rig.muted->store(block >= 50 && block < 150);
    // 1600 samples are 100 ms at 16 kHz. The level flips at block 50, so the join between the kept
    // parts can be found by value.
    ASSERT_TRUE(rig.device->deliver(std::vector<float>(1600, block < 50 ? 0.25f : -0.25f)));
  }
  auto report = rig.stop_and_wait();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->duration_ms, 10000u);
  // Muted blocks are left out on purpose and do not count as dropped.
  EXPECT_EQ(report->dropped_chunks, 0u);
  const auto samples = read_track_samples(rig.wav());
  // Of 200 blocks, 50 to 149 are muted, leaving 100 times 1600 samples. Muted blocks have the same
  // level as the last part, so only this count shows that they are absent.
  ASSERT_EQ(samples.size(), 160000u);
  // No silence stands in for the muted part: the unmuted halves meet.
  EXPECT_EQ(samples[79999], meeting_sample_to_i16(0.25f));
  EXPECT_EQ(samples[80000], meeting_sample_to_i16(-0.25f));
}

TEST(MicCapture, TeardownLeavesNoCallbackRunningWhenTheWriterEnds) {
  MicRig rig;
  // Filled on the writer's thread and read after stop_and_wait() has joined the capture, so it
  // needs no lock.
  std::vector<std::string> events_at_writer_end;
  rig.writer = [&](TrackWriterInputs inputs) {
    auto report = run_track_writer(std::move(inputs));
    // Takes the device's history the moment the real writer returns. Pause and drop must be in it
    // already, which shows that the stream is gone before the writer finishes.
    events_at_writer_end = rig.device->events();
    return report;
  };
  rig.start();
  ASSERT_TRUE(rig.wait_ready());
  ASSERT_TRUE(rig.device->deliver(std::vector<float>(160, 0.1f)));
  auto report = rig.stop_and_wait();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(events_at_writer_end, (std::vector<std::string>{"build 1ch 16000Hz F32", "play", "pause", "drop"}));
  EXPECT_FALSE(rig.device->deliver(std::vector<float>(160, 0.1f)));
  // The block delivered before the stop still reaches the file.
  EXPECT_EQ(report->samples_written, 160u);
}

TEST(MicCapture, DroppedStopSenderEndsTheCaptureLikeAStop) {
  MicRig rig;
  rig.start();
  ASSERT_TRUE(rig.wait_ready());
  // This was the only sender, so the channel closes and the waiting capture wakes without a
  // signal.
  rig.stop.sender = support::Sender<Signal>();
  auto result = rig.done.receiver.recv();
  ASSERT_TRUE(result && *result);
  // A capture that received no audio is still a success, with an empty track.
  EXPECT_EQ((*result)->samples_written, 0u);
  EXPECT_TRUE(rig.thread.join());
}

// The panic stays inside the writer's thread: the capture reports ready, stops in the usual way
// and joins normally. Its result has a fixed text, and the panic's own message is not passed on.
TEST(MicCapture, PanickingWriterGivesItsOwnText) {
  MicRig rig;
  rig.writer = [](TrackWriterInputs) -> support::Result<TrackWriterReport> { support::panic("writer fault"); };
  rig.start();
  ASSERT_TRUE(rig.wait_ready());
  auto result = rig.stop_and_wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "mic writer thread panicked");
}

}  // namespace
}  // namespace hesk::meeting
