// The engine state's lock rule, its error slot and its wall-clock reader.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/engine/tests/track_fixtures.h"
#include "support/log/testing/recording_sink.h"
#include "support/time/manual_clock.h"

namespace hesk::meeting {
namespace {

using support::log::Level;

// The recorded warnings tell recovery from an ordinary lock. Three locks of the poisoned field
// give three warnings, so recovering does not clear the mark, and the half-finished value is
// handed over as it stands.
TEST(EngineState, PoisonedLockGoesOnWithTheDataAndWarnsEveryTime) {
  support::log::testing::ScopedRecordingLogger logs;
  MeetingEngineState state;
  testing::poison_mutex<std::optional<std::string>>(state.last_error, [](auto& error) { error = "half done"; });

  for (int i = 0; i < 3; ++i) EXPECT_EQ(*lock_or_recover(state.last_error), "half done");
  EXPECT_EQ(logs.sink().count(Level::Warn, kRecoveredPoisonedMutex), 3u);
  (void)lock_or_recover(state.system_capture_error);
  // The count stays at 3 after locking another field: poison belongs to one field's mutex and does
  // not spread to the rest of the state.
  EXPECT_EQ(logs.sink().count(Level::Warn, kRecoveredPoisonedMutex), 3u) << "a sound lock logs nothing";
}

TEST(EngineState, LastErrorIsReplacedThenCleared) {
  MeetingEngineState state;
  set_meeting_last_error(state, "mic failed to start");
  set_meeting_last_error(state, "stop timed out");
  EXPECT_EQ(*lock_or_recover(state.last_error), "stop timed out");
  // An empty optional is how the slot is cleared; the same setter serves both uses.
  set_meeting_last_error(state, std::nullopt);
  EXPECT_EQ(*lock_or_recover(state.last_error), std::nullopt);
}

// Times before the epoch need their own rule because the result is unsigned: -1000 ms cast
// straight to 64 bits would wrap to a huge number instead of 0.
TEST(EngineState, NowUnixMsDropsSubMillisecondsAndGivesZeroBefore1970) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    system_clock::duration since_epoch;
    std::uint64_t ms;
  };
  // 1,999,999 microseconds are 1999.999 ms and must give 1999, so the reader cuts and does not
  // round to 2000.
  const std::vector<Case> cases = {
      {"the epoch", system_clock::duration::zero(), 0},
      {"sub-millisecond part dropped", duration_cast<system_clock::duration>(microseconds(1'999'999)), 1999},
      {"a 2023 instant", duration_cast<system_clock::duration>(milliseconds(1'700'000'000'123)), 1'700'000'000'123},
      {"one second before 1970", -duration_cast<system_clock::duration>(seconds(1)), 0},
      {"a microsecond before 1970", -duration_cast<system_clock::duration>(microseconds(1)), 0},
  };
  for (const Case& c : cases) {
    support::ManualClock clock;
    clock.set_wall_now(system_clock::time_point(c.since_epoch));
    EXPECT_EQ(now_unix_ms(clock), c.ms) << c.name;
  }
}

}  // namespace
}  // namespace hesk::meeting
