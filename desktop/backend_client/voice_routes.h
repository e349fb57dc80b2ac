#pragma once
// The dictation pipeline's other backend routes: the streamed repair, refinement and text
// polish (each answered with a voice event stream, voice_stream.h), the run telemetry patch and
// the developer problem requests.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/backend_client/api_error.h"
#include "desktop/backend_client/endpoint.h"
#include "desktop/backend_client/transcript_meta.h"
#include "desktop/backend_client/voice_stream.h"
#include "support/base/result.h"
#include "support/http/client.h"
#include "support/json/value.h"

namespace hesk::backend_client {

// The whole exchange of every streamed route, the stream included.
inline constexpr std::chrono::seconds kVoiceStreamTimeout{120};
inline constexpr std::chrono::seconds kTelemetryPatchTimeout{3};
inline constexpr std::chrono::seconds kProblemTranscribeTimeout{90};
inline constexpr std::chrono::seconds kProblemSolveTimeout{120};

// POST "/v1/voice/repair" with the pipeline's JSON body (transcript, previous_output,
// target_app, output_language, audio_id, enriched_transcript, reason). Errors: "voice repair
// request failed: {}"; "voice/repair error {status}: {body cut to 300 bytes}"; else the stream
// reader's texts.
VoiceResult stream_voice_repair(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                const support::json::Value& body, const VoiceObserver& observer);

// POST "/v1/text/refine-last" with {source_text, previous_output, tone}. Errors: "text refine
// request failed: {}"; "text/refine-last error {status}: {body cut to 300 bytes}"; the stream's.
VoiceResult stream_text_refine_last(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                    const support::json::Value& body, const VoiceObserver& observer);

// POST "/v1/text/polish" with {text, target_app, tone_override}. Errors: "text polish request
// failed: {}"; the message of api_error_from_body("text/polish", ...); the stream's.
VoiceResult stream_text_polish(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                               const support::json::Value& body, const VoiceObserver& observer);

// PATCH "/v1/telemetry/runs/{run_id}" with one run's telemetry record, 3 s. Errors: "telemetry
// patch failed: {}", "telemetry patch error: {status}".
support::Result<> patch_telemetry_run(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                      std::string_view run_id, const support::json::Value& patch);

// The local transcript of a problem dictation with its metadata: the backend reads one with the
// other, so the two always go together.
struct ProblemTranscript {
  std::string text;
  TranscriptMeta meta;
};

struct ProblemTranscribeInputs {
  std::string wav;  // sent as "audio" ("problem-recording.wav", "audio/wav") when not empty
  std::optional<std::string> client_run_id;
  std::optional<ProblemTranscript> pre_transcript;
};

// The multipart form, in this order: "audio" when there is a WAV, "client_run_id" when there is
// one, and "pre_transcript" followed by "pre_transcript_meta" when there is a local transcript.
std::vector<support::http::MultipartPart> problem_transcribe_form(const ProblemTranscribeInputs& inputs);

// POST "/v1/problem/transcribe", 90 s. The answer as JSON, for the caller's record. Errors
// (message, with a code only for an error status): "problem transcribe request failed: {}";
// api_error_from_body("problem/transcribe", ...); "problem transcribe response parse failed: {}".
std::expected<support::json::Value, ApiError> problem_transcribe(const support::http::HttpClient& client,
                                                                 const BackendEndpoint& endpoint,
                                                                 const ProblemTranscribeInputs& inputs);

// POST "/v1/problem/solve" with the caller's request record, 120 s. The answer as JSON (its
// "latency_ms" reads as ProblemSolveLatency). Errors: "problem solve request failed: {}";
// api_error_from_body("problem/solve", ...); "problem solve response parse failed: {}".
std::expected<support::json::Value, ApiError> problem_solve(const support::http::HttpClient& client,
                                                            const BackendEndpoint& endpoint,
                                                            const support::json::Value& request);

}  // namespace hesk::backend_client
