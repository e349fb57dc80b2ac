#include "desktop/meeting/model/live_transcript.h"

#include <system_error>

#include "support/base/text.h"

namespace hesk::meeting {

namespace json = support::json;

std::string encode_live_payload(const MeetingLiveTranscriptPayload& payload) { return json::encode(payload); }

std::string encode_live_line(const PersistedLiveSegment& segment) { return json::encode(segment) + "\n"; }

std::string encode_live_manifest(const LiveManifest& manifest) { return json::encode(manifest); }

std::vector<PersistedLiveSegment> read_live_transcript_lines(std::string_view text) {
  std::vector<PersistedLiveSegment> records;
  for (std::string_view rest = text;;) {
    std::size_t line_end = rest.find('\n');
    std::string_view line = support::trim(rest.substr(0, line_end));
    if (!line.empty()) {
      if (auto record = json::decode<PersistedLiveSegment>(line)) records.push_back(std::move(*record));
    }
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

const MeetingTranscriptSegment* find_system_track_segment(std::span<const MeetingTranscriptSegment> segments,
                                                          std::size_t& position) {
  while (position < segments.size()) {
    const MeetingTranscriptSegment& segment = segments[position++];
    if (segment.source == "system" || segment.speaker_id == "speaker_1") return &segment;
  }
  return nullptr;
}

std::optional<std::filesystem::path> first_existing_file(const std::filesystem::path& folder,
                                                         std::span<const std::string_view> names,
                                                         std::size_t& position) {
  while (position < names.size()) {
    std::filesystem::path candidate = folder / names[position++];
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

}  // namespace hesk::meeting
