#pragma once
// How a meeting language-model call fails: the pause before a retry, the text of a final error
// status, and whether a finished stream may be accepted. Pure functions, also used on their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/time/clock.h"

namespace hesk::meeting {

// Attempts per call; only transport failures, 429 and 5xx use the later ones.
inline constexpr std::uint32_t kMeetingLlmAttempts = 3;

// The pause after attempt `attempt` (from 1) failed with `status` (0: no response). A 429 with a
// Retry-After of whole seconds waits that long, kept within 1 to 30 s; any other 429 backs off from
// 2 s (at most 30 s), everything else from 800 ms (at most 8 s), doubling per attempt.
support::Duration llm_retry_delay(int status, std::optional<std::string_view> retry_after, std::uint32_t attempt);

// Whether a status is worth another attempt.
bool is_retryable_llm_status(int status);

// The user's text for a final error status, quoting the trimmed body cut to 800 bytes.
std::string meeting_ai_http_error(std::string_view provider, int status, std::string_view body);

// None when a stream that ended this way is acceptable: it must have reached "[DONE]" and, from
// "deepseek", have carried a usage block.
std::optional<std::string> check_llm_stream_end(std::string_view provider, bool saw_done, bool usage_seen);

}  // namespace hesk::meeting
