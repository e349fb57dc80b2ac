#pragma once
// The vocabulary learning loop's two requests: the retrain status poll and the batch of
// corrections the user confirmed.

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

namespace hesk::backend_client {

inline constexpr std::chrono::seconds kRetrainStatusTimeout{3};
inline constexpr std::chrono::seconds kConfirmBatchTimeout{10};

// Every member required.
struct RetrainStatus {
  bool scheduled = false;
  bool running = false;
  std::uint64_t started_at = 0;
  std::uint64_t finished_at = 0;
  std::uint64_t duration_ms = 0;
  bool success = false;

  friend bool operator==(const RetrainStatus&, const RetrainStatus&) = default;
  static support::json::RecordDescriptor<RetrainStatus> describe();
};

// One confirmed correction; a missing context or tag is sent as null.
struct ConfirmBatchItem {
  std::string original;
  std::string corrected;
  std::optional<std::string> context;
  std::optional<std::string> tag;

  static support::json::RecordDescriptor<ConfirmBatchItem> describe();
};

struct ConfirmBatchResponse {
  std::int64_t learned_count = 0;
  std::vector<std::string> learned_terms;
  std::int64_t blocked_count = 0;
  bool server_owned = false;

  friend bool operator==(const ConfirmBatchResponse&, const ConfirmBatchResponse&) = default;
  static support::json::RecordDescriptor<ConfirmBatchResponse> describe();
};

// GET "/v1/retrain-status", 3 s. The status is not tested. Errors: "retrain status failed: {}",
// "parse retrain status: {}".
support::Result<RetrainStatus> fetch_retrain_status(const support::http::HttpClient& client,
                                                    const BackendEndpoint& endpoint);

// The body: {"items":[...],"recording_id":...,"review_session_id":...}, absent ids as null.
std::string confirm_batch_body(const std::vector<ConfirmBatchItem>& items,
                               const std::optional<std::string>& recording_id,
                               const std::optional<std::string>& review_session_id);

// POST "/v1/confirm-batch", 10 s; an empty list is sent as it is. The status is not tested.
// Errors: "confirm batch failed: {}", "parse confirm batch: {}".
support::Result<ConfirmBatchResponse> send_confirm_batch(const support::http::HttpClient& client,
                                                         const BackendEndpoint& endpoint,
                                                         const std::vector<ConfirmBatchItem>& items,
                                                         const std::optional<std::string>& recording_id,
                                                         const std::optional<std::string>& review_session_id);

}  // namespace hesk::backend_client
