#pragma once
// The map of which track was sounding when: both tracks measured in 100 ms windows while they
// are mixed, each window labelled against a threshold taken from the loudest window of its
// track, and neighbouring windows of one label joined into segments.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "desktop/meeting/model/audio_artifact.h"

namespace hesk::meeting {

// Frames in one measuring window: 100 ms at 16 kHz.
inline constexpr std::uint64_t kActivityWindowFrames = 1600;

// One closed window: frame indices (end exclusive) and each track's level, the root mean square
// of its raw samples / 32768.
struct ActivityWindow {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  float mic_rms = 0;
  float system_rms = 0;

  bool operator==(const ActivityWindow&) const = default;
};

// The window being filled. The sums stay in 64-bit floats so long windows lose no precision.
struct OpenActivityWindow {
  std::uint64_t start = 0;
  std::uint64_t frames = 0;
  double mic_sum = 0;
  double system_sum = 0;

  // Adds the raw samples of frame `index`; the first frame of an empty window sets its start.
  void add(std::uint64_t index, std::int16_t mic, std::int16_t system);
  bool full() const { return frames >= kActivityWindowFrames; }
};

// The window closed at frame `index` (its end), and emptied for the next one; none for an empty
// window.
std::optional<ActivityWindow> close_activity_window(OpenActivityWindow& window, std::uint64_t index);

// The segments of the windows in order: a track is active in a window when its level reaches
// max(0.08 x its loudest window, 0.01); both give "overlap", one "local_mic" or "system_audio",
// neither "silence". A run of one label is one segment whose levels are the windows' averaged by
// length. No windows give no segments.
std::vector<SourceActivitySegment> source_activity_map(std::span<const ActivityWindow> windows);

}  // namespace hesk::meeting
