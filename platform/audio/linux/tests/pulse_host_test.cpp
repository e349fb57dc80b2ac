/*
 * Tests the microphone host against a running PulseAudio server, and against addresses where
 * nothing answers. In the streaming tests, Capture gathers samples and errors from the stream's
 * callbacks under a mutex, while the test thread waits on its condition variable. Those tests
 * start the server, take the default device, build and play a stream, and then check the sound,
 * the errors or the teardown. The silent-server test drives a manual clock, so the request
 * deadline passes without a real wait.
 */
#include "platform/audio/linux/pulse_audio.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/audio/linux/tests/pulse_server_test.h"
#include "platform/audio/linux/tests/tone_check.h"
#include "support/base/spawn_thread.h"
#include "support/time/manual_clock.h"
#include "testing/pulse/pulse_server.h"

namespace hesk::platform::pulse {
namespace {

using test_pulse::PulseServer;
using test_pulse::PulseServerOptions;
using test_pulse::TestSource;

// Failure guard for real audio to arrive from a real server; it comes within milliseconds.
constexpr std::chrono::seconds kGuard{20};

// What a stream's callbacks saw: the first channel of every frame as float, and the errors.
struct Capture {
  // Guards both vectors, which the event thread fills while the test thread reads them.
  std::mutex mutex;
  // Signalled for samples and errors alike; each waiter checks its own condition.
  std::condition_variable changed;
  std::vector<float> first_channel;
  std::vector<StreamError> errors;

  // The returned callback holds a plain pointer to this object, so the Capture must outlive the
  // stream. The tests declare it before the stream, which makes it the later of the two to be
  // destroyed.
  template <class Sample, class ToFloat>
  InputDataFn<Sample> data_fn(std::uint16_t channels, ToFloat to_float) {
    return [this, channels, to_float](std::span<const Sample> block) {
      std::lock_guard lock(mutex);
      // Steps one frame at a time and skips an incomplete frame at the end: with 2 channels, 6
      // samples yield indexes 0, 2 and 4, and 5 samples yield 0 and 2. The channel count must be
      // at least 1, or i would never advance.
      for (std::size_t i = 0; i + channels <= block.size(); i += channels) first_channel.push_back(to_float(block[i]));
      changed.notify_all();
    };
  }

  StreamErrorCallback error_fn() {
    return [this](const StreamError& error) {
      std::lock_guard lock(mutex);
      errors.push_back(error);
      changed.notify_all();
    };
  }

  // Counts all frames since the Capture was made, not since this call. Returns false when the
  // guard time runs out.
  bool wait_for_samples(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kGuard, [&] { return first_channel.size() >= count; });
  }
  bool wait_for_error() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kGuard, [&] { return !errors.empty(); });
  }
  // Returns a copy, so the caller can analyse it without holding the lock while more blocks
  // arrive.
  std::vector<float> samples() {
    std::lock_guard lock(mutex);
    return first_channel;
  }
};

// Picks the callback type that matches the stream's sample format and scales integers to the range
// -1 to 1. For I16, 16384 becomes 0.5 and -32768 becomes -1.
InputDataCallback callback_for(Capture& capture, const InputConfig& config) {
  switch (config.format) {
    case SampleFormat::I16:
      return capture.data_fn<std::int16_t>(config.channels, [](std::int16_t x) { return x / 32768.0f; });
    case SampleFormat::U16:
      // Unsigned samples are centred on 32768: 49152 becomes 0.5 and 0 becomes -1. The subtraction
      // is done in int, so it can go negative.
      return capture.data_fn<std::uint16_t>(config.channels, [](std::uint16_t x) { return (x - 32768) / 32768.0f; });
    default: return capture.data_fn<float>(config.channels, [](float x) { return x; });
  }
}

