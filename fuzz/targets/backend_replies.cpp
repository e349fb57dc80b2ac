// The backend service's JSON replies, each body read as every route's record: voice runs,
// vocabulary, workspace, usage, preferences, the account, edits, retraining, history, the
// runtime notification settings and the error bodies. A record that reads is written back and
// reads to the same record; the derived readers hold their own promises (a workspace connection
// is never in the clear, an error text stays short unless the service named it).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/backend_client/api_error.h"
#include "desktop/backend_client/cloud_account.h"
#include "desktop/backend_client/edit_records.h"
#include "desktop/backend_client/history.h"
#include "desktop/backend_client/preferences.h"
#include "desktop/backend_client/profile_insights.h"
#include "desktop/backend_client/retrain.h"
#include "desktop/backend_client/runtime_notifications.h"
#include "desktop/backend_client/usage.h"
#include "desktop/backend_client/vocabulary_records.h"
#include "desktop/backend_client/voice_runs.h"
#include "desktop/backend_client/workspace.h"
#include "fuzz/fuzz_support.h"
#include "support/http/url.h"
#include "support/json/record.h"
#include "support/json/value.h"

namespace bc = hesk::backend_client;
namespace json = support::json;

namespace {

// Checks that text which decodes as T survives being written and read once more. The choice is
// made at compile time and the branch not taken is never instantiated, so a record without
// operator== still compiles here and gets the weaker check.
template <typename T>
void reads_back(std::string_view text) {
  if constexpr (std::equality_comparable<T>) {
    tolvane_fuzz::check_reads_back(
        text, [](std::string_view t) { return json::decode<T>(t); },
        [](const T& record) { return json::encode(record); });
  } else {
    // No equality to compare by: what it writes must still read.
    if (auto record = json::decode<T>(text)) FUZZ_CHECK(json::decode<T>(json::encode(*record)).has_value());
  }
}

// Text that is no status, or a status that yields no connection, ends the check early without
// failing. The promises below bind only a connection that workspace_connection hands out.
void check_workspace(std::string_view text) {
  const auto status = json::decode<bc::EnterpriseStatus>(text);
  if (!status) return;
  const auto connection = bc::workspace_connection(*status);
  if (!connection) return;
  FUZZ_CHECK(!connection->token.empty());
  FUZZ_CHECK(!connection->base_url.ends_with('/'));
  FUZZ_CHECK(support::http::secure_or_this_machine(connection->base_url));
}

void check_error_body(std::string_view text) {
  const std::string shown = bc::api_error_text(text);
  // A text of exactly kApiErrorTextBytes still counts as short. A longer one passes only if the
  // body parses as JSON and its "error" member is a string equal to the whole shown text.
  if (shown.size() > bc::kApiErrorTextBytes) {
    // Repeated members are accepted with the last one winning, so {"error":"a","error":"b"} is
    // compared by b.
    const auto document = json::Value::parse(text, json::Duplicates::keep_last);
    FUZZ_CHECK(document.has_value());
    const json::Value* error = document->find("error");
    // The two null tests come first because a missing or non-string member leaves nothing to
    // dereference.
    FUZZ_CHECK(error != nullptr && error->get_string() != nullptr && *error->get_string() == shown);
  }
  // Route and status are fixed, so the prefix checked next must hold whatever the body contains.
  const bc::ApiError error = bc::api_error_from_body("voice/polish", 422, text);
  FUZZ_CHECK(error.display().starts_with("voice/polish error "));
}

// Goes from text to document to update, then through the written JSON to a second update. The
// updates are compared rather than the texts, since the input's spacing need not survive the
// writing.
void check_preferences_update(std::string_view text) {
  const auto document = json::Value::parse(text);
  if (!document) return;
  (void)bc::openai_status_from(*document);
  const auto update = bc::prefs_update_from_json(*document);
  if (!update) return;
  const auto sent = json::Value::parse(bc::prefs_update_json(*update));
  FUZZ_CHECK(sent.has_value());
  const auto again = bc::prefs_update_from_json(*sent);
  FUZZ_CHECK(again.has_value() && *again == *update);
}

void check_sign_in(std::string_view text) {
  tolvane_fuzz::check_reads_back(
      text,
      [](std::string_view t) -> std::optional<bc::CloudAuthResponse> {
        // The read result is turned into an optional, which drops its error. The lambda spells out
        // its return type because nullopt and the response would otherwise deduce different types.
        auto read = bc::read_cloud_auth_response(t);
        if (!read) return std::nullopt;
        return *read;
      },
      [](const bc::CloudAuthResponse& response) { return bc::serialize_cloud_auth_response(response); });
}

}  // namespace

// No byte is spent on choosing a reader: the whole input goes to every check, so a corpus file is
// simply a reply body. The checks share nothing but this text, so their order does not matter.
FUZZ_ENTRY(backend_replies)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tolvane_fuzz::as_text(data, size);
  reads_back<bc::VoiceRun>(text);
  reads_back<bc::LatestFailedVoiceRunResponse>(text);
  reads_back<bc::VocabListResponse>(text);
  reads_back<bc::AliasesResponse>(text);
  reads_back<bc::QueuedTermResponse>(text);
  reads_back<bc::NegativeTermResponse>(text);
  reads_back<bc::AmbiguousTermResponse>(text);
  reads_back<bc::EnterpriseStatus>(text);
  reads_back<bc::WorkspaceListResponse>(text);
  reads_back<bc::ProfileInsights>(text);
  reads_back<std::vector<bc::AppUsage>>(text);
  reads_back<std::vector<bc::SiteUsage>>(text);
  reads_back<bc::OpenAIStatus>(text);
  reads_back<bc::Preferences>(text);
  reads_back<bc::CloudStatus>(text);
  reads_back<bc::PendingEditsResponse>(text);
  reads_back<bc::ClassifyEditResponse>(text);
  reads_back<bc::RetrainStatus>(text);
  reads_back<bc::ConfirmBatchResponse>(text);
  reads_back<std::vector<bc::Recording>>(text);
  reads_back<bc::RuntimeNotificationConfig>(text);
  check_workspace(text);
  check_error_body(text);
  check_preferences_update(text);
  check_sign_in(text);
  return 0;
}
