#include "speech-engine/core/unicode/codepoint_flags.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <vector>

#include "speech-engine/core/unicode/codepoint_tables.h"

namespace transcribe::unicode {
namespace {

constexpr std::uint32_t kBmpSize = 0x10000;

// Built once per process; read-only afterwards, so readers need no lock.
struct CodepointClassCache {
  std::vector<CodepointRange> ranges;
  std::vector<std::uint32_t> whitespace;
  std::array<std::uint16_t, kBmpSize> bmp{};
};

std::unique_ptr<CodepointClassCache> build_cache() {
  auto cache = std::make_unique<CodepointClassCache>();
  const auto ranges = codepoint_ranges();
  cache->ranges.assign(ranges.begin(), ranges.end());
  const auto whitespace = whitespace_codepoints();
  cache->whitespace.assign(whitespace.begin(), whitespace.end());
  for (std::size_t i = 0; i + 1 < cache->ranges.size(); ++i) {
    const std::uint32_t first = cache->ranges[i].first;
    if (first >= kBmpSize) break;
    const std::uint32_t stop = std::min(cache->ranges[i + 1].first, kBmpSize);
    std::fill(cache->bmp.begin() + first, cache->bmp.begin() + stop, cache->ranges[i].flags);
  }
  for (const std::uint32_t cp : cache->whitespace) {
    if (cp < kBmpSize) cache->bmp[cp] |= UC_WHITESPACE;
  }
  return cache;
}

const CodepointClassCache& class_cache() {
  // A function-local static gives thread-safe one-time construction; it is never destroyed, so
  // a worker still classifying during exit cannot touch a freed table.
  static const CodepointClassCache* const cache = build_cache().release();
  return *cache;
}

}  // namespace

std::uint16_t codepoint_flags(std::uint32_t cp) {
  const CodepointClassCache& cache = class_cache();
  if (cp < kBmpSize) return cache.bmp[cp];
  // The last row whose first is at most cp (the table starts at 0, so one always exists).
  std::size_t lo = 0;
  std::size_t hi = cache.ranges.size();
  while (lo + 1 < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (cp < cache.ranges[mid].first) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  std::uint16_t flags = cache.ranges[lo].flags;
  if (std::binary_search(cache.whitespace.begin(), cache.whitespace.end(), cp)) flags |= UC_WHITESPACE;
  return flags;
}

}  // namespace transcribe::unicode
