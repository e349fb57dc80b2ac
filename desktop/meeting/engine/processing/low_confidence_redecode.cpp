/*
 * Gives stretches of a recording that whisper was unsure about a second decode and keeps the new
 * words only if their number is plausible. For each span a short WAV is cut beside the source, run
 * through the whisper tool with the preceding transcript as prompt, and deleted again with the
 * tool's output. run_redecode_second_pass does this for a finished single-track outcome, finding
 * the weak spans in the JSON left by the full pass. The smaller functions also serve callers with
 * their own segments, which must pass them in time order for the prompt to be right. A span that
 * fails leaves the existing text as it was.
 */
#include "desktop/meeting/engine/processing/low_confidence_redecode.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "core/whisper_json/low_confidence.h"
#include "core/whisper_json/whisper_words.h"
#include "desktop/meeting/engine/log_targets.h"
#include "desktop/meeting/engine/models/setting_paths.h"
#include "desktop/meeting/engine/processing/wav_peak_amplitude.h"
#include "desktop/meeting/model/file_text.h"
#include "desktop/meeting/model/meeting_setting_readers.h"
#include "desktop/meeting/model/meeting_settings.h"
#include "desktop/meeting/model/saturating.h"
#include "desktop/meeting/model/track_wav_reader.h"
#include "desktop/meeting/model/track_wav_repair.h"
#include "desktop/meeting/model/track_wav_writer.h"
#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::meeting {
namespace {

// Given to the sample reader and also used by sample_cause to recognise the reader's prefix, so
// both must use this one constant.
constexpr std::string_view kSourceLabel = "slice source";
constexpr float kDefaultThreshold = 0.15f;
constexpr float kMinThreshold = 0.01f;
constexpr float kMaxThreshold = 0.5f;
constexpr auto kSliceTimeout = std::chrono::seconds(900);
std::uint64_t sample_index(std::uint64_t ms, std::uint64_t rate) {
  // Multiplying before dividing keeps rates that are not whole thousands exact: 10 ms at 44100 Hz
  // is sample 441, whereas 44100 / 1000 first would give 440. A product that would overflow is
  // held at the largest value instead of wrapping to a small index. The test for rate 0 guards the
  // division in the overflow check.
  const std::uint64_t product = rate != 0 && ms > kU64Max / rate ? kU64Max : ms * rate;
  return product / 1000;
}

// Drops the reader's own prefix, because the caller adds "read slice sample: " and the message
// would otherwise say the same thing twice. Text without that prefix passes unchanged.
std::string sample_cause(std::string error) {
  const std::string prefix = fmt::format("failed to read {} WAV sample: ", kSourceLabel);
  if (error.starts_with(prefix)) error.erase(0, prefix.size());
  return error;
}

// The error_code form does not throw on a file system error, which matters since this runs inside
// a destructor. Files that were never made are no problem.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Removes the slice and every file the tool run made for it. The conditioned copy goes too:
// nothing reads it after the run, and it holds the slice's audio.
struct SliceFiles {
  std::filesystem::path slice;
  TrackOutputPaths outputs;

  ~SliceFiles() {
    remove_quietly(slice);
    remove_quietly(outputs.whisper_txt);
    remove_quietly(outputs.whisper_json);
    remove_quietly(outputs.transcript_txt);
    remove_quietly(outputs.transcript_json);
    remove_quietly(conditioned_track_path(slice));
  }
};

}  // namespace

// Copies the half-open sample range from `start_ms` to `end_ms`: 1000 to 2500 ms at 16000 Hz is
// samples 16000 up to but not including 40000. Reading starts at sample 0 and discards everything
// before the range, so a late span takes longer to cut than an early one.
support::Result<void> write_redecode_slice(const std::filesystem::path& wav, const std::filesystem::path& slice,
                                           std::uint64_t start_ms, std::uint64_t end_ms) {
  auto reader = open_track_wav_reader(wav);
  if (!reader) return std::unexpected("open slice src: " + reader.error());
  TRY_ASSIGN(TrackWavWriter writer, create_track_wav_writer(slice, "redecode"));
  const std::uint64_t rate = reader->spec().sample_rate;
  const std::uint64_t first = sample_index(start_ms, rate);
  const std::uint64_t stop = sample_index(end_ms, rate);
  for (std::uint64_t index = 0; index < stop; ++index) {
    auto sample = read_track_sample(*reader, kSourceLabel);
    if (!sample) return std::unexpected("read slice sample: " + sample_cause(sample.error()));
    // The recording ended before the range did. The slice is then just shorter, or empty if the
    // range starts past the end; neither is an error here.
    if (!*sample) break;
    if (index < first) continue;
    auto written = writer.write_sample(**sample);
    if (!written) return std::unexpected("write slice sample: " + written.error());
  }
  auto finalized = writer.finalize();
  if (!finalized) return std::unexpected("finalize slice: " + finalized.error());
  // Only done once the writer has finalized the file; its result becomes the result of the whole
  // cut.
  return repair_wav_header(slice);
}

