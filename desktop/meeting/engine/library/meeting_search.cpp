/*
 * Scores meetings against a query by plain substring search over the texts gathered for each
 * meeting. search_meetings splits the lower-cased query into terms and has search_fields collect
 * the texts; lower-cased copies decide what matches, while the originals are kept so that
 * search_snippet can quote them in their own case. Texts, labels and weights are all indexed by
 * Field, so their orders must agree. A folder or file that cannot be read leaves its fields empty
 * and does not stop the search.
 */
#include "desktop/meeting/engine/library/meeting_search.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "core/text/lowercase.h"
#include "desktop/meeting/engine/library/library_folders.h"
#include "desktop/meeting/engine/library/meeting_notes.h"
#include "desktop/meeting/engine/library/meeting_overrides_store.h"
#include "desktop/meeting/engine/library/meeting_tags_store.h"
#include "desktop/meeting/intelligence/cached_intelligence.h"
#include "desktop/meeting/model/meeting_paths.h"
#include "support/base/text.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

support::json::RecordDescriptor<MeetingSearchHit> MeetingSearchHit::describe() {
  namespace json = support::json;
  using H = MeetingSearchHit;
  return json::record("MeetingSearchHit", json::field("id", &H::id), json::field("score", &H::score),
                      json::field("matched_in", &H::matched_in),
                      json::optional("snippet", &H::snippet).omit_when_empty());
}

namespace {

constexpr std::size_t kCharsBeforeMatch = 49;
constexpr std::size_t kCharsAfterMatch = 120;
constexpr std::string_view kEllipsis = "\u2026";

// The weight is added once for each query term found in the field, however often that term occurs
// there.
struct FieldSpec {
  std::string_view label;
  std::int32_t weight;
};

// Field order decides the labels' order, the snippet's source and the score.
enum Field : std::size_t { kTitle, kTags, kDecisions, kActions, kNotes, kSummary, kTranscript, kFieldCount };
// Rows must stand in the order of Field. A missing last row would still compile, as an empty label
// with weight 0.
constexpr std::array<FieldSpec, kFieldCount> kFields{
    {{"title", 6}, {"tags", 5}, {"decisions", 4}, {"actions", 4}, {"notes", 4}, {"summary", 3}, {"transcript", 1}}};

using FieldTexts = std::array<std::string, kFieldCount>;

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

void fill_minutes_fields(FieldTexts& fields, const fs::path& folder, const MeetingOverride& choice) {
  support::Result<std::optional<MeetingIntelligenceResult>> cached = load_cached_meeting_intelligence(folder);
  // Failed loading and absent minutes are treated alike: the four fields filled below stay empty.
  if (!cached || !*cached) return;
  const MeetingIntelligenceResult& minutes = **cached;
  // Only the tags from the minutes are filtered by the user's dismissals; the user's own tags are
  // added later by search_fields, unfiltered.
  fields[kTags] = joined(without_dismissed_tags(minutes.tags, choice.dismissed_tags), " ");
  std::vector<std::string> parts;
  for (const MeetingAiDecision& decision : minutes.decisions) {
    parts.push_back(decision.text + " " + decision.evidence.value_or(""));
  }
  fields[kDecisions] = joined(parts, "  ");
  parts.clear();
  for (const MeetingAiActionItem& item : minutes.action_items) {
    parts.push_back(item.title + " " + item.assignee.value_or("") + " " + item.evidence.value_or(""));
  }
  fields[kActions] = joined(parts, "  ");
  fields[kSummary] = minutes.summary;
}

FieldTexts search_fields(const core::FolderProvider& folders, const MeetingSearchInput& meeting,
                         const MeetingOverrides& overrides) {
  FieldTexts fields;
  const MeetingOverride choice = meeting_override_of(overrides, meeting.id);
  // A title override of white space only counts as none, and the title from the request is
  // searched.
  const bool own_title = choice.title && !support::trim(*choice.title).empty();
  fields[kTitle] = own_title ? *choice.title : meeting.title;

  support::Result<fs::path> folder = meeting_dir(folders, meeting.id);
  std::error_code error;
  // With an invalid id or no folder, the meeting can still be found by its title alone.
  if (!folder || !fs::is_directory(*folder, error)) return fields;
  // Has to run before the user's tags are added, because it assigns the tags field whole and would
  // overwrite them.
  fill_minutes_fields(fields, *folder, choice);
  // Search looks at what it can read; a file it cannot is simply no match.
  const std::vector<std::string> user_tags = load_meeting_tags(*folder).value_or(std::vector<std::string>());
  if (!user_tags.empty()) {
    if (!fields[kTags].empty()) fields[kTags] += ' ';
    fields[kTags] += joined(user_tags, " ");
  }
  fields[kNotes] = read_meeting_notes(*folder).value_or(std::string());
  fields[kTranscript] = load_meeting_transcript_file(*folder).value_or("");
  return fields;
}

// The byte offset in `text` of the character whose lower-cased form holds byte `lowered_at` of
// the whole text's lower-cased form, and that character's index. Lower-casing changes lengths
// (U+0130 becomes three bytes), so the two texts are walked side by side a character at a time.
struct OriginalPosition {
  std::size_t byte = 0;
  std::size_t index = 0;
};
OriginalPosition original_position(std::string_view text, std::size_t lowered_at) {
  std::size_t lowered = 0;
  OriginalPosition at;
  while (at.byte < text.size()) {
    const std::size_t length = support::decode_utf8_at(text, at.byte).length;
    // ASCII keeps its one byte, which spares a to_lower call for each such character. The walk
    // relies on a character lowered alone having the same length as within the whole text.
    const std::size_t lowered_length = static_cast<unsigned char>(text[at.byte]) < 0x80
                                           ? 1
                                           : core::text::to_lower(text.substr(at.byte, length)).size();
    if (lowered + lowered_length > lowered_at) break;
    lowered += lowered_length;
    at.byte += length;
    ++at.index;
  }
  return at;
}

// The byte offset `count` characters on from `from`, or the end.
std::size_t advance_chars(std::string_view text, std::size_t from, std::size_t count) {
  // Steps by whole characters, so a cut made at the result does not split a UTF-8 sequence.
  for (std::size_t i = 0; i < count && from < text.size(); ++i) from += support::decode_utf8_at(text, from).length;
  return from;
}

}  // namespace

