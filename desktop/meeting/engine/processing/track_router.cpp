/*
 * Transcribes one track with the chosen engine, cutting it into chunks when it is longer than the
 * chunk length and shifting the chunks' pieces back to track time. Both chunk loops check for
 * cancellation, report progress, pass over chunks that fail the level gate and treat a chunk
 * without speech as empty, while another error ends the track. The whisper loop also reuses
 * transcripts left by an earlier attempt, so the chunk folder is removed only once the joined text
 * is on disk. The Nemotron loop looks for no earlier transcripts. A result of either engine can
 * then be turned into labelled segments.
 */
#include "desktop/meeting/engine/processing/track_router.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>

#include "desktop/meeting/engine/log_targets.h"
#include "desktop/meeting/engine/processing/degenerate_text.h"
#include "desktop/meeting/engine/processing/rms_gate.h"
#include "desktop/meeting/engine/processing/subprocess_wait.h"
#include "desktop/meeting/engine/processing/track_chunks.h"
#include "desktop/meeting/engine/processing/track_language.h"
#include "desktop/meeting/engine/processing/transcription_errors.h"
#include "desktop/meeting/engine/processing/whisper_quality_gate.h"
#include "desktop/meeting/model/meeting_setting_readers.h"
#include "desktop/meeting/model/meeting_text.h"
#include "desktop/meeting/model/saturating.h"
#include "desktop/meeting/model/track_wav_repair.h"
#include "support/base/text.h"
#include "support/fs/atomic_write.h"
#include "support/log/log.h"

namespace hesk::meeting {
namespace {

// Sent with the Nemotron call for a track or a chunk; this path does no language detection of its
// own.
constexpr std::string_view kNemotronLanguage = "hi";
std::uint64_t elapsed_ms(support::Clock& clock, support::SteadyTime since) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count();
  // Held at zero because the value becomes unsigned: a difference of -1 would otherwise turn into
  // a huge count.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed));
}

// Blank pieces add neither text nor a line break, so an empty result means that no piece held
// words. Both chunk loops rely on that to report a track without speech.
std::string join_piece_texts(const std::vector<AsrSegment>& pieces) {
  std::string text;
  for (const AsrSegment& piece : pieces) {
    std::string_view trimmed = support::trim(piece.text);
    if (trimmed.empty()) continue;
    if (!text.empty()) text += '\n';
    text += trimmed;
  }
  return text;
}

std::optional<std::string> read_track_file(const std::filesystem::path& path, std::string* error = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = std::error_code(errno, std::generic_category()).message();
    return std::nullopt;
  }
  std::ostringstream bytes;
  // An empty file sets the fail state on `bytes`, not on `in`, so it comes back as an empty string
  // and not as an error.
  bytes << in.rdbuf();
  if (in.bad()) {
    if (error) *error = "read error";
    return std::nullopt;
  }
  return bytes.str();
}

// Best effort: a folder that can't be removed must not fail a track that already has its text.
void remove_chunk_folder(const TrackSummary& track) {
  std::error_code ignored;
  std::filesystem::remove_all(track_chunk_folder(track.path), ignored);
}

support::log::Fields chunk_fields(std::uint64_t n, std::uint64_t count, const TrackChunk& chunk) {
  return {{"chunk", std::to_string(n)}, {"total", std::to_string(count)}, {"start_ms", std::to_string(chunk.start_ms)}};
}

// The cache lookup and the whisper run both take their paths from here, so that a later attempt
// looks where the earlier one wrote.
TrackOutputPaths chunk_output_paths(const TrackChunk& chunk) {
  return track_output_paths(chunk.report.path.parent_path(), chunk.report.path.stem().string());
}

// The pieces of an earlier attempt's transcript of this chunk, when it holds real speech.
std::optional<std::vector<AsrSegment>> cached_chunk_pieces(const TrackChunk& chunk,
                                                           const MeetingWhisperConfig& config) {
  const TrackOutputPaths paths = chunk_output_paths(chunk);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(paths.transcript_txt, ec)) return std::nullopt;
  std::optional<std::string> bytes = read_track_file(paths.transcript_txt);
  if (!bytes) return std::nullopt;
  const std::string text(support::trim(support::from_utf8_lossy(*bytes)));
  // A blank or degenerate transcript doesn't count as done, and the chunk goes through whisper
  // again.
  if (text.empty() || is_degenerate_transcript(text)) return std::nullopt;
  std::vector<AsrSegment> pieces;
  // The JSON written beside the text is preferred. When the gate gives no result for it, the
  // pieces are built from the plain text and the chunk's length.
  if (auto gated = apply_whisper_quality_gate(paths.whisper_json, chunk.report.duration_ms, config)) {
    pieces = std::move(*gated);
  } else {
    pieces = whole_text_segment(text, chunk.report.duration_ms);
  }
  // What the gate returned can differ from the text file checked above, so the same test is made
  // on the pieces that would really be used.
  const std::string joined = join_piece_texts(pieces);
  if (joined.empty() || is_degenerate_transcript(joined)) return std::nullopt;
  return pieces;
}

