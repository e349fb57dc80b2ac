#pragma once
// Latin renderings of the Devanagari letters and signs, as people type them in chat.

#include <optional>
#include <string_view>

namespace hesk::core::detail {

inline constexpr char32_t kDevanagariFirst = 0x0900;
inline constexpr char32_t kDevanagariLast = 0x097F;
inline constexpr char32_t kCandrabindu = 0x0901;
inline constexpr char32_t kAnusvara = 0x0902;
inline constexpr char32_t kVisarga = 0x0903;
inline constexpr char32_t kNukta = 0x093C;
inline constexpr char32_t kAvagraha = 0x093D;
inline constexpr char32_t kVirama = 0x094D;

inline bool is_devanagari(char32_t c) { return c >= kDevanagariFirst && c <= kDevanagariLast; }

// Each answers none for a code point without an entry.
std::optional<std::string_view> independent_vowel_latin(char32_t c);
std::optional<std::string_view> vowel_sign_latin(char32_t c);
// Without the inherent vowel.
std::optional<std::string_view> consonant_latin(char32_t c);

}  // namespace hesk::core::detail
