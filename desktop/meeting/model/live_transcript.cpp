/*
 * Carries the live transcript between memory and its JSON forms: the payload for the UI, a
 * line-by-line record of segments and a small manifest. Segments are written one per line and read
 * back by `read_live_transcript_lines`, which tolerates damaged lines, while a manifest that fails
 * to decode is an error. Two search helpers at the end walk a list through a position the caller
 * owns, so a search can be resumed.
 */
#include "desktop/meeting/model/live_transcript.h"

#include <system_error>

#include "support/base/text.h"

namespace hesk::meeting {

namespace json = support::json;

support::json::RecordDescriptor<MeetingLiveTranscriptChunk> MeetingLiveTranscriptChunk::describe() {
  namespace json = support::json;
  using C = MeetingLiveTranscriptChunk;
  return json::record("MeetingLiveTranscriptChunk", json::field("chunk_index", &C::chunk_index),
                      json::field("source", &C::source), json::field("speaker_id", &C::speaker_id),
                      json::field("speaker_name", &C::speaker_name), json::field("timestamp_ms", &C::timestamp_ms),
                      json::field("text", &C::text), json::field("is_final", &C::is_final));
}

support::json::RecordDescriptor<MeetingLiveTranscriptPayload> MeetingLiveTranscriptPayload::describe() {
  namespace json = support::json;
  using P = MeetingLiveTranscriptPayload;
  return json::record("MeetingLiveTranscriptPayload", json::field("session_id", &P::session_id),
                      json::field("status", &P::status), json::field("provider", &P::provider),
                      json::field("model", &P::model), json::field("language", &P::language),
                      json::field("chunks", &P::chunks), json::field("error", &P::error),
                      json::field("dropped_audio_chunks", &P::dropped_audio_chunks));
}

// A word has its times and `prob` but no wording; the text is kept once, on the segment.
support::json::RecordDescriptor<PersistedLiveWord> PersistedLiveWord::describe() {
  namespace json = support::json;
  using W = PersistedLiveWord;
  return json::record("PersistedLiveWord", json::field("start_ms", &W::start_ms), json::field("end_ms", &W::end_ms),
                      json::field("prob", &W::prob));
}

// `words` alone has a default, so a segment line saved without it still reads, with no word
// timings.
support::json::RecordDescriptor<PersistedLiveSegment> PersistedLiveSegment::describe() {
  namespace json = support::json;
  using S = PersistedLiveSegment;
  return json::record("PersistedLiveSegment", json::field("chunk_index", &S::chunk_index),
                      json::field("source", &S::source), json::field("speaker_id", &S::speaker_id),
                      json::field("speaker_name", &S::speaker_name), json::field("start_ms", &S::start_ms),
                      json::field("end_ms", &S::end_ms), json::field("text", &S::text),
                      json::defaulted("words", &S::words));
}

// All three members have defaults, so a manifest lacking some of them still reads.
support::json::RecordDescriptor<LiveManifest> LiveManifest::describe() {
  namespace json = support::json;
  using M = LiveManifest;
  return json::record("LiveManifest", json::defaulted("model", &M::model), json::defaulted("language", &M::language),
                      json::defaulted("last_covered_ms", &M::last_covered_ms));
}

std::string encode_live_payload(const MeetingLiveTranscriptPayload& payload) { return json::encode(payload); }

// The line feed ends the record. JSON escapes line feeds inside strings, so the compact text holds
// none of its own and the reader can split on them.
std::string encode_live_line(const PersistedLiveSegment& segment) { return json::encode(segment) + "\n"; }

std::string encode_live_manifest(const LiveManifest& manifest) { return json::encode(manifest); }

// Keeps the records in the order of their lines. Blank lines and lines that do not decode are
// skipped without a report, so a last line cut off in mid-write costs that line and not the ones
// before it.
std::vector<PersistedLiveSegment> read_live_transcript_lines(std::string_view text) {
  std::vector<PersistedLiveSegment> records;
  for (std::string_view rest = text;;) {
    std::size_t line_end = rest.find('\n');
    std::string_view line = support::trim(rest.substr(0, line_end));
    if (!line.empty()) {
      if (auto record = json::decode<PersistedLiveSegment>(line)) records.push_back(std::move(*record));
    }
    // Without a further line feed, the piece just handled was the last. Stopping here also matters
    // for the next step: `npos` + 1 wraps to 0, which would remove nothing and repeat the same
    // line forever.
    if (line_end == std::string_view::npos) break;
    rest.remove_prefix(line_end + 1);
  }
  return records;
}

support::Result<LiveManifest> read_live_manifest(std::string_view text) {
  auto manifest = json::decode<LiveManifest>(text);
  if (!manifest) return std::unexpected(manifest.error().text());
  return std::move(*manifest);
}

// Finds the next segment whose source is "system" or whose speaker is "speaker_1"; either is
// enough. `position` moves past the match, so calling again goes on from there: if segments 1 and
// 2 of three match, starting at 0 gives segment 1 and leaves 2, the next call gives segment 2 and
// leaves 3, and the third gives null. The pointer refers to the caller's segments and lasts as
// long as they do.
const MeetingTranscriptSegment* find_system_track_segment(std::span<const MeetingTranscriptSegment> segments,
                                                          std::size_t& position) {
  while (position < segments.size()) {
    const MeetingTranscriptSegment& segment = segments[position++];
    if (segment.source == "system" || segment.speaker_id == "speaker_1") return &segment;
  }
  return nullptr;
}

// Tries the names in the order given, so earlier ones take precedence. `position` ends just past
// the returned name, letting a caller that cannot use that file ask for the next candidate.
std::optional<std::filesystem::path> first_existing_file(const std::filesystem::path& folder,
                                                         std::span<const std::string_view> names,
                                                         std::size_t& position) {
  while (position < names.size()) {
    std::filesystem::path candidate = folder / names[position++];
    std::error_code error;
    // The overload with an error code does not throw on a failed lookup; it answers false, and the
    // search moves on to the next name.
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

}  // namespace hesk::meeting
