/*
 * Checks the cluster search through its public function, with segments built by hand. The cases
 * pin the edges of its comparisons (gap, threshold, equal midpoints), the rounding and overflow of
 * the midpoint, and the meaning of minimums of zero, one and three.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/whisper_json/low_confidence.h"

namespace hesk::core {
namespace {

// A segment of words given as (midpoint, prob); each word spans midpoint..midpoint.
WjSegmentWords segment(std::initializer_list<std::pair<std::uint64_t, float>> words) {
  // The list must hold at least one word, since front() and back() are undefined on an empty
  // vector.
  WjSegmentWords s;
  for (auto [mid, prob] : words) s.words.push_back({mid, mid, prob});
  s.start_ms = s.words.front().start_ms;
  s.end_ms = s.words.back().end_ms;
  return s;
}

TEST(LowConfidenceClusters, PairsWithinTheGapFormClusters) {
  // The values follow the field order of the config: gap, minimum, threshold.
  const LowConfidenceClusterConfig config{4000, 2, 0.5f};
  struct Case {
    const char* name;
    WjSegmentWords segment;
    bool listed;
  };
  // The gap limit is inclusive (5000 - 1000 = 4000 passes, 4001 does not) while the threshold is
  // exclusive, so a probability of 0.5 leaves only one low word in its case.
  const Case cases[] = {
      {"gap exactly the limit", segment({{1000, 0.1f}, {5000, 0.1f}}), true},
      {"gap one past the limit", segment({{1000, 0.1f}, {5001, 0.1f}}), false},
      {"equal midpoints do not count", segment({{3000, 0.1f}, {3000, 0.1f}}), false},
      {"single low word", segment({{3000, 0.1f}, {3100, 0.9f}}), false},
      {"threshold itself is not low", segment({{1000, 0.5f}, {1100, 0.1f}}), false},
      {"NaN is never low", segment({{1000, std::numeric_limits<float>::quiet_NaN()}, {1100, 0.1f}}), false},
      {"high words between do not matter", segment({{0, 0.1f}, {100, 0.9f}, {200, 0.2f}}), true},
  };
  for (const Case& c : cases) {
    auto listed = find_low_confidence_clusters({c.segment}, config);
    EXPECT_EQ(!listed.empty(), c.listed) << c.name;
  }
}

TEST(LowConfidenceClusters, MidpointDropsTheRemainder) {
  // Midpoints 1000 ((1000+1001)/2) and 5000: exactly the gap apart.
  WjSegmentWords s;
  // The second word has two odd times, so its midpoint is 2499 + 2500 + 1 = 5000.
  s.words = {{1000, 1001, 0.1f}, {4999, 5001, 0.1f}};
  EXPECT_EQ(find_low_confidence_clusters({s}, {4000, 2, 0.5f}).size(), 1u);
  // Here only the end is odd and the half is dropped: 2500 + 2501 + 0 = 5001, which is 4001 from
  // the first midpoint.
  s.words[1] = {5000, 5003, 0.1f};  // midpoint 5001
  EXPECT_TRUE(find_low_confidence_clusters({s}, {4000, 2, 0.5f}).empty());
}

TEST(LowConfidenceClusters, MidpointDoesNotOverflowAtTheTopOfTheRange) {
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  WjSegmentWords s;
  // Adding start and end directly would wrap here. The midpoints differ by one, so the pair just
  // fits the gap of 1.
  s.words = {{top, top, 0.1f}, {top - 2, top, 0.1f}};  // midpoints top and top - 1
  EXPECT_EQ(find_low_confidence_clusters({s}, {1, 2, 0.5f}).size(), 1u);
}

TEST(LowConfidenceClusters, SmallMinimumsListAnySegmentWithALowWord) {
  const std::vector<WjSegmentWords> segments = {
      segment({{100, 0.9f}}),
      segment({{100, 0.1f}}),
      segment({{100, 0.9f}, {900000, 0.2f}}),
  };
  // Both minimums give a need of zero neighbours, so even a gap of zero lists segments 1 and 2;
  // segment 0 has no low word to start from.
  for (std::uint64_t min_words : {0u, 1u}) {
    EXPECT_EQ(find_low_confidence_clusters(segments, {0, min_words, 0.5f}), (std::vector<std::size_t>{1, 2}))
        << "min_words " << min_words;
  }
}

TEST(LowConfidenceClusters, LargerClustersNeedEnoughNeighbours) {
  const LowConfidenceClusterConfig config{1000, 3, 0.5f};
  const std::vector<WjSegmentWords> segments = {
      segment({{0, 0.1f}, {1000, 0.1f}, {2000, 0.1f}}),  // the middle word has both
      segment({{0, 0.1f}, {1500, 0.1f}, {3000, 0.1f}}),  // no word has two within 1000
      segment({{0, 0.1f}, {500, 0.1f}}),                 // too few low words
  };
  EXPECT_EQ(find_low_confidence_clusters(segments, config), (std::vector<std::size_t>{0}));
}

}  // namespace
}  // namespace hesk::core
