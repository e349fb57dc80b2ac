/*
 * Cuts a field's text into prefix, owned span and suffix, then recovers the span from later reads
 * by those two anchors. locate_previous_output builds the baseline once the typed output has
 * stopped arriving; match_owned_span then tests each changed read against it through
 * check_span_anchor and appends new states to the caller's log. Offsets are bytes, but the prefix
 * and suffix walks move by whole UTF-8 characters, so a cut does not split one. Nothing is kept
 * here between calls: baseline and log belong to the caller.
 */
#include "desktop/vocabulary/edit_matching.h"

#include <utility>

#include "paster/uia_worker.h"
#include "support/base/text.h"
#include "support/base/unicode_props.h"
#include "support/base/utf8.h"

namespace hesk::vocabulary {
namespace {

// The start of the character that ends at `end` (end > 0). Only well-formed text is expected
// from a field; a stray byte counts as a character of its own.
std::size_t previous_char_start(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  // Three steps back are enough, as a UTF-8 character has at most four bytes.
  for (int back = 0; back < 3 && start > 0 && support::is_utf8_continuation(static_cast<unsigned char>(text[start]));
       ++back) {
    --start;
  }
  const auto step = support::decode_utf8_at(text, start);
  // If the character found does not end exactly at `end`, only the last byte is taken, so a caller
  // walking backward still moves by at least one byte.
  return start + step.length == end ? start : end - 1;
}

std::size_t common_prefix_bytes(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size()) {
    const std::size_t len = support::decode_utf8_at(a, i).length;
    // Whole characters are compared: "é" (C3 A9) and "è" (C3 A8) share their first byte, yet the
    // prefix stops before it.
    if (a.compare(i, len, b, i, len) != 0 || support::decode_utf8_at(b, i).length != len) break;
    i += len;
  }
  return i;
}

std::size_t common_suffix_bytes(std::string_view a, std::string_view b) {
  std::size_t s = 0;
  while (s < a.size() && s < b.size()) {
    const std::size_t a_start = previous_char_start(a, a.size() - s);
    const std::size_t b_start = previous_char_start(b, b.size() - s);
    const std::size_t len = a.size() - s - a_start;
    if (b.size() - s - b_start != len || a.compare(a_start, len, b, b_start, len) != 0) break;
    s += len;
  }
  return s;
}

// Needs begin <= end <= field.size(): substr throws on a start past the end, and end - begin would
// wrap if the two were swapped.
OwnedSpan span_at(std::string_view field, std::size_t begin, std::size_t end) {
  OwnedSpan span;
  span.prefix = std::string(field.substr(0, begin));
  span.text = std::string(field.substr(begin, end - begin));
  span.suffix = std::string(field.substr(end));
  span.start_chars = support::count_scalars(span.prefix);
  span.len_chars = support::count_scalars(span.text);
  return span;
}

bool is_ascii_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }
bool is_ascii_lower(char32_t c) { return c >= U'a' && c <= U'z'; }

}  // namespace

std::uint64_t ObservationLog::span_ms() const {
  if (entries.empty()) return 0;
  const auto first = entries.front().observed_at_ms;
  const auto last = entries.back().observed_at_ms;
  // The values are unsigned, so the comparison keeps a last time earlier than the first from
  // wrapping to a huge span.
  return last > first ? last - first : 0;
}

std::optional<OwnedSpan> find_output_span(const std::optional<std::string>& before_text, std::string_view field_text,
                                          std::string_view output) {
  if (field_text.empty()) return std::nullopt;
  if (before_text) {
    const std::string_view before = *before_text;
    const std::size_t p = common_prefix_bytes(before, field_text);
    // The suffix is sought only in what the prefix left over, so the two cannot overlap. From "aa"
    // to "aaa" the prefix takes 2 bytes, the suffix is compared on "" and "a" and stays 0, and the
    // span is the third "a".
    const std::size_t s = common_suffix_bytes(before.substr(p), field_text.substr(p));
    const std::size_t n = field_text.size();
    // Nothing was inserted: the field is unchanged or only lost text. From "abc" to "ac", p = 1, s
    // = 1 and n = 2, so n - s equals p.
    if (n - s <= p) return std::nullopt;
    return span_at(field_text, p, n - s);
  }
  const std::string_view needle = support::trim(output);
  if (needle.empty()) return std::nullopt;
  const std::size_t first = field_text.find(needle);
  if (first == std::string_view::npos) return std::nullopt;
  if (field_text.find(needle, first + needle.size()) != std::string_view::npos) return std::nullopt;
  return span_at(field_text, first, first + needle.size());
}

bool output_still_arriving(const std::optional<std::string>& before_text, std::string_view field_text,
                           std::string_view output) {
  const std::string_view whole = support::trim(output);
  std::string_view inserted = field_text;
  if (before_text) {
    const std::string_view before = *before_text;
    const std::size_t p = common_prefix_bytes(before, field_text);
    const std::size_t s = common_suffix_bytes(before.substr(p), field_text.substr(p));
    inserted = field_text.substr(p, field_text.size() - s - p);
  }
  inserted = support::trim(inserted);
  // With output "hello world" and "Hi " before it, a field of "Hi hel" gives "hel", which is still
  // arriving. An empty difference answers false, so an unreadable field is not waited for; so does
  // text that departs from the output.
  return !inserted.empty() && inserted.size() < whole.size() && whole.starts_with(inserted);
}

