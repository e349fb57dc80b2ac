#pragma once
// The dictation polish request: the recording and the local transcript go to the backend, which
// answers with a voice event stream (voice_stream.h) ending in the polished text.

#include <optional>
#include <string>
#include <vector>

#include "desktop/backend_client/endpoint.h"
#include "desktop/backend_client/transcript_meta.h"
#include "desktop/backend_client/voice_stream.h"
#include "support/http/client.h"
#include "support/http/request.h"
#include "support/json/value.h"

namespace hesk::backend_client {

inline constexpr std::string_view kVoicePolishPath = "/v1/voice/polish";
// The whole exchange, streamed body included.
inline constexpr std::chrono::seconds kVoicePolishTimeout{120};
// Characters of the focused field's text that go with a dictation.
inline constexpr std::size_t kScreenContextChars = 500;

struct PolishInputs {
  std::string wav;  // a complete WAV file, sent unchanged; may be empty
  std::optional<support::json::Value> client_trace;
  std::optional<std::string> target_app;
  std::optional<std::string> client_run_id;
  std::optional<std::string> pre_transcript;
  std::optional<TranscriptMeta> pre_transcript_meta;
  std::optional<std::string> repair_mode;
  std::optional<std::string> screen_context;
  bool message_polish = false;
};

// The multipart form, in its fixed order, each field only when it applies: "audio" (file
// "recording.wav", "audio/wav") for a non-empty WAV, then "target_app", "client_run_id",
// "client_trace_json", "pre_transcript", "pre_transcript_meta", "repair_mode", "screen_context"
// (its first 500 characters, untrimmed, unless those are blank) and "message_polish_mode" =
// "true" when message polish is on. Given but empty texts are still sent.
std::vector<support::http::MultipartPart> polish_form(const PolishInputs& inputs);

// Posts the form to the backend's polish route and reads the event stream, handing each event
// to `observer`. Blocks until the body has ended or the request failed; run it on a pool for
// blocking work. Errors: "glossmere request failed: {}" when no answer arrived; for a status
// outside 2xx the message of api_error_from_body("voice/polish", ...) (the observer gets one
// Error event first); else the stream reader's texts.
VoiceResult stream_voice_polish(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                const PolishInputs& inputs, const VoiceObserver& observer);

// Re-polishes a saved recording: only the audio, message polish off, every event ignored.
VoiceResult polish_saved_wav(const support::http::HttpClient& client, const BackendEndpoint& endpoint, std::string wav);

}  // namespace hesk::backend_client
