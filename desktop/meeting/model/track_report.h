#pragma once
// What one track writer wrote: the report a finished capture track hands back, also used for
// the merged track and for a WAV file summarised after the fact.

#include <cstdint>
#include <filesystem>
#include <limits>

namespace hesk::meeting {

// Rate of every track file a writer produces.
inline constexpr std::uint64_t kTrackSampleRate = 16000;

struct TrackWriterReport {
  std::filesystem::path path;
  std::uint64_t samples_written = 0;  // 16-bit samples appended
  std::uint64_t dropped_chunks = 0;   // chunks the capture side failed to queue
  std::uint64_t duration_ms = 0;
  std::uint32_t native_rate = 0;  // rate of the capture source as the writer was told it
  float peak = 0;                 // largest sample magnitude / 32767

  bool operator==(const TrackWriterReport&) const = default;
};

// The name the capture side knows the report by.
using TrackSummary = TrackWriterReport;

// Milliseconds of `samples` at 16 kHz; a count too large for the product gives the largest
// duration a 64-bit count can stand for.
constexpr std::uint64_t track_duration_ms(std::uint64_t samples) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (samples > kMax / 1000) return kMax / kTrackSampleRate;
  return samples * 1000 / kTrackSampleRate;
}

}  // namespace hesk::meeting
