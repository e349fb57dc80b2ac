/*
 * Runs whole recordings through the public start and stop calls against a fake audio host. A test
 * sets the default device, starts the recorder, delivers blocks or errors through the fake, then
 * requests the stop and checks the take, the log lines and the order of stream events. Failures
 * are scripted on the fake before the start, because the capture thread opens the device while
 * start_recorder waits. Real clocks only bound the waits; the teardown test measures with a manual
 * clock instead.
 */
#include "recorder/recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/fake/fake_audio.h"
#include "support/time/manual_clock.h"

namespace hesk::recorder {
namespace {

using platform::InputConfig;
using platform::SampleFormat;
using platform::fake::FakeAudioHost;
using platform::fake::FakeBlock;
using platform::fake::FakeInputDevice;

// Bounds the real wait for the capture thread's reply, so a broken stop fails instead of hanging.
constexpr std::chrono::seconds kReplyGuard{10};

// Holds the host and the console that services() hands to the recorder. A test that puts a new
// console here must do so before it calls services(), or the recorder keeps writing to the old
// one.
class RecorderTest : public ::testing::Test {
 protected:
  // Makes the new device the host's default, so it must run before start_recorder. The returned
  // pointer lets the test script the device and look at it afterwards.
  std::shared_ptr<FakeInputDevice> use_device(const std::string& name, InputConfig config) {
    auto device = std::make_shared<FakeInputDevice>(name, config);
    host->set_default(device);
    return device;
  }

  // The hermetic environment keeps variables of the machine running the tests, such as the
  // Bluetooth switch, from changing the device choice.
  RecorderServices services(std::shared_ptr<support::Clock> clock = support::real_clock()) {
    return RecorderServices{host, std::move(clock), support::Env::hermetic(), console};
  }