// Whether a thread of this process sleeps, as one blocked on a lock does.
bool thread_is_asleep(pid_t tid) {
  std::ifstream stat(fmt::format("/proc/self/task/{}/stat", tid));
  std::string line;
  // A thread that has already ended has no stat file to read and counts as not asleep.
  if (!std::getline(stat, line)) return false;
  // The thread's name stands in parentheses and may itself contain one, so the search is for the
  // last. In "12 (test-drop) S 1" the state letter is two places after it.
  const std::size_t name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

class PulseHostTest : public PulseServerTest {
 protected:
  // Returns null both when the query fails and when there is no default input, so callers check
  // the pointer before using it.
  std::shared_ptr<InputDevice> default_device() {
    auto device = host->default_input_device();
    EXPECT_TRUE(device) << device.error();
    return device ? *device : nullptr;
  }

  // A mono 48 kHz stream of the default input into `capture`, playing and past its first 0.1 s;
  // null (with the failure noted) when it cannot be had.
  std::unique_ptr<InputStream> play_default_input(Capture& capture) {
    std::shared_ptr<InputDevice> device = default_device();
    if (!device) return nullptr;
    const InputConfig config{1, 48000, SampleFormat::F32};
    auto stream = device->build_input_stream(config, callback_for(capture, config), capture.error_fn());
    if (!stream) {
      // A fatal assertion cannot be used in a function that returns a value, so the failure is
      // recorded and null returned by hand.
      ADD_FAILURE() << stream.error();
      return nullptr;
    }
    // These checks do not end the function: a stream that fails to play is still returned, with
    // the failure recorded.
    EXPECT_TRUE((*stream)->play());
    EXPECT_TRUE(capture.wait_for_samples(4800));
    return std::move(*stream);
  }
};

// Two microphones that differ in every reported property: the tone one is mono 48000 Hz float, and
// the desk one is stereo 44100 Hz 16-bit. This shows that each device reports its own source, and
// leaves one standing when the tone source is unplugged.
PulseServerOptions tone_and_desk_microphones() {
  TestSource desk{"desk_mic", "Desk Microphone", std::nullopt, 44100};
  return PulseServerOptions{{TestSource{"tone_mic", "Test Tone Microphone", 440}, desk}, ""};
}

TEST_F(PulseHostTest, DefaultAndListedInputsCarryNamesAndConfigurations) {
  // A fatal failure inside start_server returns only from that function; this wrapper makes it end
  // the test as well.
  ASSERT_NO_FATAL_FAILURE(start_server(tone_and_desk_microphones()));

  std::shared_ptr<InputDevice> device = default_device();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->name().value_or("?"), "Test Tone Microphone");
  auto config = device->default_input_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->channels, 1);
  EXPECT_EQ(config->sample_rate, 48000u);
  EXPECT_EQ(config->format, SampleFormat::F32);

  // The null output's monitor is a source too, but not a microphone.
  auto listed = host->input_devices();
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> names;
  // A name that cannot be read becomes "?", so it shows up in the comparison below.
  for (const auto& input : *listed) names.push_back(input->name().value_or("?"));
  EXPECT_EQ(names, (std::vector<std::string>{"Test Tone Microphone", "Desk Microphone"}));
  // The comparison above does not stop the test, so the size is asserted before element 1 is used.
  ASSERT_EQ(listed->size(), 2u);
  auto desk = (*listed)[1]->default_input_config();
  ASSERT_TRUE(desk) << desk.error();
  EXPECT_EQ(desk->channels, 2);
  EXPECT_EQ(desk->sample_rate, 44100u);
  EXPECT_EQ(desk->format, SampleFormat::I16);
}

TEST_F(PulseHostTest, AMonitorAsTheServersDefaultIsNoDefaultInput) {
  PulseServerOptions options = tone_and_desk_microphones();
  // This name belongs to a real source, so the lookup succeeds and the device is turned down for
  // being a monitor. The two microphones also present must not be offered instead.
  options.default_source = "test_output.monitor";
  ASSERT_NO_FATAL_FAILURE(start_server(options));
  auto device = host->default_input_device();
  ASSERT_TRUE(device) << device.error();
  EXPECT_EQ(*device, nullptr);
}

