/*
 * Keeps the assistant's shared state behind short operations that take one lock, copy or replace a
 * value, and let go. A poisoned lock is treated as nothing stored when reading and as no change
 * when writing, so callers have no lock error to handle. The environment feeds both the choice of
 * connection and the HTTP client.
 */
#include "desktop/assistant/kelo_state.h"

#include "desktop/shell/state/shell_environment.h"
#include "support/base/text.h"
#include "support/json/value.h"

namespace hesk::assistant {

std::optional<KeloConnection> resolve_kelo_connection(KeloState& state, const support::Env& env) {
  // A blank variable falls through to the stored credentials. A direct endpoint without a token
  // variable gets an empty token, and the last field tells the two sources apart.
  if (auto direct = env.get(kKeloDirectVar)) {
    std::string_view base = support::trim(*direct);
    if (!base.empty()) return KeloConnection{std::string(base), env.get(kKeloDirectTokenVar).value_or(""), true};
  }
  auto guard = state.credentials.lock();
  if (guard.poisoned() || !guard->has_value()) return std::nullopt;
  return KeloConnection{(*guard)->server_url, (*guard)->token, false};
}

void set_kelo_active_thread(KeloState& state, std::string id) {
  auto guard = state.active_thread.lock();
  if (guard.poisoned()) return;
  *guard = std::move(id);
}

void clear_kelo_active_thread(KeloState& state) {
  auto guard = state.active_thread.lock();
  if (guard.poisoned()) return;
  guard->reset();
}

std::optional<std::string> kelo_active_thread(KeloState& state) {
  auto guard = state.active_thread.lock();
  if (guard.poisoned()) return std::nullopt;
  return *guard;
}

void emit_kelo_error(const shell::AppHandle& app, std::string_view message) {
  support::json::Object payload;
  payload.append_unchecked("message", support::json::Value(message));
  (void)app.shell().emit("kelo-error", support::json::Value(std::move(payload)));
}

std::shared_ptr<const support::Env> kelo_environment(const shell::AppHandle& app) {
  auto environment = shell::shell_environment(app);
  // Points at the env member while sharing ownership of the whole shell environment, which thus
  // lives as long as the returned pointer.
  return std::shared_ptr<const support::Env>(environment, &environment->env);
}

support::http::HttpClient kelo_http_client(const shell::AppHandle& app) {
  return support::http::HttpClient({app.shared_clock(), kelo_environment(app)});
}

}  // namespace hesk::assistant
