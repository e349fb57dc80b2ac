/*
 * Captures what a private PulseAudio server plays through the loopback layer and checks the format
 * descriptor, pitch, silence, restart, parallel streams and the text of each failure. Tests with a
 * server describe its output with tone_output, get a running stream from open_started and pull
 * audio with read_frames, which decodes the first channel to float for the pitch checks. The
 * second fixture starts no server and aims at a socket path that is missing or mute. The two
 * deadline tests run the blocking call on a helper thread and move a manual clock; the rest wait
 * in real time.
 */
#include "platform/audio/linux/pulse_loopback.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/linux/tests/tone_check.h"
#include "support/base/spawn_thread.h"
#include "support/time/manual_clock.h"
#include "testing/pulse/pulse_server.h"
#include "testing/system_parts/skip.h"

namespace hesk::platform::pulse::loopback_tests {
namespace {

using test_pulse::PulseServer;
using test_pulse::PulseServerOptions;

// Failure guard for real audio from a real server; the null sink plays in real time.
constexpr std::chrono::seconds kGuard{20};
// The pause between polls that find nothing pending, as a capture loop makes; audio arrives in
// fragments of about 10 ms.
constexpr std::chrono::milliseconds kPollPause{2};

// A tone of std::nullopt gives an output with nothing playing; leaving the argument out gives the
// 1000 Hz that the pitch checks expect.
PulseServerOptions tone_output(std::string format, std::uint32_t rate, std::uint8_t channels,
                               std::optional<std::uint32_t> tone_hz = 1000) {
  PulseServerOptions options;
  options.output_format = std::move(format);
  options.output_rate = rate;
  options.output_channels = channels;
  options.output_tone_hz = tone_hz;
  return options;
}

// The first channel of one frame as float, by the descriptor.
float decode_first(const std::uint8_t* frame, const LoopbackMixFormat& format) {
  // Bytes per stored sample, padding included: a stereo frame of 8 bytes gives 4, even when only
  // 24 of the 32 bits carry sound.
  const std::size_t container = format.block_align / format.channels;
  // Tested before the width, because 32-bit float and 32-bit integer samples both take 4 bytes.
  if (format.format_tag == kFormatTagFloat) {
    float value;
    // Copied rather than read through a cast pointer, since a byte buffer promises no alignment
    // for a float.
    std::memcpy(&value, frame, 4);
    return value;
  }
  switch (container) {
    case 2: {
      std::int16_t value;
      std::memcpy(&value, frame, 2);
      return static_cast<float>(value / 32768.0);
    }
    case 3: {
      std::int32_t value = frame[0] | (frame[1] << 8) | (frame[2] << 16);
      // Extends the sign of the 24-bit value: bytes FF FF FF assemble to 16777215, and taking away
      // 16777216 gives -1.
      if (value & 0x800000) value -= 0x1000000;
      return static_cast<float>(value / 8388608.0);
    }
    default: {
      std::int32_t value;
      // Serves 32-bit PCM and 24 bits in a 32-bit container alike. The divisor needs the valid
      // bits at the top of the container; in the low bits a sample would come out 256 times too
      // small and fail the peak check.
      std::memcpy(&value, frame, 4);
      return static_cast<float>(value / 2147483648.0);
    }
  }
}

// What read_frames gathered. An unset error does not mean enough audio came, as the guard may have
// run out, and packets are taken whole, so first_channel can hold more frames than were asked for.
// Silent packets count in both totals.
struct Reading {
  std::vector<float> first_channel;
  std::size_t packets = 0;
  std::size_t silent_packets = 0;
  std::optional<std::string> error;
};

// Polls `packets` until `frames` frames are read, a call fails, or the guard runs out.
Reading read_frames(LoopbackPackets& packets, const LoopbackMixFormat& format, std::size_t frames) {
  Reading reading;
  const auto give_up = std::chrono::steady_clock::now() + kGuard;
  while (reading.first_channel.size() < frames && std::chrono::steady_clock::now() < give_up) {
    auto size = packets.next_packet_size();
    if (!size) {
      reading.error = size.error();
      return reading;
    }
    if (*size == 0) {
      std::this_thread::sleep_for(kPollPause);
      continue;
    }
    auto packet = packets.get_buffer();
    if (!packet) {
      reading.error = packet.error();
      return reading;
    }
    ++reading.packets;
    // Silence is written out as zeros, so the sample count keeps pace with the stream. Dropping it
    // would shorten the time line and distort the crossing distance.
    if (packet->silent || packet->data == nullptr) {
      ++reading.silent_packets;
      reading.first_channel.insert(reading.first_channel.end(), packet->frames, 0.0f);
    } else {
      for (std::uint32_t i = 0; i < packet->frames; ++i) {
        // Steps by whole frames to reach the first channel: with 4-byte frames, frame 3 starts at
        // byte 12.
        reading.first_channel.push_back(
            decode_first(packet->data + static_cast<std::size_t>(i) * format.block_align, format));
      }
    }
    // Comes after decoding, so nothing reads packet->data once the packet has been given back.
    if (auto released = packets.release_buffer(packet->frames); !released) {
      reading.error = released.error();
      return reading;
    }
  }
  return reading;
}

// Counts negative swings as well as positive ones. No samples give 0, which looks like silence, so
// the silence test checks the count first.
float peak(std::span<const float> samples) {
  float most = 0.0f;
  for (float x : samples) most = std::max(most, std::abs(x));
  return most;
}

class PulseLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = PulseServer::unavailable_reason()) SKIP_WITHOUT_SYSTEM_PART(*reason);
  }

  // Must run before open_started, which uses the host made here. Calling it again replaces both
  // server and host, as the format test does for each case.
  void start_server(PulseServerOptions options) {
    auto started = PulseServer::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    PulseOptions pulse;
    pulse.server = server->address();
    host = make_pulse_loopback_host(support::Env::hermetic(), pulse);
  }

  // The client is kept beside its packets because stop and start go through it. A null packets
  // pointer tells the test that opening failed.
  struct Open {
    std::unique_ptr<LoopbackClient> client;
    std::unique_ptr<LoopbackPackets> packets;
    LoopbackMixFormat format;
  };

  // A started stream on the default output; empty (with the failure noted) when it cannot be had.
  Open open_started() {
    Open open;
    auto endpoint = host->default_playback_endpoint();
    if (!endpoint) {
      ADD_FAILURE() << endpoint.error();
      return open;
    }
    // The endpoint is a local that goes away on return, so the client has to work without it.
    auto client = (*endpoint)->activate();
    if (!client) {
      ADD_FAILURE() << client.error();
      return open;
    }
    auto format = (*client)->mix_format();
    EXPECT_TRUE(format);
    if (format) open.format = *format;
    auto initialized = (*client)->initialize(1000);
    if (!initialized) {
      ADD_FAILURE() << initialized.error();
      return open;
    }
    // Has to follow initialize; asked for earlier, the capture client is refused with "the
    // loopback stream is not initialised".
    auto packets = (*client)->capture_client();
    EXPECT_TRUE(packets);
    auto started = (*client)->start();
    // A failure here is only recorded and the function goes on, so a returned client does not
    // prove that the stream runs.
    EXPECT_TRUE(started) << (started ? "" : started.error());
    open.client = std::move(*client);
    if (packets) open.packets = std::move(*packets);
    return open;
  }

  std::unique_ptr<PulseServer> server;
  // Declared after the server and therefore destroyed before it.
  std::shared_ptr<LoopbackHost> host;
};