EditWatchBaseline locate_previous_output(paster::FocusedValueReader& reader, support::Clock& clock,
                                         std::optional<std::uint32_t> target_pid,
                                         std::optional<std::string> before_text, std::string_view output) {
  auto read = [&] { return reader.uia_read_focused(true, target_pid, paster::kFastReadLimit).value_or(std::string()); };
  EditWatchBaseline baseline;
  baseline.field_text = read();
  const support::SteadyTime settle_end = clock.now() + kBaselineSettleLimit;
  // The text is tested before the clock, so a complete output costs a single read. With instant
  // reads, 1500 ms in steps of 50 ms allows 30 more.
  while (output_still_arriving(before_text, baseline.field_text, output) && clock.now() < settle_end) {
    clock.sleep_for(kBaselineRereadStep);
    baseline.field_text = read();
  }
  baseline.owned_span = find_output_span(before_text, baseline.field_text, output);
  // Moved only now, because the loop and find_output_span above still read it.
  baseline.before_text = std::move(before_text);
  baseline.target_pid = target_pid;
  return baseline;
}

support::Result<std::string> check_span_anchor(const EditWatchBaseline& baseline, std::string_view field_text) {
  if (!baseline.owned_span) return std::unexpected(std::string(kAnchorMissing));
  const OwnedSpan& span = *baseline.owned_span;
  if (!field_text.starts_with(span.prefix)) return std::unexpected(std::string(kPrefixMismatch));
  // The suffix must lie in what follows the prefix. With prefix "a " and suffix " a", the field "a
  // a" fails: only "a" is left, although the whole field ends with " a".
  const std::string_view rest = field_text.substr(span.prefix.size());
  if (!rest.ends_with(span.suffix)) return std::unexpected(std::string(kSuffixMismatch));
  // An empty string is a success here: both anchors hold and the user deleted the span's text.
  return std::string(support::trim(rest.substr(0, rest.size() - span.suffix.size())));
}

support::Result<bool> match_owned_span(ObservationLog& log, const EditWatchBaseline& baseline,
                                       std::string_view initial_field_text, std::string_view field_text,
                                       std::uint64_t now_ms) {
  // The empty test has to precede the anchor check, or a cleared field with a non-empty prefix
  // would be reported as a lost span.
  if (field_text.empty() || field_text == initial_field_text) return false;
  // On a mismatch this returns the reason at once and leaves the log untouched.
  TRY_ASSIGN(std::string span_text, check_span_anchor(baseline, field_text));
  // Only the newest entry is compared, so going from A to B and back to A records A twice.
  if (!log.entries.empty() && log.entries.back().field_text == field_text &&
      log.entries.back().span_text == span_text) {
    return false;
  }
  // Counted apart from the entries, so that dropped() stays right: the 33rd observation pushes out
  // the oldest, leaving total 33, 32 retained and 1 dropped.
  ++log.total;
  if (log.entries.size() >= ObservationLog::kCapacity) log.entries.pop_front();
  log.entries.push_back(EditObservation{std::string(field_text), std::move(span_text), now_ms});
  return true;
}

bool is_token_boundary(char32_t c) { return !support::is_alphanumeric(c) && c != U'-' && c != U'.' && c != U'_'; }

bool is_jargon_token(std::string_view word) {
  // Strip boundary characters from both ends; a stray byte counts as a boundary.
  std::size_t begin = 0;
  while (begin < word.size()) {
    const auto step = support::decode_utf8_at(word, begin);
    if (step.scalar && !is_token_boundary(*step.scalar)) break;
    begin += step.length;
  }
  std::size_t end = word.size();
  while (end > begin) {
    const std::size_t start = previous_char_start(word, end);
    const auto step = support::decode_utf8_at(word, start);
    if (step.scalar && !is_token_boundary(*step.scalar)) break;
    end = start;
  }
  const std::string_view core = word.substr(begin, end - begin);
  if (core.empty()) return false;
  bool digit = false, mark = false, upper = false, lower = false;
  std::size_t letters = 0;
  // Going byte by byte is enough: bytes of non-ASCII characters are 0x80 or above and match none
  // of these tests, so "É" counts neither as upper case nor as a letter.
  for (const char byte : core) {
    const auto c = static_cast<unsigned char>(byte);
    if (c >= '0' && c <= '9') digit = true;
    if (c == '_' || c == '-' || c == '.') mark = true;
    if (is_ascii_upper(c)) upper = true, ++letters;
    if (is_ascii_lower(c)) lower = true, ++letters;
  }
  if (digit || mark) return true;
  // "API" passes with 3 capitals; "I" is too short and nine capitals too long, and without a
  // lower-case letter both also fail the last test. "Paris" passes there, as one capital is
  // enough.
  if (letters >= 2 && letters <= 8 && !lower && upper) return true;
  return upper && lower;
}

}  // namespace hesk::vocabulary
