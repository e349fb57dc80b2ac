/*
 * Turns chunk counts into the progress record a meeting job shows, and stores such a record under
 * the status lock while a transcription is running.
 */
#include "desktop/meeting/engine/processing/track_progress.h"

#include <algorithm>
#include <limits>
#include <string>

#include "desktop/meeting/engine/meeting_engine_state.h"

namespace hesk::meeting {

void report_track_progress(const JobProgressContext& progress, std::uint64_t chunk, std::uint64_t chunk_count,
                           bool system_track) {
  if (!progress.reporter) return;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t shown_total = std::max({progress.total, chunk_count, std::uint64_t{1}});
  // The sum stops at the 64-bit maximum instead of wrapping. With 2 chunks done before, an
  // estimate of 3 and chunk 2 of 2, `done` is 4 but the label stays at "Transcribing 3/3".
  const std::uint64_t done = progress.completed > kMax - chunk ? kMax : progress.completed + chunk;
  const std::uint64_t reached = std::min(done, progress.total);
  const std::uint64_t current = std::clamp<std::uint64_t>(reached == 0 ? 1 : reached, 1, shown_total);
  TranscriptionProgress record;
  record.stage = "transcribing";
  record.label = std::max(progress.total, chunk_count) < 2
                     ? std::string("Transcribing")
                     : "Transcribing " + std::to_string(current) + "/" + std::to_string(shown_total);
  record.source = system_track ? "system" : "mic";
  record.current = current;
  record.total = shown_total;
  progress.reporter(std::move(record));
}

void store_transcription_progress(support::Mutex<TranscriptionState>& status, TranscriptionProgress progress) {
  auto guard = lock_or_recover(status);
  // Checked under the same lock as the write, so a late record can't land on a job that has
  // stopped.
  if (guard->running && guard->status == "running") guard->progress = std::move(progress);
}

}  // namespace hesk::meeting
