/*
 * Tries to build a finished outcome from the files in the live folder, returning nothing as soon
 * as a check fails so that the caller can run the full pass. The checks come first: nobody still
 * writing the folder, readable segments, a matching model and enough coverage. After them the live
 * segments are copied, weak ones are decoded again, the uncovered tail is added, echo is removed
 * and the text is rendered. The list of live segments and the list of transcript segments share
 * their indexes until the tail is added, so that order must hold. A decode that fails along the
 * way is not fatal: the live words stay, or the tail is left out.
 */
#include "desktop/meeting/engine/processing/live_transcript_reuse.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/whisper_json/low_confidence.h"
#include "core/whisper_json/whisper_words.h"
#include "desktop/meeting/engine/capture/live_transcript_files.h"
#include "desktop/meeting/engine/capture/live_worker_stop.h"
#include "desktop/meeting/engine/log_targets.h"
#include "desktop/meeting/engine/processing/low_confidence_redecode.h"
#include "desktop/meeting/engine/processing/mic_echo_suppression.h"
#include "desktop/meeting/model/file_text.h"
#include "desktop/meeting/model/live_transcript.h"
#include "desktop/meeting/model/meeting_setting_readers.h"
#include "desktop/meeting/model/meeting_settings.h"
#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::meeting {
namespace {

constexpr std::string_view kNoLiveTranscript = "[live-reuse] no persisted live transcript \u2192 full pass";

bool stop_requested(const std::optional<MeetingJobContext>& context) { return context && job_stop_requested(*context); }

float min_coverage() {
  const float value = meeting_setting_f32("TOLVANE_MEETING_LIVE_REUSE_MIN_COVERAGE", kDefaultLiveReuseMinCoverage);
  // A setting of 1.5 acts as 1.0 and asks for full coverage; a negative one acts as 0 and lets any
  // coverage through.
  return std::clamp(value, 0.0f, 1.0f);
}

std::vector<PersistedLiveSegment> sorted_live_segments(std::string_view text) {
  std::vector<PersistedLiveSegment> live = read_live_transcript_lines(text);
  std::stable_sort(live.begin(), live.end(), [](const PersistedLiveSegment& a, const PersistedLiveSegment& b) {
    if (a.start_ms != b.start_ms) return a.start_ms < b.start_ms;
    // Segments with the same start follow their chunk order; a full tie keeps the order of the
    // lines in the file.
    return a.chunk_index < b.chunk_index;
  });
  return live;
}

// A missing or unreadable manifest gives a default one instead of an error, and that goes through
// the same model and coverage checks as a real manifest.
LiveManifest read_manifest(const std::filesystem::path& live_dir) {
  std::optional<std::string> text = read_file_text(live_dir / kLiveManifestFile);
  if (!text) return {};
  auto manifest = read_live_manifest(*text);
  return manifest ? *manifest : LiveManifest{};
}

// Decodes again the live segments with a cluster of weak words, from the track they came from.
void redecode_weak_segments(const std::vector<PersistedLiveSegment>& live,
                            std::vector<MeetingTranscriptSegment>& segments, const MeetingTranscriptionRequest& plan,
                            const MeetingWhisperConfig& whisper, const std::optional<MeetingJobContext>& context,
                            const LiveReuseDeps& deps) {
  // Holds one record per live segment, in the same order, so a flagged index is valid for `live`,
  // `segments` and `records` alike. A live segment must not be skipped here, or every later index
  // would point at the wrong text.
  std::vector<core::WjSegmentWords> records;
  records.reserve(live.size());
  for (const PersistedLiveSegment& segment : live) {
    core::WjSegmentWords record;
    for (const PersistedLiveWord& word : segment.words) record.words.push_back({word.start_ms, word.end_ms, word.prob});
    record.start_ms = segment.start_ms;
    record.end_ms = segment.end_ms;
    records.push_back(std::move(record));
  }
  const std::vector<std::size_t> flagged =
      core::find_low_confidence_clusters(records, {kRedecodeWindowMs, kRedecodeMinWeakWords, redecode_threshold()});
  if (flagged.empty()) return;
  // Looked up only once something is flagged, and once for all spans.
  const MeetingWhisperConfig config = redecode_model(whisper, deps.sources);
  std::size_t changed = 0;
  for (std::size_t index : flagged) {
    // Stopping here keeps the replacements already made; the remaining segments keep their live
    // text.
    if (stop_requested(context)) break;
    const PersistedLiveSegment& weak = live[index];
    // Any source other than "system" is taken from the microphone track. A system segment in a
    // plan without a system track has no audio to decode and keeps its live words.
    std::filesystem::path wav = plan.mic_track.path;
    if (weak.source == "system") {
      if (!plan.system_track) continue;
      wav = plan.system_track->path;
    }
    // Reads the segments as they stand now, so text corrected earlier in this loop can serve as
    // context for a later span.
    const std::string prompt = redecode_prompt_context(segments, weak.start_ms);
    auto decoded =
        redecode_low_confidence_spans(wav, weak.start_ms, weak.end_ms, config, prompt, context, deps.whisper);
    // The outer test is for a failed decode, the inner one for a decode that found no words. Both
    // leave the live text in place.
    if (!decoded || !*decoded) continue;
    if (!redecode_length_ok(segments[index].text, **decoded)) continue;
    segments[index].text = std::move(**decoded);
    ++changed;
  }
  if (changed > 0) {
    support::log::info(kMeetingEngineLog, "[live-reuse] re-decoded low-confidence segments",
                       {{"changed", std::to_string(changed)}});
  }
}

// Transcribes the recording after the live transcript's end as the local user's words: the
// recording is the merged audio, which cannot tell the two sides apart.
void transcribe_tail(std::vector<MeetingTranscriptSegment>& segments, const MeetingTranscriptionRequest& plan,
                     std::uint64_t covered_ms, const MeetingWhisperConfig& whisper,
                     const std::optional<MeetingJobContext>& context, const LiveReuseDeps& deps) {
  const std::uint64_t audio_ms = plan.audio.duration_ms;
  // The comparison comes before the subtraction because the values are unsigned: a live transcript
  // reaching 61000 ms of a 60000 ms recording would otherwise give an enormous tail. In the same
  // recording, coverage up to 58600 ms leaves 1400 ms, which is under the minimum and dropped,
  // while 58500 ms leaves 1500 ms, which is decoded.
  const std::uint64_t tail_ms = audio_ms > covered_ms ? audio_ms - covered_ms : 0;
  if (tail_ms < kLiveReuseMinTailMs || stop_requested(context)) return;
  const std::string prompt = redecode_prompt_context(segments, covered_ms);
  auto decoded = redecode_low_confidence_spans(plan.audio.path, covered_ms, audio_ms,
                                               redecode_model(whisper, deps.sources), prompt, context, deps.whisper);
  if (!decoded || !*decoded) return;
  std::string text(support::trim(**decoded));
  if (text.empty()) return;
  // The whole tail becomes one segment, since the decode returns only text without times inside
  // the span.
  segments.push_back({"mic", "you", "You", covered_ms, audio_ms, std::move(text)});
  // A live segment may start after `covered_ms`, so the new one is not assumed to belong at the
  // end. On an equal start it stays behind the segments that were there before.
  std::stable_sort(
      segments.begin(), segments.end(),
      [](const MeetingTranscriptSegment& a, const MeetingTranscriptSegment& b) { return a.start_ms < b.start_ms; });
  support::log::info(kMeetingEngineLog, "[live-reuse] transcribed tail",
                     {{"from_ms", std::to_string(covered_ms)}, {"to_ms", std::to_string(audio_ms)}});
}

}  // namespace

