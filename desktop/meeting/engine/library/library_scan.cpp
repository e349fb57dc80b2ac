/*
 * Finds what can be shown of a processed meeting by walking the candidate folders in order and
 * stopping at the first that gives a transcript text or playable audio. In each folder the JSON
 * transcript is read first, and the text files are read only when it left the text empty. Both
 * readers fill the same FolderTranscript, whose audio hints then serve the search for a track. A
 * transcript that is present but cannot be read or parsed ends the whole scan with an error
 * instead of moving on to the next folder.
 */
#include "desktop/meeting/engine/library/library_scan.h"
#include "desktop/meeting/model/file_text.h"

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "desktop/meeting/engine/library/contained_path.h"
#include "desktop/meeting/engine/library/meeting_dirs_in_use.h"
#include "desktop/meeting/engine/library/transcript_segments.h"
#include "desktop/meeting/engine/library/wav_duration.h"
#include "desktop/meeting/engine/log_targets.h"
#include "desktop/meeting/intelligence/cached_intelligence.h"
#include "desktop/meeting/model/meeting_paths.h"
#include "desktop/meeting/model/track_wav_writer.h"
#include "desktop/meeting/model/transcript_artifact.h"
#include "support/base/text.h"
#include "support/json/value.h"
#include "support/log/log.h"

namespace hesk::meeting {

namespace fs = std::filesystem;
namespace json = support::json;

namespace {

// Tried in this order; the first key that holds a string supplies the text.
constexpr std::array<std::string_view, 3> kTranscriptTextKeys = {"transcript", "text", "cleaned_transcript"};

// A link is never one of ours: the program writes its transcripts as files, so one planted in
// a meeting folder is passed over rather than read through.
bool is_present_file(const fs::path& path) {
  std::error_code error;
  // Asks about the entry itself, because fs::status would follow a link and report its target.
  fs::file_status status = fs::symlink_status(path, error);
  return !error && fs::exists(status) && !fs::is_directory(status) && !fs::is_symlink(status);
}

// An empty file, or a WAV of no more than its header (a merge cut short by a full disk), holds
// nothing to play: offering it would hide a track that does. Other files are offered as found.
bool holds_audio(const fs::path& path) {
  if (!is_present_file(path)) return false;
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error || size == 0) return false;
  // Anything longer than a bare header is accepted on its size alone, so the content is read only
  // for very short files.
  if (size > kTrackWavHeaderBytes) return true;
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  in.read(magic, sizeof magic);
  // Only a short file that begins with RIFF is refused. One under four bytes fails the read and is
  // still offered, as any other format would be.
  return !(in && std::string_view(magic, sizeof magic) == "RIFF");
}

support::Result<std::string> read_transcript_file(const fs::path& path) {
  auto failed = [&](std::string cause) {
    return std::unexpected("failed to read cached meeting transcript " + path_text(path) + ": " + cause);
  };
  auto text = read_file_bytes(path);
  if (!text) return failed(text.error().message());
  // Checked here so that the JSON parser, the trimming and the segment parser work on valid UTF-8
  // only.
  if (!support::is_valid_utf8(*text)) return failed("stream did not contain valid UTF-8");
  return std::move(*text);
}

// A missing member and one that is not an integer both give none, which lets the caller try
// another key.
std::optional<std::uint64_t> non_negative_member(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr || !value->is_integer()) return std::nullopt;
  return value->as_u64();
}

// What one folder's transcript files give.
struct FolderTranscript {
  // The file that text and segments were taken from; it may be set while the text is empty.
  std::optional<fs::path> path;
  std::string text;
  std::vector<MeetingCachedTranscriptSegment> segments;
  // Paths as the JSON transcript wrote them, unchecked until find_audio looks at them.
  std::vector<fs::path> audio_hints;
  // The duration the JSON transcript claims, kept apart from one measured on the audio file.
  std::optional<std::uint64_t> stated_duration_ms;
};

// Only the first JSON transcript present counts, whatever it holds.
support::Result<void> read_json_transcript(const fs::path& folder, FolderTranscript& out) {
  for (std::string_view name : kTranscriptJsonNames) {
    const fs::path path = folder / name;
    if (!is_present_file(path)) continue;
    TRY_ASSIGN(std::string content, read_transcript_file(path));
    auto document = json::Value::parse(content, json::Duplicates::keep_last);
    if (!document) {
      return std::unexpected("failed to parse cached meeting transcript " + path_text(path) + ": " +
                             document.error().text());
    }
    // Recorded before the content is looked at, so a document that is no object, or has no text,
    // still names its file. A text file with content replaces this path later.
    out.path = path;
    const json::Object* object = document->get_object();
    if (object == nullptr) return {};
    // A key whose value is not a string is passed over, but the first string ends the search even
    // if trimming leaves it empty. The segments below can then still supply the text.
    for (std::string_view key : kTranscriptTextKeys) {
      const json::Value* value = object->find(key);
      if (value != nullptr && value->is_string()) {
        out.text = std::string(support::trim(*value->get_string()));
        break;
      }
    }
    if (const json::Value* segments = object->find("segments"); segments != nullptr && segments->is_array()) {
      out.segments = segments_from_json(*segments->get_array());
      // Must come before the rendering below, so that a text made from the segments follows their
      // sorted order.
      sort_cached_segments(out.segments);
    }
    if (const json::Value* hint = object->find("source_wav"); hint != nullptr && hint->is_string()) {
      out.audio_hints.emplace_back(*hint->get_string());
    }
    if (const json::Value* hints = object->find("source_wavs"); hints != nullptr && hints->is_array()) {
      for (const json::Value& hint : *hints->get_array()) {
        if (hint.is_string()) out.audio_hints.emplace_back(*hint.get_string());
      }
    }
    // Segments alone still give a text. Were it left empty, the caller would turn to the text
    // files, and one with content would replace these segments.
    if (out.text.empty() && !out.segments.empty()) out.text = render_cached_segments(out.segments);
    out.stated_duration_ms = non_negative_member(*object, "audio_duration_ms");
    // The second key is consulted only when the first gave no usable number; a stated 0 is a value
    // and stops the search.
    if (!out.stated_duration_ms) out.stated_duration_ms = non_negative_member(*object, "duration_ms");
    return {};
  }
  return {};
}