namespace {

// The segment sharing the most time with [start, end); the earlier on a tie; none without overlap.
std::optional<std::size_t> most_overlapping(const std::vector<MeetingTranscriptSegment>& segments, std::uint64_t start,
                                            std::uint64_t end) {
  std::optional<std::size_t> best;
  std::uint64_t best_overlap = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::uint64_t from = std::max(start, segments[i].start_ms);
    const std::uint64_t to = std::min(end, segments[i].end_ms);
    // Skips segments that do not overlap and keeps the unsigned subtraction below from wrapping.
    // For a span over 1000-3000 ms, a segment over 0-1800 shares 800 ms and one over 1800-4000
    // shares 1200 ms, so the second is chosen.
    if (to <= from) continue;
    if (to - from > best_overlap) {
      best = i;
      best_overlap = to - from;
    }
  }
  return best;
}

}  // namespace

float redecode_threshold() {
  float threshold = meeting_setting_f32("TOLVANE_MEETING_REDECODE_THRESHOLD", kDefaultThreshold);
  // Written as a negation so that NaN also ends up at the minimum. A setting of 0 becomes 0.01,
  // and one of 0.9 is cut to 0.5 below.
  if (!(threshold >= kMinThreshold)) threshold = kMinThreshold;
  return std::min(threshold, kMaxThreshold);
}

MeetingWhisperConfig redecode_model(const MeetingWhisperConfig& config, const MeetingAsrSources& sources) {
  // Works on a copy, so the caller's configuration keeps its model. Without the setting the second
  // pass uses the same model as the first.
  MeetingWhisperConfig copy = config;
  if (auto model = meeting_setting_file_path("TOLVANE_MEETING_REDECODE_MODEL", sources)) {
    copy.model_path = *model;
    support::log::info(kMeetingEngineLog, "[redecode] using bigger second-pass model", {{"model", model->string()}});
  }
  return copy;
}

std::string redecode_prompt_context(const std::vector<MeetingTranscriptSegment>& segments,
                                    std::uint64_t span_start_ms) {
  std::string prompt;
  for (const MeetingTranscriptSegment& segment : segments) {
    // Stops at the first segment that starts at or after the span, which is right only for
    // segments sorted by start time. The span's own doubtful text is thereby kept out of its
    // prompt.
    if (segment.start_ms >= span_start_ms) break;
    if (!prompt.empty()) prompt += ' ';
    prompt += support::trim(segment.text);
  }
  // Keep the last characters: count them from the end, continuation bytes belonging to the
  // character they follow.
  std::size_t chars = 0;
  std::size_t cut = prompt.size();
  while (cut > 0) {
    std::size_t lead = cut - 1;
    while (lead > 0 && (static_cast<unsigned char>(prompt[lead]) & 0xC0) == 0x80) --lead;
    // Tested before the next character is counted, so `cut` stands at the start of the last
    // character kept. If the limit were 3, "abcdé" would give "cdé", with the two bytes of "é"
    // counted as one character. Text at or under the limit falls out of the loop and is returned
    // whole.
    if (chars == kRedecodePromptChars) return prompt.substr(cut);
    ++chars;
    cut = lead;
  }
  return prompt;
}

