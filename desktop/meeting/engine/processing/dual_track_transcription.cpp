/*
 * Runs the plan's tracks one after the other through transcribe_meeting_track and joins what they
 * give. In a two-track plan both tracks share one progress context, whose completed count moves
 * past the microphone's share before the system track starts. Each track ends as a TrackOutcome,
 * which becomes either labelled segments or a failure text, and the failure texts reach the caller
 * only when no segments came out at all. The segments are then sorted, cleaned of echo, rendered
 * and written to disk in that order, since each step works on the result of the one before. A
 * single-track plan returns early, without sorting, echo removal or a file write here.
 */
#include "desktop/meeting/engine/processing/dual_track_transcription.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "desktop/meeting/engine/log_targets.h"
#include "desktop/meeting/engine/processing/mic_echo_suppression.h"
#include "desktop/meeting/engine/processing/rms_gate.h"
#include "desktop/meeting/engine/processing/transcription_errors.h"
#include "desktop/meeting/model/saturating.h"
#include "support/fs/atomic_write.h"
#include "support/log/log.h"

namespace hesk::meeting {
namespace {

// Rounds up to whole chunks: with chunks of 1000 samples, 2000 samples give 2 and 2001 give 3. The
// negated comparison also turns away a NaN peak, which a plain "less than" would let through.
// `chunk_samples` is a divisor and must not be 0; both callers raise it to at least 1.
std::uint64_t track_chunk_estimate(const TrackSummary& track, std::uint64_t chunk_samples) {
  if (track.samples_written == 0 || !(track.peak >= kSpeechPeakFloor)) return 0;
  return std::max<std::uint64_t>(track.samples_written / chunk_samples + (track.samples_written % chunk_samples != 0),
                                 1);
}

// Used only to break ties between segments that start at the same millisecond: the local user
// first, then the system audio, then anyone else.
int speaker_sort_rank(const std::string& speaker_id) {
  if (speaker_id == "you") return 0;
  if (speaker_id == "speaker_1") return 1;
  return 2;
}

support::log::Fields gate_fields(const TrackSummary& track) {
  return {{"peak", fmt::format("{}", track.peak)}, {"samples_written", std::to_string(track.samples_written)}};
}

// A track of a two-track plan: transcribed, skipped by the gate (no result, no error) or failed.
struct TrackOutcome {
  std::optional<TrackAsrResult> result;
  std::optional<std::string> error;
};

}  // namespace

std::uint64_t estimated_transcription_chunks(const MeetingTranscriptionRequest& plan) {
  // Milliseconds per chunk times samples per millisecond. The lower bound of 1 keeps the division
  // in track_chunk_estimate valid even if the chunk length were 0.
  const std::uint64_t chunk_samples = std::max<std::uint64_t>(final_asr_chunk_ms() * (kTrackSampleRate / 1000), 1);
  std::uint64_t total = track_chunk_estimate(plan.mic_track, chunk_samples);
  if (plan.system_track) total = saturating_add(total, track_chunk_estimate(*plan.system_track, chunk_samples));
  return std::max<std::uint64_t>(total, 1);
}

support::Result<MeetingAsrOutcome> transcribe_dual_track(const MeetingTranscriptionRequest& plan,
                                                         const MeetingAsrEngine& engine,
                                                         const std::optional<MeetingJobContext>& context,
                                                         std::function<void(TranscriptionProgress)> reporter,
                                                         const TrackRouterDeps& deps) {
  support::Clock& clock = *deps.whisper.clock;
  const support::SteadyTime started = clock.now();
  const TrackSummary& mic = plan.mic_track;
  const TrackOutputPaths mic_outputs = track_output_paths_for_wav(mic.path);
  const std::uint64_t chunk_samples = std::max<std::uint64_t>(final_asr_chunk_ms() * (kTrackSampleRate / 1000), 1);
  JobProgressContext progress{std::move(reporter), 0, estimated_transcription_chunks(plan)};

  if (!plan.system_track) {
    // With a single track there is nothing to fall back on, so a track under the gate is an error
    // here, while the two-track path below only skips it.
    if (!track_passes_rms_gate(mic)) {
      return std::unexpected(mic_gate_error(mic.peak));
    }
    TRY_ASSIGN(TrackAsrResult result,
               transcribe_meeting_track(mic, mic_outputs, engine, false, context, progress, deps));
    // Built before `result.text` is moved out below. The labels come from the file's path, because
    // a lone track may be either side of the meeting; the two-track path knows the sides and uses
    // fixed labels.
    std::vector<MeetingTranscriptSegment> segments =
        to_transcript_segments(result, track_source_label(mic.path), track_speaker_id(mic.path),
                               track_speaker_name(mic.path), mic.duration_ms);
    return MeetingAsrOutcome{std::move(result.text), plan.audio, std::move(segments), plan.source_wavs,
                             result.latency_ms};
  }

  TrackOutcome mic_outcome;
  if (!track_passes_rms_gate(mic)) {
    support::log::warn(kMeetingEngineLog, "[meeting_engine] mic audio below speech threshold; skipping mic ASR",
                       gate_fields(mic));
  } else if (auto result = transcribe_meeting_track(mic, mic_outputs, engine, false, context, progress, deps)) {
    mic_outcome.result = std::move(*result);
    // Adds the same estimate that went into the total, so the system track continues where the
    // microphone's share ends. The system track needs no such step, as nothing uses `progress`
    // after it.
    progress.completed = saturating_add(progress.completed, track_chunk_estimate(mic, chunk_samples));
  } else {
    mic_outcome.error = result.error();
  }

  const TrackSummary& system = *plan.system_track;
  const TrackOutputPaths system_outputs = track_output_paths_for_wav(system.path);
  TrackOutcome system_outcome;
  if (!track_passes_rms_gate(system)) {
    support::log::warn(kMeetingEngineLog, "[meeting_engine] system audio below speech threshold; skipping system ASR",
                       gate_fields(system));
  } else if (auto result = transcribe_meeting_track(system, system_outputs, engine, true, context, progress, deps)) {
    system_outcome.result = std::move(*result);
  } else {
    system_outcome.error = result.error();
  }

  std::vector<std::string> failures;
  std::vector<MeetingTranscriptSegment> segments;
  if (mic_outcome.error) {
    support::log::warn(kMeetingEngineLog, "[meeting_engine] mic track transcription failed in dual-track plan",
                       {{"error", *mic_outcome.error}});
    // The prefix tells the tracks apart in the joined error. A failure noted here does not stop
    // the call if the other track yields segments.
    failures.push_back("mic: " + *mic_outcome.error);
  } else if (!mic_outcome.result) {
    failures.push_back("mic: " + std::string(kBelowSpeechThreshold));
  } else {
    segments = to_transcript_segments(*mic_outcome.result, "mic", "you", "You", mic.duration_ms);
  }
  if (system_outcome.error) {
    support::log::warn(kMeetingEngineLog, "[meeting_engine] system track transcription failed in dual-track plan",
                       {{"error", *system_outcome.error}});
    failures.push_back("system: " + *system_outcome.error);
  } else if (!system_outcome.result) {
    failures.push_back("system: " + std::string(kBelowSpeechThreshold));
  } else {
    auto more = to_transcript_segments(*system_outcome.result, "system", "speaker_1", "Speaker 1", system.duration_ms);
    segments.insert(segments.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }

  // Tests the segments rather than the failures, so one good track is enough. With both tracks
  // failing, the error is the common prefix followed by both texts, as in "mic: ...; system: ...".
  // A track that ran but produced no segments adds no text of its own.
  if (segments.empty()) {
    std::string joined;
    for (const std::string& failure : failures) {
      if (!joined.empty()) joined += "; ";
      joined += failure;
    }
    return std::unexpected(std::string(kBothTracksFailedPrefix) + joined);
  }

  // Start time decides first, then the speaker, then the end. A "you" segment over 1000-3000 ms
  // therefore comes before a "speaker_1" segment over 1000-2000 ms, although it ends later.
  // Segments equal in all three keep the order in which they were appended, microphone first.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const MeetingTranscriptSegment& a, const MeetingTranscriptSegment& b) {
                     if (a.start_ms != b.start_ms) return a.start_ms < b.start_ms;
                     const int rank_a = speaker_sort_rank(a.speaker_id);
                     const int rank_b = speaker_sort_rank(b.speaker_id);
                     if (rank_a != rank_b) return rank_a < rank_b;
                     return a.end_ms < b.end_ms;
                   });
  segments = suppress_mic_echo_segments(std::move(segments), plan.source_activity_path);

  std::string timeline = render_transcript_text(segments);
  auto written = support::write_file_atomic(plan.output_paths.transcript_txt, timeline);
  // A failed write fails the whole call, even though the transcript is complete in memory.
  if (!written) return std::unexpected(timeline_write_error(written.error().message()));
  // Covers both tracks, the merge and the file write, unlike the single-track path, which reports
  // the track's own latency. The clamp to 0 below matters because a negative value cast to
  // unsigned would become a huge one.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
  return MeetingAsrOutcome{std::move(timeline), plan.audio, std::move(segments), plan.source_wavs,
                           static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed))};
}

}  // namespace hesk::meeting
