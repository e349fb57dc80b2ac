/*
 * Takes the assistant's commands from their raw arguments to the work they start. Credentials and
 * the active thread go straight into the shared KeloState, whereas a send first resolves and
 * checks a connection, then claims a new generation and hands the stream to the executor. That
 * claim and the transfer stored beside it are what retire the previous stream. The spoken
 * follow-up commands read the dictation phase first and act through the registered DictationLink
 * only when the phase fits.
 */
#include "desktop/assistant/kelo_commands.h"

#include <fmt/format.h>

#include "desktop/assistant/kelo_stream.h"
#include "desktop/backend_client/secure_origin.h"
#include "hotkey/hotkey.h"
#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::assistant {
namespace {

// Copies the phase out under the lock, which is released on return, so the callers start or stop a
// take without holding it. The phase may therefore have moved on by the time they act.
support::Result<shell::AppPhase> dictation_phase(shell::SharedApp& shared, std::string_view label) {
  auto guard = shell::lock_shared_app(shared, label);
  if (guard.poisoned()) return std::unexpected(std::string("lock failed"));
  return guard->phase;
}

// Null when no pipeline is registered; both follow-up commands then return success, and the log
// line is the only trace.
std::shared_ptr<DictationLink> dictation_link(const shell::AppHandle& app, std::string_view what) {
  auto link = app.try_state<DictationLink>();
  if (!link) support::log::warn(kLogTarget, fmt::format("[kelo] {}: no dictation pipeline registered", what));
  return link;
}

}  // namespace

support::Result<> kelo_set_credentials(KeloState& state, std::string_view server_url, std::string_view token) {
  const bool given = !support::trim(server_url).empty() && !support::trim(token).empty();
  // Starts out as success, so blank texts clear the credentials without an error; only a refused
  // address makes this command return one.
  support::Result<> secure;
  if (given) secure = backend_client::require_secure_origin(support::trim(server_url), "assistant server");
  if (!secure) support::log::warn(kLogTarget, "[kelo] credentials refused: " + secure.error());
  const bool configured = given && secure.has_value();
  {
    auto guard = state.credentials.lock();
    if (!guard.poisoned()) {
      if (configured) {
        *guard = KeloCredentials{std::string(server_url), std::string(token)};
      } else {
        guard->reset();
      }
    }
  }
  // Runs after the credentials lock has been released, so the lock covers nothing but the swap of
  // the stored pair.
  hotkey::set_assistant_ctrl_hotkey_enabled(configured);
  support::log::info(kLogTarget, fmt::format("[kelo] credentials updated — hotkey enabled={}", configured));
  return secure;
}

void kelo_set_active_thread(KeloState& state, std::optional<std::string_view> thread_id) {
  const std::string_view id = thread_id ? support::trim(*thread_id) : std::string_view();
  if (id.empty()) {
    clear_kelo_active_thread(state);
  } else {
    set_kelo_active_thread(state, std::string(id));
  }
}

std::optional<support::JoinHandle<void>> kelo_send(const shell::AppHandle& app, std::string_view message,
                                                   std::optional<std::string_view> thread_id) {
  const std::string_view text = support::trim(message);
  if (text.empty()) return std::nullopt;
  std::optional<std::string> thread;
  if (thread_id) {
    // A blank id counts as none: " t1 " continues "t1", while "  " starts a new thread.
    if (std::string_view id = support::trim(*thread_id); !id.empty()) thread = std::string(id);
  }
  support::log::info(kLogTarget, fmt::format("[kelo] sending reviewed instruction ({} chars, thread={})", text.size(),
                                             thread ? fmt::format("Some(\"{}\")", *thread) : std::string("None")));
  auto state = app.state<KeloState>();
  // Resolved anew for each send, so changed credentials apply from the next instruction on; a
  // running stream keeps the connection it was given.
  auto connection = resolve_kelo_connection(*state, *kelo_environment(app));
  if (!connection) {
    emit_kelo_error(app, kSignInToUseKelo);
    return std::nullopt;
  }
  // The token must not travel in the clear to a server elsewhere: refused before any request,
  // the reason shown where the reply would have been.
  if (auto usable = backend_client::check_assistant_connection(connection); !usable) {
    support::log::warn(kLogTarget, fmt::format("[kelo] connection refused: {}", usable.error()));
    emit_kelo_error(app, usable.error());
    return std::nullopt;
  }
  // A new conversation has no id until the server names one, and the stream stores it then.
  // Clearing comes after the checks, so a refused send leaves the active thread as it was.
  if (!thread) clear_kelo_active_thread(*state);

  KeloStreamRequest request;
  request.connection = std::move(*connection);
  request.message = std::string(text);
  request.thread_id = std::move(thread);
  // Linked to the executor's shutdown token, so the transfer is cancelled by a newer send or by
  // shutdown, whichever comes first.
  auto transfer = std::make_shared<support::CancellationSource>(
      support::CancellationSource::linked_to(app.executor().shutdown_token()));
  request.cancel = transfer->token();
  std::shared_ptr<support::CancellationSource> replaced;
  {
    // The counter and the transfer move together, so the cancelled transfer is always the one
    // whose generation just went out of date.
    auto guard = state->transfer.lock_recover("[kelo] transfer lock poisoned; recovering", kLogTarget);
    // fetch_add returns the old value, hence the + 1: with the counter at 4, this request carries
    // 5 and the stream holding 4 stops being current.
    request.generation = state->generation.fetch_add(1) + 1;
    replaced = std::exchange(*guard, transfer);
  }
  // Cancelled only after the generation has moved, so the old stream finds itself replaced when it
  // wakes and ends without reporting an error.
  if (replaced) replaced->cancel();
  return app.executor().spawn(
      [app, state, request = std::move(request)]() mutable { stream_kelo_chat(app, state, std::move(request)); });
}

support::Result<> kelo_followup_begin(const shell::AppHandle& app, std::shared_ptr<shell::SharedApp> shared) {
  TRY_ASSIGN(const shell::AppPhase phase, dictation_phase(*shared, "kelo_followup_begin"));
  if (phase != shell::AppPhase::idle) return {};
  auto link = dictation_link(app, "kelo_followup_begin");
  if (!link) return {};
  // Must come before begin_recording, which consumes the mark; armed later, it would apply to the
  // following take.
  link->arm_next_take(ArmedTake::assistant_followup);
  link->begin_recording(std::move(shared), app);
  return {};
}

support::Result<> kelo_followup_end(const shell::AppHandle& app, std::shared_ptr<shell::SharedApp> shared,
                                    std::shared_ptr<backend_client::BackendState> backend) {
  TRY_ASSIGN(const shell::AppPhase phase, dictation_phase(*shared, "kelo_followup_end"));
  if (phase != shell::AppPhase::recording) return {};
  auto link = dictation_link(app, "kelo_followup_end");
  if (!link) return {};
  link->finish_recording(std::move(shared), app, std::move(backend));
  return {};
}

}  // namespace hesk::assistant
