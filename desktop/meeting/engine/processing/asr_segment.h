#pragma once
// What transcribing one track, or one piece of a track, gives: the text and its timed segments.

#include <cstdint>
#include <string>
#include <vector>

namespace hesk::meeting {

// Milliseconds from the start of the track or piece; start_ms <= end_ms <= its duration.
struct AsrSegment {
  std::string text;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;

  bool operator==(const AsrSegment&) const = default;
};

struct TrackAsrResult {
  std::string text;  // lines joined with "\n"
  std::vector<AsrSegment> segments;
  std::uint64_t latency_ms = 0;

  bool operator==(const TrackAsrResult&) const = default;
};

}  // namespace hesk::meeting
