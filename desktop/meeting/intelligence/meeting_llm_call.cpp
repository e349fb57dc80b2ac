/*
 * Sends a chat-completion request to the configured provider and turns the answer into a reply,
 * either by collecting the body and parsing it once or by feeding it to a stream reader that
 * passes text pieces on as they arrive. Both paths open a usage recorder before anything is sent,
 * note the start time, and give the retry loop a sink for the body bytes. A call can then fail in
 * the exchange, in the transfer of the body, or in the content of the answer. Success alone
 * reaches the shared ending, which completes the usage record and measures the latency.
 */
#include "desktop/meeting/intelligence/meeting_llm_call.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "desktop/meeting/intelligence/detail/llm_exchange.h"
#include "desktop/meeting/intelligence/detail/llm_request_body.h"
#include "desktop/meeting/intelligence/detail/llm_stream_reader.h"
#include "desktop/meeting/intelligence/llm_failures.h"
#include "desktop/meeting/intelligence/llm_usage_counts.h"
#include "desktop/meeting/model/llm_wire.h"
#include "desktop/meeting/model/provider_usage.h"
#include "support/base/text.h"
#include "support/http/client.h"

namespace hesk::meeting {

namespace {

using support::http::Flow;

// The hint names a setting that is not read here: the caller puts the seconds into the request. A
// caller that takes them from another setting would have users told to change the wrong one.
constexpr detail::LlmExchangeTexts kBlockingTexts{
    "[meeting_engine] LLM request errored; retrying", "[meeting_engine] LLM transient error; retrying",
    " — provider timed out; increase TOLVANE_MEETING_AI_TIMEOUT_SECS or switch provider"};
// Separate wording lets a log line tell a streamed call from a blocking one and points the user at
// the chat's own time-out setting.
constexpr detail::LlmExchangeTexts kStreamTexts{
    "[meeting_engine] chat LLM request errored; retrying", "[meeting_engine] chat LLM transient error; retrying",
    " — provider timed out; increase TOLVANE_MEETING_CHAT_TIMEOUT_SECS or switch provider"};

// Deadlines count nanoseconds in 64 bits (about 292 years): a larger time-out knob would wrap
// round to a deadline already passed, so it is held at a year.
constexpr std::uint64_t kLongestTimeoutSecs = 365ULL * 24 * 3600;

// Each call resolves the clock once and uses that one for the recorder, the client, the retries
// and the latency, so their times stay comparable even when the caller left it null.
std::shared_ptr<support::Clock> clock_of(const MeetingLlmServices& services) {
  return services.clock ? services.clock : support::real_clock();
}

// `stream` changes just the body. The time-out is capped while still unsigned, before it becomes
// signed seconds: 120 stays 120, while 40,000,000 is cut to 31,536,000.
support::http::Request make_request(const MeetingLlmRequest& request, const MeetingLlmConfig& config, bool stream) {
  support::http::Request http = support::http::Request::post(config.endpoint_url);
  http.header(config.auth_header, config.auth_value);
  http.json_text(detail::chat_completion_body(config.provider, config.model, stream, request.max_tokens,
                                              request.system_prompt, request.user_message));
  // One deadline for the whole exchange; a stream must be complete within it too.
  http.timeout(std::chrono::seconds(std::min(request.timeout_secs, kLongestTimeoutSecs)));
  return http;
}

std::string empty_reply_error(std::string_view provider) {
  return fmt::format("meeting AI ('{}') returned an empty response", provider);
}

// Fractions are dropped, so 1,999.9 ms gives 1999. A negative difference is held at 0, because the
// cast to unsigned would turn it into an enormous latency.
std::uint64_t whole_ms_since(const support::Clock& clock, support::SteadyTime start) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

// Must be the last use of `config` and `recorder`: the provider and model names are moved out of
// the caller's configuration. The latency is read after the usage record is completed, so it
// includes that work.
MeetingLlmReply finish(ProviderUsageRecorder recorder, const LlmUsageCounts& counts, std::string text,
                       MeetingLlmConfig& config, const support::Clock& clock, support::SteadyTime start) {
  finish_provider_usage(std::move(recorder), counts);
  return MeetingLlmReply{std::move(text), std::move(config.provider), std::move(config.model),
                         whole_ms_since(clock, start)};
}

}  // namespace

support::Result<MeetingLlmReply> run_meeting_llm(const MeetingLlmServices& services, const MeetingLlmRequest& request,
                                                 MeetingLlmConfig config) {
  const std::shared_ptr<support::Clock> clock = clock_of(services);
  // Dropped unfinished on every way out but success, which records the call as failed.
  ProviderUsageRecorder recorder = begin_provider_usage(request.meeting_folder, request.feature_stage, config.provider,
                                                        config.model, config.deployment_credential, clock);
  const support::http::Request http = make_request(request, config, false);
  const support::http::HttpClient client({clock, services.env});
  const support::SteadyTime start = clock->now();

  // Nothing clears `body` between attempts, so the parse below needs the retry loop to pass on the
  // bytes of one response.
  std::string body;
  // Two layers of failure: a failed exchange returns from here with its own text, while a body
  // that broke off arrives as an error inside `received`.
  TRY_ASSIGN(support::http::StreamResult received,
             detail::exchange_with_retries(client, http, config.provider, config.auth_value, kBlockingTexts, *clock,
                                           [&](std::string_view piece) {
                                             body.append(piece);
                                             return Flow::Continue;
                                           }));
  // Bytes collected before the break are discarded. The wording matches the parse failure below,
  // since a cut body and malformed JSON mean the same to the user.
  if (!received) {
    return std::unexpected(fmt::format("meeting AI response from '{}' was unreadable (malformed or truncated): {}",
                                       config.provider, received.error().display()));
  }
  auto reply = read_cleanup_chat_response(body);
  if (!reply) {
    return std::unexpected(fmt::format("meeting AI response from '{}' was unreadable (malformed or truncated): {}",
                                       config.provider, reply.error()));
  }
  // A provider that sends no usage does not fail the call; the record is completed with default
  // counts.
  const LlmUsageCounts counts = reply->usage ? llm_usage_counts(*reply->usage) : LlmUsageCounts{};
  // Only the first choice is read. No choices, or content such as two spaces and a newline, both
  // end up as empty text and are refused on the next step.
  std::string text =
      reply->choices.empty() ? std::string() : std::string(support::trim(reply->choices.front().message.content));
  if (text.empty()) return std::unexpected(empty_reply_error(config.provider));
  return finish(std::move(recorder), counts, std::move(text), config, *clock, start);
}

support::Result<MeetingLlmReply> stream_meeting_llm(const MeetingLlmServices& services,
                                                    const MeetingLlmRequest& request, MeetingLlmConfig config,
                                                    std::string_view request_id, const MeetingChatEvents& app) {
  const std::shared_ptr<support::Clock> clock = clock_of(services);
  ProviderUsageRecorder recorder = begin_provider_usage(request.meeting_folder, request.feature_stage, config.provider,
                                                        config.model, config.deployment_credential, clock);
  const support::http::Request http = make_request(request, config, true);
  const support::http::HttpClient client({clock, services.env});
  const support::SteadyTime start = clock->now();

  // The callback holds references to `app` and `request_id`, so both must stay valid until the
  // call returns. Pieces go out untrimmed, so the pages may have received outer whitespace that
  // the returned text lacks.
  detail::LlmStreamReader reader([&](const std::string& piece) {
    emit_meeting_chat_delta(app, MeetingChatDelta{std::string(request_id), piece});
  });
  // A false from the reader ends the transfer early; `read_error` is checked afterwards to learn
  // whether the reader failed.
  TRY_ASSIGN(support::http::StreamResult received,
             detail::exchange_with_retries(
                 client, http, config.provider, config.auth_value, kStreamTexts, *clock,
                 [&](std::string_view piece) { return reader.feed(piece) ? Flow::Continue : Flow::Stop; }));
  if (!received) return std::unexpected("meeting AI stream read failed: " + received.error().display());
  // The reader is closed before its error, answer and counts are asked for, so the checks below
  // see whatever closing it changes.
  reader.finish();
  if (reader.read_error()) return std::unexpected("meeting AI stream read failed: " + *reader.read_error());

  std::string text(support::trim(reader.answer()));
  if (text.empty()) return std::unexpected(empty_reply_error(config.provider));
  // Text alone is not enough: how the stream ended decides whether the answer is accepted, and a
  // refusal drops the collected text. The empty check comes first, so a stream that broke off
  // without text is reported as an empty response.
  if (auto refused = check_llm_stream_end(config.provider, reader.saw_done(), reader.usage_seen())) {
    return std::unexpected(std::move(*refused));
  }
  return finish(std::move(recorder), reader.counts(), std::move(text), config, *clock, start);
}

}  // namespace hesk::meeting
