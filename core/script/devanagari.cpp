#include "core/script/devanagari.h"

#include <vector>

#include "core/script/detail/devanagari_tables.h"
#include "support/base/text.h"

namespace hesk::core {

namespace {

using namespace detail;

// One character of the input: its scalar and its bytes (bytes that are not UTF-8 stand for
// themselves).
struct Char {
  char32_t scalar;
  bool valid;
  std::string_view bytes;
};

std::vector<Char> split_chars(std::string_view text) {
  std::vector<Char> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    support::Utf8Step step = support::decode_utf8_at(text, i);
    out.push_back({step.scalar.value_or(0), step.scalar.has_value(), text.substr(i, step.length)});
    i += step.length;
  }
  return out;
}

bool is_devanagari_char(const Char& c) { return c.valid && is_devanagari(c.scalar); }

bool is_ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// Whether the consonant at `i` (followed by the Devanagari character at `i + 1`, which is not a
// vowel sign or virama) keeps its inherent "a". Mid-word, a consonant before another consonant
// that is followed by more Devanagari loses it (samjhnaa, not samajhnaa).
bool keeps_inherent_vowel(const std::vector<Char>& chars, std::size_t i, bool word_has_vowel) {
  const Char& next = chars[i + 1];
  bool drop = consonant_latin(next.scalar).has_value() && word_has_vowel && i + 2 < chars.size() &&
              is_devanagari_char(chars[i + 2]);
  return !drop;
}

}  // namespace

bool contains_devanagari(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    support::Utf8Step step = support::decode_utf8_at(text, i);
    if (step.scalar && is_devanagari(*step.scalar)) return true;
    i += step.length;
  }
  return false;
}

std::string romanize_devanagari(std::string_view text) {
  const std::vector<Char> chars = split_chars(text);
  std::string out;
  out.reserve(text.size());
  bool word_has_vowel = false;

  std::size_t i = 0;
  while (i < chars.size()) {
    const Char& c = chars[i];
    if (!is_devanagari_char(c)) {
      out.append(c.bytes);
      bool separator = support::is_unicode_white_space(c.scalar) || is_ascii_punctuation(c.scalar);
      if (c.valid && separator) word_has_vowel = false;
      i += 1;
      continue;
    }

    if (auto vowel = independent_vowel_latin(c.scalar)) {
      out.append(*vowel);
      word_has_vowel = true;
      i += 1;
      continue;
    }

    if (auto consonant = consonant_latin(c.scalar)) {
      out.append(*consonant);
      if (i + 1 >= chars.size()) {
        i += 1;
        continue;
      }
      const Char& next = chars[i + 1];
      if (!is_devanagari_char(next)) {
        i += 1;  // a word-final consonant loses its "a"
        continue;
      }
      if (auto sign = vowel_sign_latin(next.scalar)) {
        out.append(*sign);
        word_has_vowel = true;
        i += 2;
        continue;
      }
      if (next.scalar == kVirama) {
        i += 2;
        continue;
      }
      if (keeps_inherent_vowel(chars, i, word_has_vowel)) out += 'a';
      word_has_vowel = true;
      i += 1;
      continue;
    }

    if (auto sign = vowel_sign_latin(c.scalar)) {
      out.append(*sign);
      word_has_vowel = true;
    } else if (c.scalar == kCandrabindu || c.scalar == kAnusvara) {
      out += 'n';
    } else if (c.scalar == kVisarga) {
      out += 'h';
    } else if (c.scalar == kNukta || c.scalar == kAvagraha || c.scalar == kVirama) {
      // nothing written
    } else {
      out.append(c.bytes);
    }
    i += 1;
  }
  return out;
}

}  // namespace hesk::core