TEST_F(PulseLoopbackTest, DescriptorFollowsTheOutputFormatAndPacketsDecodeByIt) {
  struct Case {
    const char* format;
    std::uint32_t rate;
    std::uint8_t channels;
    LoopbackMixFormat expected;
  };
  // Packed formats are expected at their own width. 24 bits in a 32-bit container need the
  // extensible form to state both sizes, and u8 has to arrive as float.
  const Case cases[] = {
      {"s16le", 44100, 2, pcm_mix_format(44100, 2, 16)},
      {"float32le", 48000, 1, float_mix_format(48000, 1)},
      {"s24le", 48000, 2, pcm_mix_format(48000, 2, 24)},
      {"s24-32le", 48000, 2, extensible_mix_format(48000, 2, 32, 24, kSubFormatPcm)},
      {"s32le", 48000, 6, pcm_mix_format(48000, 6, 32)},
      {"u8", 48000, 1, float_mix_format(48000, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    start_server(tone_output(c.format, c.rate, c.channels));
    Open open = open_started();
    ASSERT_TRUE(open.packets);
    EXPECT_EQ(open.format, c.expected);
    // The sample width in decode_first and the step between frames in read_frames both come from
    // this value.
    EXPECT_EQ(open.format.block_align, c.expected.block_align);

    // The tone read back by the descriptor: the right pitch at a sine's level, so samples laid
    // out otherwise than the descriptor says (shifted, too quiet, another width) fail here.
    const std::size_t quarter_second = c.rate / 4;
    // Two quarters are read and the second is judged, as the first may hold silence from before
    // the tone. At 44100 Hz that is 11025 frames, about 250 periods.
    Reading reading = read_frames(*open.packets, open.format, 2 * quarter_second);
    ASSERT_FALSE(reading.error) << *reading.error;
    ASSERT_GE(reading.first_channel.size(), 2 * quarter_second);
    std::span<const float> tail(reading.first_channel.data() + quarter_second, quarter_second);
    EXPECT_NEAR(pulse::testing::zero_crossing_hz(tail, c.rate), 1000.0, 10.0);
    EXPECT_GT(peak(tail), 0.05f);
    EXPECT_LE(peak(tail), 1.0f);
    // The stream is dropped before its server, so that it does not see the server go; the next
    // case starts a new one.
    open = {};
    server.reset();
  }
}

TEST_F(PulseLoopbackTest, CapturesTwoSecondsOfTheSinePlaying) {
  start_server(tone_output("float32le", 48000, 2));
  Open open = open_started();
  ASSERT_TRUE(open.packets);
  Reading reading = read_frames(*open.packets, open.format, 2 * 48000);
  ASSERT_FALSE(reading.error) << *reading.error;
  ASSERT_GE(reading.first_channel.size(), 2u * 48000);
  // With fragments of about 10 ms, two seconds make some 200 packets, so 10 is a loose floor.
  EXPECT_GT(reading.packets, 10u) << "the audio comes in many small packets";

  // The first fragments may hold the silence from before the sine reached the output.
  std::span<const float> second(reading.first_channel.data() + 48000, 48000);
  EXPECT_NEAR(pulse::testing::zero_crossing_hz(second, 48000), 1000.0, 5.0);
  const double at_tone = pulse::testing::tone_power(second, 48000, 1000.0);
  // Over exactly one second, tones at different whole frequencies each complete whole cycles and
  // hardly leak into each other, so a factor of 100 leaves a wide margin.
  EXPECT_GT(at_tone, 100.0 * pulse::testing::tone_power(second, 48000, 1500.0));
  EXPECT_GT(at_tone, 100.0 * pulse::testing::tone_power(second, 48000, 440.0));
}

TEST_F(PulseLoopbackTest, NothingPlayingIsSilenceNotAnError) {
  start_server(tone_output("s16le", 48000, 2, std::nullopt));
  Open open = open_started();
  ASSERT_TRUE(open.packets);
  Reading reading = read_frames(*open.packets, open.format, 48000 / 4);
  ASSERT_FALSE(reading.error) << *reading.error;
  ASSERT_GE(reading.first_channel.size(), 48000u / 4);
  // Compared exactly: flagged packets become 0.0f in read_frames, and zero PCM samples decode to
  // 0.0f.
  EXPECT_EQ(peak(reading.first_channel), 0.0f);
}

// Runs the stream for 4800 frames, a tenth of a second, stops it, empties it and starts it on the
// same client and packets.
TEST_F(PulseLoopbackTest, StoppedStreamStartsAgain) {
  start_server(tone_output("s16le", 48000, 2));
  Open open = open_started();
  ASSERT_TRUE(open.packets);
  ASSERT_FALSE(read_frames(*open.packets, open.format, 4800).error);
  ASSERT_TRUE(open.client->stop());
  // Whatever had arrived before the stop is still there to drain; then nothing more comes.
  std::size_t drained = 0;
  while (true) {
    auto size = open.packets->next_packet_size();
    ASSERT_TRUE(size) << size.error();
    if (*size == 0) break;
    auto packet = open.packets->get_buffer();
    ASSERT_TRUE(packet);
    ASSERT_TRUE(open.packets->release_buffer(packet->frames));
    // Uses only the count in the local packet, not its data, so it may follow the release.
    drained += packet->frames;
    // Bounds the loop: a stream that went on delivering would fail after one second of audio
    // instead of looping on.
    ASSERT_LT(drained, 48000u) << "a stopped stream keeps delivering";
  }

  ASSERT_TRUE(open.client->start());
  Reading again = read_frames(*open.packets, open.format, 48000 / 2);
  ASSERT_FALSE(again.error) << *again.error;
  // Drops the first quarter second after the restart and checks the next 12000 frames, about 250
  // periods.
  std::span<const float> tail(again.first_channel.data() + 48000 / 4, 48000 / 4);
  EXPECT_NEAR(pulse::testing::zero_crossing_hz(tail, 48000), 1000.0, 10.0);
}

TEST_F(PulseLoopbackTest, TwoStreamsReadTheSameOutputAtOnce) {
  start_server(tone_output("float32le", 48000, 1));
  Open first = open_started();
  Open second = open_started();
  ASSERT_TRUE(first.packets && second.packets);
  // The second stream is already running while the first is read, so its audio waits undrained and
  // must still give the right pitch afterwards.
  for (Open* open : {&first, &second}) {
    Reading reading = read_frames(*open->packets, open->format, 48000 / 2);
    ASSERT_FALSE(reading.error) << *reading.error;
    std::span<const float> tail(reading.first_channel.data() + 48000 / 4, 48000 / 4);
    EXPECT_NEAR(pulse::testing::zero_crossing_hz(tail, 48000), 1000.0, 10.0);
  }
}

TEST_F(PulseLoopbackTest, KilledServerEndsTheStreamKeepingThePacketInHand) {
  start_server(tone_output("float32le", 48000, 1));
  Open open = open_started();
  ASSERT_TRUE(open.packets);
  ASSERT_FALSE(read_frames(*open.packets, open.format, 4800).error);
  // Hold a packet across the loss: its data is ours, not the library's.
  LoopbackPacket held;
  const auto give_up = std::chrono::steady_clock::now() + kGuard;
  while (held.frames == 0 && std::chrono::steady_clock::now() < give_up) {
    // Asked without next_packet_size first: with nothing pending, get_buffer succeeds with zero
    // frames.
    auto packet = open.packets->get_buffer();
    ASSERT_TRUE(packet) << packet.error();
    // Copies the descriptor and not the audio, so held.data still points at the packet's own
    // bytes. It stays unreleased until after the kill.
    held = *packet;
    if (held.frames == 0) std::this_thread::sleep_for(kPollPause);
  }
  ASSERT_GT(held.frames, 0u);
  ASSERT_NE(held.data, nullptr);
  // A separate copy of the bytes, to compare with the held packet once the connection is gone.
  std::vector<std::uint8_t> before(held.data, held.data + held.frames * open.format.block_align);

  ASSERT_TRUE(server->kill());
  std::optional<std::string> failure;
  // Shares the deadline set before the first loop, so both waits together stay within the 20
  // seconds. The loss may take several polls to show.
  while (!failure && std::chrono::steady_clock::now() < give_up) {
    if (auto size = open.packets->next_packet_size(); !size) {
      failure = size.error();
    } else {
      std::this_thread::sleep_for(kPollPause);
    }
  }
  ASSERT_TRUE(failure) << "the stream outlived its server";
  // Only the part up to the colon is compared; the cause that follows is left open and printed if
  // the check fails.
  EXPECT_TRUE(failure->starts_with("lost the connection to the PulseAudio server at " + server->address() + ": "))
      << *failure;
  EXPECT_EQ(std::vector<std::uint8_t>(held.data, held.data + before.size()), before);
  auto released = open.packets->release_buffer(held.frames);
  ASSERT_FALSE(released);
  // The stream keeps its first failure: the release and a later start both repeat the text that
  // next_packet_size gave.
  EXPECT_EQ(released.error(), *failure);
  auto start = open.client->start();
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error(), *failure);
}

TEST_F(PulseLoopbackTest, UnloadedOutputEndsTheStreamAndEachStepSaysWhy) {
  start_server(tone_output("s16le", 48000, 2));
  Open open = open_started();
  ASSERT_TRUE(open.packets);
  // Fetched while the output still exists, so that the same endpoint can be activated again after
  // the unplug.
  auto endpoint = host->default_playback_endpoint();
  ASSERT_TRUE(endpoint);
  auto idle = (*endpoint)->activate();
  ASSERT_TRUE(idle);
  auto early = (*idle)->capture_client();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "the loopback stream is not initialised");

  ASSERT_TRUE(server->unplug_output());
  // Asks for ten seconds of audio, far more than should arrive before the loss shows, so the read
  // ends by the error.
  Reading reading = read_frames(*open.packets, open.format, 10 * 48000);
  ASSERT_TRUE(reading.error) << "the stream outlived its output";
  EXPECT_EQ(*reading.error, "the output 'Null Output' is no longer available");

  auto again = (*endpoint)->activate();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "the output 'Null Output' is no longer available");
  // The old endpoint names the output it lost, while a new lookup finds no default output at all,
  // hence the two different messages.
  auto none = host->default_playback_endpoint();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "the PulseAudio server at " + server->address() + " has no default output");
}

