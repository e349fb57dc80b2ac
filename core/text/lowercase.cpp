/*
 * Lower-cases UTF-8 text by decoding one character at a time and appending its mapping to a new
 * string. ASCII is handled directly, capital sigma by looking at its surroundings, and other
 * characters through the special table and then the simple one. The searches are binary, so they
 * rely on the tables being sorted by code point.
 */
#include "core/text/lowercase.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "core/text/detail/lowercase_tables.h"
#include "support/base/utf8.h"

namespace hesk::core::text {
namespace {

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;

// Finds the first span that begins after `c` and steps back to the one before it, the only one
// that can hold `c`. With spans 10..20 and 30..40, 25 leads back to the first and fails because 25
// is not below 20.
bool in_spans(std::span<const detail::CodepointSpan> spans, char32_t c) {
  auto it = std::upper_bound(spans.begin(), spans.end(), c,
                             [](char32_t value, const detail::CodepointSpan& span) { return value < span.begin; });
  if (it == spans.begin()) return false;
  --it;
  return c < it->end;
}

const detail::SpecialLowercase* find_special(char32_t c) {
  auto table = detail::special_lowercase();
  auto it = std::lower_bound(table.begin(), table.end(), c,
                             [](const detail::SpecialLowercase& row, char32_t value) { return row.from < value; });
  if (it == table.end() || it->from != c) return nullptr;
  return &*it;
}

// The scalar ending just before byte `end`, with its start; none for a stray byte or the start.
std::optional<std::pair<char32_t, std::size_t>> scalar_before(std::string_view text, std::size_t end) {
  // Without this check `end - 1` would wrap around at the start of the text.
  if (end == 0) return std::nullopt;
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && support::is_utf8_continuation(static_cast<unsigned char>(text[start]))) {
    --start;
  }
  auto step = support::decode_utf8_at(text, start);
  // The decoded character must end exactly at `end`. For the bytes C3 A9 80 the walk goes back to
  // C3, but that character is two bytes long, so the trailing 80 is reported as stray.
  if (!step.scalar || start + step.length != end) return std::nullopt;
  return std::pair{*step.scalar, start};
}

// Final_Sigma: a cased letter comes before (past case-ignorable ones) and none comes after.
bool sigma_is_final(std::string_view text, std::size_t at, std::size_t length) {
  // A letter that is both cased and case-ignorable counts as the cased letter.
  bool cased_before = false;
  // Walks backwards over case-ignorable characters. In "Α'Σ" it passes the apostrophe and finds
  // the letter; in "A Σ" the space stops it, so the sigma is not final.
  for (std::size_t end = at;;) {
    auto prev = scalar_before(text, end);
    if (!prev) break;
    if (is_cased(prev->first)) {
      cased_before = true;
      break;
    }
    if (!is_case_ignorable(prev->first)) break;
    end = prev->second;
  }
  if (!cased_before) return false;
  for (std::size_t pos = at + length; pos < text.size();) {
    auto step = support::decode_utf8_at(text, pos);
    // A byte that doesn't decode ends the word, just as a space does.
    if (!step.scalar) return true;
    if (is_cased(*step.scalar)) return false;
    if (!is_case_ignorable(*step.scalar)) return true;
    pos += step.length;
  }
  return true;
}

}  // namespace

// Gives one code point at most, so U+0130 becomes a plain "i" here, while to_lower also writes the
// combining dot.
char32_t simple_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  auto table = detail::simple_lowercase();
  auto it = std::lower_bound(table.begin(), table.end(), c,
                             [](const detail::SimpleLowercase& row, char32_t value) { return row.from < value; });
  return (it != table.end() && it->from == c) ? it->to : c;
}

bool is_cased(char32_t c) { return in_spans(detail::cased_spans(), c); }
bool is_case_ignorable(char32_t c) { return in_spans(detail::case_ignorable_spans(), c); }

std::string to_lower(std::string_view text) {
  std::string out;
  // Only a first guess, as the result can be longer: U+0130 takes two bytes, its lower-case form
  // three.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte));
      ++pos;
      continue;
    }
    auto step = support::decode_utf8_at(text, pos);
    if (!step.scalar) {
      out.append(text.substr(pos, step.length));
    } else if (*step.scalar == kCapitalSigma) {
      // The context is read from `text`, not from `out`, because `pos` is an offset into the
      // input.
      support::append_utf8(out, sigma_is_final(text, pos, step.length) ? kFinalSigma : kSmallSigma);
    } else if (const auto* special = find_special(*step.scalar)) {
      for (std::size_t i = 0; i < special->length; ++i) support::append_utf8(out, special->to[i]);
    } else {
      support::append_utf8(out, simple_lower(*step.scalar));
    }
    pos += step.length;
  }
  return out;
}

}  // namespace hesk::core::text
