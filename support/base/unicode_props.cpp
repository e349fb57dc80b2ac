/*
 * Answers property questions and lower-cases text by binary search in generated tables. The
 * property functions test bits of one flags byte found by property_flags, and to_lowercase decodes
 * its input step by step and hands each scalar to append_lowercase. Both searches rely on their
 * rows being sorted by code point.
 */
#include "support/base/unicode_props.h"

#include <algorithm>
#include <cstdint>

#include "support/base/detail/unicode_props_data.h"
#include "support/base/utf8.h"

namespace support {
namespace {

constexpr char32_t kCodespaceEnd = 0x110000;

std::uint8_t property_flags(char32_t c) {
  // Without this check the search would end at the last row and give its flags to values beyond
  // the code space.
  if (c >= kCodespaceEnd) return 0;
  const auto rows = unicode_data::property_ranges();
  // The last row whose first code point is not above c holds c; the first row starts at U+0000.
  const auto after =
      std::upper_bound(rows.begin(), rows.end(), static_cast<std::uint32_t>(c),
                       [](std::uint32_t cp, const unicode_data::PropertyRange& row) { return cp < row.first; });
  return std::prev(after)->flags;
}

}  // namespace

bool is_alphabetic(char32_t c) { return (property_flags(c) & unicode_data::kAlphabetic) != 0; }

bool is_numeric(char32_t c) { return (property_flags(c) & unicode_data::kNumeric) != 0; }

bool is_alphanumeric(char32_t c) {
  return (property_flags(c) & (unicode_data::kAlphabetic | unicode_data::kNumeric)) != 0;
}

bool is_white_space(char32_t c) { return (property_flags(c) & unicode_data::kWhiteSpace) != 0; }

void append_lowercase(std::string& out, char32_t c) {
  if (c < 0x80) {
    // The common case needs no search.
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
    return;
  }
  const auto rows = unicode_data::lowercase_mappings();
  const auto it =
      std::lower_bound(rows.begin(), rows.end(), static_cast<std::uint32_t>(c),
                       [](const unicode_data::LowercaseMapping& row, std::uint32_t cp) { return row.from < cp; });
  // lower_bound finds the first row not below c, which may belong to a later character; only an
  // exact match is a mapping.
  if (it == rows.end() || it->from != c) {
    append_utf8(out, c);
    return;
  }
  for (std::uint32_t to : it->to) {
    // A zero marks the end of a row's targets and must not be written out as a NUL.
    if (to == 0) break;
    append_utf8(out, static_cast<char32_t>(to));
  }
}

std::string to_lowercase(std::string_view text) {
  std::string out;
  // Only a first estimate, as some mappings take more bytes than their source.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Step step = decode_utf8_at(text, i);
    if (step.scalar) {
      append_lowercase(out, *step.scalar);
    } else {
      out.append(text.substr(i, step.length));
    }
    i += step.length;
  }
  return out;
}

}  // namespace support
