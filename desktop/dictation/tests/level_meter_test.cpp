// The level meter: smoothing and pacing of "voice-level", its end with the take, and the pause
// that ends a meeting chunk.

#include <gtest/gtest.h>

#include <thread>

#include "desktop/dictation/level_meter.h"
#include "desktop/shell/testing/app_fixture.h"
#include "support/base/spawn_thread.h"

namespace hesk::dictation {
namespace {

using namespace std::chrono_literals;

// Runs run_level_meter on its own thread, feeds it levels through a channel and reads back the
// "voice-level" events it emits. The test moves the clock by hand, so it waits until a level has
// been shown before advancing; otherwise the meter could handle that level at a later time than
// intended. The meter ends when the channel closes, when a level arrives outside the recording
// phase, or when a meeting pause finishes the chunk, and its last event is 0.0.
struct Meter {
  shell::testing::AppFixture fixture;
  std::shared_ptr<shell::SharedApp> shared = std::make_shared<shell::SharedApp>();
  std::optional<support::Sender<float>> levels;
  support::ThreadHandle thread;
  std::atomic<int> finished_chunks{0};
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> muted = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> epoch = std::make_shared<std::atomic<std::uint64_t>>(3);

  explicit Meter(bool meeting = false) {
    // Set before the thread starts, because a level that arrives in another phase ends the meter.
    shared->record.lock()->phase = shell::AppPhase::recording;
    auto channel = support::bounded_channel<float>(64, fixture.clock);
    levels = std::move(channel.sender);
    std::optional<MeetingContext> context;
    // The context is given epoch 3, the value `epoch` starts with, so storing 4 there later makes
    // the meeting count as moved on.
    if (meeting) context = MeetingContext{active, muted, epoch, 3, [this] { ++finished_chunks; }};
    thread = support::spawn_thread(
        "test-meter", [this, receiver = std::move(channel.receiver), context = std::move(context)]() mutable {
          run_level_meter(std::move(receiver), fixture.app, shared, std::move(context));
        });
  }
  ~Meter() {
    // Closing the channel lets the join return. The thread uses this object's members, so it has
    // to end before they are destroyed.
    levels.reset();
    if (thread.joinable()) (void)thread.join();
  }

  std::vector<double> emitted() const {
    std::vector<double> out;
    for (const auto& event : fixture.shell->emitted()) {
      if (event.name == "voice-level") out.push_back(event.payload["level"].as_double().value_or(-1));
    }
    return out;
  }
  // Sends a level and waits (bounded, in real time) until the meter has shown `count` levels.
  bool send(float level, std::size_t count) {
    (void)levels->send(level);
    return wait_for(count);
  }
  bool wait_for(std::size_t count) const {
    // Real time, because the fixture's clock stands still while the test waits here.
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (emitted().size() >= count) return true;
      std::this_thread::yield();
    }
    return false;
  }
  void end() {
    levels.reset();
    (void)thread.join();
  }
};

TEST(LevelMeter, SmoothsAndPacesTheLevels) {
  Meter meter;
  ASSERT_TRUE(meter.send(1.0f, 1)) << "the first level shows at once";
  meter.fixture.clock->advance(33ms);
  ASSERT_TRUE(meter.send(1.0f, 2));
  meter.fixture.clock->advance(33ms);
  // The fourth comes right behind the third, within 33 ms of it: it only feeds the smoothing.
  (void)meter.levels->send(1.0f);
  (void)meter.levels->send(1.0f);
  meter.end();
  // Every level moves the value 0.32 of the way to the input: 0.32, then 0.32 + 0.32 * 0.68 =
  // 0.5376, then 0.5376 + 0.32 * 0.4624 = 0.685568. The fourth would give about 0.786 but is not
  // shown.
  const std::vector<double> expected = {0.32, 0.5376, 0.685568, 0.0};
  const auto got = meter.emitted();
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-5) << i;
  EXPECT_EQ(got.back(), 0.0) << "the visualiser drops to silence at the end";
}

TEST(LevelMeter, WaitsThroughQuietGapsAndEndsWithTheTake) {
  Meter meter;
  ASSERT_TRUE(meter.send(0.5f, 1));
  // The meter must already be waiting on the clock, or the advance could pass before its wait
  // begins and test nothing.
  ASSERT_TRUE(meter.fixture.clock->wait_for_waiters(1, 10s));
  meter.fixture.clock->advance(250ms);  // no level for 250 ms while recording: keep waiting
  meter.fixture.clock->advance(250ms);
  ASSERT_TRUE(meter.send(0.5f, 2));
  meter.shared->record.lock()->phase = shell::AppPhase::processing;
  // More than the 33 ms of pacing, so if the next level is not shown, the phase is the reason.
  meter.fixture.clock->advance(50ms);
  (void)meter.levels->send(0.5f);  // a level after the stop ends the meter
  ASSERT_TRUE(meter.wait_for(3));
  (void)meter.thread.join();
  EXPECT_EQ(meter.emitted().back(), 0.0);
  EXPECT_EQ(meter.emitted().size(), 3u);
}

TEST(LevelMeter, AMeetingPauseAfterSpeechFinishesTheChunk) {
  Meter meter(true);
  auto& clock = *meter.fixture.clock;
  std::size_t shown = 0;
  auto at = [&](float level) {
    clock.advance(100ms);
    return meter.send(level, ++shown);
  };
  clock.advance(900ms);
  ASSERT_TRUE(meter.send(0.03f, ++shown));                              // speech one second after the start
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(at(i == 3 ? 0.02f : 0.01f));  // 0.02 is neither speech nor silence
  EXPECT_EQ(meter.finished_chunks.load(), 0) << "0.8 s of quiet is not a pause yet";
  // The ninth level after the speech, 0.9 s on, finishes the chunk. The meter then returns by
  // itself: the join succeeds with the channel still open.
  clock.advance(100ms);
  (void)meter.levels->send(0.01f);
  (void)meter.thread.join();
  EXPECT_EQ(meter.finished_chunks.load(), 1);
  EXPECT_EQ(meter.emitted().back(), 0.0);
}

TEST(LevelMeter, NoPauseDetectionWhenTheMeetingIsMutedOrMovedOn) {
  for (bool mute : {true, false}) {
    SCOPED_TRACE(mute ? "muted" : "new epoch");
    Meter meter(true);
    if (mute) {
      *meter.muted = true;
    } else {
      *meter.epoch = 4;
    }
    auto& clock = *meter.fixture.clock;
    clock.advance(900ms);
    std::size_t shown = 0;
    ASSERT_TRUE(meter.send(0.03f, ++shown));
    // Twelve quiet levels cover 1.2 s, well past the 0.9 s that finished the chunk in the test
    // above.
    for (int i = 0; i < 12; ++i) {
      clock.advance(100ms);
      ASSERT_TRUE(meter.send(0.01f, ++shown));
    }
    meter.end();
    EXPECT_EQ(meter.finished_chunks.load(), 0);
  }
}

}  // namespace
}  // namespace hesk::dictation
