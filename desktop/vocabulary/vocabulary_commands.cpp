/*
 * Carries out vocabulary actions by sending one request each to the backend and announcing the
 * result inside the app. The command functions look up the endpoint in the BackendState, return at
 * the first failure with that error, and emit events only once the request has succeeded. The
 * functions for the notch sidecar are handed an endpoint instead and return nothing, so a failed
 * request shows only as a missing event. BackendNotchVocabulary joins the shell's NotchVocabulary
 * interface to those functions through a weak app handle.
 */
#include "desktop/vocabulary/vocabulary_commands.h"

#include "desktop/vocabulary/log_targets.h"

#include <fmt/format.h>

#include <utility>

#include "desktop/shell/backend/backend_guard.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/xdg/login_and_notify.h"
#include "support/json/record.h"
#include "support/log/log.h"

namespace hesk::vocabulary {
namespace {

using support::json::Object;
using support::json::Value;

// The event carries an empty Value rather than the changed term, so a listener has to fetch the
// vocabulary again to learn what is different.
void vocabulary_changed(const shell::AppHandle& app) { app.events().emit("vocabulary-changed", Value()); }

// Renders the terms for a log line: two terms a and b give ["a", "b"], and an empty list gives [].
std::string quoted_terms(const std::vector<std::string>& terms) {
  std::string out = "[";
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\"", terms[i]);
  }
  return out + "]";
}

// Gives a copy of a text member that the caller owns. A member of another type gives nullopt,
// which stays distinct from a text that is present but empty.
std::optional<std::string> text_member(const Value& object, std::string_view key) {
  const Value& member = object[key];
  if (!member.is_string()) return std::nullopt;
  return std::string(*member.as_string());
}

}  // namespace

support::http::HttpClient vocabulary_command_client(const shell::AppHandle& app) {
  support::http::RequestOptions options;
  options.timeout = kVocabularyCommandTimeout;
  return support::http::HttpClient(shell::shell_environment(app)->http, options);
}

// Only reads, so it emits no event; announcing a change here would make pages that reload on the
// event ask again without end.
CommandReply list_vocabulary(const shell::AppHandle& app, backend_client::BackendState& backend) {
  TRY_ASSIGN(auto endpoint, shell::backend_endpoint(backend));
  TRY_ASSIGN(auto list, backend_client::list_vocabulary(vocabulary_command_client(app), endpoint));
  return support::json::to_value(list);
}

CommandReply list_vocabulary_aliases(const shell::AppHandle& app, backend_client::BackendState& backend) {
  TRY_ASSIGN(auto endpoint, shell::backend_endpoint(backend));
  TRY_ASSIGN(auto aliases, backend_client::list_vocabulary_aliases(vocabulary_command_client(app), endpoint));
  return support::json::to_value(aliases);
}

// The request comes before all three announcements: if it fails, the early return leaves no event,
// toast or notification for a term the backend did not take.
CommandReply add_vocabulary_term(const shell::AppHandle& app, backend_client::BackendState& backend,
                                 const std::string& term) {
  TRY_ASSIGN(auto endpoint, shell::backend_endpoint(backend));
  TRY(backend_client::add_vocabulary_term(vocabulary_command_client(app), endpoint, term));
  vocabulary_changed(app);
  app.events().emit("vocab-toast",
                    Value(Object{{"kind", Value("added")}, {"term", Value(term)}, {"source", Value("manual")}}));
  shell::send_os_notification(app, "Added to vocabulary",
                              fmt::format("Tolvane will recognise \"{}\" on your next recording.", term));
  return Value();
}

// The caller does not choose the new state; the backend's answer does. Both outcomes emit the
// change event, but only a term that is now starred gets the toast and the notification, so
// unstarring is quiet apart from the reload.
CommandReply star_vocabulary_term(const shell::AppHandle& app, backend_client::BackendState& backend,
                                  const std::string& term) {
  TRY_ASSIGN(auto endpoint, shell::backend_endpoint(backend));
  TRY_ASSIGN(const bool starred, backend_client::star_vocabulary_term(vocabulary_command_client(app), endpoint, term));
  vocabulary_changed(app);
  if (starred) {
    app.events().emit("vocab-toast", Value(Object{{"kind", Value("starred")}, {"term", Value(term)}}));
    shell::send_os_notification(app, "Pinned to vocabulary",
                                fmt::format("Tolvane will keep \"{}\" even if you stop using it.", term));
  }
  return Value(starred);
}

