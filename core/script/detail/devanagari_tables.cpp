/*
 * Maps single Devanagari code points to Latin text through three constant tables, one for each
 * role a character can play in a syllable. The lookups are separate because the romaniser has to
 * know the role, not just the spelling. A code point without a row gives none, which lets the
 * caller decide what to write.
 */
#include "core/script/detail/devanagari_tables.h"

#include <array>
#include <utility>

namespace hesk::core::detail {

namespace {

using Entry = std::pair<char32_t, std::string_view>;

// The array size must equal the number of rows: too many rows fail to compile, but too few leave
// zero-filled entries at the end.
constexpr std::array<Entry, 11> kIndependentVowels = {{
    {0x0905, "a"},
    {0x0906, "aa"},
    {0x0907, "i"},
    {0x0908, "ee"},
    {0x0909, "u"},
    {0x090A, "oo"},
    {0x090B, "ri"},
    {0x090F, "e"},
    {0x0910, "ai"},
    {0x0913, "o"},
    {0x0914, "au"},
}};

// There is no row for a short "a", because a consonant without a sign carries that vowel itself.
constexpr std::array<Entry, 10> kVowelSigns = {{
    {0x093E, "aa"},
    {0x093F, "i"},
    {0x0940, "ee"},
    {0x0941, "u"},
    {0x0942, "oo"},
    {0x0943, "ri"},
    {0x0947, "e"},
    {0x0948, "ai"},
    {0x094B, "o"},
    {0x094C, "au"},
}};

// Several letters share a spelling, for example 0x091A and 0x091B both give "ch", so the mapping
// can't be reversed.
constexpr std::array<Entry, 40> kConsonants = {{
    {0x0915, "k"},  {0x0916, "kh"}, {0x0917, "g"},  {0x0918, "gh"}, {0x0919, "ng"}, {0x091A, "ch"}, {0x091B, "ch"},
    {0x091C, "j"},  {0x091D, "jh"}, {0x091E, "ny"}, {0x091F, "t"},  {0x0920, "th"}, {0x0921, "d"},  {0x0922, "dh"},
    {0x0923, "n"},  {0x0924, "t"},  {0x0925, "th"}, {0x0926, "d"},  {0x0927, "dh"}, {0x0928, "n"},  {0x092A, "p"},
    {0x092B, "ph"}, {0x092C, "b"},  {0x092D, "bh"}, {0x092E, "m"},  {0x092F, "y"},  {0x0930, "r"},  {0x0932, "l"},
    {0x0935, "v"},  {0x0936, "sh"}, {0x0937, "sh"}, {0x0938, "s"},  {0x0939, "h"},  {0x0958, "q"},  {0x0959, "kh"},
    {0x095A, "gh"}, {0x095B, "z"},  {0x095C, "d"},  {0x095D, "dh"}, {0x095E, "f"},
}};

// Scans from the front and returns a view of a string literal, which stays valid for the whole
// run.
template <std::size_t N>
std::optional<std::string_view> find(const std::array<Entry, N>& table, char32_t c) {
  for (const auto& [code, latin] : table) {
    if (code == c) return latin;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> independent_vowel_latin(char32_t c) { return find(kIndependentVowels, c); }
std::optional<std::string_view> vowel_sign_latin(char32_t c) { return find(kVowelSigns, c); }
std::optional<std::string_view> consonant_latin(char32_t c) { return find(kConsonants, c); }

}  // namespace hesk::core::detail