// `lowered` must be the lower-cased form of this same `text`, because an offset found in one is
// mapped back to the other.
std::optional<std::string> search_snippet(std::string_view text, std::string_view lowered,
                                          const std::vector<std::string>& terms) {
  std::size_t first = std::string_view::npos;
  // npos is the largest size_t, so a term that is not found never wins the minimum, and `first`
  // stays npos only when no term occurs.
  for (const std::string& term : terms) first = std::min(first, lowered.find(term));
  if (first == std::string_view::npos) return std::nullopt;
  const OriginalPosition match = original_position(text, first);

  // The comparison keeps the unsigned subtraction from wrapping: a match at index 60 starts the
  // window at 11, one at index 20 starts it at 0.
  const std::size_t start_index = match.index <= kCharsBeforeMatch ? 0 : match.index - kCharsBeforeMatch;
  const std::size_t start = advance_chars(text, 0, start_index);
  // The end is 120 characters on only when more than 120 follow the match.
  const std::size_t end_at = advance_chars(text, match.byte, kCharsAfterMatch);
  const bool cut_end = end_at < text.size();
  const std::size_t end = cut_end ? end_at : text.size();

  std::string window(text.substr(start, end - start));
  std::replace_if(
      window.begin(), window.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  std::string snippet;
  if (start > 0) snippet += kEllipsis;
  // Trimmed before the closing ellipsis is added, so both marks sit directly against the words.
  snippet += support::trim(window);
  if (cut_end) snippet += kEllipsis;
  return snippet;
}

std::vector<MeetingSearchHit> search_meetings(const core::FolderProvider& folders, std::string_view query,
                                              const std::vector<MeetingSearchInput>& meetings,
                                              const MeetingOverrides& overrides) {
  const std::string lowered_query = core::text::to_lower(support::trim(query));
  std::vector<std::string> terms;
  for (std::string_view word : support::split_words(lowered_query)) terms.emplace_back(word);
  if (terms.empty()) return {};

  std::vector<MeetingSearchHit> hits;
  for (const MeetingSearchInput& meeting : meetings) {
    const FieldTexts fields = search_fields(folders, meeting, overrides);
    FieldTexts lowered;
    std::string all;
    for (std::size_t f = 0; f < kFieldCount; ++f) {
      lowered[f] = core::text::to_lower(fields[f]);
      // The line break keeps a term from matching across two fields: "ab" is not found in "a\nb".
      if (f > 0) all += '\n';
      all += lowered[f];
    }
    // The terms may be spread over different fields, one in the title and another in the notes.
    const bool every_term = std::all_of(terms.begin(), terms.end(),
                                        [&](const std::string& term) { return all.find(term) != std::string::npos; });
    if (!every_term) continue;

    MeetingSearchHit hit;
    hit.id = meeting.id;
    std::int64_t score = 0;
    for (std::size_t f = 0; f < kFieldCount; ++f) {
      const auto count = std::count_if(terms.begin(), terms.end(), [&](const std::string& term) {
        return lowered[f].find(term) != std::string::npos;
      });
      if (count == 0) continue;
      hit.matched_in.emplace_back(kFields[f].label);
      // Two terms both in the title and one of them also in the transcript give 2 * 6 + 1 * 1 =
      // 13.
      score += count * kFields[f].weight;
      // The first matching field after title and tags supplies the excerpt; later fields do not
      // replace it.
      if (!hit.snippet && f != kTitle && f != kTags) hit.snippet = search_snippet(fields[f], lowered[f], terms);
    }
    // Summed in 64 bits and capped, so a very long query cannot overflow the 32-bit score.
    hit.score = static_cast<std::int32_t>(std::min<std::int64_t>(score, std::numeric_limits<std::int32_t>::max()));
    hits.push_back(std::move(hit));
  }
  // The stable sort keeps meetings of equal score in the order the caller listed them.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const MeetingSearchHit& a, const MeetingSearchHit& b) { return a.score > b.score; });
  return hits;
}

}  // namespace hesk::meeting
