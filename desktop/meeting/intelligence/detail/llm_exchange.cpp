/*
 * Sends one request with a limited number of attempts and passes a successful reply to the
 * caller's sink as it arrives. The response head steers each attempt: success sends the pieces to
 * the sink, while another status collects them for the error text. Without a head the attempt
 * counts as a connection failure and is repeated while attempts remain; an error status is
 * repeated only when it is a retryable one. Other outcomes end the exchange, and an error body is
 * masked before it goes into the message.
 */
#include "desktop/meeting/intelligence/detail/llm_exchange.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <optional>

#include "core/reporter/upstream_redaction.h"
#include "desktop/meeting/intelligence/llm_failures.h"
#include "desktop/meeting/intelligence/log_targets.h"
#include "support/log/log.h"

namespace hesk::meeting::detail {

namespace {

constexpr std::string_view kNetworkHint = " — check network / provider availability";

using support::http::Flow;
using support::http::ResponseHead;

// The header's value when it is printable ASCII, as a header value must be to be read as text.
std::optional<std::string> ascii_header(const ResponseHead& head, std::string_view name) {
  std::optional<std::string> value = head.headers.get(name);
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    // One byte outside the range makes the whole header count as absent, so the delay is worked
    // out without it.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return value;
}

std::string delay_ms_text(support::Duration delay) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
}

// The error body as it may be logged and shown: the credential, also without its scheme
// ("Bearer "), and any key-shaped token masked.
std::string masked_body(std::string_view body, std::string_view credential) {
  const std::size_t space = credential.find(' ');
  // For "Bearer abc" both the whole text and "abc" are masked, as a reply may repeat the token
  // without its scheme.
  const std::array<std::string_view, 2> secrets = {
      credential, space == std::string_view::npos ? std::string_view() : credential.substr(space + 1)};
  return core::redact_upstream_text(body, secrets);
}

}  // namespace

support::Result<support::http::StreamResult> exchange_with_retries(
    const support::http::HttpClient& client, const support::http::Request& request, std::string_view provider,
    std::string_view credential, const LlmExchangeTexts& texts, support::Clock& clock, const LlmBodySink& sink) {
  // Attempts count from 1, the first send included. The loop needs no end condition: both
  // `continue` paths require an attempt to be left, so the last pass returns.
  for (std::uint32_t attempt = 1;; ++attempt) {
    // Head and error body are new for each attempt, so nothing from a failed one leaks into the
    // next. The callbacks refer to these locals.
    std::optional<ResponseHead> head;
    std::string error_body;
    support::http::StreamHandler handler;
    handler.on_head = [&](const ResponseHead& received) {
      head = received;
      return Flow::Continue;
    };
    handler.on_chunk = [&](std::string_view piece) {
      // The sink's own answer is handed back, so the sink decides whether the stream goes on.
      if (head && head->is_success()) return sink(piece);
      error_body.append(piece);
      return Flow::Continue;
    };
    support::http::StreamResult result = client.send_streaming(request, handler);

    if (!head) {
      // No response at all. The error names the URL only; the key travels in a header.
      const support::http::HttpError error =
          result ? support::http::HttpError::other(request.url, "no response head") : result.error();
      if (attempt < kMeetingLlmAttempts) {
        support::log::warn(kMeetingLlmLog, std::string(texts.errored_warning),
                           {{"attempt", std::to_string(attempt)}, {"error", error.display()}});
        // Status 0 stands for no response, and there is no header to take a delay from.
        clock.sleep_for(llm_retry_delay(0, std::nullopt, attempt));
        continue;
      }
      return std::unexpected(fmt::format("meeting AI request to '{}' failed: {}{}", provider, error.display(),
                                         error.is_timeout() ? texts.timeout_hint : kNetworkHint));
    }
    // Returned even when the stream broke after the head, so the caller must still check the
    // result. It is not repeated, because the sink may already hold part of the reply.
    if (head->is_success()) return result;

    const int status = head->status;
    if (!result) error_body.clear();  // a body that could not be read counts as empty
    const std::optional<std::string> retry_after = ascii_header(*head, "Retry-After");
    // On the last attempt a retryable status falls through to the error below.
    if (attempt < kMeetingLlmAttempts && is_retryable_llm_status(status)) {
      const support::Duration delay =
          llm_retry_delay(status, retry_after ? std::optional<std::string_view>(*retry_after) : std::nullopt, attempt);
      support::log::warn(kMeetingLlmLog, std::string(texts.transient_warning),
                         {{"attempt", std::to_string(attempt)},
                          {"status", std::to_string(status)},
                          {"delay_ms", delay_ms_text(delay)}});
      clock.sleep_for(delay);
      continue;
    }
    return std::unexpected(meeting_ai_http_error(provider, status, masked_body(error_body, credential)));
  }
}

}  // namespace hesk::meeting::detail
