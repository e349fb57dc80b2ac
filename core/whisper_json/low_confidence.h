#pragma once
// Finding segments with a cluster of low-confidence words, which deserve a second decoding.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/whisper_json/whisper_words.h"

namespace hesk::core {

struct LowConfidenceClusterConfig {
  std::uint64_t max_gap_ms = 0;  // farthest two word midpoints may lie apart
  std::uint64_t min_words = 0;   // low words a cluster needs
  float prob_threshold = 0;      // a word strictly below this is low
};

// Indices (ascending) into `segments` of those holding at least `min_words` low words, one of
// which has `min_words - 1` others within `max_gap_ms`. Words with equal midpoints do not count
// for each other.
std::vector<std::size_t> find_low_confidence_clusters(const std::vector<WjSegmentWords>& segments,
                                                      const LowConfidenceClusterConfig& config);

}  // namespace hesk::core