TEST_F(PulseLoopbackTest, FrozenServerFailsAStartAtItsDeadline) {
  start_server(tone_output("s16le", 48000, 2));
  auto clock = std::make_shared<support::ManualClock>();
  PulseOptions pulse;
  pulse.server = server->address();
  pulse.clock = clock;
  // Replaces the fixture's host with one on the manual clock. Everything up to initialize runs
  // before the freeze, so start is the call that meets the silent server.
  host = make_pulse_loopback_host(support::Env::hermetic(), pulse);
  auto endpoint = host->default_playback_endpoint();
  ASSERT_TRUE(endpoint) << endpoint.error();
  auto client = (*endpoint)->activate();
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE((*client)->initialize(1000));

  ASSERT_TRUE(server->freeze());
  // Starts out as an error of its own, so a start that did not run cannot pass for the timeout.
  support::Result<void> started = std::unexpected(std::string("not run"));
  support::ThreadHandle starting = support::spawn_thread("test-start", [&] { started = (*client)->start(); });
  // The clock may move only once start is waiting on it; moved earlier, the time would pass before
  // the deadline was set and the wait would not end.
  ASSERT_TRUE(clock->wait_for_waiters(1, kGuard));
  // Advances 4999 ms and then 1 ms, which pins the deadline to exactly 5000 ms.
  clock->advance(kRequestTimeout - std::chrono::milliseconds(1));
  EXPECT_EQ(clock->waiter_count(), 1u) << "still waiting just before the deadline";
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(starting.join());
  // The server runs again before the client and host are torn down.
  ASSERT_TRUE(server->resume());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "the PulseAudio server at " + server->address() +
                                 " did not start the stream on the monitor of 'Null Output' within 5000 ms");
}

