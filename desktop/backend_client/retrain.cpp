/*
 * Carries out the two exchanges of vocabulary learning, each of them one request and one strictly
 * read record. fetch_retrain_status polls with a bare GET; send_confirm_batch builds its JSON text
 * through confirm_batch_body and posts it. Both use backend_request for the address and secret and
 * send_reading for the answer, so an error status with an unexpected body comes back as a parse
 * failure.
 */
#include "desktop/backend_client/retrain.h"

#include "desktop/backend_client/request.h"
#include "support/base/result.h"

namespace hesk::backend_client {

support::json::RecordDescriptor<RetrainStatus> RetrainStatus::describe() {
  namespace json = support::json;
  using R = RetrainStatus;
  // An answer that lacks only success fails to decode rather than passing as false; the member
  // defaults never fill a gap here.
  return json::record("RetrainStatus", json::field("scheduled", &R::scheduled), json::field("running", &R::running),
                      json::field("started_at", &R::started_at), json::field("finished_at", &R::finished_at),
                      json::field("duration_ms", &R::duration_ms), json::field("success", &R::success));
}

support::json::RecordDescriptor<ConfirmBatchItem> ConfirmBatchItem::describe() {
  namespace json = support::json;
  using R = ConfirmBatchItem;
  // An item with no context or tag becomes
  // {"original":"teh","corrected":"the","context":null,"tag":null}.
  return json::record("ConfirmBatchItem", json::field("original", &R::original),
                      json::field("corrected", &R::corrected), json::optional("context", &R::context),
                      json::optional("tag", &R::tag));
}

support::json::RecordDescriptor<ConfirmBatchResponse> ConfirmBatchResponse::describe() {
  namespace json = support::json;
  using R = ConfirmBatchResponse;
  // Answers without blocked_count or server_owned are still accepted and leave them at 0 and
  // false; the learned members must be present.
  return json::record("ConfirmBatchResponse", json::field("learned_count", &R::learned_count),
                      json::field("learned_terms", &R::learned_terms),
                      json::defaulted("blocked_count", &R::blocked_count),
                      json::defaulted("server_owned", &R::server_owned));
}

namespace {

using support::http::Method;
using support::json::Value;

}  // namespace

support::Result<RetrainStatus> fetch_retrain_status(const support::http::HttpClient& client,
                                                    const BackendEndpoint& endpoint) {
  auto request = backend_request(Method::Get, endpoint, "/v1/retrain-status");
  request.timeout(kRetrainStatusTimeout);
  return send_reading<RetrainStatus>(client, request, "retrain status", "parse retrain status: ");
}

std::string confirm_batch_body(const std::vector<ConfirmBatchItem>& items,
                               const std::optional<std::string>& recording_id,
                               const std::optional<std::string>& review_session_id) {
  support::json::Array list;
  list.reserve(items.size());
  for (const ConfirmBatchItem& item : items) list.push_back(support::json::to_value(item));
  support::json::Object body;
  // The three keys are distinct literals, so appending unchecked cannot produce a duplicate. With
  // no items and no ids the text is {"items":[],"recording_id":null,"review_session_id":null}.
  body.append_unchecked("items", Value(std::move(list)));
  body.append_unchecked("recording_id", optional_text(recording_id));
  body.append_unchecked("review_session_id", optional_text(review_session_id));
  return Value(std::move(body)).dump();
}

support::Result<ConfirmBatchResponse> send_confirm_batch(const support::http::HttpClient& client,
                                                         const BackendEndpoint& endpoint,
                                                         const std::vector<ConfirmBatchItem>& items,
                                                         const std::optional<std::string>& recording_id,
                                                         const std::optional<std::string>& review_session_id) {
  auto request = backend_request(Method::Post, endpoint, "/v1/confirm-batch");
  // The body is already serialised, so it is handed over as text and not encoded a second time.
  request.json_text(confirm_batch_body(items, recording_id, review_session_id));
  request.timeout(kConfirmBatchTimeout);
  return send_reading<ConfirmBatchResponse>(client, request, "confirm batch", "parse confirm batch: ");
}

}  // namespace hesk::backend_client