// Moves a chunk's pieces to track time, never past the track's end.
void append_chunk_pieces(std::vector<AsrSegment>& list, std::vector<AsrSegment> pieces, const TrackChunk& chunk,
                         std::uint64_t track_duration_ms) {
  for (AsrSegment& piece : pieces) {
    if (support::trim(piece.text).empty()) continue;
    // A piece at 2000 to 9000 ms in a chunk starting at 300000 ms becomes 302000 to 309000, or
    // 302000 to 305000 in a track of 305000 ms. An end before its start is raised to the start, so
    // a piece never has a negative length.
    const std::uint64_t start = std::min(saturating_add(piece.start_ms, chunk.start_ms), track_duration_ms);
    const std::uint64_t end =
        std::min(std::max(saturating_add(piece.end_ms, chunk.start_ms), start), track_duration_ms);
    list.push_back({std::move(piece.text), start, end});
  }
}

// Works on the wording of the error, so a change to those messages would turn a quiet chunk into a
// failed track. Only the error is put in lower case; kBelowSpeechThreshold must be lower case
// itself to match.
bool is_no_speech_chunk_error(const std::string& error) {
  const std::string lower = support::to_ascii_lower(error);
  return lower.find("no confident speech transcript") != std::string::npos ||
         lower.find(kBelowSpeechThreshold) != std::string::npos;
}

support::Result<TrackAsrResult> whisper_chunk_loop(const TrackSummary& track, const TrackOutputPaths& outputs,
                                                   const std::vector<TrackChunk>& chunks,
                                                   const MeetingWhisperConfig& config, bool system_track,
                                                   const std::optional<MeetingJobContext>& context,
                                                   const JobProgressContext& progress, const TrackRouterDeps& deps,
                                                   support::SteadyTime started) {
  const std::uint64_t count = chunks.size();
  std::vector<AsrSegment> list;
  for (std::uint64_t n = 1; n <= count; ++n) {
    const TrackChunk& chunk = chunks[n - 1];
    // Asked before each chunk, so that a cancelled job starts no further run. Returning here
    // leaves the chunk folder in place for a later attempt.
    if (auto cancelled = check_track_cancelled(context, kWhisperCliLabel)) return std::unexpected(*cancelled);
    // Reported before the gate and the cache lookup, so that silent and reused chunks move the
    // count on too.
    report_track_progress(progress, n, count, system_track);
    if (!track_passes_rms_gate(chunk.report)) {
      auto fields = chunk_fields(n, count, chunk);
      fields.push_back({"peak", fmt::format("{}", chunk.report.peak)});
      support::log::info(kMeetingEngineLog, "[meeting_engine] skipping silent final ASR chunk", std::move(fields));
      continue;
    }
    if (auto cached = cached_chunk_pieces(chunk, config)) {
      append_chunk_pieces(list, std::move(*cached), chunk, track.duration_ms);
      support::log::info(kMeetingEngineLog, "[meeting_engine] reused cached final ASR chunk transcript",
                         chunk_fields(n, count, chunk));
      continue;
    }
    auto ran = run_whisper_cli_track(chunk.report, chunk_output_paths(chunk), config, system_track, kFinalPassTimeout,
                                     context, deps.whisper);
    if (!ran) {
      // A stretch without speech is normal in a long meeting, so it only leaves this chunk out.
      if (is_no_speech_chunk_error(ran.error())) {
        auto fields = chunk_fields(n, count, chunk);
        fields.push_back({"error", ran.error()});
        support::log::info(kMeetingEngineLog, "[meeting_engine] final ASR chunk had no confident speech",
                           std::move(fields));
        continue;
      }
      // Another failure gives up the whole track instead of returning a transcript with a gap. The
      // chunk folder stays, and the next attempt can reuse the chunks that were finished.
      return std::unexpected(chunk_failed_error(kWhisperCliLabel, n, count, chunk.start_ms, ran.error()));
    }
    append_chunk_pieces(list, std::move(ran->segments), chunk, track.duration_ms);
    support::log::info(kMeetingEngineLog, "[meeting_engine] final ASR chunk completed", chunk_fields(n, count, chunk));
  }

  if (list.size() >= 2) {
    // Pieces with the same start are ordered by end, so 5000 to 7000 comes before 5000 to 9000,
    // and full ties keep chunk order. This has to happen before repetition runs are dropped and
    // the texts are joined, as both work on the list in its final order.
    std::stable_sort(list.begin(), list.end(), [](const AsrSegment& a, const AsrSegment& b) {
      return a.start_ms != b.start_ms ? a.start_ms < b.start_ms : a.end_ms < b.end_ms;
    });
  }
  list = drop_repetition_runs(std::move(list));
  std::string text = join_piece_texts(list);
  // Reached when the chunks were all silent or without speech, or when nothing with text was left
  // after the repetition check.
  if (text.empty()) return std::unexpected(std::string(kNoConfidentSpeechError));
  auto written = support::write_file_atomic(outputs.transcript_txt, text);
  if (!written) return std::unexpected(transcript_text_write_error(written.error().message()));
  // Must come after the write: until the joined text is stored, a retry depends on the transcripts
  // in this folder.
  remove_chunk_folder(track);
  return TrackAsrResult{std::move(text), std::move(list), elapsed_ms(*deps.whisper.clock, started)};
}

