#pragma once
// The provider's usage report turned into the counts of a usage row: each within 0 to the signed
// 32-bit maximum, the cache counts never more than the prompt, reasoning never more than the
// completion.

#include "desktop/meeting/model/llm_wire.h"
#include "desktop/meeting/model/provider_usage.h"

namespace hesk::meeting {

// A reply without a usage report counts as the zero record.
using LlmUsageCounts = ProviderUsageCounts;

// The miss count is the reported one when there is one, else what the hits leave of the prompt;
// the prompt count is then hits plus misses, so a reported miss count below the remainder lowers it.
LlmUsageCounts llm_usage_counts(const DeepSeekUsageResponse& usage);

}  // namespace hesk::meeting
