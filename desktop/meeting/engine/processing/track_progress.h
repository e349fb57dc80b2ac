#pragma once
// How far the transcription of a meeting has got, chunk by chunk across both tracks, as the job
// status shows it ("Transcribing 3/4").

#include <cstdint>
#include <functional>

#include "desktop/meeting/model/engine_substates.h"
#include "support/sync/mutex.h"

namespace hesk::meeting {

// Built for one transcription of a meeting; the second track's chunks count on from the first's.
struct JobProgressContext {
  std::function<void(TranscriptionProgress)> reporter;  // empty: nobody listens
  std::uint64_t completed = 0;                          // chunks done before this track
  std::uint64_t total = 0;                              // the estimate for the whole meeting
};

// Hands chunk `chunk` (from 1) of `chunk_count` to the reporter.
void report_track_progress(const JobProgressContext& progress, std::uint64_t chunk, std::uint64_t chunk_count,
                           bool system_track);

// The job's reporter: keeps the record only while the job status says a transcription runs.
void store_transcription_progress(support::Mutex<TranscriptionState>& status, TranscriptionProgress progress);

}  // namespace hesk::meeting