support::Result<TrackAsrResult> whisper_transcribe_track(const TrackSummary& track, const TrackOutputPaths& outputs,
                                                         const MeetingWhisperConfig& engine_config, bool system_track,
                                                         const std::optional<MeetingJobContext>& context,
                                                         const JobProgressContext& progress,
                                                         const TrackRouterDeps& deps) {
  MeetingWhisperConfig config = engine_config;
  // Chosen once from the whole track and put into a copy of the engine's settings, so that all
  // chunks are transcribed in the same language.
  config.language = choose_track_language(track, engine_config, deps.whisper.clock);
  const std::uint64_t chunk_ms = final_asr_chunk_ms();
  // Strictly longer: at the default length, a track of exactly 300000 ms is still done in one run.
  if (chunk_ms < track.duration_ms) {
    const support::SteadyTime started = deps.whisper.clock->now();
    TRY_ASSIGN(std::vector<TrackChunk> chunks, split_track_into_chunks(track, chunk_ms));
    if (chunks.empty()) return std::unexpected(std::string(kNoChunkSamplesError));
    // A single chunk leaves nothing to stitch, so the whole track is run below with its own output
    // paths.
    if (chunks.size() >= 2) {
      return whisper_chunk_loop(track, outputs, chunks, config, system_track, context, progress, deps, started);
    }
  }
  report_track_progress(progress, 1, 1, system_track);
  return run_whisper_cli_track(track, outputs, config, system_track, kFinalPassTimeout, context, deps.whisper);
}

// Case matters here, unlike in the whisper check. kNemotronNoSpeechError, which an empty chunk
// returns, has to contain one of these phrases, or a quiet chunk would end the track.
bool is_no_speech_nemotron_error(const std::string& error) {
  return error.find("No speech detected") != std::string::npos || error.find("no speech") != std::string::npos;
}

support::Result<TrackAsrResult> nemotron_chunk_loop(const TrackSummary& track, const std::vector<TrackChunk>& chunks,
                                                    bool system_track, const std::optional<MeetingJobContext>& context,
                                                    const JobProgressContext& progress, const TrackRouterDeps& deps,
                                                    support::SteadyTime started) {
  const std::uint64_t count = chunks.size();
  std::vector<AsrSegment> list;
  for (std::uint64_t n = 1; n <= count; ++n) {
    const TrackChunk& chunk = chunks[n - 1];
    if (auto cancelled = check_track_cancelled(context, kNemotronLabel)) return std::unexpected(*cancelled);
    report_track_progress(progress, n, count, system_track);
    // The chunk is passed over after its progress report, so the count still moves on.
    if (!track_passes_rms_gate(chunk.report)) continue;
    auto ran = nemotron_transcribe_track(chunk.report, context, deps);
    if (!ran) {
      if (is_no_speech_nemotron_error(ran.error())) continue;
      return std::unexpected(chunk_failed_error(kNemotronLabel, n, count, chunk.start_ms, ran.error()));
    }
    // Each chunk comes back as one piece over its own length, so a chunk of 300 s starting at
    // 600000 ms covers 600000 to 900000. The pieces keep the order of the chunk list; no sorting
    // follows.
    for (AsrSegment& piece : ran->segments) {
      list.push_back({std::move(piece.text), saturating_add(piece.start_ms, chunk.start_ms),
                      saturating_add(piece.end_ms, chunk.start_ms)});
    }
  }
  std::string text = join_piece_texts(list);
  if (text.empty()) return std::unexpected(std::string(kNemotronNoSpeechError));
  remove_chunk_folder(track);
  // No transcript file is written on this path; the text leaves only in the result.
  return TrackAsrResult{std::move(text), std::move(list), elapsed_ms(*deps.whisper.clock, started)};
}

}  // namespace

