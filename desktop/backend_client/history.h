#pragma once
// The history of finished dictations as the backend keeps it: the entries, their audio, their
// deletion, and the trace of one dictation sent back for diagnosis.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "desktop/backend_client/endpoint.h"
#include "support/base/result.h"
#include "support/http/client.h"
#include "support/json/record.h"
#include "support/json/value.h"

namespace hesk::backend_client {

inline constexpr std::chrono::seconds kDictationTraceTimeout{10};

// One history entry; handed to the user interface with all seventeen keys, none as null.
struct Recording {
  std::string id;
  std::int64_t timestamp_ms = 0;
  std::string transcript;
  std::string polished;
  std::optional<std::string> final_text;
  std::int64_t word_count = 0;
  double recording_seconds = 0.0;
  std::string model_used;
  std::optional<double> confidence;
  std::optional<std::int64_t> transcribe_ms;
  std::optional<std::int64_t> embed_ms;
  std::optional<std::int64_t> polish_ms;
  std::optional<std::string> target_app;
  std::int64_t edit_count = 0;
  std::string source;
  std::optional<std::string> audio_id;
  std::optional<std::string> enriched_transcript;

  friend bool operator==(const Recording&, const Recording&) = default;
  static support::json::RecordDescriptor<Recording> describe();
};

// GET "/v1/history?limit={limit}" (and "&before={before}" when given), no time-out; the body is
// a JSON array of entries, one bad entry failing the whole list. The status is not tested.
// Errors: "get history failed: {}", "parse history failed: {}".
support::Result<std::vector<Recording>> fetch_history(const support::http::HttpClient& client,
                                                      const BackendEndpoint& endpoint, std::int64_t limit,
                                                      std::optional<std::int64_t> before);

// DELETE "/v1/recordings/{id}". Errors: "delete recording failed: {}", "delete error: {status}".
support::Result<> delete_recording(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                   std::string_view id);

// GET of recording_audio_url: the audio bytes unchanged, their format unexamined. Errors: "audio
// fetch failed: {}", "audio fetch error: {status}" (body unread), "audio read failed: {}".
support::Result<std::string> fetch_recording_audio(const support::http::HttpClient& client,
                                                   const BackendEndpoint& endpoint, std::string_view recording_id);

// POST "/v1/observability/dictation/{recording_id}/trace" with {"dictation_trace_json": trace},
// 10 s; a 2xx status is success and the body is not read. Errors: "patch dictation trace failed:
// {}", "patch dictation trace HTTP {status}".
support::Result<> send_dictation_trace(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                       std::string_view recording_id, const support::json::Value& trace);

// The background upload the dictation pipeline starts after a paste (it runs this on its own
// task and never waits): one attempt; a failure is only logged, at warning level.
void upload_dictation_trace(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                            const std::string& recording_id, const support::json::Value& trace);

}  // namespace hesk::backend_client
