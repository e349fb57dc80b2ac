#pragma once
// The backend's records of voice runs (one polish of one recording, with its attempts) and the
// requests of the dictation pipeline's retry and outcome reports.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "desktop/backend_client/endpoint.h"
#include "support/base/result.h"
#include "support/http/client.h"
#include "support/json/record.h"

namespace hesk::backend_client {

struct VoiceRun {
  std::string run_id;
  std::optional<std::string> audio_id;
  std::string mode;
  std::optional<std::string> target_app;
  std::string status;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  bool retryable = false;
  bool owned_by_tolvane = false;
  std::int64_t attempt_count = 0;
  std::int64_t updated_at_ms = 0;

  friend bool operator==(const VoiceRun&, const VoiceRun&) = default;
  static support::json::RecordDescriptor<VoiceRun> describe();
};

// A missing "run" and a null one both mean no failed run.
struct LatestFailedVoiceRunResponse {
  std::optional<VoiceRun> run;

  static support::json::RecordDescriptor<LatestFailedVoiceRunResponse> describe();
};

// GET "/v1/voice-runs/latest-failed", no time-out; the status is not tested. Errors: "latest
// failed voice run failed: {}", "parse latest failed voice run failed: {}".
support::Result<std::optional<VoiceRun>> fetch_latest_failed_voice_run(const support::http::HttpClient& client,
                                                                       const BackendEndpoint& endpoint);

// POST "/v1/voice-runs/{run_id}/failed" for a stream that ended without its final event: the
// code "sse_missing_done", `message`, retryable and owned by us, with the same in "diagnostic".
// Gives whether the backend took it (a 2xx status; the body is not read). Error: "mark voice run
// failed request failed: {}".
support::Result<bool> mark_voice_run_failed(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                            std::string_view run_id, std::string_view message);

// POST "/v1/voice-runs/{run_id}/paste" with {"paste_success": bool}. Errors: "mark voice paste
// request failed: {}", "mark voice paste failed: {status}".
support::Result<> mark_voice_paste(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                   std::string_view run_id, bool paste_success);

}  // namespace hesk::backend_client