TEST_F(PulseHostTest, StreamsDeliverTheToneInEveryStreamFormat) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  std::shared_ptr<InputDevice> device = default_device();
  ASSERT_NE(device, nullptr);

  const InputConfig cases[] = {
      {1, 48000, SampleFormat::F32},
      {1, 48000, SampleFormat::I16},
      {1, 48000, SampleFormat::U16},
      // The server resamples and spreads the mono tone over both channels.
      {2, 16000, SampleFormat::F32},
  };
  for (const InputConfig& config : cases) {
    const std::string what =
        fmt::format("{}ch {}Hz {}", config.channels, config.sample_rate, sample_format_name(config.format));
    // A fresh Capture for each case keeps samples of different rates and formats apart.
    Capture capture;
    auto stream = device->build_input_stream(config, callback_for(capture, config), capture.error_fn());
    ASSERT_TRUE(stream) << what << ": " << stream.error();
    ASSERT_TRUE((*stream)->play()) << what;
    // Half a second of audio; the first block may start anywhere in the tone.
    ASSERT_TRUE(capture.wait_for_samples(config.sample_rate / 2)) << what;
    // Resets the pointer inside the Result, which destroys the stream. No callback runs after
    // that, so the errors can be read below without the lock.
    stream->reset();

    const std::vector<float> samples = capture.samples();
    // Half a second of 440 Hz holds 220 cycles, so miscounting one shifts the estimate by about 2
    // Hz, which the 3 Hz tolerance allows.
    EXPECT_NEAR(testing::zero_crossing_hz(samples, config.sample_rate), 440.0, 3.0) << what;
    const double at_tone = testing::tone_power(samples, config.sample_rate, 440.0);
    EXPECT_GT(at_tone, 0.01) << what;  // a 0.5 amplitude sine gives 0.0625
    // Compares with a frequency that is no multiple of the tone, so loud noise alone cannot pass.
    // At a tone power of 0.0625, the power at 620 Hz must stay below 0.000625.
    EXPECT_GT(at_tone, 100.0 * testing::tone_power(samples, config.sample_rate, 620.0)) << what;
    EXPECT_TRUE(capture.errors.empty()) << what;
  }
}

TEST_F(PulseHostTest, PausedStreamPlaysAgain) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  std::shared_ptr<InputDevice> device = default_device();
  ASSERT_NE(device, nullptr);
  const InputConfig config{1, 48000, SampleFormat::F32};
  Capture capture;
  auto stream = device->build_input_stream(config, callback_for(capture, config), capture.error_fn());
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  ASSERT_TRUE(capture.wait_for_samples(4800));
  ASSERT_TRUE((*stream)->pause());
  // The sample count never goes down, so the wait after resuming asks for 4800 frames beyond this
  // figure; waiting for 4800 alone would succeed at once on the old audio.
  const std::size_t after_pause = capture.samples().size();
  ASSERT_TRUE((*stream)->play());
  EXPECT_TRUE(capture.wait_for_samples(after_pause + 4800));
}

TEST_F(PulseHostTest, BuildRefusesWhatStreamsCannotCarry) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  std::shared_ptr<InputDevice> device = default_device();
  ASSERT_NE(device, nullptr);
  struct Case {
    InputConfig config;
    InputDataCallback callback;
    const char* expected;
  };
  // Each case has one fault: an unsupported format, a callback for another sample type, no
  // channels, or a zero rate. The callbacks can be empty because no stream should open to call
  // them.
  const Case cases[] = {
      {{1, 48000, SampleFormat::I32}, InputDataFn<float>{}, "sample format I32 is not supported by input streams"},
      {{1, 48000, SampleFormat::F32}, InputDataFn<std::int16_t>{}, "the data callback does not take F32 samples"},
      {{0, 48000, SampleFormat::F32}, InputDataFn<float>{}, "0 channels at 48000 Hz"},
      {{1, 0, SampleFormat::I16}, InputDataFn<std::int16_t>{}, "1 channels at 0 Hz"},
  };
  for (const Case& c : cases) {
    auto stream = device->build_input_stream(c.config, c.callback, [](const StreamError&) {});
    ASSERT_FALSE(stream) << c.expected;
    EXPECT_NE(stream.error().find(c.expected), std::string::npos) << stream.error();
  }
}

// What the drop test's callback and threads share. The callback reaches it through a pointer it
// copies to its own stack first: a faulty drop frees the callback's captures while it runs.
struct DropProbe {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;  // only once play() has returned: play waits for the event thread
  bool entered = false;
  bool released = false;
  bool dropping = false;
  // Atomic because the dropping thread sets it, and the test thread polls it, without taking the
  // mutex.
  std::atomic<bool> drop_returned{false};
  std::atomic<pid_t> dropper_tid{0};
  // What the callback saw just before it finished; true means the drop did not wait for it.
  bool drop_returned_inside_callback = false;
  bool callback_done = false;
};

