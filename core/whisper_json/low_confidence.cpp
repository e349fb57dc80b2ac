/*
 * Judges each segment on its own: low words are reduced to their midpoints, then each midpoint in
 * turn is tried as the centre of a cluster by counting the others near it. The search ends at the
 * first centre with enough neighbours.
 */
#include "core/whisper_json/low_confidence.h"

namespace hesk::core {

namespace {

// floor((start + end) / 2) without overflowing for times near the top of the range.
std::uint64_t midpoint(const WjWord& word) {
  // Halving first loses a half from each odd time; the last term restores one when both are odd,
  // so 3 and 5 give 1 + 2 + 1 = 4.
  return word.start_ms / 2 + word.end_ms / 2 + (word.start_ms % 2 + word.end_ms % 2) / 2;
}

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

bool has_cluster(const WjSegmentWords& segment, const LowConfidenceClusterConfig& config) {
  std::vector<std::uint64_t> low;
  for (const WjWord& word : segment.words) {
    if (word.prob < config.prob_threshold) low.push_back(midpoint(word));  // NaN is never low
  }
  if (low.size() < config.min_words) return false;
  // Zero is handled apart because subtracting one from it would wrap to a huge count.
  const std::uint64_t need = config.min_words == 0 ? 0 : config.min_words - 1;
  for (std::uint64_t f : low) {
    std::uint64_t count = 0;
    // With a need of zero, one low word is enough before any neighbour is counted.
    if (count >= need) return true;
    for (std::uint64_t g : low) {
      if (g == f || distance(g, f) > config.max_gap_ms) continue;
      if (++count >= need) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::size_t> find_low_confidence_clusters(const std::vector<WjSegmentWords>& segments,
                                                      const LowConfidenceClusterConfig& config) {
  std::vector<std::size_t> listed;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (has_cluster(segments[i], config)) listed.push_back(i);
  }
  return listed;
}

}  // namespace hesk::core