// One event stands for the whole reset; no toast is sent for the terms that went.
CommandReply reset_all_vocabulary(const shell::AppHandle& app, backend_client::BackendState& backend) {
  TRY_ASSIGN(auto endpoint, shell::backend_endpoint(backend));
  TRY(backend_client::reset_all_vocabulary(vocabulary_command_client(app), endpoint));
  vocabulary_changed(app);
  return Value();
}

CommandReply confirm_term(const shell::AppHandle& app, backend_client::BackendState& backend, const std::string& term,
                          const std::string& original, const std::string& action,
                          const std::optional<std::string>& recording_id, const std::optional<std::string>& context) {
  TRY_ASSIGN(auto endpoint, shell::backend_endpoint(backend));
  // The last field is true here and false in send_confirm_term, which also has no context to pass
  // on.
  backend_client::ConfirmTerm confirm{term, original, action, recording_id, context, true};
  TRY(backend_client::confirm_term(vocabulary_command_client(app), endpoint, confirm));
  // The request has already gone out with the action as given, so this test steers only the event
  // and the log text. Any other action is logged as a skip.
  if (action == "learn") {
    vocabulary_changed(app);
    support::log::info(kVocabularyLog,
                       [&] { return fmt::format("[confirm] user confirmed term {} — learning", term); });
  } else {
    support::log::info(kVocabularyLog, [&] { return fmt::format("[confirm] user skipped term {}", term); });
  }
  return Value();
}

// Items that are not usable are dropped before sending, so the backend may receive fewer than the
// page passed. The event follows each successful reply, whatever its learned_count; the reply
// itself goes back to the page.
CommandReply confirm_batch(const shell::AppHandle& app, backend_client::BackendState& backend,
                           const support::json::Array& items, const std::optional<std::string>& recording_id,
                           const std::optional<std::string>& review_session_id) {
  TRY_ASSIGN(auto endpoint, shell::backend_endpoint(backend));
  TRY_ASSIGN(auto reply,
             backend_client::send_confirm_batch(vocabulary_command_client(app), endpoint,
                                                collect_confirm_batch_items(items), recording_id, review_session_id));
  vocabulary_changed(app);
  support::log::info(kVocabularyLog, [&] {
    return fmt::format("[confirm-batch] user confirmed {} term(s) server_owned={}: {}", reply.learned_count,
                       reply.server_owned, quoted_terms(reply.learned_terms));
  });
  return support::json::to_value(reply);
}

CommandReply block_correction(const shell::AppHandle& app, backend_client::BackendState& backend,
                              const std::string& variant, const std::string& wrong_replacement) {
  TRY_ASSIGN(auto endpoint, shell::backend_endpoint(backend));
  TRY(backend_client::block_correction(vocabulary_command_client(app), endpoint, variant, wrong_replacement));
  vocabulary_changed(app);
  support::log::info(kVocabularyLog, [&] {
    return fmt::format("[block] user blocked correction {} → {}", variant, wrong_replacement);
  });
  return Value();
}

// Announces the removal with a toast inside the app, but without the system notification that
// adding a term sends.
CommandReply delete_vocabulary_term(const shell::AppHandle& app, backend_client::BackendState& backend,
                                    const std::string& term) {
  TRY_ASSIGN(auto endpoint, shell::backend_endpoint(backend));
  TRY(backend_client::delete_vocabulary_term(vocabulary_command_client(app), endpoint, term));
  vocabulary_changed(app);
  app.events().emit("vocab-toast", Value(Object{{"kind", Value("removed")}, {"term", Value(term)}}));
  return Value();
}

CommandReply patch_vocabulary_term(const shell::AppHandle& app, backend_client::BackendState& backend,
                                   const std::string& term, const backend_client::VocabTermPatch& patch) {
  TRY_ASSIGN(auto endpoint, shell::backend_endpoint(backend));
  TRY(backend_client::patch_vocabulary_term(vocabulary_command_client(app), endpoint, term, patch));
  vocabulary_changed(app);
  return Value();
}

