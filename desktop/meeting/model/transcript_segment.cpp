/*
 * Labels segments by their capture track, splits text into comparable words and renders segments
 * as readable lines. The three label functions share one file name test, so source, id and name
 * agree for a given path. Word splitting yields a list with repeats, while the shared count works
 * on sets, so a caller builds the sets in between.
 */
#include "desktop/meeting/model/transcript_segment.h"

#include "desktop/meeting/model/meeting_text.h"
#include "support/base/text.h"
#include "support/base/unicode_props.h"

namespace hesk::meeting {

support::json::RecordDescriptor<MeetingTranscriptSegment> MeetingTranscriptSegment::describe() {
  namespace json = support::json;
  using S = MeetingTranscriptSegment;
  return json::record("MeetingTranscriptSegment", json::field("source", &S::source),
                      json::field("speaker_id", &S::speaker_id), json::field("speaker_name", &S::speaker_name),
                      json::field("start_ms", &S::start_ms), json::field("end_ms", &S::end_ms),
                      json::field("text", &S::text));
}

namespace {

// Only the last path component counts, and the match is case-sensitive: "System.wav" is taken as
// the microphone.
bool is_system_track(const std::filesystem::path& wav) { return wav.filename().native() == "system.wav"; }

// The apostrophe keeps "don't" one word, while a hyphen splits "follow-up" into two.
bool belongs_to_word(char32_t c) { return c == U'\'' || support::is_alphabetic(c) || support::is_numeric(c); }

}  // namespace

std::string track_source_label(const std::filesystem::path& wav) { return is_system_track(wav) ? "system" : "mic"; }

std::string track_speaker_id(const std::filesystem::path& wav) { return is_system_track(wav) ? "speaker_1" : "you"; }

std::string track_speaker_name(const std::filesystem::path& wav) { return is_system_track(wav) ? "Speaker 1" : "You"; }

std::vector<std::string> comparison_words(std::string_view text) {
  std::string lowered = support::to_lowercase(text);
  std::vector<std::string> words;
  std::string word;
  for (std::size_t at = 0; at < lowered.size();) {
    support::Utf8Step step = support::decode_utf8_at(lowered, at);
    // An ill-formed byte is no letter, so it ends a word like any separator.
    if (step.scalar && belongs_to_word(*step.scalar)) {
      word.append(lowered, at, step.length);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      word.clear();
    }
    at += step.length;
  }
  // Text that ends in a word has no separator after it to store that word.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Walks the smaller set and looks each word up in the larger, so sets of 3 and 500 words cost 3
// lookups. Both choices use the same comparison, so equal sizes still pick two different sets.
std::size_t shared_word_count(const std::unordered_set<std::string>& a, const std::unordered_set<std::string>& b) {
  const auto& smaller = a.size() <= b.size() ? a : b;
  const auto& larger = a.size() <= b.size() ? b : a;
  std::size_t shared = 0;
  for (const std::string& word : smaller) shared += larger.contains(word) ? 1 : 0;
  return shared;
}

std::string render_transcript_text(const std::vector<MeetingTranscriptSegment>& segments) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const MeetingTranscriptSegment& s = segments[i];
    if (i > 0) out += '\n';
    out += '[';
    out += format_mm_ss(s.start_ms);
    out += ' ';
    out += s.speaker_name;
    out += "] ";
    out += support::trim(s.text);
  }
  return out;
}

}  // namespace hesk::meeting
