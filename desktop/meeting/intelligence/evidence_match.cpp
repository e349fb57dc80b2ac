#include "desktop/meeting/intelligence/evidence_match.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "support/base/text.h"

namespace hesk::meeting {

namespace {

// Quotes shorter than this are too common to prove anything.
constexpr std::size_t kMinEvidenceWords = 3;
// A quote need not match in full: it must share this share of its words as one run, bounded by
// the two limits below.
constexpr float kRequiredRunShare = 0.6F;
constexpr std::size_t kMinRequiredRun = 3;
constexpr std::size_t kMaxRequiredRun = 5;

std::vector<std::string_view> words_of(std::string_view normalized) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start < normalized.size()) {
    std::size_t end = normalized.find(' ', start);
    if (end == std::string_view::npos) end = normalized.size();
    words.push_back(normalized.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

std::size_t required_run(std::size_t evidence_words) {
  // Single precision on purpose: 5 words times 0.6 must come to exactly 3.
  const auto share = static_cast<std::size_t>(std::ceil(static_cast<float>(evidence_words) * kRequiredRunShare));
  return std::min(std::max(share, kMinRequiredRun), kMaxRequiredRun);
}

// The longest run of consecutive evidence words that also stands as consecutive transcript words.
std::size_t longest_shared_run(const std::vector<std::string_view>& evidence,
                               const std::vector<std::string_view>& transcript) {
  std::vector<std::size_t> previous(evidence.size() + 1, 0);
  std::vector<std::size_t> current(evidence.size() + 1, 0);
  std::size_t longest = 0;
  for (std::string_view word : transcript) {
    for (std::size_t j = 1; j <= evidence.size(); ++j) {
      current[j] = word == evidence[j - 1] ? previous[j - 1] + 1 : 0;
      longest = std::max(longest, current[j]);
    }
    std::swap(previous, current);
  }
  return longest;
}

}  // namespace

std::string normalize_for_match(std::string_view text) {
  // Every byte of a multi-byte character becomes a space, so any letter outside ASCII splits its
  // word there ("Café" gives "caf") and a quote written in another script never matches. That is
  // the intended strictness; widening it would let quotes through that were never compared.
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (char c : text) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'';
    if (!upper && !kept) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += upper ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

bool evidence_supported(std::optional<std::string_view> transcript, std::optional<std::string_view> evidence) {
  if (!transcript) return true;
  if (!evidence) return false;
  const std::string quote = normalize_for_match(*evidence);
  const std::vector<std::string_view> quote_words = words_of(quote);
  if (quote_words.size() < kMinEvidenceWords) return false;
  const std::string spoken = normalize_for_match(*transcript);
  // Whole quotes are the common case; the word runs below cost far more.
  if (spoken.find(quote) != std::string::npos) return true;
  return longest_shared_run(quote_words, words_of(spoken)) >= required_run(quote_words.size());
}

bool support_matches(std::optional<std::string_view> transcript, std::optional<std::string_view> support,
                     std::string_view expected) {
  if (!transcript) return true;
  if (!support) return false;
  return support::eq_ignore_ascii_case(support::trim(*support), expected);
}

}  // namespace hesk::meeting
