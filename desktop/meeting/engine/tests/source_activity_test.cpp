// The measuring windows and the map of who was sounding when.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "desktop/meeting/engine/processing/source_activity.h"

namespace hesk::meeting {
namespace {

// Reduces a map to its labels in order, so one comparison shows both how each window was classed
// and which neighbours were joined.
std::vector<std::string> labels_of(const std::vector<SourceActivitySegment>& segments) {
  std::vector<std::string> labels;
  for (const auto& segment : segments) labels.push_back(segment.source);
  return labels;
}

// Samples scale by 32768, so 16384 and -16384 are both 0.5 in size and their RMS is 0.5. On the
// system side -8192 is -0.25, whose square of 0.0625 is shared by two frames.
TEST(SourceActivity, AClosedWindowHoldsEachTracksLevelAndEmptiesTheWindow) {
  OpenActivityWindow window;
  EXPECT_EQ(close_activity_window(window, 0), std::nullopt) << "an empty window gives nothing";
  window.add(1600, 16384, -8192);
  window.add(1601, -16384, 0);
  auto closed = close_activity_window(window, 1602);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->start, 1600u);
  EXPECT_EQ(closed->end, 1602u);
  EXPECT_FLOAT_EQ(closed->mic_rms, 0.5f);
  EXPECT_FLOAT_EQ(closed->system_rms, static_cast<float>(std::sqrt(0.0625 / 2)));
  EXPECT_EQ(window.frames, 0u);
  // The first close reset the window, so closing at the same frame again reports nothing instead
  // of repeating the level.
  EXPECT_EQ(close_activity_window(window, 1602), std::nullopt);
}

TEST(SourceActivity, ALevelExactlyAtItsThresholdIsActive) {
  // The loudest system window (0.5) sets the system threshold at 0.04.
  const std::vector<ActivityWindow> windows = {
      {0, 1600, 0, 0.5f}, {1600, 3200, 0, 0.04f}, {3200, 4800, 0, 0.0399f}, {4800, 6400, 0, 0.05f}};
  auto segments = source_activity_map(windows);
  // 0.5 and 0.04 join, 0.0399 falls just short and 0.05 is active again: four windows, three
  // segments.
  EXPECT_EQ(labels_of(segments), (std::vector<std::string>{"system_audio", "silence", "system_audio"}));
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].start_ms, 0u);
  EXPECT_EQ(segments[0].end_ms, 200u);
}

// The fixed value applies to each track on its own: 0.02 passes on the microphone beside 0.009,
// then 0.0101 passes on the system side beside 0.0099, and in the last window neither gets there.
TEST(SourceActivity, QuietTracksFallBackToTheFixedThreshold) {
  // Loudest windows far below 0.125 leave the 0.01 floor in charge.
  const std::vector<ActivityWindow> windows = {
      {0, 1600, 0.02f, 0.009f}, {1600, 3200, 0.0099f, 0.0101f}, {3200, 4800, 0.005f, 0.001f}};
  EXPECT_EQ(labels_of(source_activity_map(windows)),
            (std::vector<std::string>{"local_mic", "system_audio", "silence"}));
}

TEST(SourceActivity, RunsOfOneLabelJoinWithTheirLevelsAveragedByLength) {
  // local_mic, local_mic (50 ms), overlap, local_mic.
  const std::vector<ActivityWindow> windows = {
      {0, 1600, 0.3f, 0.0f}, {1600, 2400, 0.5f, 0.0f}, {2400, 4000, 0.4f, 0.5f}, {4000, 5600, 0.2f, 0.0f}};
  auto segments = source_activity_map(windows);
  ASSERT_EQ(labels_of(segments), (std::vector<std::string>{"local_mic", "overlap", "local_mic"}));
  EXPECT_EQ(segments[0].start_ms, 0u);
  EXPECT_EQ(segments[0].end_ms, 150u);
  // The weights are milliseconds: (0.5 x 50 + 0.3 x 100) / 150 is about 0.367, where a plain mean
  // of the two windows would give 0.4.
  EXPECT_FLOAT_EQ(segments[0].mic_rms, static_cast<float>((0.5 * 50 + 0.3 * 100) / 150));
  EXPECT_EQ(segments[1].start_ms, 150u);
  EXPECT_EQ(segments[1].end_ms, 250u);
  EXPECT_FLOAT_EQ(segments[1].system_rms, 0.5f);
  EXPECT_EQ(segments[2].start_ms, 250u);
  EXPECT_EQ(segments[2].end_ms, 350u);
}

// Different levels below the threshold still make one run. The last window of a single frame adds
// no time, as frame 4801 at 16 kHz rounds down to 300 ms.
TEST(SourceActivity, ARunOfSilenceIsOneSegment) {
  const std::vector<ActivityWindow> windows = {
      {0, 1600, 0.5f, 0.5f}, {1600, 3200, 0.001f, 0.0f}, {3200, 4800, 0.0f, 0.002f}, {4800, 4801, 0.0f, 0.0f}};
  auto segments = source_activity_map(windows);
  ASSERT_EQ(labels_of(segments), (std::vector<std::string>{"overlap", "silence"}));
  EXPECT_EQ(segments[1].start_ms, 100u);
  EXPECT_EQ(segments[1].end_ms, 300u);
}

// Frames 3200, 3201 and 3202 all fall at 200 ms. Weighing by the true length would divide zero by
// zero; with 1 ms each the mean is (0.2 + 0.4) / 2.
TEST(SourceActivity, ZeroLengthWindowsWeighAsOneMillisecond) {
  // A one-frame window lasts 0 ms: it and the segment it joins weigh 1 ms each.
  const std::vector<ActivityWindow> windows = {{3200, 3201, 0.2f, 0}, {3201, 3202, 0.4f, 0}};
  auto segments = source_activity_map(windows);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].start_ms, 200u);
  EXPECT_EQ(segments[0].end_ms, 200u);
  EXPECT_FLOAT_EQ(segments[0].mic_rms, 0.3f);
}

// The NaN window counts as silence, and the 0.02 after it must still be measured against a usable
// threshold. No windows at all give an empty map.
TEST(SourceActivity, LevelsThatAreNotNumbersDoNotSetTheThreshold) {
  const std::vector<ActivityWindow> windows = {{0, 1600, std::nanf(""), 0}, {1600, 3200, 0.02f, 0}};
  EXPECT_EQ(labels_of(source_activity_map(windows)), (std::vector<std::string>{"silence", "local_mic"}));
  EXPECT_TRUE(source_activity_map({}).empty());
}

}  // namespace
}  // namespace hesk::meeting
