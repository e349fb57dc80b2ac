/*
 * Bounds the reported numbers one after another, each limit resting on the one before: the prompt
 * caps the hits, and what they leave caps the misses.
 */
#include "desktop/meeting/intelligence/llm_usage_counts.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace hesk::meeting {

namespace {

constexpr std::int64_t kMaxCount = std::numeric_limits<std::int32_t>::max();

std::int64_t clamp_count(std::int64_t value, std::int64_t maximum) {
  return std::clamp<std::int64_t>(value, 0, maximum);
}

}  // namespace

LlmUsageCounts llm_usage_counts(const DeepSeekUsageResponse& usage) {
  const std::int64_t prompt = clamp_count(usage.prompt_tokens, kMaxCount);
  const std::int64_t hits = clamp_count(usage.prompt_cache_hit_tokens, prompt);
  const std::int64_t remainder = prompt - hits;
  // With a prompt of 100 and 30 hits the remainder is 70: a reported 50 stays and makes the prompt
  // count 80, a reported 90 becomes 70, and no report gives 70.
  const std::int64_t misses = clamp_count(usage.prompt_cache_miss_tokens.value_or(remainder), remainder);
  const std::int64_t completion = clamp_count(usage.completion_tokens, kMaxCount);

  LlmUsageCounts counts;
  counts.cache_hit_tokens = static_cast<std::int32_t>(hits);
  counts.cache_miss_tokens = static_cast<std::int32_t>(misses);
  counts.prompt_tokens = static_cast<std::int32_t>(std::min(hits + misses, kMaxCount));
  counts.completion_tokens = static_cast<std::int32_t>(completion);
  // Without a reported figure the field keeps the value the record starts with.
  if (usage.completion_tokens_details && usage.completion_tokens_details->reasoning_tokens) {
    counts.reasoning_tokens =
        static_cast<std::int32_t>(clamp_count(*usage.completion_tokens_details->reasoning_tokens, completion));
  }
  return counts;
}

}  // namespace hesk::meeting
