#pragma once
// The bodies of the vocabulary screen's commands and of the notch sidecar's vocabulary actions.
// Each finds the running backend, makes one request and, after a change, tells the pages
// "vocabulary-changed" so open views reload; the vocabulary itself stays in the backend. The
// command layer binds them to their names and arguments.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/backend_client/backend_states.h"
#include "desktop/backend_client/retrain.h"
#include "desktop/backend_client/vocabulary_routes.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/vocabulary_seam.h"
#include "support/base/result.h"
#include "support/http/client.h"
#include "support/json/value.h"

namespace hesk::vocabulary {

// The bound of every command request that has none of its own: a backend that took the
// connection and stays silent would otherwise hold the call, and the page waiting on it.
inline constexpr std::chrono::seconds kVocabularyCommandTimeout{30};

// The HTTP client of those requests: the shell's transport with that bound.
support::http::HttpClient vocabulary_command_client(const shell::AppHandle& app);

using CommandReply = support::Result<support::json::Value>;

CommandReply list_vocabulary(const shell::AppHandle& app, backend_client::BackendState& backend);
CommandReply list_vocabulary_aliases(const shell::AppHandle& app, backend_client::BackendState& backend);
CommandReply add_vocabulary_term(const shell::AppHandle& app, backend_client::BackendState& backend,
                                 const std::string& term);
// Replies the new starred state.
CommandReply star_vocabulary_term(const shell::AppHandle& app, backend_client::BackendState& backend,
                                  const std::string& term);
CommandReply reset_all_vocabulary(const shell::AppHandle& app, backend_client::BackendState& backend);
// Only the action "learn" (exactly) counts as a change.
CommandReply confirm_term(const shell::AppHandle& app, backend_client::BackendState& backend, const std::string& term,
                          const std::string& original, const std::string& action,
                          const std::optional<std::string>& recording_id, const std::optional<std::string>& context);
CommandReply confirm_batch(const shell::AppHandle& app, backend_client::BackendState& backend,
                           const support::json::Array& items, const std::optional<std::string>& recording_id,
                           const std::optional<std::string>& review_session_id);
CommandReply block_correction(const shell::AppHandle& app, backend_client::BackendState& backend,
                              const std::string& variant, const std::string& wrong_replacement);
// The term "all" is refused: its request is the one that resets the whole vocabulary.
CommandReply delete_vocabulary_term(const shell::AppHandle& app, backend_client::BackendState& backend,
                                    const std::string& term);
// A refused edit fails with "patch vocab error {status}" and tells the pages nothing.
CommandReply patch_vocabulary_term(const shell::AppHandle& app, backend_client::BackendState& backend,
                                   const std::string& term, const backend_client::VocabTermPatch& patch);

// The items of a confirm batch: objects with text "original" and "corrected", in order; a
// non-text context or tag is left out, anything else is skipped.
std::vector<backend_client::ConfirmBatchItem> collect_confirm_batch_items(const support::json::Array& items);

// The notch sidecar's actions, on the calling thread; failures are silent.
void sidecar_confirm_batch_task(const shell::AppHandle& app, const backend_client::BackendEndpoint& endpoint,
                                std::vector<backend_client::ConfirmBatchItem> items,
                                std::optional<std::string> recording_id);
void send_block_correction(const shell::AppHandle& app, const backend_client::BackendEndpoint& endpoint,
                           const std::string& variant, const std::string& wrong_replacement);
void send_confirm_term(const shell::AppHandle& app, const backend_client::BackendEndpoint& endpoint,
                       const std::string& term, const std::string& original, const std::string& action,
                       const std::optional<std::string>& recording_id);

// The sidecar's way to the three actions above; register it as the managed NotchVocabulary.
std::shared_ptr<shell::NotchVocabulary> make_notch_vocabulary(const shell::AppHandle& app);

}  // namespace hesk::vocabulary
