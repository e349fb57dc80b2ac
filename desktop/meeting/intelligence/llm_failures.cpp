/*
 * Holds the retry and failure rules of a model call as functions of their arguments alone. The
 * delay picks between the server's own wait and a capped doubling, and the two text builders turn
 * a bad status or a cut stream into the message the user reads.
 */
#include "desktop/meeting/intelligence/llm_failures.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "desktop/meeting/model/meeting_text.h"
#include "support/base/text.h"

namespace hesk::meeting {

namespace {

using std::chrono::milliseconds;

// Digits only: a sign, a fraction or the date form of Retry-After gives none. A number too large
// for 64 bits also gives none, so the caller then backs off instead of waiting the 30 s maximum.
std::optional<std::uint64_t> whole_seconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

milliseconds backoff(std::int64_t base_ms, std::uint32_t doublings, std::int64_t cap_ms) {
  return milliseconds(std::min(base_ms << doublings, cap_ms));
}

}  // namespace

support::Duration llm_retry_delay(int status, std::optional<std::string_view> retry_after, std::uint32_t attempt) {
  // Attempt 0 is treated like attempt 1, which keeps the subtraction from wrapping. The limit of 5
  // keeps the shift small: a 429 waits 2, 4, 8, 16, then 30 s, other failures 0.8, 1.6, 3.2, 6.4,
  // then 8 s.
  const std::uint32_t doublings = std::min<std::uint32_t>(attempt > 0 ? attempt - 1 : 0, 5);
  if (status == 429) {
    if (retry_after) {
      if (auto seconds = whole_seconds(support::trim(*retry_after))) {
        // "0" becomes 1 s and "120" becomes 30 s.
        return std::chrono::seconds(std::clamp<std::uint64_t>(*seconds, 1, 30));
      }
    }
    return backoff(2000, doublings, 30000);
  }
  return backoff(800, doublings, 8000);
}

bool is_retryable_llm_status(int status) { return status == 429 || (status >= 500 && status <= 599); }

std::string meeting_ai_http_error(std::string_view provider, int status, std::string_view body) {
  const std::string quoted = truncate_error_body(support::trim(body));
  switch (status) {
    case 401:
    case 403:
      return fmt::format(
          "meeting AI authentication failed ({}) for '{}' — the API key is missing, invalid, or expired. {}", status,
          provider, quoted);
    case 429: return fmt::format("meeting AI rate-limited ({}) by '{}'. {}", status, provider, quoted);
    case 400:
    case 404:
    case 422:
      return fmt::format("meeting AI bad request ({}) for '{}' — likely an unsupported model or parameter. {}", status,
                         provider, quoted);
    default: return fmt::format("meeting AI provider error ({}) from '{}': {}", status, provider, quoted);
  }
}

std::optional<std::string> check_llm_stream_end(std::string_view provider, bool saw_done, bool usage_seen) {
  // Tested first, so a stream that broke off is reported as such even when its usage block is
  // absent too.
  if (!saw_done) return fmt::format("meeting AI stream from '{}' ended before [DONE]", provider);
  if (provider == "deepseek" && !usage_seen) {
    return std::string("meeting AI stream from 'deepseek' ended without usage metadata");
  }
  return std::nullopt;
}

}  // namespace hesk::meeting
