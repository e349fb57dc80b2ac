#pragma once
// The timed transcript segment every meeting transcription produces, the labels that tie it to
// its capture track, its text form and the word helpers of the overlap tests.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "support/json/record.h"

namespace hesk::meeting {

struct MeetingTranscriptSegment {
  std::string source;  // "mic", "system", or "meeting" for imported text
  std::string speaker_id;
  std::string speaker_name;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;

  bool operator==(const MeetingTranscriptSegment&) const = default;

  static support::json::RecordDescriptor<MeetingTranscriptSegment> describe();
};

// Labels chosen from a track's file name: exactly "system.wav" is the system track ("system",
// "speaker_1", "Speaker 1"); any other name is the microphone ("mic", "you", "You").
std::string track_source_label(const std::filesystem::path& wav);
std::string track_speaker_id(const std::filesystem::path& wav);
std::string track_speaker_name(const std::filesystem::path& wav);

// The words of a text for overlap tests: lower-cased with the full mapping, then runs of
// alphabetic and numeric characters and the ASCII apostrophe. Repeats stay.
std::vector<std::string> comparison_words(std::string_view text);

// How many distinct words the two sets share.
std::size_t shared_word_count(const std::unordered_set<std::string>& a, const std::unordered_set<std::string>& b);

// One line per segment, "[mm:ss Speaker] text", joined with line feeds.
std::string render_transcript_text(const std::vector<MeetingTranscriptSegment>& segments);

}  // namespace hesk::meeting