// Parks a data callback in mid-run, destroys the stream from a second thread, and lets the
// callback go once that thread is seen to sleep or to have finished. The callback then records
// whether the drop had already returned. A weak pointer to something the callback captured shows
// whether its captures were freed.
TEST_F(PulseHostTest, DropWaitsForARunningCallbackAndReleasesWhatItHeld) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  std::shared_ptr<InputDevice> device = default_device();
  ASSERT_NE(device, nullptr);

  DropProbe probe;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  InputDataFn<float> on_data = [shared = &probe, held](std::span<const float>) {
    DropProbe& p = *shared;
    std::unique_lock lock(p.mutex);
    if (!p.armed || p.entered) return;
    p.entered = true;
    p.changed.notify_all();
    // Waiting gives up the mutex, so the other threads can still set their flags while the
    // callback is parked here.
    p.changed.wait_for(lock, kGuard, [&p] { return p.released; });
    p.drop_returned_inside_callback = p.drop_returned.load();
    p.callback_done = true;
    p.changed.notify_all();
  };
  // Gives up the test's own reference, and on_data is moved into the stream, so what keeps the
  // object alive is the stream's callback.
  held.reset();
  auto stream =
      device->build_input_stream({1, 48000, SampleFormat::F32}, std::move(on_data), [](const StreamError&) {});
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  {
    std::unique_lock lock(probe.mutex);
    probe.armed = true;
    ASSERT_TRUE(probe.changed.wait_for(lock, kGuard, [&] { return probe.entered; }));
  }

  std::unique_ptr<InputStream> moved = std::move(*stream);
  support::ThreadHandle dropper = support::spawn_thread("test-drop", [&] {
    // Stored before dropping is announced, so the thread id is valid by the time the test thread
    // starts looking at it.
    probe.dropper_tid = ::gettid();
    {
      std::lock_guard lock(probe.mutex);
      probe.dropping = true;
      probe.changed.notify_all();
    }
    moved.reset();
    // Set only after the stream's destructor has returned, which is the moment the callback checks
    // for.
    probe.drop_returned = true;
  });
  {
    std::unique_lock lock(probe.mutex);
    ASSERT_TRUE(probe.changed.wait_for(lock, kGuard, [&] { return probe.dropping; }));
  }
  // Hold the callback until the drop has either returned (the fault this test is after) or
  // gone to sleep waiting for the callback to finish.
  const auto guard_end = std::chrono::steady_clock::now() + kGuard;
  // Releasing the callback earlier could let it finish before the drop began, and the test would
  // pass without the two overlapping. A blocked thread cannot signal that it is blocked, so its
  // state is polled, for no longer than the guard time.
  while (!probe.drop_returned && !thread_is_asleep(probe.dropper_tid) && std::chrono::steady_clock::now() < guard_end) {
    std::this_thread::yield();
  }
  {
    std::lock_guard lock(probe.mutex);
    probe.released = true;
    probe.changed.notify_all();
  }
  ASSERT_TRUE(dropper.join());
  {
    // Already so after a correct drop; a faulty one returned before the callback got here.
    std::unique_lock lock(probe.mutex);
    ASSERT_TRUE(probe.changed.wait_for(lock, kGuard, [&] { return probe.callback_done; }));
    EXPECT_FALSE(probe.drop_returned_inside_callback);
  }
  // The data callback, and everything it captured, is gone once the drop has returned.
  EXPECT_TRUE(watch.expired());
}

TEST_F(PulseHostTest, KilledServerEndsTheStreamWithDeviceLost) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  std::shared_ptr<InputDevice> device = default_device();
  ASSERT_NE(device, nullptr);
  Capture capture;
  std::unique_ptr<InputStream> stream = play_default_input(capture);
  ASSERT_NE(stream, nullptr);

  ASSERT_TRUE(server->kill());
  ASSERT_TRUE(capture.wait_for_error());
  {
    // The stream still exists here, so its error callback could be writing at the same time.
    std::lock_guard lock(capture.mutex);
    ASSERT_EQ(capture.errors.size(), 1u);
    EXPECT_EQ(capture.errors[0].kind, StreamError::Kind::DeviceLost);
    EXPECT_NE(capture.errors[0].text.find("lost the connection to the PulseAudio server at " + server->address()),
              std::string::npos)
        << capture.errors[0].text;
  }
  // A stream that has lost its server stays unusable; recovery goes through a new query on the
  // host.
  EXPECT_FALSE(stream->play());
  stream.reset();

  // The host tries afresh and says the server is gone.
  auto again = host->default_input_device();
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("could not connect to the PulseAudio server at " + server->address()), std::string::npos)
      << again.error();
  // A device obtained before the kill must fail too, not answer from the snapshot it holds.
  EXPECT_FALSE(device->default_input_config());
}

