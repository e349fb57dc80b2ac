/*
 * Checks the length in milliseconds of a 16 kHz track, samples * 1000 / 16000 rounded down, so
 * 15999 samples give 999.
 */
#include "desktop/meeting/model/track_report.h"

#include <gtest/gtest.h>

#include <limits>

namespace hesk::meeting {
namespace {

TEST(TrackDuration, DividesWholeMillisecondsAndSaturatesOnOverflow) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t samples;
    std::uint64_t ms;
  };
  // From kMax / 1000 + 1 samples on, the product no longer fits and is held at kMax before the
  // division.
  const Case cases[] = {
      {0, 0},
      {15999, 999},
      {16000, 1000},
      {48000, 3000},
      {kMax / 1000, kMax / 1000 * 1000 / 16000},
      {kMax / 1000 + 1, kMax / 16000},
      {kMax, kMax / 16000},
  };
  for (const Case& c : cases) EXPECT_EQ(track_duration_ms(c.samples), c.ms) << c.samples;
}

}  // namespace
}  // namespace hesk::meeting
