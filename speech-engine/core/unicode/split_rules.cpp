#include "speech-engine/core/unicode/split_rules.h"

#include <algorithm>

#include "speech-engine/core/unicode/codepoint_flags.h"

namespace transcribe::unicode {
namespace {

constexpr std::uint32_t kApostrophe = 0x27;
constexpr std::uint32_t kSpace = 0x20;
constexpr std::uint32_t kLineFeed = 0x0A;
constexpr std::uint32_t kCarriageReturn = 0x0D;
// Stands for "no character" at positions outside the split; no real code point can equal it.
constexpr std::uint32_t kNoCharacter = 0xFFFFFFFF;

// The view of one split: characters and flag words by position, empty outside [first, end).
class Text {
 public:
  Text(std::span<const std::uint32_t> codepoints, std::size_t first, std::size_t end)
      : codepoints_(codepoints), first_(first), end_(end) {}

  std::size_t end() const { return end_; }

  std::uint32_t at(std::size_t pos) const { return inside(pos) ? codepoints_[pos] : kNoCharacter; }

  std::uint16_t flags(std::size_t pos) const { return inside(pos) ? codepoint_flags(codepoints_[pos]) : 0; }

  bool is_letter(std::size_t pos) const { return (flags(pos) & UC_LETTER) != 0; }
  bool is_number(std::size_t pos) const { return (flags(pos) & UC_NUMBER) != 0; }
  bool is_whitespace(std::size_t pos) const { return (flags(pos) & UC_WHITESPACE) != 0; }
  bool is_other(std::size_t pos) const { return is_other_flags(flags(pos)); }
  bool is_line_break(std::size_t pos) const {
    const std::uint32_t c = at(pos);
    return c == kLineFeed || c == kCarriageReturn;
  }

  static bool is_other_flags(std::uint16_t f) {
    return (f & UC_CLASS_MASK) != 0 && (f & (UC_LETTER | UC_NUMBER | UC_WHITESPACE)) == 0;
  }

  // The first position from `pos` on where `holds` is false (at most end).
  template <typename Predicate>
  std::size_t skip_while(std::size_t pos, Predicate holds) const {
    while (pos < end_ && holds(pos)) ++pos;
    return pos;
  }

 private:
  bool inside(std::size_t pos) const { return pos >= first_ && pos < end_; }

  std::span<const std::uint32_t> codepoints_;
  std::size_t first_;
  std::size_t end_;
};

std::uint32_t ascii_lower(std::uint32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// "'s", "'t", "'m", "'d", "'re", "'ve", "'ll" at pos: the end of the contraction, or 0 for none.
std::size_t contraction_end(const Text& text, std::size_t pos, bool fold_case) {
  if (text.at(pos) != kApostrophe || pos + 1 >= text.end()) return 0;
  const auto letter = [&](std::size_t p) { return fold_case ? ascii_lower(text.at(p)) : text.at(p); };
  const std::uint32_t c1 = letter(pos + 1);
  if (c1 == 's' || c1 == 't' || c1 == 'm' || c1 == 'd') return pos + 2;
  if (pos + 2 < text.end()) {
    const std::uint32_t c2 = letter(pos + 2);
    if ((c1 == 'r' && c2 == 'e') || (c1 == 'v' && c2 == 'e') || (c1 == 'l' && c2 == 'l')) return pos + 3;
  }
  return 0;
}

std::size_t gpt2_piece_end(const Text& text, std::size_t pos) {
  if (const std::size_t e = contraction_end(text, pos, false); e != 0) return e;
  const std::uint32_t c = text.at(pos);
  const std::size_t q = c == kSpace ? pos + 1 : pos;
  if (text.is_letter(q)) return text.skip_while(q + 1, [&](std::size_t p) { return text.is_letter(p); });
  if (text.is_number(q)) return text.skip_while(q + 1, [&](std::size_t p) { return text.is_number(p); });
  if (q < text.end() && text.is_other(q)) {
    return text.skip_while(q + 1, [&](std::size_t p) { return text.is_other(p); });
  }
  if (text.is_whitespace(pos)) {
    const std::size_t w = text.skip_while(pos, [&](std::size_t p) { return text.is_whitespace(p); });
    if (w == text.end()) return text.end();  // trailing white space stays one piece
    if (w - pos >= 2) return w - 1;          // its last character leads the next word
    return pos + 1;
  }
  return pos + 1;
}

// The rules shared by the granite and qwen2 sets; `digits` is the longest run of numbers in one
// piece, and `keep_line_breaks` lets a run of other characters take the CR/LF right after it.
std::size_t granite_piece_end(const Text& text, std::size_t pos, std::size_t digits, bool keep_line_breaks) {
  if (const std::size_t e = contraction_end(text, pos, true); e != 0) return e;
  const std::uint32_t c = text.at(pos);
  const std::uint16_t f = text.flags(pos);
  const bool c_is_number = (f & UC_NUMBER) != 0;
  if (!text.is_line_break(pos) && !c_is_number && ((f & UC_LETTER) != 0 || text.is_letter(pos + 1))) {
    return text.skip_while(pos + 1, [&](std::size_t p) { return text.is_letter(p); });
  }
  if (c_is_number) {
    std::size_t e = pos + 1;
    while (e - pos < digits && text.is_number(e)) ++e;
    return e;
  }
  const std::uint16_t g = c == kSpace ? text.flags(pos + 1) : f;
  if ((g & (UC_LETTER | UC_NUMBER | UC_WHITESPACE)) == 0 && (f & UC_CLASS_MASK) != 0) {
    const std::size_t start = c == kSpace ? pos + 1 : pos;
    std::size_t e = text.skip_while(start, [&](std::size_t p) { return text.is_other(p); });
    if (keep_line_breaks) e = text.skip_while(e, [&](std::size_t p) { return text.is_line_break(p); });
    return e;
  }
  std::size_t n = 0;
  std::size_t after_line_break = 0;
  while (text.is_whitespace(pos + n)) {
    if (text.is_line_break(pos + n)) after_line_break = pos + n + 1;
    ++n;
  }
  if (after_line_break != 0) return after_line_break;
  if (n <= 1) return pos + 1;
  if (pos + n < text.end()) return pos + n - 1;
  return text.end();
}

template <typename PieceEnd>
CutList split_with(std::span<const std::uint32_t> codepoints, std::size_t first, std::size_t end, PieceEnd piece_end) {
  end = std::min(end, codepoints.size());
  CutList cuts;
  const Text text(codepoints, first, end);
  std::size_t pos = first;
  std::size_t last_cut = first;
  while (pos < end) {
    // Every rule ends a piece beyond pos and at most at end; the clamp keeps the walk finite
    // and in bounds whatever a rule answers.
    const std::size_t e = std::clamp(piece_end(text, pos), pos + 1, end);
    if (e > last_cut) cuts.push_back(e);
    pos = e;
    last_cut = e;
  }
  return cuts;
}

}  // namespace

CutList split_gpt2(std::span<const std::uint32_t> codepoints, std::size_t first, std::size_t end) {
  return split_with(codepoints, first, end, gpt2_piece_end);
}

CutList split_granite(std::span<const std::uint32_t> codepoints, std::size_t first, std::size_t end) {
  return split_with(codepoints, first, end,
                    [](const Text& text, std::size_t pos) { return granite_piece_end(text, pos, 3, false); });
}

CutList split_qwen2(std::span<const std::uint32_t> codepoints, std::size_t first, std::size_t end) {
  return split_with(codepoints, first, end,
                    [](const Text& text, std::size_t pos) { return granite_piece_end(text, pos, 1, true); });
}

}  // namespace transcribe::unicode
