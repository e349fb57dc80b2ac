/*
 * Sends one dictation to the backend as a multipart form and relays the event stream that comes
 * back. stream_voice_polish logs the start, has polish_form build the fields, sets callbacks for
 * the response head, a transport failure and a failing status, then blocks in send_voice_stream
 * until the exchange ends. Events reach the observer during the call, while the outcome is the
 * return value. polish_saved_wav takes the same path with audio alone.
 */
#include "desktop/backend_client/voice_polish.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "desktop/backend_client/api_error.h"
#include "desktop/backend_client/log_target.h"
#include "desktop/backend_client/request.h"
#include "desktop/backend_client/voice_stream_send.h"
#include "support/base/request_error.h"
#include "support/base/text.h"
#include "support/base/utf8.h"
#include "support/http/status.h"
#include "support/log/log.h"

namespace hesk::backend_client {

namespace {

using support::http::MultipartPart;

// Wording for the log lines only; the form writes its own "true".
std::string_view flag(bool value) { return value ? "true" : "false"; }

// The screen context as sent: its first characters, unless they hold nothing but white space.
std::optional<std::string> sent_screen_context(const std::optional<std::string>& context) {
  if (!context) return std::nullopt;
  // Cuts before testing for blanks, so only text that would really be sent counts: with 500 spaces
  // followed by a word, the head is blank and the field is left out. trim serves the test alone.
  std::string head = support::cut_to_chars(*context, kScreenContextChars);
  if (support::trim(head).empty()) return std::nullopt;
  return head;
}

// Records sizes, counts and presence flags instead of the transcript and screen text, which are
// the user's own words. A set but empty transcript shows as present with zero characters.
void log_request_start(const PolishInputs& inputs) {
  support::log::info(kLogTarget, [&] {
    // Capped like the form's field, so a context of 1200 characters is logged as 500.
    const std::size_t screen_chars =
        inputs.screen_context ? std::min(support::count_scalars(*inputs.screen_context), kScreenContextChars) : 0;
    return fmt::format(
        "[api] voice/polish request start run_id={} wav_bytes={} pre_transcript_present={} "
        "pre_chars={} pre_words={} pre_meta={} message_polish={} repair_mode={} "
        "screen_context_chars={} target_app_present={}",
        inputs.client_run_id.value_or("none"), inputs.wav.size(), flag(inputs.pre_transcript.has_value()),
        inputs.pre_transcript ? support::count_scalars(*inputs.pre_transcript) : 0,
        inputs.pre_transcript ? support::count_words(*inputs.pre_transcript) : 0,
        flag(inputs.pre_transcript_meta.has_value()), flag(inputs.message_polish), flag(inputs.repair_mode.has_value()),
        screen_chars, flag(inputs.target_app.has_value()));
  });
}

// Step 9 of a failed status: the error the observer sees and the text the caller gets.
std::string failed_status(int status, const std::string& body, const VoiceObserver& observer) {
  // Event message and returned text both come from this one ApiError, so they agree. The unchanged
  // body goes into diagnostic.
  ApiError api = api_error_from_body("voice/polish", static_cast<std::uint16_t>(status), body);
  VoiceStreamError error;
  error.message = api.display();
  error.error_code = api.code();
  error.diagnostic = body;
  // keep_last lets a body that repeats a key still be read, taking the later value. A body that is
  // not a JSON object skips the block below, and its four fields keep their defaults.
  auto value = support::json::Value::parse(body, support::json::Duplicates::keep_last);
  if (value && value->is_object()) {
    // The record's own reading rules apply to these four; its message is ours.
    VoiceStreamError from_body = parse_voice_error(*value, {});
    error.run_id = std::move(from_body.run_id);
    error.audio_id = std::move(from_body.audio_id);
    error.retryable = from_body.retryable;
    error.owned_by_tolvane = from_body.owned_by_tolvane;
  }
  // The event has to go out before the text is returned, because the observer is promised its
  // Error event ahead of the failure.
  observer(std::move(error));
  return api.display();
}

}  // namespace

std::vector<MultipartPart> polish_form(const PolishInputs& inputs) {
  std::vector<MultipartPart> parts;
  if (!inputs.wav.empty()) parts.push_back(MultipartPart::file("audio", inputs.wav, "recording.wav", "audio/wav"));
  if (inputs.target_app) parts.push_back(MultipartPart::text("target_app", *inputs.target_app));
  if (inputs.client_run_id) parts.push_back(MultipartPart::text("client_run_id", *inputs.client_run_id));
  if (inputs.client_trace) parts.push_back(MultipartPart::text("client_trace_json", inputs.client_trace->dump()));
  if (inputs.pre_transcript) parts.push_back(MultipartPart::text("pre_transcript", *inputs.pre_transcript));
  // Tested apart from pre_transcript, so metadata can go out without a transcript; a caller
  // wanting the pair must set both.
  if (inputs.pre_transcript_meta) {
    parts.push_back(MultipartPart::text("pre_transcript_meta", transcript_meta_json(*inputs.pre_transcript_meta)));
  }
  if (inputs.repair_mode) parts.push_back(MultipartPart::text("repair_mode", *inputs.repair_mode));
  if (auto context = sent_screen_context(inputs.screen_context)) {
    parts.push_back(MultipartPart::text("screen_context", std::move(*context)));
  }
  // Off is expressed by leaving the field out, not by sending "false".
  if (inputs.message_polish) parts.push_back(MultipartPart::text("message_polish_mode", "true"));
  return parts;
}

VoiceResult stream_voice_polish(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                const PolishInputs& inputs, const VoiceObserver& observer) {
  const support::Clock& clock = *client.services().clock;
  // Taken before the form is built, so the time logged in on_head covers preparing the request as
  // well as waiting for the backend.
  const support::SteadyTime start = clock.now();
  log_request_start(inputs);

  auto request = backend_request(support::http::Method::Post, endpoint, kVoicePolishPath);
  request.header("Accept", "text/event-stream");
  request.multipart(polish_form(inputs));
  request.timeout(kVoicePolishTimeout);

  VoiceStreamTexts texts;
  // Captures locals by reference, which relies on send_voice_stream being done with the callbacks
  // before this function returns. duration_cast drops fractions, so 1234.9 ms is logged as 1234.
  texts.on_head = [&](int status) {
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
    support::log::info(kLogTarget,
                       fmt::format("[api] voice/polish response headers run_id={} status={} after={}ms "
                                   "pre_transcript_present={} wav_bytes={}",
                                   inputs.client_run_id.value_or("none"), support::http::status_text(status),
                                   after.count(), flag(inputs.pre_transcript.has_value()), inputs.wav.size()));
  };
  texts.transport = [](const std::string& cause) { return support::request_failed("glossmere request", cause); };
  // Goes through failed_status so that the observer hears of the failure too; the transport
  // callback above produces text alone.
  texts.status = [&observer](int status, const std::string& body) { return failed_status(status, body, observer); };
  return send_voice_stream(client, request, observer, texts);
}

VoiceResult polish_saved_wav(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                             std::string wav) {
  // The defaults shape the form: a non-empty WAV gives the single part "audio", an empty one no
  // part at all. The start log then shows run_id=none.
  PolishInputs inputs;
  inputs.wav = std::move(wav);
  return stream_voice_polish(client, endpoint, inputs, [](VoiceStreamEvent) {});
}

}  // namespace hesk::backend_client