// For example, of three items, a number, an object with only "original", and an object with both
// texts and a numeric "tag", only the last is kept, with its tag unset.
std::vector<backend_client::ConfirmBatchItem> collect_confirm_batch_items(const support::json::Array& items) {
  std::vector<backend_client::ConfirmBatchItem> out;
  for (const Value& item : items) {
    if (!item.is_object()) continue;
    auto original = text_member(item, "original");
    auto corrected = text_member(item, "corrected");
    // Tests presence, not content: an empty string counts as text and the item is kept. It must
    // stay ahead of the moves below, which dereference both optionals.
    if (!original || !corrected) continue;
    out.push_back(backend_client::ConfirmBatchItem{std::move(*original), std::move(*corrected),
                                                   text_member(item, "context"), text_member(item, "tag")});
  }
  return out;
}

// Sends a batch without a review session id. The result serves only as the condition for the
// event, so the caller cannot tell failure from success.
void sidecar_confirm_batch_task(const shell::AppHandle& app, const backend_client::BackendEndpoint& endpoint,
                                std::vector<backend_client::ConfirmBatchItem> items,
                                std::optional<std::string> recording_id) {
  if (backend_client::send_confirm_batch(vocabulary_command_client(app), endpoint, items, recording_id, std::nullopt)) {
    vocabulary_changed(app);
  }
}

void send_block_correction(const shell::AppHandle& app, const backend_client::BackendEndpoint& endpoint,
                           const std::string& variant, const std::string& wrong_replacement) {
  if (backend_client::block_correction(vocabulary_command_client(app), endpoint, variant, wrong_replacement)) {
    vocabulary_changed(app);
  }
}

void send_confirm_term(const shell::AppHandle& app, const backend_client::BackendEndpoint& endpoint,
                       const std::string& term, const std::string& original, const std::string& action,
                       const std::optional<std::string>& recording_id) {
  const backend_client::ConfirmTerm confirm{term, original, action, recording_id, std::nullopt, false};
  // The request must stay the left operand: it is then sent for every action, and the comparison
  // decides only about the event. With the operands swapped, a skip would never reach the backend.
  if (backend_client::confirm_term(vocabulary_command_client(app), endpoint, confirm) && action == "learn") {
    vocabulary_changed(app);
  }
}

namespace {

// Each override locks the weak handle first and holds the resulting strong handle until its
// request is done, so the app cannot go away midway. Once the app is gone, the call does nothing.
class BackendNotchVocabulary final : public shell::NotchVocabulary {
 public:
  explicit BackendNotchVocabulary(const shell::AppHandle& app) : app_(app) {}
  // The decision is passed on as the action, so it has to be exactly "learn" for the pages to be
  // told of a change.
  void confirm_term(const backend_client::BackendEndpoint& endpoint, std::string term, std::string original,
                    std::string decision, std::optional<std::string> recording_id) override {
    if (auto app = app_.lock()) send_confirm_term(*app, endpoint, term, original, decision, recording_id);
  }
  void confirm_batch(const backend_client::BackendEndpoint& endpoint,
                     std::vector<backend_client::ConfirmBatchItem> items,
                     std::optional<std::string> recording_id) override {
    if (auto app = app_.lock()) sidecar_confirm_batch_task(*app, endpoint, std::move(items), std::move(recording_id));
  }
  void block_correction(const backend_client::BackendEndpoint& endpoint, std::string variant,
                        std::string wrong_replacement) override {
    if (auto app = app_.lock()) send_block_correction(*app, endpoint, variant, wrong_replacement);
  }

 private:
  // A managed state holding the handle would keep the program's states alive in a cycle.
  shell::WeakAppHandle app_;
};

}  // namespace

// The returned object does not extend the life of the app, so it may outlive it.
std::shared_ptr<shell::NotchVocabulary> make_notch_vocabulary(const shell::AppHandle& app) {
  return std::make_shared<BackendNotchVocabulary>(app);
}

}  // namespace hesk::vocabulary
