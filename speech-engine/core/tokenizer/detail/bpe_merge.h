#pragma once
// The merge loop shared by both BPE encoders: cut one word into symbols, then repeatedly join the
// adjacent pair with the best rank (lowest rank, then leftmost) until no ranked pair is left.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "speech-engine/core/unicode/utf8.h"

namespace transcribe::tokenizer_detail {

struct BpeSymbol {
  const char* text;   // start of the symbol's bytes inside the word
  std::int32_t n;     // byte length; 0 once merged into its left neighbour
  std::int32_t prev;  // -1 none
  std::int32_t next;  // -1 none
};

struct BpeCandidate {
  std::int32_t left;
  std::int32_t right;
  std::string_view text;  // the two symbols' bytes when the candidate was made
  std::int32_t rank;
  std::int32_t size;
};

enum class SymbolUnit {
  utf8_character,
  byte,
};

// A symbol's bytes.
inline std::string_view symbol_text(const BpeSymbol& symbol) {
  return {symbol.text, static_cast<std::size_t>(symbol.n)};
}

// Length of the UTF-8 character starting at `pos`, from its lead byte and cut to what remains, so a
// malformed tail never reads past the text.
inline std::size_t character_length(std::string_view text, std::size_t pos) {
  const auto announced =
      static_cast<std::size_t>(transcribe::unicode::utf8_sequence_length(static_cast<unsigned char>(text[pos])));
  return std::min(announced, text.size() - pos);
}

class BpeMerger {
 public:
  // Room for a typical word, reused for every word of one encode call.
  static constexpr std::size_t initial_symbol_room = 64;

  BpeMerger() { symbols_.reserve(initial_symbol_room); }

  // `rank_of(left, right)` gives the pair's rank, or -1 when the pair may not merge. The result
  // holds pointers into `word`, which must outlive the next run().
  template <typename RankOf>
  const std::vector<BpeSymbol>& run(std::string_view word, SymbolUnit unit, const RankOf& rank_of) {
    symbols_.clear();
    queue_.clear();
    for (std::size_t pos = 0; pos < word.size();) {
      const std::size_t length = unit == SymbolUnit::byte ? 1 : character_length(word, pos);
      const auto index = static_cast<std::int32_t>(symbols_.size());
      symbols_.push_back({word.data() + pos, static_cast<std::int32_t>(length), index - 1, index + 1});
      pos += length;
    }
    if (symbols_.empty()) return symbols_;
    symbols_.back().next = -1;

    for (std::int32_t i = 1; i < static_cast<std::int32_t>(symbols_.size()); ++i) add_candidate(i - 1, i, rank_of);

    while (!queue_.empty()) {
      std::pop_heap(queue_.begin(), queue_.end(), worse);
      const BpeCandidate best = queue_.back();
      queue_.pop_back();
      if (!still_valid(best)) continue;
      BpeSymbol& left = symbols_[static_cast<std::size_t>(best.left)];
      BpeSymbol& right = symbols_[static_cast<std::size_t>(best.right)];
      left.n += right.n;
      right.n = 0;
      left.next = right.next;
      if (left.next >= 0) symbols_[static_cast<std::size_t>(left.next)].prev = best.left;
      add_candidate(left.prev, best.left, rank_of);
      add_candidate(best.left, left.next, rank_of);
    }
    return symbols_;
  }

 private:
  // Heap order: the top is the lowest rank, and among equal ranks the lowest left index.
  static bool worse(const BpeCandidate& a, const BpeCandidate& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    return a.left > b.left;
  }

  template <typename RankOf>
  void add_candidate(std::int32_t left, std::int32_t right, const RankOf& rank_of) {
    if (left < 0 || right < 0) return;
    const BpeSymbol& l = symbols_[static_cast<std::size_t>(left)];
    const BpeSymbol& r = symbols_[static_cast<std::size_t>(right)];
    const std::int32_t rank = rank_of(symbol_text(l), symbol_text(r));
    if (rank < 0) return;
    // Adjacent symbols are contiguous in the word, so the joined text is a view of it.
    const std::int32_t size = l.n + r.n;
    queue_.push_back({left, right, std::string_view(l.text, static_cast<std::size_t>(size)), rank, size});
    std::push_heap(queue_.begin(), queue_.end(), worse);
  }

  // A candidate goes stale once either side has merged with something else.
  bool still_valid(const BpeCandidate& candidate) const {
    const BpeSymbol& l = symbols_[static_cast<std::size_t>(candidate.left)];
    const BpeSymbol& r = symbols_[static_cast<std::size_t>(candidate.right)];
    if (l.n == 0 || r.n == 0 || l.n + r.n != candidate.size) return false;
    return std::memcmp(l.text, candidate.text.data(), static_cast<std::size_t>(l.n)) == 0 &&
           std::memcmp(r.text, candidate.text.data() + l.n, static_cast<std::size_t>(r.n)) == 0;
  }

  std::vector<BpeSymbol> symbols_;
  std::vector<BpeCandidate> queue_;
};

}  // namespace transcribe::tokenizer_detail
