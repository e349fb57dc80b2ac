/*
 * Separates real speech from what a recognizer writes over silence or noise: bare punctuation,
 * sound markers, tags and looping phrases. is_degenerate_transcript tries the cheap shape checks
 * on the trimmed text first and counts words last. keep_real_speech_lines applies it line by line,
 * while whole_text_segment only wraps text in a segment and does no filtering.
 */
#include "desktop/meeting/engine/processing/degenerate_text.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "desktop/meeting/model/transcript_segment.h"
#include "support/base/text.h"

namespace hesk::meeting {

namespace {

constexpr std::size_t kMarkerMaxChars = 80;
constexpr std::size_t kRepetitionMinWords = 8;
constexpr float kDistinctWordRatio = 0.28f;
constexpr std::size_t kShortestNgram = 3;
constexpr std::size_t kLongestNgram = 8;
constexpr std::size_t kNgramMinRepeats = 3;
constexpr float kNgramCoverage = 0.45f;

bool is_punctuation_only(std::string_view t) {
  for (std::size_t at = 0; at < t.size();) {
    support::Utf8Step step = support::decode_utf8_at(t, at);
    if (!step.scalar) return false;
    char32_t c = *step.scalar;
    // Only these ASCII marks count. Any other character that is not white space, such as a digit
    // or a non-ASCII dash, makes the text real, as do bytes that do not decode.
    bool mark = c < 0x80 && std::string_view("!\"'*,-.:;?_").find(static_cast<char>(c)) != std::string_view::npos;
    if (!mark && !support::is_unicode_white_space(c)) return false;
    at += step.length;
  }
  return true;
}

// "*laughs*": a short sound marker between stars.
bool is_starred_marker(std::string_view t) {
  // Two characters at least, so that rest is not empty when back() reads it.
  if (t.size() < 2 || t.front() != '*') return false;
  std::string_view rest = t.substr(1);
  if (rest.back() != '*') return false;
  std::string_view inner = support::trim(rest.substr(0, rest.size() - 1));
  return !inner.empty() && support::count_scalars(inner) <= kMarkerMaxChars;
}

// "[BLANK_AUDIO]": an upper-case tag; lower-case or other scripts are real words in brackets.
bool is_bracketed_tag(std::string_view t) {
  if (t.size() < 2 || t.front() != '[') return false;
  std::string_view rest = t.substr(1);
  if (rest.back() != ']') return false;
  std::string_view inner = support::trim(rest.substr(0, rest.size() - 1));
  if (inner.empty()) return false;
  // A tag needs a letter: "[MUSIC 2]" is one, while "[12:30]" fails on the colon and "[123]" for
  // having no letter.
  bool has_letter = false;
  for (char c : inner) {
    if (c >= 'A' && c <= 'Z') {
      has_letter = true;
    } else if (!((c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '.' || c == '/' || c == '_')) {
      return false;
    }
  }
  return has_letter;
}

bool repeats_itself(const std::vector<std::string>& words) {
  const std::size_t n = words.size();
  if (n < kRepetitionMinWords) return false;
  std::unordered_set<std::string> distinct(words.begin(), words.end());
  // With 8 words, 2 distinct ones give 0.25 and count as repetition; 3 give 0.375 and go on to the
  // phrase check.
  if (static_cast<float>(distinct.size()) / static_cast<float>(n) < kDistinctWordRatio) return true;
  // A phrase length is tried only if the text has room for three copies side by side, so 8 words
  // are too few for this loop.
  for (std::size_t k = kShortestNgram; k <= kLongestNgram && n >= 3 * k; ++k) {
    std::unordered_map<std::string, std::size_t> counts;
    for (std::size_t at = 0; at + k <= n; ++at) {
      std::string window;
      for (std::size_t i = at; i < at + k; ++i) {
        // A word never holds a space, so the joined window is unambiguous.
        if (i > at) window += ' ';
        window += words[i];
      }
      std::size_t c = ++counts[window];
      // For 30 words the phrase must account for 13.5: three words seen four times give 12 and
      // pass as speech, five times give 15 and do not. Overlapping windows are counted too, so "a
      // a a a a" holds "a a a" three times.
      if (c >= kNgramMinRepeats && static_cast<float>(k * c) >= kNgramCoverage * static_cast<float>(n)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

bool is_degenerate_transcript(std::string_view text) {
  std::string_view t = support::trim(text);
  if (t.empty()) return true;
  if (is_punctuation_only(t)) return true;
  if (is_starred_marker(t)) return true;
  if (is_bracketed_tag(t)) return true;
  return repeats_itself(comparison_words(t));
}

std::string keep_real_speech_lines(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // With <=, text ending in a newline yields one last empty line, which is dropped below. The loop
  // ends because start becomes size + 1.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = support::trim(line);
    // Lines are judged alone, so a short sentence repeated on many lines is kept; each line has
    // too few words for the repetition check.
    if (!line.empty() && !is_degenerate_transcript(line)) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    start = end + 1;
  }
  return out;
}

// Gives text without timings one segment from 0 to limit_ms, or no segment when the text is blank.
std::vector<AsrSegment> whole_text_segment(std::string_view text, std::uint64_t limit_ms) {
  std::string_view trimmed = support::trim(text);
  if (trimmed.empty()) return {};
  return {AsrSegment{std::string(trimmed), 0, limit_ms}};
}

}  // namespace hesk::meeting
