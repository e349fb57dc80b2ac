/*
 * Turns stored transcripts into timed segments and back into text. JSON elements and text lines
 * take separate paths to the same segment type: JSON fills missing fields with defaults, while a
 * line needs a readable stamp and text or gives nothing. Unusable input is dropped item by item,
 * so one bad entry does not lose the rest. Neither reader sorts; a caller that needs time order
 * calls the sort before rendering. Rendering writes only start, speaker name and text, so reading
 * its lines back cannot restore ends, sources or original speaker ids.
 */
#include "desktop/meeting/engine/library/transcript_segments.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "desktop/meeting/model/meeting_text.h"
#include "support/base/text.h"
#include "support/base/unicode_props.h"

namespace hesk::meeting {

namespace json = support::json;

namespace {

// The order is the priority: the first key with a usable number wins, even if a later one holds a
// different time.
constexpr std::array<std::string_view, 4> kStartKeys = {"display_start_ms", "speech_start_ms", "transcript_start_ms",
                                                        "start_ms"};
constexpr std::array<std::string_view, 4> kEndKeys = {"display_end_ms", "speech_end_ms", "transcript_end_ms", "end_ms"};

std::optional<std::uint64_t> first_non_negative(const json::Object& object,
                                                const std::array<std::string_view, 4>& keys) {
  for (std::string_view key : keys) {
    const json::Value* value = object.find(key);
    // An unusable member does not end the search: with display_start_ms as a string and start_ms
    // 1200, the result is 1200.
    if (value == nullptr || !value->is_integer()) continue;
    if (auto number = value->as_u64()) return number;
  }
  return std::nullopt;
}

// The member when it is a string holding something besides white space, as written.
std::optional<std::string> non_blank_string(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string& text = *value->get_string();
  if (support::trim(text).empty()) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Only digits are left at this point, so what can still fail is a number too large for 64 bits,
  // such as 18446744073709551616.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// a × b + c, none when it does not fit.
std::optional<std::uint64_t> mul_add(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Dividing the maximum tests the product before it is formed, since unsigned multiplication
  // would wrap silently. The test for b being zero keeps the division valid.
  if (b != 0 && a > kMax / b) return std::nullopt;
  if (a * b > kMax - c) return std::nullopt;
  return a * b + c;
}

// "h:mm:ss" or "mm:ss" in seconds; a product that does not fit skips the line like bad digits.
std::optional<std::uint64_t> stamp_seconds(std::string_view time) {
  std::vector<std::uint64_t> parts;
  std::size_t from = 0;
  for (;;) {
    std::size_t colon = time.find(':', from);
    auto part =
        parse_unsigned(time.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
    // An empty part fails too, so "1::2" and a trailing colon are refused.
    if (!part) return std::nullopt;
    parts.push_back(*part);
    if (colon == std::string_view::npos) break;
    // Three parts are already stored and another colon follows, so a fourth part would come.
    if (parts.size() == 3) return std::nullopt;
    from = colon + 1;
  }
  if (parts.size() == 3) {
    // Hours are folded into minutes first: "1:02:03" gives 1 × 60 + 2 = 62 minutes, then 62 × 60 +
    // 3 = 3723 seconds. Parts are not limited to 59, so "90:75" is read as 5475 seconds.
    auto minutes = mul_add(parts[0], 60, parts[1]);
    if (!minutes) return std::nullopt;
    return mul_add(*minutes, 60, parts[2]);
  }
  if (parts.size() == 2) return mul_add(parts[0], 60, parts[1]);
  return std::nullopt;
}

// Lower-cased, then one "_" for every character that is not an ASCII letter or digit.
std::string speaker_id_for(std::string_view name) {
  // Different names can share an id: "A-B" and "A B" both become "a_b".
  const std::string lower = support::to_lowercase(name);
  std::string id;
  id.reserve(lower.size());
  for (std::size_t at = 0; at < lower.size();) {
    // Stepping by whole characters gives a multi-byte letter one "_", not one per byte: "Zoë 2"
    // becomes "zo__2", one for the ë and one for the space.
    const support::Utf8Step step = support::decode_utf8_at(lower, at);
    const char32_t c = step.scalar.value_or(U'\uFFFD');
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Bytes that do not decode also end up as "_". Moving on by at least one byte makes the loop
    // end whatever the step length is.
    id.push_back(keep ? static_cast<char>(c) : '_');
    at += std::max<std::size_t>(step.length, 1);
  }
  return id;
}

std::optional<MeetingCachedTranscriptSegment> segment_from_line(std::string_view raw_line) {
  std::string_view line = support::trim(raw_line);
  if (line.empty() || line.front() != '[') return std::nullopt;
  line.remove_prefix(1);
  // The first "]" ends the stamp, so later brackets stay in the text, while a name containing "]"
  // would be cut there.
  const std::size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view stamp = line.substr(0, close);
  const std::string_view text = support::trim(line.substr(close + 1));
  if (text.empty()) return std::nullopt;
  // The first space parts time from name, so names may hold spaces: "[01:05 Speaker 1] Hi" gives
  // 65,000 ms, "Speaker 1" and the id "speaker_1". A stamp that begins with a space has an empty
  // time and is refused.
  const std::size_t space = stamp.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto seconds = stamp_seconds(stamp.substr(0, space));
  if (!seconds) return std::nullopt;
  auto ms = mul_add(*seconds, 1000, 0);
  if (!ms) return std::nullopt;
  const std::string_view speaker = support::trim(stamp.substr(space + 1));
  MeetingCachedTranscriptSegment segment;
  segment.source = "meeting";
  segment.speaker_name = std::string(speaker);
  segment.speaker_id = speaker_id_for(speaker);
  segment.text = std::string(text);
  segment.start_ms = *ms;
  // A line carries a single time, so the segment has no length.
  segment.end_ms = *ms;
  return segment;
}

}  // namespace

std::optional<MeetingCachedTranscriptSegment> segment_from_json(const json::Value& element) {
  const json::Object* object = element.get_object();
  if (object == nullptr) return std::nullopt;
  const json::Value* text = object->find("text");
  if (text == nullptr || !text->is_string()) return std::nullopt;
  const std::string_view trimmed = support::trim(*text->get_string());
  if (trimmed.empty()) return std::nullopt;

  MeetingCachedTranscriptSegment segment;
  segment.text = std::string(trimmed);
  segment.start_ms = first_non_negative(*object, kStartKeys).value_or(0);
  // A missing end becomes the start, and an earlier one is raised to it: start 5000 with end 3000
  // gives 5000. Code that subtracts start from end therefore cannot wrap below zero.
  segment.end_ms = std::max(first_non_negative(*object, kEndKeys).value_or(segment.start_ms), segment.start_ms);
  const json::Value* source = object->find("source");
  segment.source = source != nullptr && source->is_string() ? *source->get_string() : std::string("meeting");
  // The order matters: the source sets the default id, and the id, not the source, sets the
  // default name. An element with speaker_id "you" but no name is "You" even when its source is
  // not "mic".
  segment.speaker_id = non_blank_string(*object, "speaker_id").value_or(segment.source == "mic" ? "you" : "speaker_1");
  segment.speaker_name =
      non_blank_string(*object, "speaker_name").value_or(segment.speaker_id == "you" ? "You" : "Speaker 1");
  return segment;
}

std::vector<MeetingCachedTranscriptSegment> segments_from_json(const json::Array& array) {
  std::vector<MeetingCachedTranscriptSegment> segments;
  segments.reserve(array.size());
  for (const json::Value& element : array) {
    if (auto segment = segment_from_json(element)) segments.push_back(std::move(*segment));
  }
  return segments;
}

void sort_cached_segments(std::vector<MeetingCachedTranscriptSegment>& segments) {
  // Segments equal in all three keys keep their incoming order, so sorting again changes nothing.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const MeetingCachedTranscriptSegment& a, const MeetingCachedTranscriptSegment& b) {
                     if (a.start_ms != b.start_ms) return a.start_ms < b.start_ms;
                     if (a.end_ms != b.end_ms) return a.end_ms < b.end_ms;
                     return a.speaker_id < b.speaker_id;
                   });
}

std::string render_cached_segments(const std::vector<MeetingCachedTranscriptSegment>& segments) {
  std::string out;
  for (const MeetingCachedTranscriptSegment& segment : segments) {
    if (!out.empty()) out += '\n';
    out += '[';
    out += format_mm_ss(segment.start_ms);
    out += ' ';
    out += segment.speaker_name;
    out += "] ";
    out += segment.text;
  }
  return out;
}

std::vector<MeetingCachedTranscriptSegment> parse_timestamped_transcript_lines(std::string_view text) {
  std::vector<MeetingCachedTranscriptSegment> segments;
  std::size_t from = 0;
  // A position equal to the size is still valid for substr, so empty text, or text ending in a
  // line feed, yields one last empty line, which is then refused.
  while (from <= text.size()) {
    std::size_t end = text.find('\n', from);
    std::string_view line = text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto segment = segment_from_line(line)) segments.push_back(std::move(*segment));
    if (end == std::string_view::npos) break;
    from = end + 1;
  }
  return segments;
}

}  // namespace hesk::meeting
