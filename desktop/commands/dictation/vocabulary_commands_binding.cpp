/*
 * Connects command names to functions of the vocabulary module. For each call, with_backend
 * supplies the backend to a small lambda, which reads the arguments under the page's key names and
 * returns the module function's result. The lambdas capture nothing, so no state passes here from
 * one call to the next. The helpers split the names by subject, and the public function runs them
 * on one dispatcher.
 */
#include "desktop/commands/dictation/vocabulary_commands_binding.h"

#include <utility>

#include "desktop/backend_client/backend_states.h"
#include "desktop/commands/backend_body.h"
#include "desktop/vocabulary/pending_edit_commands.h"
#include "desktop/vocabulary/vocabulary_commands.h"
#include "support/base/panic.h"

namespace hesk::commands {
namespace {

using Backend = backend_client::BackendState;

// Terms are addressed by their text, not by an id: delete, patch and star pass the `term` string
// on as received, with no trimming or case change here.
void bind_terms(Dispatcher& dispatcher) {
  dispatcher.bind("list_vocabulary", with_backend([](const CommandContext& call, Backend& backend) {
                    return vocabulary::list_vocabulary(call.app, backend);
                  }));
  dispatcher.bind("list_vocabulary_aliases", with_backend([](const CommandContext& call, Backend& backend) {
                    return vocabulary::list_vocabulary_aliases(call.app, backend);
                  }));
  dispatcher.bind("add_vocabulary_term", with_backend([](const CommandContext& call, Backend& backend) {
                    return vocabulary::add_vocabulary_term(call.app, backend, call.args.string("term"));
                  }));
  dispatcher.bind("delete_vocabulary_term", with_backend([](const CommandContext& call, Backend& backend) {
                    return vocabulary::delete_vocabulary_term(call.app, backend, call.args.string("term"));
                  }));
  // Only `term` is read as required; the patch fields stay empty when the page leaves them out. A
  // call with term "foo" and meaning "bar" gives the patch {"bar", empty, empty}. The braces fill
  // the fields by position, so this order must follow the member order of VocabTermPatch.
  dispatcher.bind("patch_vocabulary_term", with_backend([](const CommandContext& call, Backend& backend) {
                    const backend_client::VocabTermPatch patch{call.args.optional_string("meaning"),
                                                               call.args.optional_string("termType"),
                                                               call.args.optional_string("exampleContext")};
                    return vocabulary::patch_vocabulary_term(call.app, backend, call.args.string("term"), patch);
                  }));
  dispatcher.bind("star_vocabulary_term", with_backend([](const CommandContext& call, Backend& backend) {
                    return vocabulary::star_vocabulary_term(call.app, backend, call.args.string("term"));
                  }));
  // Nothing in the call narrows the reset or confirms it: no argument is read before the module is
  // asked.
  dispatcher.bind("reset_all_vocabulary", with_backend([](const CommandContext& call, Backend& backend) {
                    return vocabulary::reset_all_vocabulary(call.app, backend);
                  }));
}

void bind_decisions(Dispatcher& dispatcher) {
  // `term`, `original` and `action` are all text, so the compiler would accept them in a wrong
  // order; keep them in the order the module function declares.
  dispatcher.bind("confirm_term", with_backend([](const CommandContext& call, Backend& backend) {
                    return vocabulary::confirm_term(call.app, backend, call.args.string("term"),
                                                    call.args.string("original"), call.args.string("action"),
                                                    call.args.optional_string("recordingId"),
                                                    call.args.optional_string("context"));
                  }));
  // The items are taken as the page sent them: the body keeps those with a text original and
  // correction and skips the rest, so one odd item does not cost the batch.
  dispatcher.bind("confirm_batch", with_backend([](const CommandContext& call, Backend& backend) {
                    return vocabulary::confirm_batch(call.app, backend, *call.args.record("items").get_array(),
                                                     call.args.optional_string("recordingId"),
                                                     call.args.optional_string("reviewSessionId"));
                  }));
  dispatcher.bind("block_correction", with_backend([](const CommandContext& call, Backend& backend) {
                    return vocabulary::block_correction(call.app, backend, call.args.string("variant"),
                                                        call.args.string("wrongReplacement"));
                  }));
  // `recordingId` is required here, although confirm_term and confirm_batch take it as optional;
  // only `targetApp` may be left out.
  dispatcher.bind("submit_edit_feedback", with_backend([](const CommandContext& call, Backend& backend) {
                    return vocabulary::submit_edit_feedback(call.app, backend, call.args.string("recordingId"),
                                                            call.args.string("userKept"),
                                                            call.args.optional_string("targetApp"));
                  }));
}

// Pending edits and review sessions are addressed by different keys, `id` for the first and
// `sessionId` for the second. Resolving an edit also carries an `action`, passed on as text
// without a check here, while dismissing needs the id alone.
void bind_reviews(Dispatcher& dispatcher) {
  dispatcher.bind("get_pending_edits", with_backend([](const CommandContext& call, Backend& backend) {
                    return vocabulary::get_pending_edits(call.app, backend);
                  }));
  dispatcher.bind("resolve_pending_edit", with_backend([](const CommandContext& call, Backend& backend) {
                    return vocabulary::resolve_pending_edit(call.app, backend, call.args.string("id"),
                                                            call.args.string("action"));
                  }));
  dispatcher.bind("dismiss_pending_edit", with_backend([](const CommandContext& call, Backend& backend) {
                    return vocabulary::dismiss_pending_edit(call.app, backend, call.args.string("id"));
                  }));
  dispatcher.bind("get_next_edit_review_session", with_backend([](const CommandContext& call, Backend& backend) {
                    return vocabulary::get_next_edit_review_session(call.app, backend);
                  }));
  dispatcher.bind("skip_edit_review_session", with_backend([](const CommandContext& call, Backend& backend) {
                    return vocabulary::skip_edit_review_session(call.app, backend, call.args.string("sessionId"));
                  }));
}

}  // namespace

// Call this once per dispatcher: bind panics on a name that is already bound, and on one the
// command table lacks. The helpers use distinct names, so their order has no effect.
void bind_vocabulary_commands(Dispatcher& dispatcher) {
  bind_terms(dispatcher);
  bind_decisions(dispatcher);
  bind_reviews(dispatcher);
}

}  // namespace hesk::commands