bool live_reuse_applies(const MeetingTranscriptionRequest& plan, const MeetingAsrEngine& engine,
                        const std::optional<MeetingJobContext>& context) {
  // The stop test stands last because it may take the queue lock and look at the disk; the cheaper
  // conditions usually settle the answer first.
  return std::holds_alternative<WhisperCppEngine>(engine) && plan.allow_live_reuse &&
         meeting_setting_bool("TOLVANE_MEETING_LIVE_REUSE", false) && !stop_requested(context);
}

std::optional<MeetingAsrOutcome> finalize_from_live_transcript(const MeetingTranscriptionRequest& plan,
                                                               const MeetingAsrEngine& engine,
                                                               const std::optional<MeetingJobContext>& context,
                                                               std::string_view meeting_id, const LiveReuseDeps& deps) {
  const auto* whisper = std::get_if<WhisperCppEngine>(&engine);
  if (!whisper || !plan.audio.path.has_parent_path()) return std::nullopt;
  const std::filesystem::path live_dir = plan.audio.path.parent_path() / kLiveFolderName;
  // Must come before the files are read, as a worker still writing could change them in between.
  // Without a queue in the context the question cannot be asked and the check is passed over.
  if (context && context->queue && live_folder_still_written(*context->queue, live_dir)) {
    support::log::info(kMeetingEngineLog, "[live-reuse] live transcript still being written \u2192 full pass",
                       {{"dir", live_dir.string()}});
    return std::nullopt;
  }

  std::optional<std::string> lines = read_file_text(live_dir / kLiveTranscriptFile);
  if (!lines) {
    support::log::info(kMeetingEngineLog, std::string(kNoLiveTranscript));
    return std::nullopt;
  }
  const std::vector<PersistedLiveSegment> live = sorted_live_segments(*lines);
  // A file without one usable line is treated like a missing file.
  if (live.empty()) {
    support::log::info(kMeetingEngineLog, std::string(kNoLiveTranscript));
    return std::nullopt;
  }

  const LiveManifest manifest = read_manifest(live_dir);
  const std::string model_now = meeting_asr_model_label(engine);
  // A manifest that names no model is accepted; only a known, different model rules the live
  // transcript out.
  if (!manifest.model.empty() && manifest.model != model_now) {
    support::log::info(kMeetingEngineLog, "[live-reuse] model changed since recording \u2192 full pass",
                       {{"live", manifest.model}, {"now", model_now}});
    return std::nullopt;
  }
  const std::uint64_t audio_ms = plan.audio.duration_ms;
  // Keeps the division below from having a zero divisor.
  if (audio_ms == 0) return std::nullopt;
  // With the default minimum of 0.85, 54000 ms covered out of 60000 gives 0.9 and goes on, leaving
  // 6000 ms for the tail; 48000 ms gives 0.8 and gives up. Coverage beyond the recording's end
  // gives more than 1 and passes.
  const float coverage = static_cast<float>(manifest.last_covered_ms) / static_cast<float>(audio_ms);
  const float min_cov = min_coverage();
  if (min_cov > coverage) {
    support::log::info(kMeetingEngineLog, "[live-reuse] coverage below threshold \u2192 full pass",
                       {{"coverage", fmt::format("{}", coverage)},
                        {"min_cov", fmt::format("{}", min_cov)},
                        {"covered_ms", std::to_string(manifest.last_covered_ms)},
                        {"audio_ms", std::to_string(audio_ms)}});
    return std::nullopt;
  }

  std::vector<MeetingTranscriptSegment> segments;
  segments.reserve(live.size());
  for (const PersistedLiveSegment& segment : live) {
    segments.push_back(
        {segment.source, segment.speaker_id, segment.speaker_name, segment.start_ms, segment.end_ms, segment.text});
  }
  // Runs before the tail is added, because adding and sorting would break the shared indexes with
  // `live`. It also lets the tail's prompt use the corrected words.
  redecode_weak_segments(live, segments, plan, whisper->config, context, deps);
  transcribe_tail(segments, plan, manifest.last_covered_ms, whisper->config, context, deps);
  // Comes after both decoding steps so that their new text is examined for echo too.
  segments = suppress_mic_echo_segments(std::move(segments), plan.source_activity_path);

  std::string text = render_transcript_text(segments);
  // Echo removal can leave nothing to show; an empty transcript is then not passed off as a
  // result.
  if (support::trim(text).empty()) {
    support::log::info(kMeetingEngineLog, "[live-reuse] assembled transcript empty \u2192 full pass");
    return std::nullopt;
  }
  support::log::info(kMeetingEngineLog,
                     "[live-reuse] finalizing from durable live transcript (skipping full re-transcription)",
                     {{"segments", std::to_string(segments.size())},
                      {"coverage", fmt::format("{}", coverage)},
                      {"tracks", std::to_string(plan.source_wavs.size())}});
  // The moves come after the log above, which still reads the number of segments. The latency is
  // given as 0 because no full transcription was timed.
  MeetingAsrOutcome outcome{std::move(text), plan.audio, std::move(segments), plan.source_wavs, 0};
  support::log::info(kMeetingEngineLog, "[meeting_engine] finalize_source=live",
                     {{"meeting_id", std::string(meeting_id)}});
  return outcome;
}

}  // namespace hesk::meeting