// Gives each test an empty folder for socket paths. It does not ask for the server program, so
// these tests run without it.
class NoLoopbackServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = test_pulse::make_temp_folder("tolvane-noloop-");
    ASSERT_TRUE(made) << made.error();
    folder = *made;
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of the teardown.
    std::filesystem::remove_all(folder, ignored);
  }
  std::filesystem::path folder;
};

TEST_F(NoLoopbackServerTest, MissingServerFailsTheEndpointStep) {
  // The folder exists but holds no such socket. Building the host reports nothing; the failed
  // connection shows at the endpoint step.
  const std::string missing = "unix:" + (folder / "native").string();
  PulseOptions options;
  options.server = missing;
  auto host = make_pulse_loopback_host(support::Env::hermetic(), options);
  auto endpoint = host->default_playback_endpoint();
  ASSERT_FALSE(endpoint);
  EXPECT_TRUE(endpoint.error().starts_with("could not connect to the PulseAudio server at " + missing + ": "))
      << endpoint.error();
}

TEST_F(NoLoopbackServerTest, ServerThatNeverAnswersFailsTheEndpointStepAtItsDeadline) {
  const std::string path = (folder / "silent").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  // The structure starts zeroed and the last byte is left alone, so the path stays terminated.
  std::strncpy(where.sun_path, path.c_str(), sizeof(where.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&where), sizeof(where)), 0) << std::strerror(errno);
  // Nothing calls accept: the kernel completes the connection from the backlog, and the client
  // then waits for a reply that does not come.
  ASSERT_EQ(::listen(listener, 4), 0);

  auto clock = std::make_shared<support::ManualClock>();
  PulseOptions options;
  options.server = "unix:" + path;
  options.clock = clock;
  auto host = make_pulse_loopback_host(support::Env::hermetic(), options);
  support::Result<std::unique_ptr<LoopbackEndpoint>> endpoint = std::unexpected(std::string("not run"));
  support::ThreadHandle asking =
      support::spawn_thread("test-endpoint", [&] { endpoint = host->default_playback_endpoint(); });
  ASSERT_TRUE(clock->wait_for_waiters(1, kGuard));
  clock->advance(kRequestTimeout);
  // Joined while the listener is still open; closing it first would break the connection and give
  // another error than the timeout.
  ASSERT_TRUE(asking.join());
  ::close(listener);
  ASSERT_FALSE(endpoint);
  EXPECT_EQ(endpoint.error(), "the PulseAudio server at unix:" + path + " did not answer within 5000 ms");
}

}  // namespace
}  // namespace hesk::platform::pulse::loopback_tests