  // Stops and waits for the take (the handle's clock must be the real one).
  CapturedAudio stop(RecorderHandle& handle) {
    auto reply = request_recorder_stop(handle);
    // Not the fatal form, which needs a function returning void. On failure the caller gets an
    // empty take, and its own checks report the rest.
    EXPECT_TRUE(reply.has_value());
    if (!reply) return {};
    auto take = reply->recv_until(support::real_clock()->now() + kReplyGuard);
    // The message is built only when the check fails, so the error is not read from a take that
    // did arrive.
    EXPECT_TRUE(take.has_value()) << support::to_string(take.error());
    return take ? std::move(*take) : CapturedAudio{};
  }

  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  std::shared_ptr<RecordingConsole> console = std::make_shared<RecordingConsole>();
};

TEST_F(RecorderTest, StopRepliesWithTheTakeInEachFormat) {
  struct Case {
    const char* name;
    InputConfig config;
    std::vector<FakeBlock> blocks;
    std::vector<float> expected;
  };
  // The F32 row joins two blocks into one take: (0.5 + 0.3) / 2 = 0.4 and (0.2 + 0.2) / 2 = 0.2
  // from the first, (-1 + 0) / 2 = -0.5 from the second.
  const Case cases[] = {
      {"F32 stereo",
       {2, 48000, SampleFormat::F32},
       {std::vector<float>{0.5f, 0.3f, 0.2f, 0.2f}, std::vector<float>{-1.0f, 0.0f}},
       {0.4f, 0.2f, -0.5f}},
      {"I16 stereo",
       {2, 44100, SampleFormat::I16},
       {std::vector<std::int16_t>{16384, -16384, 32767, 32767}},
       {0.0f, 32767.0f / 32768.0f}},
      {"U16 mono",
       {1, 16000, SampleFormat::U16},
       {std::vector<std::uint16_t>{32768, 0, 65535}},
       {0.0f, -1.0f, 32767.0f / 32768.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mic = use_device("Desk Mic", c.config);
    mic->script_blocks(c.blocks);
    // The console gathers lines and is compared whole, so each case needs a fresh one.
    console = std::make_shared<RecordingConsole>();

    auto handle = start_recorder(services());
    ASSERT_TRUE(handle.has_value()) << handle.error();
    EXPECT_EQ(handle->sample_rate, c.config.sample_rate);
    // The blocks have to be delivered before the stop is requested, since the take holds only what
    // arrived until then.
    EXPECT_EQ(mic->play_all(), c.blocks.size());
    CapturedAudio take = stop(*handle);

    EXPECT_EQ(take.sample_rate, c.config.sample_rate);
    ASSERT_EQ(take.samples.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_FLOAT_EQ(take.samples[i], c.expected[i]) << i;
    EXPECT_EQ(console->out_lines(),
              std::vector<std::string>{"[rec] opened input 'Desk Mic' at " + std::to_string(c.config.sample_rate) +
                                       "Hz " + std::string(platform::sample_format_name(c.config.format)) + "\n"});
    EXPECT_TRUE(console->err_lines().empty());
    // Can be checked without waiting, because the capture thread drops the stream before it
    // replies.
    EXPECT_TRUE(mic->stream_dropped());
  }
}

TEST_F(RecorderTest, LevelsFollowTheBlocks) {
  auto mic = use_device("Desk Mic", {1, 48000, SampleFormat::F32});
  auto handle = start_recorder(services());
  ASSERT_TRUE(handle.has_value()) << handle.error();
  ASSERT_TRUE(mic->deliver(std::vector<float>(480, 0.05f)));
  ASSERT_TRUE(mic->deliver(std::vector<float>(480, 0.0f)));
  ASSERT_TRUE(mic->deliver(std::vector<float>(480, 0.5f)));

  // Reads without waiting, which relies on deliver() having run the capture callback by the time
  // it returns.
  std::vector<float> levels;
  while (auto level = handle->levels->try_recv()) levels.push_back(*level);
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_NEAR(levels[0], 0.45f, 1e-6f);  // the sum of squares runs in 32-bit float
  EXPECT_EQ(levels[1], 0.0f);
  // An RMS of 0.5 times nine is 4.5, clamped to exactly 1, so no tolerance is needed.
  EXPECT_EQ(levels[2], 1.0f);
  (void)stop(*handle);
}

TEST_F(RecorderTest, AStalledChunkConsumerStillGetsTheWholeTake) {
  // More blocks than either channel holds, so both overflow while nothing is received.
  constexpr std::size_t kBlocks = 300;
  constexpr std::size_t kFrames = 480;
  auto mic = use_device("Desk Mic", {2, 48000, SampleFormat::F32});
  std::vector<FakeBlock> blocks;
  for (std::size_t b = 0; b < kBlocks; ++b) {
    std::vector<float> block;
    for (std::size_t f = 0; f < kFrames; ++f) {
      // Every frame carries its index in the take. The highest is 300 × 480 - 1 = 143999, well
      // inside the range where a 32-bit float holds whole numbers exactly.
      const auto value = static_cast<float>(b * kFrames + f);
      // The same value in both channels, so averaging them gives the index back unchanged.
      block.insert(block.end(), {value, value});
    }
    blocks.emplace_back(std::move(block));
  }
  mic->script_blocks(std::move(blocks));

  auto handle = start_recorder(services());
  ASSERT_TRUE(handle.has_value()) << handle.error();
  ASSERT_EQ(mic->play_all(), kBlocks);
  // The receivers are moved out of the handle, as the recovery tap and the level meter do, and can
  // be drained after the stop.
  support::Receiver<Chunk> chunks = std::move(*handle->chunks);
  support::Receiver<float> levels = std::move(*handle->levels);
  // What does not fit is left out of the channel, while the take below still has all 144000
  // samples.
  EXPECT_EQ(chunks.queued(), kChunkChannelCapacity);
  EXPECT_EQ(levels.queued(), kLevelChannelCapacity);

  CapturedAudio take = stop(*handle);

  ASSERT_EQ(take.samples.size(), kBlocks * kFrames);
  for (std::size_t i = 0; i < take.samples.size(); ++i) ASSERT_EQ(take.samples[i], static_cast<float>(i)) << i;
  // Once the stream and the handle have let go, the consumers see their channels end.
  std::size_t drained = 0;
  while (chunks.try_recv()) ++drained;
  // Closing does not discard what is queued: the consumer first gets every waiting chunk and only
  // then sees the end.
  EXPECT_EQ(drained, kChunkChannelCapacity);
  EXPECT_EQ(chunks.try_recv().error(), support::RecvError::Closed);
  while (levels.try_recv()) {
  }
  EXPECT_EQ(levels.try_recv().error(), support::RecvError::Closed);
}

TEST_F(RecorderTest, ASecondStopFindsNothingToStop) {
  auto mic = use_device("Desk Mic", {1, 48000, SampleFormat::F32});
  auto handle = start_recorder(services());
  ASSERT_TRUE(handle.has_value()) << handle.error();
  ASSERT_TRUE(mic->deliver(std::vector<float>{0.25f}));

  auto first = request_recorder_stop(*handle);
  // Asked before the first reply is received: the first request has already used up the command
  // sender, so there is nothing left to stop, whether or not the thread has finished.
  EXPECT_FALSE(request_recorder_stop(*handle).has_value());
  ASSERT_TRUE(first.has_value());
  auto take = first->recv_until(support::real_clock()->now() + kReplyGuard);
  ASSERT_TRUE(take.has_value());
  EXPECT_EQ(take->samples, std::vector<float>{0.25f});
  // The request itself releases the handle's senders, so that the consumers' channels can end.
  EXPECT_FALSE(handle->chunk_sender.has_value());
  EXPECT_FALSE(handle->level_sender.has_value());
}

TEST_F(RecorderTest, OpeningFailuresFailTheStartWithTheReadyError) {
  struct Case {
    const char* name;
    InputConfig config;
    std::function<void(FakeAudioHost&, FakeInputDevice&)> script;
    std::string error;
    std::vector<std::string> events;
  };
  const auto nothing = [](FakeAudioHost&, FakeInputDevice&) {};
  // The events show how far the opening got. Problems with the device, its configuration or its
  // format leave none; a failed build records only the attempt, as there is no stream to drop; a
  // failed start of a built stream is followed by its drop. An exception on the capture thread
  // surfaces as an error of the start.
  const Case cases[] = {
      {"no device",
       {1, 48000, SampleFormat::F32},
       [](FakeAudioHost& host, FakeInputDevice&) { host.set_default(nullptr); },
       "no input device found",
       {}},
      {"no default configuration",
       {1, 48000, SampleFormat::F32},
       [](FakeAudioHost&, FakeInputDevice& mic) { mic.fail_default_config("element not found"); },
       "no default input config: element not found",
       {}},
      {"I32 device",
       {2, 48000, SampleFormat::I32},
       nothing,
       "unsupported sample format I32 \u2014 expected f32/i16/u16",
       {}},
      {"F64 device",
       {1, 96000, SampleFormat::F64},
       nothing,
       "unsupported sample format F64 \u2014 expected f32/i16/u16",
       {}},
      {"stream cannot be built",
       {2, 44100, SampleFormat::I16},
       [](FakeAudioHost&, FakeInputDevice& mic) { mic.fail_build("device in use"); },
       "failed to open audio stream: device in use (config: 2ch @ 44100 Hz, I16)",
       {"build 2ch 44100Hz I16"}},
      {"stream cannot be started",
       {1, 48000, SampleFormat::F32},
       [](FakeAudioHost&, FakeInputDevice& mic) { mic.fail_play("exclusive mode"); },
       "failed to start stream: exclusive mode",
       {"build 1ch 48000Hz F32", "play", "drop"}},
      {"thread dies before reporting",
       {1, 48000, SampleFormat::F32},
       [](FakeAudioHost&, FakeInputDevice& mic) { mic.throw_on_default_config(); },
       "recording thread died",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mic = use_device("Desk Mic", c.config);
    // After use_device, because the first script takes away the default that was just set.
    c.script(*host, *mic);
    console = std::make_shared<RecordingConsole>();

    auto handle = start_recorder(services());

    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error(), c.error);
    // Compared as soon as the start has failed, so a stream that was built must be gone by the
    // time start_recorder returns.
    EXPECT_EQ(mic->events(), c.events);
    // The line naming the opened input belongs to a successful start only.
    EXPECT_TRUE(console->out_lines().empty());
  }
}

TEST_F(RecorderTest, StreamErrorsAndALostDeviceStillGiveTheTakeSoFar) {
  auto mic = use_device("USB Mic", {1, 48000, SampleFormat::F32});
  auto handle = start_recorder(services());
  ASSERT_TRUE(handle.has_value()) << handle.error();
  ASSERT_TRUE(mic->deliver(std::vector<float>{0.1f, 0.2f}));
  ASSERT_TRUE(mic->raise_error("buffer overrun"));
  // A stream error is logged but does not end the recording, so this block still joins the take.
  ASSERT_TRUE(mic->deliver(std::vector<float>{0.3f}));
  // Accounts for the second logged line. From here on the fake delivers nothing, so 0.4 is missing
  // from the take.
  mic->lose_device();
  EXPECT_FALSE(mic->deliver(std::vector<float>{0.4f}));

  CapturedAudio take = stop(*handle);

  EXPECT_EQ(take.samples, (std::vector<float>{0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(take.sample_rate, 48000u);
  EXPECT_EQ(console->err_lines(),
            (std::vector<std::string>{"[rec] stream error: buffer overrun\n",
                                      "[rec] stream error: The audio device is no longer available.\n"}));
}

TEST_F(RecorderTest, APauseFailureIsLoggedAndTheReplyStillComes) {
  auto mic = use_device("Desk Mic", {1, 48000, SampleFormat::F32});
  mic->fail_pause("device busy");
  auto handle = start_recorder(services());
  ASSERT_TRUE(handle.has_value()) << handle.error();
  ASSERT_TRUE(mic->deliver(std::vector<float>{0.5f}));

  CapturedAudio take = stop(*handle);

  EXPECT_EQ(take.samples, std::vector<float>{0.5f});
  EXPECT_EQ(console->err_lines(),
            std::vector<std::string>{"[rec] failed to pause input stream before drop: device busy\n"});
  // The pause was tried and failed, and the drop follows all the same; a failed pause must not
  // keep the device open or hold back the take.
  EXPECT_EQ(mic->events(), (std::vector<std::string>{"build 1ch 48000Hz F32", "play", "pause", "drop"}));
}

TEST_F(RecorderTest, DroppingTheHandleWithoutAStopEndsTheThreadQuietly) {
  auto mic = use_device("Desk Mic", {1, 48000, SampleFormat::F32});
  auto handle = start_recorder(services());
  ASSERT_TRUE(handle.has_value()) << handle.error();

  // Stands for a handle that goes away without a stop: letting go of the command sender closes the
  // channel the thread waits on.
  handle->commands.reset();
  // The thread ends by itself once its command channel closes.
  ASSERT_TRUE(handle->capture_thread.join().has_value());

  EXPECT_TRUE(mic->stream_dropped());
  // Unlike after a stop request, there is no pause before the drop.
  EXPECT_EQ(mic->events(), (std::vector<std::string>{"build 1ch 48000Hz F32", "play", "drop"}));
  EXPECT_TRUE(console->err_lines().empty());
  EXPECT_FALSE(request_recorder_stop(*handle).has_value());
}

// Builds the handle by hand, without a host or a thread, to reach a state that would otherwise
// depend on timing: the command channel has lost its receiver while the handle still holds a
// sender.
TEST(RequestRecorderStop, AGoneCaptureThreadGivesAClosedReply) {
  auto commands = support::unbounded_channel<StopCommand>();
  RecorderHandle handle;
  handle.commands = commands.sender;
  { auto gone = std::move(commands.receiver); }  // the capture thread has ended
  auto chunks = support::bounded_channel<Chunk>(kChunkChannelCapacity);
  // Moved, not copied: a sender left behind in the local channel would keep it open, and the last
  // check would find it empty instead of closed.
  handle.chunk_sender = std::move(chunks.sender);

  auto reply = request_recorder_stop(handle);

  ASSERT_TRUE(reply.has_value());
  // The command cannot be delivered, so the sending end of the reply goes with it and the caller
  // learns at once that no take will come.
  EXPECT_EQ(reply->try_recv().error(), support::RecvError::Closed);
  EXPECT_EQ(chunks.receiver.try_recv().error(), support::RecvError::Closed)
      << "the handle's own chunk sender goes with the stop";
}

TEST_F(RecorderTest, ASlowTeardownIsReported) {
  struct Case {
    std::chrono::milliseconds teardown;
    std::vector<std::string> lines;
  };
  // The report starts at 100 ms inclusive: 99 ms is silent, 100 ms is logged.
  const Case cases[] = {
      {std::chrono::milliseconds(99), {}},
      {std::chrono::milliseconds(100), {"[rec] input stream teardown took 100ms\n"}},
      {std::chrono::milliseconds(1234), {"[rec] input stream teardown took 1234ms\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.teardown.count());
    auto clock = std::make_shared<support::ManualClock>();
    auto mic = use_device("Desk Mic", {1, 48000, SampleFormat::F32});
    // The clock moves only here, inside the drop, so the measured teardown is exactly the case's
    // value however long the test really takes. The duration is copied into the callback.
    mic->on_drop([clock, d = c.teardown] { clock->advance(d); });
    console = std::make_shared<RecordingConsole>();
    auto handle = start_recorder(services(clock));
    ASSERT_TRUE(handle.has_value()) << handle.error();

    // Requested directly instead of through stop(), which expects a handle running on the real
    // clock.
    auto reply = request_recorder_stop(*handle);
    ASSERT_TRUE(reply.has_value());
    // The thread replies right after the drop; nothing here waits on the manual clock's time.
    auto take = reply->recv();
    ASSERT_TRUE(take.has_value());
    EXPECT_EQ(console->err_lines(), c.lines);
  }
}

}  // namespace
}  // namespace hesk::recorder