std::uint64_t final_asr_chunk_ms() {
  const std::uint64_t seconds = meeting_setting_u64("TOLVANE_MEETING_FINAL_ASR_CHUNK_SECS", kDefaultFinalChunkSecs);
  // A setting of 30 gives 60000 ms and one of 2000 gives 900000 ms. Limiting the seconds first
  // also keeps the multiplication from overflowing.
  return std::clamp(seconds, kMinFinalChunkSecs, kMaxFinalChunkSecs) * 1000;
}

support::Result<TrackAsrResult> transcribe_meeting_track(const TrackSummary& track, const TrackOutputPaths& outputs,
                                                         const MeetingAsrEngine& engine, bool system_track,
                                                         const std::optional<MeetingJobContext>& context,
                                                         const JobProgressContext& progress,
                                                         const TrackRouterDeps& deps) {
  // Anything but the whisper engine goes on to Nemotron below, where `outputs` is not used.
  if (const auto* whisper = std::get_if<WhisperCppEngine>(&engine)) {
    return whisper_transcribe_track(track, outputs, whisper->config, system_track, context, progress, deps);
  }
  const support::SteadyTime started = deps.whisper.clock->now();
  const std::uint64_t chunk_ms = final_asr_chunk_ms();
  if (chunk_ms < track.duration_ms) {
    TRY_ASSIGN(std::vector<TrackChunk> chunks, split_track_into_chunks(track, chunk_ms));
    // One chunk takes the loop as well, unlike with whisper, and an empty list ends there in the
    // no-speech error.
    return nemotron_chunk_loop(track, chunks, system_track, context, progress, deps, started);
  }
  report_track_progress(progress, 1, 1, system_track);
  return nemotron_transcribe_track(track, context, deps);
}

support::Result<TrackAsrResult> nemotron_transcribe_track(const TrackSummary& track,
                                                          const std::optional<MeetingJobContext>& context,
                                                          const TrackRouterDeps& deps) {
  if (auto cancelled = check_track_cancelled(context, kNemotronLabel)) return std::unexpected(*cancelled);
  if (!deps.nemotron) return std::unexpected(std::string("Nemotron transcription is not set up in this build"));
  // The header is repaired before conditioning opens the same WAV, and a failure of either step
  // ends the call. The speech engine gets the bytes of the conditioned file, not of the track.
  TRY(repair_wav_header(track.path));
  TRY_ASSIGN(std::filesystem::path conditioned, condition_track_for_asr(track.path, true, deps.nemotron_conditioning));
  std::string read_error;
  std::optional<std::string> bytes = read_track_file(conditioned, &read_error);
  if (!bytes) return std::unexpected(nemotron_read_error(read_error));
  TRY_ASSIGN(stt::NemotronTranscript transcript, deps.nemotron->transcribe(*bytes, kNemotronLanguage));
  std::string text(support::trim(transcript.text));
  if (text.empty()) return std::unexpected(std::string(kNemotronNoSpeechError));
  // The piece takes a copy because `text` itself is moved into the result on the next line. The
  // transcript's timings aren't split further, so the piece spans the whole track or chunk.
  AsrSegment piece{text, 0, track.duration_ms};
  return TrackAsrResult{std::move(text), {std::move(piece)}, transcript.elapsed_ms};
}

std::vector<MeetingTranscriptSegment> to_transcript_segments(const TrackAsrResult& result, std::string_view source,
                                                             std::string_view speaker_id, std::string_view speaker_name,
                                                             std::uint64_t duration_ms) {
  std::vector<AsrSegment> pieces = result.segments;
  // The whole text stands in only when there are no pieces at all. Pieces that are all blank or
  // degenerate give an empty list, not this fallback.
  if (pieces.empty() && !support::trim(result.text).empty()) {
    pieces.push_back({std::string(support::trim(result.text)), 0, duration_ms});
  }
  std::vector<MeetingTranscriptSegment> segments;
  for (const AsrSegment& piece : pieces) {
    std::string_view text = support::trim(piece.text);
    if (text.empty() || is_degenerate_transcript(text)) continue;
    // An end before the start is raised to it: 5000 to 4000 becomes 5000 to 5000.
    segments.push_back({std::string(source), std::string(speaker_id), std::string(speaker_name), piece.start_ms,
                        std::max(piece.end_ms, piece.start_ms), std::string(text)});
  }
  return segments;
}

}  // namespace hesk::meeting
