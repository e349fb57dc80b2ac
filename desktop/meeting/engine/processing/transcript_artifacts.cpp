/*
 * Writes a meeting's transcript JSON and, beside it, a diarization JSON built from the same
 * segments. The names of the neighbouring files are derived from the transcript's own, so a path
 * of another form gets the transcript alone. Failed writes are logged and not returned to the
 * caller. The other functions build the states for skipped cleanup and diarization, and tell
 * whether an existing transcript file holds anything worth keeping.
 */
#include "desktop/meeting/engine/processing/transcript_artifacts.h"

#include "desktop/meeting/engine/log_targets.h"
#include "desktop/meeting/engine/processing/degenerate_text.h"
#include "desktop/meeting/model/diarization.h"
#include "desktop/meeting/model/file_text.h"
#include "desktop/meeting/model/processing_state.h"
#include "desktop/meeting/model/transcript_artifact.h"
#include "support/base/text.h"
#include "support/base/utf8.h"
#include "support/fs/atomic_write.h"
#include "support/json/value.h"
#include "support/log/log.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTranscriptJsonSuffix = ".transcript.json";

// The "{stem}" of a "{stem}.transcript.json" file name that is valid text.
std::optional<std::string> transcript_stem(const fs::path& transcript_json_path) {
  std::string name = transcript_json_path.filename().native();
  // "meeting.transcript.json" gives "meeting", while "meeting.transcript.final.json" has another
  // ending and gives nothing. The callers then derive no neighbouring paths.
  if (!support::is_valid_utf8(name) || !name.ends_with(kTranscriptJsonSuffix)) return std::nullopt;
  name.resize(name.size() - kTranscriptJsonSuffix.size());
  return name;
}

// A missing engine is recorded as "whisper.cpp" too, so this value alone doesn't prove that an
// engine was resolved.
std::string_view provider_of(const std::optional<MeetingAsrEngine>& engine) {
  return engine && std::holds_alternative<NemotronEngine>(*engine) ? "transcribe-cpp" : "whisper.cpp";
}

void write_logged(const fs::path& path, const std::string& text, std::string_view failure) {
  auto written = support::write_file_atomic(path, text);
  if (!written) {
    support::log::warn(kMeetingEngineLog, std::string(failure),
                       {{"error", written.error().message()}, {"path", path.string()}});
  }
}

}  // namespace

std::optional<fs::path> diarization_path_for(const fs::path& transcript_json_path) {
  std::optional<std::string> stem = transcript_stem(transcript_json_path);
  if (!stem) return std::nullopt;
  return transcript_json_path.parent_path() / (*stem + ".diarization.json");
}

std::optional<std::pair<fs::path, fs::path>> final_artifact_paths(const fs::path& transcript_json_path) {
  std::optional<std::string> stem = transcript_stem(transcript_json_path);
  if (!stem) return std::nullopt;
  const fs::path folder = transcript_json_path.parent_path();
  // The order matters: the diarization file is first and the transcript second, which is how
  // skipped_final_diarization_status reads the pair.
  return std::pair{folder / (*stem + ".diarization.final.json"), folder / (*stem + ".transcript.final.json")};
}

CleanupState skipped_cleanup_status(std::string_view status, std::string_view error) {
  CleanupState cleanup;
  cleanup.status = std::string(status);
  cleanup.error = std::string(error);
  return cleanup;
}

DiarizationState skipped_final_diarization_status(std::string_view error,
                                                  const std::optional<std::pair<fs::path, fs::path>>& paths) {
  DiarizationState diarization;
  diarization.status = "skipped_no_transcript";
  // The paths are only recorded in the state; nothing is created at them here.
  if (paths) {
    diarization.json_path = paths->first;
    diarization.final_transcript_json_path = paths->second;
  }
  diarization.error = std::string(error);
  return diarization;
}

// Leans towards yes when in doubt, so that a file which can't be judged isn't taken for an empty
// one.
bool holds_transcript_words(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  // Only a missing file means no words. One that exists but can't be read counts as holding some.
  if (!bytes) return !is_missing_file(bytes.error());
  auto document = support::json::Value::parse(*bytes, support::json::Duplicates::keep_last);
  // Text that isn't a JSON object counts as words unless it is blank, which covers a damaged file.
  if (!document || !document->is_object()) return !support::trim(*bytes).empty();
  const support::json::Value* text = document->find("transcript");
  if (text != nullptr && text->is_string() && !support::trim(*text->get_string()).empty()) return true;
  const support::json::Value* segments = document->find("segments");
  // Segments count even when the transcript is blank, and their texts aren't looked at: one entry
  // is enough. A blank transcript with an empty segment list gives false.
  return segments != nullptr && segments->is_array() && !segments->get_array()->empty();
}

void write_transcript_artifacts(TranscriptArtifactInput input, const support::Clock& clock) {
  // Has to run while `input.transcript` still holds its text, because that is moved into the
  // artifact further down.
  std::vector<MeetingTranscriptSegment> segments = artifact_segments(
      std::move(input.segments), input.transcript, input.audio.path, input.audio.duration_ms, is_degenerate_transcript);
  const std::optional<fs::path> diarization_path = diarization_path_for(input.transcript_json_path);

  MeetingTranscriptArtifact artifact;
  artifact.provider = std::string(provider_of(input.engine));
  artifact.status = std::move(input.status);
  artifact.language = std::move(input.language);
  if (input.engine) artifact.model = meeting_asr_model_label(*input.engine);
  artifact.source_wav = path_text(input.audio.path);
  for (const fs::path& wav : input.source_wavs) artifact.source_wavs.push_back(path_text(wav));
  // With no separate source tracks given, the transcribed file is listed as its own source, so the
  // list is never empty.
  if (artifact.source_wavs.empty()) artifact.source_wavs.push_back(artifact.source_wav);
  if (diarization_path) artifact.diarization_json_path = path_text(*diarization_path);
  artifact.transcript = std::move(input.transcript);
  artifact.cleaned_transcript = std::move(input.cleaned_transcript);
  artifact.cleanup_status = std::move(input.cleanup.status);
  artifact.cleanup_provider = std::move(input.cleanup.provider);
  artifact.cleanup_model = std::move(input.cleanup.model);
  artifact.cleanup_latency_ms = input.cleanup.latency_ms;
  artifact.cleanup_error = std::move(input.cleanup.error);
  // Copied, not moved, as the diarization below is built from the same segments.
  artifact.segments = segments;
  artifact.audio_duration_ms = input.audio.duration_ms;
  artifact.samples_written = input.audio.samples_written;
  artifact.latency_ms = input.latency_ms;
  artifact.generated_at_ms = now_unix_ms(clock);
  artifact.error = input.error;
  // A failure here is only logged, so the diarization file is still attempted.
  write_logged(input.transcript_json_path, encode_transcript_artifact(artifact),
               "[meeting_engine] failed to write transcript json");

  if (!diarization_path) return;
  // The clock is read again, so the two files can carry slightly different times.
  const MeetingDiarizationArtifact diarization = build_source_diarization(segments, input.error, now_unix_ms(clock));
  write_logged(*diarization_path, encode_diarization_artifact(diarization),
               "[meeting_engine] failed to write legacy source diarization json");
}

}  // namespace hesk::meeting
