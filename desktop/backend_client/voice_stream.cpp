/*
 * Turns the raw bytes of a voice event stream into observer calls and one final result. Each piece
 * is cut into lines, a line either sets the event name or carries JSON data, and the data goes to
 * the handler for its name or, failing that, its shape. The handlers call the observer at once and
 * remember the last done record and the last error message, from which finish() picks the result.
 * A reading failure is kept as well and blocks further pieces.
 */
#include "desktop/backend_client/voice_stream.h"

#include <fmt/format.h>

#include <utility>

#include "core/lines/stream_lines.h"
#include "desktop/backend_client/log_target.h"
#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::backend_client {

namespace {

using support::json::Value;

constexpr std::string_view kNoDoneText = "SSE stream ended without a `done` event";

// An absent key, a null and a value of another type all give none, so callers need a single
// fallback.
std::optional<std::string> string_of(const Value& value, std::string_view key) {
  const Value* member = value.find(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return *member->get_string();
}

std::optional<bool> bool_of(const Value& value, std::string_view key) {
  const Value* member = value.find(key);
  if (member == nullptr) return std::nullopt;
  return member->as_bool();
}

// A missing latency object, a missing key and a value that is no integer all read as 0, so 0 can
// also mean not reported.
std::int64_t latency_of(const Value* latency, std::string_view key) {
  if (latency == nullptr || !latency->is_object()) return 0;
  const Value* member = latency->find(key);
  if (member == nullptr) return 0;
  return member->as_i64().value_or(0);
}

// How many bytes a UTF-8 sequence starting with `lead` has; 0 for a byte no sequence starts with.
std::size_t sequence_length(unsigned char lead) {
  // 0xC0 and 0xC1 could only start overlong forms, and bytes above 0xF4 would pass U+10FFFF, so
  // they get 0 like stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// What is wrong with a line that is not UTF-8, and where: a sequence cut off by the end of the
// line reads differently from a byte that can never be there.
std::string describe_utf8_fault(const hesk::core::StreamLineError& fault) {
  std::string_view rest = std::string_view(fault.line_bytes).substr(fault.valid_up_to);
  const std::size_t needed = rest.empty() ? 0 : sequence_length(static_cast<unsigned char>(rest[0]));
  bool truncated = needed > rest.size();
  // The bytes that did arrive must be continuation bytes (10xxxxxx). A line ending in E2 82 needs
  // 3 bytes and has 2, and 0x82 fits, so it is incomplete; one ending in E2 41 is invalid, as 0x41
  // does not fit.
  for (std::size_t i = 1; truncated && i < rest.size(); ++i) {
    truncated = (static_cast<unsigned char>(rest[i]) & 0xC0) == 0x80;
  }
  return fmt::format("{} sequence at byte {} of a {}-byte line", truncated ? "incomplete" : "invalid",
                     fault.valid_up_to, fault.line_bytes.size());
}

}  // namespace

std::optional<VoiceDone> parse_voice_done(const Value& value) {
  auto recording_id = string_of(value, "recording_id");
  if (!recording_id) return std::nullopt;
  VoiceDone done;
  done.recording_id = std::move(*recording_id);
  done.transcript = string_of(value, "transcript").value_or("");
  done.polished = string_of(value, "polished").value_or("");
  done.model_used = string_of(value, "model_used").value_or("");
  if (const Value* confidence = value.find("confidence")) done.confidence = confidence->as_double();
  // A count of 4294967297 (2^32 + 1) is therefore stored as 1.
  if (const Value* examples = value.find("examples_used")) {
    // The low 32 bits of a non-negative integer; anything else counts as none used.
    done.examples_used = static_cast<std::uint32_t>(examples->as_u64().value_or(0));
  }
  done.audio_id = string_of(value, "audio_id");
  done.source = string_of(value, "source");
  done.target_app = string_of(value, "target_app");
  done.output_language = string_of(value, "output_language");
  done.enriched_transcript = string_of(value, "enriched_transcript");
  // This may be null; latency_of takes that and gives 0 for all five times.
  const Value* latency = value.find("latency_ms");
  done.transcribe_ms = latency_of(latency, "transcribe");
  done.embed_ms = latency_of(latency, "embed");
  done.retrieve_ms = latency_of(latency, "retrieve");
  done.polish_ms = latency_of(latency, "polish");
  done.total_ms = latency_of(latency, "total");
  return done;
}

VoiceStreamError parse_voice_error(const Value& value, std::string message) {
  VoiceStreamError error;
  error.message = std::move(message);
  error.run_id = string_of(value, "run_id");
  error.audio_id = string_of(value, "audio_id");
  error.error_code = string_of(value, "error_code");
  error.diagnostic = string_of(value, "diagnostic");
  // An absent flag stays empty, so the observer can tell it from an explicit false.
  error.retryable = bool_of(value, "retryable");
  error.owned_by_tolvane = bool_of(value, "owned_by_tolvane");
  return error;
}

VoiceSseReader::VoiceSseReader(VoiceObserver observer, std::size_t max_line_bytes)
    : observer_(std::move(observer)), max_line_bytes_(max_line_bytes) {}

bool VoiceSseReader::feed(std::string_view piece) {
  // The first failure is final: later pieces are ignored and cannot replace its text.
  if (failure_) return false;
  // Lines are cut on raw bytes before decoding, so a character split between pieces stays whole.
  auto lines = hesk::core::split_stream_lines(buffer_, piece);
  // On bad UTF-8 the loop below is not reached, so no line completed by this piece is handled.
  if (!lines) {
    failure_ = "invalid UTF-8 in SSE stream: " + describe_utf8_fault(lines.error());
    return false;
  }
  // A line over the limit fails wherever the pieces happen to end: whole in this piece, or
  // still waiting for its line feed.
  for (const std::string& line : *lines) {
    // A line of exactly the limit still passes. Lines before the long one have already reached the
    // observer by now.
    if (line.size() > max_line_bytes_) return fail_line_too_long();
    handle_line(line);
  }
  // What is left in the buffer is an unfinished line; checking it here keeps a stream without line
  // feeds from growing it piece after piece.
  if (buffer_.size() > max_line_bytes_) return fail_line_too_long();
  return true;
}

bool VoiceSseReader::fail_line_too_long() {
  failure_ = fmt::format("SSE stream line longer than {} bytes", max_line_bytes_);
  buffer_.clear();
  return false;
}

VoiceResult VoiceSseReader::finish() && {
  // The order of these tests is the precedence: a done record is lost to a later reading failure,
  // but wins over an error event even when the error came after it. The members are moved out, so
  // the reader is spent afterwards.
  if (failure_) return std::unexpected(std::move(*failure_));
  if (last_done_) return std::move(*last_done_);
  if (last_error_message_) return std::unexpected(std::move(*last_error_message_));
  return std::unexpected(std::string(kNoDoneText));
}

VoiceResult VoiceSseReader::fail(std::string_view transport_description) && {
  return std::unexpected(fmt::format("stream error: {}", transport_description));
}

void VoiceSseReader::handle_line(std::string_view raw) {
  std::string_view line = support::trim(raw);
  if (line.empty()) {
    // A blank line ends the event, and the name must not leak into the next one. Until then it
    // stays, so several data lines under one name are each parsed and dispatched on their own.
    event_name_.clear();
    return;
  }
  if (line.starts_with("event: ")) {
    event_name_ = std::string(support::trim(line.substr(7)));
    return;
  }
  if (!line.starts_with("data: ")) return;  // comments, id:, retry:, fields without the blank
  std::string_view data = support::trim(line.substr(6));
  if (data == "[DONE]") return;  // not the end: the body's end is
  auto value = Value::parse(data, support::json::Duplicates::keep_last);
  // One bad data line is logged and skipped; the stream goes on.
  if (!value) {
    support::log::warn(kLogTarget, fmt::format("[api] unparseable SSE data: {}", data));
    return;
  }
  dispatch(*value);
}

void VoiceSseReader::dispatch(const Value& value) {
  // A known name settles the handler: a "token" event without a string token is dropped there and
  // is not tried as another kind.
  if (event_name_ == "token") return dispatch_token(value, true);
  if (event_name_ == "status") return dispatch_status(value);
  if (event_name_ == "done") return dispatch_done(value);
  if (event_name_ == "error") return dispatch_error(value);
  // Unnamed (or unknown) events are told apart by their shape, first match wins.
  if (string_of(value, "token")) return dispatch_token(value, false);
  if (string_of(value, "phase")) return dispatch_status(value);
  // Only the key's presence counts here, so {"recording_id": 7, "message": "x"} goes to
  // dispatch_done, which drops it, and never becomes an error event.
  if (value.find("recording_id") != nullptr) return dispatch_done(value);
  if (string_of(value, "message")) return dispatch_error(value);
}

void VoiceSseReader::dispatch_token(const Value& value, bool log_token) {
  auto token = string_of(value, "token");
  if (!token) return;
  // This has to come before the move below, which takes the text out of token.
  if (log_token) support::log::debug(kLogTarget, [&] { return fmt::format("[api] token: {}", *token); });
  observer_(VoiceToken{std::move(*token)});
}

void VoiceSseReader::dispatch_status(const Value& value) {
  auto phase = string_of(value, "phase");
  if (!phase) return;
  observer_(VoiceStatus{std::move(*phase), string_of(value, "transcript")});
}

void VoiceSseReader::dispatch_done(const Value& value) {
  auto done = parse_voice_done(value);
  if (!done) return;
  // The observer gets a copy, since the record is still needed for finish(); a later done event
  // replaces it.
  observer_(*done);
  last_done_ = std::move(done);
}

void VoiceSseReader::dispatch_error(const Value& value) {
  auto message = string_of(value, "message");
  if (!message) return;
  // The message is copied before the next line moves it away. An error event does not end the
  // reading, so a done record may still follow and win.
  last_error_message_ = *message;
  observer_(parse_voice_error(value, std::move(*message)));
}

}  // namespace hesk::backend_client