// The first text transcript with content replaces text, path and segments; the JSON file's
// duration and audio hints stay.
support::Result<void> read_text_transcript(const fs::path& folder, FolderTranscript& out) {
  for (std::string_view name : kTranscriptTextNames) {
    const fs::path path = folder / name;
    if (!is_present_file(path)) continue;
    TRY_ASSIGN(std::string content, read_transcript_file(path));
    const std::string_view trimmed = support::trim(content);
    // A blank file lets the next name have its turn, whereas one that cannot be read has already
    // ended the scan above.
    if (trimmed.empty()) continue;
    out.path = path;
    out.text = std::string(trimmed);
    // Overwrites the segments of the JSON file, so that text and segments come from the same
    // source.
    out.segments = parse_timestamped_transcript_lines(trimmed);
    return {};
  }
  return {};
}

// A hint may name any path on the machine (the file can be placed by anyone): only one inside
// the meetings folder is followed.
std::optional<fs::path> find_audio(const fs::path& folder, const std::vector<fs::path>& hints,
                                   const fs::path& meetings_folder) {
  // The folder's own tracks come before any hint, so a hint matters only when none of them holds
  // audio.
  for (std::string_view name : kMeetingAudioFiles) {
    fs::path path = folder / name;
    if (holds_audio(path)) return path;
  }
  for (const fs::path& hint : hints) {
    if (!holds_audio(hint)) continue;
    if (!resolve_inside_folder(meetings_folder, hint)) {
      support::log::debug(kMeetingEngineLog, "[meeting_engine] audio hint outside the meetings folder passed over",
                          {{"path", path_text(hint)}});
      continue;
    }
    return hint;
  }
  return std::nullopt;
}

}  // namespace

bool file_name_equals(const fs::path& path, std::string_view name) {
  const fs::path last = path.filename();
  if (last.empty()) return false;
  // Binding to a std::string relies on the native path type being char based, as it is on POSIX
  // systems.
  const std::string& bytes = last.native();
  return support::is_valid_utf8(bytes) && bytes == name;
}

std::string transcript_source_label(const fs::path& path) {
  // The order of the tests decides. For example "meeting.transcript.final.json" gives "final",
  // "meeting.merged.transcript.json" gives "merged", "mic.transcript.txt" gives "track" and
  // "meeting.transcript.json" gives "raw".
  std::string name = path.filename().native();
  if (!support::is_valid_utf8(name)) name.clear();
  if (name.find(".final.") != std::string::npos) return "final";
  if (name.find(".merged.") != std::string::npos) return "merged";
  if (name.starts_with("mic.") || name.starts_with("system.")) return "track";
  return "raw";
}

support::Result<std::optional<MeetingCachedArtifacts>> scan_local_meetings(MeetingEngineState& state,
                                                                           const core::FolderProvider& folders,
                                                                           std::optional<std::string_view> meeting_id) {
  const fs::path meetings_folder = meetings_dir(folders);
  if (meeting_id) TRY(refuse_linked_meeting(meetings_folder, *meeting_id));
  for (const fs::path& folder : meeting_dirs_in_use(state, meetings_folder, meeting_id)) {
    // The candidates also include the folders in use and the newest ones, which must not answer
    // for another meeting. The id is compared untrimmed, although the candidate list was built
    // from the trimmed one.
    if (meeting_id && !file_name_equals(folder, *meeting_id)) continue;
    if (!is_own_meeting_folder(folder)) continue;

    FolderTranscript transcript;
    TRY(read_json_transcript(folder, transcript));
    if (transcript.text.empty()) TRY(read_text_transcript(folder, transcript));
    std::optional<fs::path> audio = find_audio(folder, transcript.audio_hints, meetings_folder);
    // Audio without a transcript is enough, so a recording with no text yet is still found. In
    // that case a transcript path may be reported with an empty text.
    if (transcript.text.empty() && !audio) continue;

    MeetingCachedArtifacts artifacts;
    // Filled only from the caller's id; a scan for the newest meeting leaves it unset, and the
    // folder path tells which one was found.
    if (meeting_id) artifacts.meeting_id = std::string(*meeting_id);
    artifacts.artifact_dir = path_text(folder);
    if (audio) artifacts.audio_path = path_text(*audio);
    artifacts.audio_duration_ms = transcript.stated_duration_ms;
    // The WAV header is consulted only when the JSON stated no duration, and a stated 0 counts as
    // stated.
    if (!artifacts.audio_duration_ms && audio) artifacts.audio_duration_ms = wav_header_duration_ms(*audio);
    if (transcript.path) {
      artifacts.transcript_path = path_text(*transcript.path);
      artifacts.transcript_source = transcript_source_label(*transcript.path);
    }
    artifacts.transcript = std::move(transcript.text);
    artifacts.segments = std::move(transcript.segments);
    return artifacts;
  }
  return std::nullopt;
}

std::size_t has_transcript_text(const fs::path& meeting_folder) {
  // The same files and the same reading as the minutes step's plain transcript; a text that is
  // not blank after trimming has at least one word.
  return support::count_words(load_meeting_transcript_text(meeting_folder).value_or(std::string()));
}

}  // namespace hesk::meeting
