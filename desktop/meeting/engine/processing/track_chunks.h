#pragma once
// Cutting a long meeting track into chunk files for the final transcription: one run of the
// recogniser then holds a bounded stretch of audio, and a retried job can reuse the chunks it
// already transcribed because the same track always splits into the same files.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "desktop/meeting/model/track_report.h"
#include "support/base/result.h"

namespace hesk::meeting {

// One chunk file and where it starts in its track.
struct TrackChunk {
  // Its path is the chunk file; samples, duration and peak are the chunk's own; dropped chunks
  // and the native rate are the track's.
  TrackSummary report;
  std::uint64_t start_ms = 0;

  bool operator==(const TrackChunk&) const = default;
};

// <stem>.asr-chunks beside the track ("audio" for a stem that is not UTF-8 or blank).
std::filesystem::path track_chunk_folder(const std::filesystem::path& wav);

// The chunk-NNNNN.wav files of `chunk_ms` each (the last one shorter) in the chunk folder,
// overwriting files of those names and touching nothing else there. The track's header is
// repaired first. No samples give no chunks.
support::Result<std::vector<TrackChunk>> split_track_into_chunks(const TrackSummary& track, std::uint64_t chunk_ms);

}  // namespace hesk::meeting