TEST_F(PulseHostTest, UnpluggedSourceEndsTheStreamWithDeviceLost) {
  ASSERT_NO_FATAL_FAILURE(start_server(tone_and_desk_microphones()));
  std::shared_ptr<InputDevice> device = default_device();
  ASSERT_NE(device, nullptr);
  Capture capture;
  std::unique_ptr<InputStream> stream = play_default_input(capture);
  ASSERT_NE(stream, nullptr);

  ASSERT_TRUE(server->unplug_tone_sources());
  ASSERT_TRUE(capture.wait_for_error());
  {
    std::lock_guard lock(capture.mutex);
    ASSERT_EQ(capture.errors.size(), 1u);
    EXPECT_EQ(capture.errors[0].kind, StreamError::Kind::DeviceLost);
    // The stream's error must read the same as the one the device gives below for a source it
    // cannot find.
    EXPECT_EQ(capture.errors[0].text, "the audio device 'Test Tone Microphone' is no longer available");
  }
  stream.reset();

  // The server is still there; only that microphone is gone.
  auto config_now = device->default_input_config();
  ASSERT_FALSE(config_now);
  EXPECT_EQ(config_now.error(), "the audio device 'Test Tone Microphone' is no longer available");
  auto listed = host->input_devices();
  ASSERT_TRUE(listed) << listed.error();
  // The listing still works and is one shorter, which tells a lost microphone from a lost server.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]->name().value_or("?"), "Desk Microphone");
}

class NoServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = test_pulse::make_temp_folder("tolvane-nopulse-");
    ASSERT_TRUE(made) << made.error();
    folder = *made;
  }
  void TearDown() override {
    // The error code overload does not throw, so a failed cleanup cannot disturb the test result.
    // Removing the folder also removes the socket file, which closing a socket leaves behind.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::filesystem::path folder;
};

TEST_F(NoServerTest, MissingServerIsAClearErrorAtStart) {
  // The folder is newly made and nothing creates this socket in it, so the connection has to fail.
  const std::string missing = "unix:" + (folder / "native").string();
  struct Case {
    const char* what;
    std::optional<std::string> option;
    support::Env env;
  };
  const Case cases[] = {
      {"explicit address", missing, support::Env::hermetic()},
      {"address from PULSE_SERVER", std::nullopt, support::Env::hermetic().set("PULSE_SERVER", missing)},
  };
  for (const Case& c : cases) {
    PulseOptions options;
    options.server = c.option;
    auto host = make_pulse_audio_host(c.env, options);
    ASSERT_FALSE(host) << c.what;
    // Checks up to the colon only, leaving the system's wording of the reason open.
    EXPECT_TRUE(host.error().starts_with("could not connect to the PulseAudio server at " + missing + ": "))
        << c.what << ": " << host.error();
  }
}

TEST_F(NoServerTest, ServerThatNeverAnswersEndsAtTheDeadline) {
  // A socket that takes connections into its backlog and never says a word.
  const std::string path = (folder / "silent").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  std::strncpy(where.sun_path, path.c_str(), sizeof(where.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&where), sizeof(where)), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 4), 0);

  auto clock = std::make_shared<support::ManualClock>();
  PulseOptions options;
  options.server = "unix:" + path;
  options.clock = clock;
  // Written by the connecting thread and read only after the join. The starting error would show
  // that the call never stored a result.
  support::Result<std::shared_ptr<AudioHost>> host = std::unexpected(std::string("not run"));
  support::ThreadHandle connecting =
      support::spawn_thread("test-connect", [&] { host = make_pulse_audio_host(support::Env::hermetic(), options); });
  // Time may move only once the request is waiting on the clock; if advanced sooner, the deadline
  // could be counted from the later time and not be reached.
  ASSERT_TRUE(clock->wait_for_waiters(1, kGuard));
  // The limit is 5000 ms: after 4999 the request must still be waiting, and the last millisecond
  // ends it.
  clock->advance(kRequestTimeout - std::chrono::milliseconds(1));
  EXPECT_EQ(clock->waiter_count(), 1u);  // still waiting just before the deadline
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(connecting.join());
  ::close(listener);

  ASSERT_FALSE(host);
  EXPECT_EQ(host.error(), "the PulseAudio server at unix:" + path + " did not answer within 5000 ms");
}

}  // namespace
}  // namespace hesk::platform::pulse
