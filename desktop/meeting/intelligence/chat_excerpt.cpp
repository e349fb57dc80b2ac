/*
 * Splits text into lower-cased search words and uses them to choose which transcript lines survive
 * a byte budget. The tail of the transcript is chosen first and the best scoring lines after it;
 * both stages add to one set of line indexes and one running byte count. Question and lines go
 * through the same splitter, so their words compare equal. Word counts for the whole transcript
 * must be complete before scoring, because a word's weight depends on how many lines hold it. The
 * set is ordered by index, which puts the lines back in transcript order.
 */
#include "desktop/meeting/intelligence/chat_excerpt.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>
#include <string_view>
#include <unordered_map>

#include "support/base/text.h"
#include "support/base/unicode_props.h"

namespace hesk::meeting {

namespace {

// The budget counts the transcript's bytes and line breaks, not these markers, so they come on top
// of it.
constexpr std::string_view kGapMarker = "[…]";

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass for
// ASCII.
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Calls `take` with each unit of `text`, viewing `lowered`, which it fills with the lower-cased
// text. Transcripts are mostly ASCII, where lower case and the classes are plain byte tests.
template <class Take>
void for_each_unit(std::string_view text, std::string& lowered, Take&& take) {
  std::size_t start = 0;
  auto flush = [&](std::size_t end) {
    // The length is in bytes, not characters: "ok" is dropped, while a single three-byte character
    // is kept. Runs of separators give empty pieces, which are dropped here too.
    if (end - start > 2) take(std::string_view(lowered).substr(start, end - start));
  };
  if (is_ascii(text)) {
    lowered = support::to_ascii_lower(text);
    for (std::size_t at = 0; at < lowered.size(); ++at) {
      if (is_ascii_alnum(lowered[at])) continue;
      flush(at);
      start = at + 1;
    }
    // The last unit has no separator after it, so it is handed over here.
    flush(lowered.size());
    return;
  }
  lowered = support::to_lowercase(text);
  std::size_t at = 0;
  while (at < lowered.size()) {
    // Decoding runs over the lowered text because lower-casing can change byte lengths; all
    // offsets refer to `lowered`.
    const support::Utf8Step step = support::decode_utf8_at(lowered, at);
    // Moves on by at least one byte, so that input that cannot be decoded acts as a separator and
    // cannot stall the loop.
    const std::size_t length = std::max<std::size_t>(step.length, 1);
    if (!step.scalar || !support::is_alphanumeric(*step.scalar)) {
      flush(at);
      start = at + length;
    }
    at += length;
  }
  flush(lowered.size());
}

// The start of the last `budget` bytes, moved forward to a character boundary.
std::size_t tail_start(std::string_view text, std::uint64_t budget) {
  // Needs `budget` to be no larger than the text, or the subtraction wraps; the caller has already
  // returned when the text fits.
  std::size_t at = text.size() - static_cast<std::size_t>(budget);
  while (at < text.size() && support::is_utf8_continuation(static_cast<unsigned char>(text[at]))) ++at;
  return at;
}

}  // namespace

std::vector<std::string> split_text_units(std::string_view text) {
  std::string lowered;
  std::vector<std::string> units;
  // The units view the local buffer, so each one is copied out.
  for_each_unit(text, lowered, [&](std::string_view unit) { units.emplace_back(unit); });
  return units;
}

std::string excerpt_transcript_for_question(std::string_view transcript, std::string_view question,
                                            std::uint64_t budget) {
  const std::string_view trimmed = support::trim(transcript);
  if (trimmed.size() <= budget) return std::string(trimmed);

  std::vector<std::string_view> lines;
  for (std::size_t from = 0; from <= trimmed.size();) {
    const std::size_t end = trimmed.find('\n', from);
    const std::string_view line =
        support::trim_end(trimmed.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    from = end + 1;
  }
  if (lines.size() < 3)
    return std::string(kGapMarker) + "\n" + std::string(trimmed.substr(tail_start(trimmed, budget)));
  const std::size_t n = lines.size();

  // Only the question's words are ever weighed, so only they are counted in the lines.
  const std::vector<std::string> question_units = split_text_units(question);
  // The keys view the strings in `question_units`, which must stay unchanged while this map is in
  // use.
  std::unordered_map<std::string_view, std::size_t> word_index;
  // The size is taken before the insertion, so indexes run from 0, and a repeat keeps its first
  // one: "plan cost plan" gives plan 0 and cost 1.
  for (const std::string& unit : question_units) word_index.try_emplace(unit, word_index.size());
  const std::size_t words = word_index.size();
  // One flat table with a row of `words` counters per line; the row of line i starts at i * words.
  std::vector<std::uint32_t> term_counts(words == 0 ? 0 : n * words, 0);
  std::vector<std::uint64_t> line_frequency(words, 0);
  if (words > 0) {
    std::string lowered;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t* counts = &term_counts[i * words];
      for_each_unit(lines[i], lowered, [&](std::string_view unit) {
        if (auto found = word_index.find(unit); found != word_index.end()) ++counts[found->second];
      });
      for (std::size_t w = 0; w < words; ++w) {
        // Counts lines, not occurrences: a word said three times in one line adds 1.
        if (counts[w] > 0) ++line_frequency[w];
      }
    }
  }

  std::set<std::size_t> selected;
  std::uint64_t used = 0;
  const std::uint64_t tail_budget = budget / 5;
  for (std::size_t i = n; i-- > 0;) {
    const std::uint64_t cost = lines[i].size() + 1;
    // Stops at the first line that does not fit, so the tail has no gaps. With a budget of 1000
    // the tail gets 200 bytes; if the last line alone costs more, no tail is kept.
    if (used + cost > tail_budget) break;
    selected.insert(i);
    used += cost;
  }

  std::vector<double> scores(n, 0.0);
  if (words > 0) {
    std::vector<double> weights(words);
    for (const auto& [unit, w] : word_index) {
      const double df = static_cast<double>(line_frequency[w]);
      // Rare words weigh more: among 10 lines, a word in one line gets ln(9.5 / 1.5 + 1), about
      // 1.99, and a word in all ten about 0.05. The added 1 keeps the weight above zero.
      weights[w] = std::log((static_cast<double>(n) - df + 0.5) / (df + 0.5) + 1.0);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t* counts = &term_counts[i * words];
      double score = 0.0;
      // Goes over the units and not the map, so a word repeated in the question counts each time.
      // The lookup cannot miss, as every unit was indexed.
      for (const std::string& unit : question_units) {
        const std::size_t w = word_index.find(unit)->second;
        if (counts[w] == 0) continue;
        const double tf = static_cast<double>(counts[w]);
        // Repeats within a line add less and less: one occurrence gives 0.5 of the weight, three
        // give 0.75.
        score += tf / (tf + 1.0) * weights[w];
      }
      scores[i] = score;
    }
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Being stable, the sort leaves lines of equal score in transcript order, so the earlier one is
  // tried first.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  for (std::size_t i : order) {
    // Scores fall from here on, so the first zero ends the search; a question without search words
    // leaves only the tail.
    if (used >= budget || scores[i] <= 0.0) break;
    if (selected.contains(i)) continue;
    const std::uint64_t cost = lines[i].size() + 1;
    // Skips the line instead of stopping, since a shorter one with a lower score may still fit.
    if (used + cost > budget) continue;
    selected.insert(i);
    used += cost;
  }

  std::string out;
  bool written = false;
  std::size_t previous = 0;
  for (std::size_t i : selected) {
    if ((!written && i != 0) || (written && i != previous + 1)) {
      out += kGapMarker;
      out += '\n';
    }
    out += lines[i];
    out += '\n';
    written = true;
    previous = i;
  }
  return out;
}

}  // namespace hesk::meeting
