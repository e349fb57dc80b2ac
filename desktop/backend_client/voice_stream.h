#pragma once
// The reader of the backend's voice event streams (polish, repair, refine and text polish all
// answer with one). It turns the body into events for the caller's observer and ends with the
// stream's final result. It knows nothing of the user interface: callers' observers decide what
// an event becomes.
//
//   VoiceSseReader reader(observer);
//   for each piece of the body: if (!reader.feed(piece)) stop reading;
//   body ended:        return std::move(reader).finish();
//   transport failure: return std::move(reader).fail(error.display());

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/backend_client/sse_line_limit.h"
#include "support/base/result.h"
#include "support/json/value.h"

namespace hesk::backend_client {

// The final result of a stream.
struct VoiceDone {
  std::string recording_id;
  std::string transcript;
  std::string polished;
  std::string model_used;
  std::optional<double> confidence;
  std::uint32_t examples_used = 0;
  std::optional<std::string> audio_id;
  std::optional<std::string> source;
  std::optional<std::string> target_app;
  std::optional<std::string> output_language;
  std::optional<std::string> enriched_transcript;
  std::int64_t transcribe_ms = 0;
  std::int64_t embed_ms = 0;
  std::int64_t retrieve_ms = 0;
  std::int64_t polish_ms = 0;
  std::int64_t total_ms = 0;

  friend bool operator==(const VoiceDone&, const VoiceDone&) = default;
};

// An error event of the stream, or a failed status of the polish request.
struct VoiceStreamError {
  std::string message;
  std::optional<std::string> run_id;
  std::optional<std::string> audio_id;
  std::optional<std::string> error_code;
  std::optional<std::string> diagnostic;
  std::optional<bool> retryable;
  std::optional<bool> owned_by_tolvane;

  friend bool operator==(const VoiceStreamError&, const VoiceStreamError&) = default;
};

struct VoiceStatus {
  std::string phase;
  std::optional<std::string> transcript;
  friend bool operator==(const VoiceStatus&, const VoiceStatus&) = default;
};

struct VoiceToken {
  std::string token;
  friend bool operator==(const VoiceToken&, const VoiceToken&) = default;
};

using VoiceStreamEvent = std::variant<VoiceStatus, VoiceToken, VoiceDone, VoiceStreamError>;

// Called synchronously, in stream order, on the thread that reads the body; it must return
// quickly and cannot stop the read.
using VoiceObserver = std::function<void(VoiceStreamEvent)>;

// The final done record, or the error text the caller hands on.
using VoiceResult = support::Result<VoiceDone>;

// The done record of a done event's JSON object; none when "recording_id" is absent or not a
// string. Every other field has its own fallback for an absent or wrongly typed value.
std::optional<VoiceDone> parse_voice_done(const support::json::Value& value);

// The error record of an error event's JSON object, whose "message" the caller already took.
VoiceStreamError parse_voice_error(const support::json::Value& value, std::string message);

// One response body's reader. Not thread-safe; one per body.
class VoiceSseReader {
 public:
  explicit VoiceSseReader(VoiceObserver observer, std::size_t max_line_bytes = kMaxSseLineBytes);

  // Takes the next piece of the body (pieces follow the network, not the lines). False once the
  // read has ended with an error; the caller stops reading and calls finish().
  bool feed(std::string_view piece);

  // The body has ended (or the caller stopped after feed() said false). A last line without a
  // line feed is dropped unread. The result: a reading error; else the last done record; else
  // the last error event's message; else "SSE stream ended without a `done` event".
  VoiceResult finish() &&;

  // The transfer failed while the body was arriving: "stream error: {description}", whatever
  // came before.
  VoiceResult fail(std::string_view transport_description) &&;

 private:
  bool fail_line_too_long();
  void handle_line(std::string_view line);
  void dispatch(const support::json::Value& value);
  void dispatch_token(const support::json::Value& value, bool log_token);
  void dispatch_status(const support::json::Value& value);
  void dispatch_done(const support::json::Value& value);
  void dispatch_error(const support::json::Value& value);

  VoiceObserver observer_;
  std::size_t max_line_bytes_;
  std::string buffer_;
  std::string event_name_;
  std::optional<VoiceDone> last_done_;
  std::optional<std::string> last_error_message_;
  std::optional<std::string> failure_;
};

}  // namespace hesk::backend_client