// Has three results: an error when cutting, measuring or running failed, an empty optional when
// the decode gave only blank text, and otherwise the trimmed text. Callers have to test both
// layers.
support::Result<std::optional<std::string>> redecode_low_confidence_spans(
    const std::filesystem::path& wav, std::uint64_t start_ms, std::uint64_t end_ms, const MeetingWhisperConfig& config,
    std::string_view prompt, const std::optional<MeetingJobContext>& context, const WhisperRunnerDeps& deps) {
  const std::filesystem::path folder = wav.parent_path();
  // The name depends only on the start time, so two calls for the same folder and start must not
  // run at once: they would share, and delete, each other's files.
  const std::string stem = ".redecode-" + std::to_string(start_ms);
  const std::filesystem::path slice = folder / (stem + ".wav");
  // Whatever happens from here, the slice and the files made for it go when this returns.
  const SliceFiles cleanup{slice, track_output_paths(folder, stem)};
  TRY(write_redecode_slice(wav, slice, start_ms, end_ms));
  std::optional<TrackSummary> report = wav_peak_amplitude(slice);
  if (!report) return std::unexpected(std::string("slice summary failed"));

  MeetingWhisperConfig slice_config = config;
  // A blank prompt leaves the configuration's own prompt in place rather than clearing it.
  if (std::string_view trimmed = support::trim(prompt); !trimmed.empty()) slice_config.prompt = std::string(trimmed);
  TRY_ASSIGN(TrackAsrResult ran,
             run_whisper_cli_track(*report, cleanup.outputs, slice_config, false, kSliceTimeout, context, deps));
  std::string text(support::trim(ran.text));
  if (text.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

bool redecode_length_ok(std::string_view previous, std::string_view replacement) {
  const std::uint64_t original = std::max<std::uint64_t>(support::count_words(previous), 1);
  const std::uint64_t count = support::count_words(replacement);
  // Accepts between 60% and 180% of the old word count, in whole numbers to avoid rounding: 10
  // words may become 6 to 18. An empty original counts as one word, so only a single new word is
  // accepted for it. The bounds keep out a decode that lost most of the speech or ran on repeating
  // itself.
  if (count >= 1 && count * 10 >= original * 6 && original * 18 >= count * 10) return true;
  support::log::warn(kMeetingEngineLog, "[redecode] rejected re-decode (length guard); keeping original",
                     {{"orig_words", std::to_string(original)}, {"new_words", std::to_string(count)}});
  return false;
}

std::size_t run_redecode_second_pass(MeetingAsrOutcome& outcome, const MeetingTranscriptionRequest& plan,
                                     const MeetingAsrEngine& engine, const std::optional<MeetingJobContext>& context,
                                     const MeetingAsrSources& sources, const WhisperRunnerDeps& deps) {
  const auto* whisper = std::get_if<WhisperCppEngine>(&engine);
  if (!whisper || !meeting_setting_bool("TOLVANE_MEETING_REDECODE", false)) return 0;
  if (outcome.source_wavs.size() >= 2) {
    support::log::info(kMeetingEngineLog, "[redecode] skipped: multi-track meeting (single-track only for now)");
    return 0;
  }
  // The full pass wrote its JSON beside the one track it transcribed.
  const std::filesystem::path& wav = plan.mic_track.path;
  std::optional<std::string> json = read_file_text(track_output_paths_for_wav(wav).whisper_json);
  if (!json) return 0;
  const std::vector<core::WjSegmentWords> parsed = core::parse_whisper_json_words(*json);
  if (parsed.empty()) return 0;
  const float threshold = redecode_threshold();
  const std::vector<std::size_t> flagged =
      core::find_low_confidence_clusters(parsed, {kRedecodeWindowMs, kRedecodeMinWeakWords, threshold});
  if (flagged.empty()) {
    support::log::info(kMeetingEngineLog, "[redecode] no low-confidence clusters; skipping second pass");
    return 0;
  }
  support::log::info(kMeetingEngineLog, "[redecode] re-decoding low-confidence segments",
                     {{"flagged", std::to_string(flagged.size())},
                      {"total", std::to_string(parsed.size())},
                      {"threshold", fmt::format("{}", threshold)}});
  const MeetingWhisperConfig slice_config = redecode_model(whisper->config, sources);

  std::size_t changed = 0;
  // These indexes belong to the parsed JSON, not to the outcome's segments, which may be divided
  // differently. That is why the target is found by time overlap further down.
  for (std::size_t index : flagged) {
    if (context && job_stop_requested(*context)) break;
    const core::WjSegmentWords& span = parsed[index];
    const std::string prompt = redecode_prompt_context(outcome.segments, span.start_ms);
    auto decoded = redecode_low_confidence_spans(wav, span.start_ms, span.end_ms, slice_config, prompt, context, deps);
    // One failed span does not end the pass; it is logged and the next one is tried.
    if (!decoded) {
      support::log::warn(kMeetingEngineLog, "[redecode] span re-decode failed",
                         {{"error", decoded.error()}, {"start_ms", std::to_string(span.start_ms)}});
      continue;
    }
    if (!*decoded) continue;
    std::optional<std::size_t> target = most_overlapping(outcome.segments, span.start_ms, span.end_ms);
    if (!target || !redecode_length_ok(outcome.segments[*target].text, **decoded)) continue;
    outcome.segments[*target].text = std::move(**decoded);
    ++changed;
  }
  // The transcript text is derived from the segments and has to be rebuilt after they change. With
  // no change the text of the full pass stays exactly as it was. Only the outcome in memory is
  // updated; the caller learns from the returned count whether anything is new.
  if (changed > 0) {
    outcome.transcript = render_transcript_text(outcome.segments);
    support::log::info(kMeetingEngineLog, "[redecode] re-decoded segments; transcript rebuilt",
                       {{"changed", std::to_string(changed)}});
  }
  return changed;
}

}  // namespace hesk::meeting
