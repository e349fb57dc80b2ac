/*
 * Turns launch settings into a handle on a backend that has answered its health route.
 * start_backend fills in the missing services, then takes the external path when the environment
 * names a URL and the child path otherwise. The child path makes a fresh secret, picks a port,
 * finds and spawns the program, waits for health and then checks who owns the listener. From the
 * spawn on, a failed check stops the child before the error is returned, so a handle exists only
 * for a backend that passed.
 */
#include "desktop/backend_client/child_process.h"

#include <fmt/format.h>

#include <system_error>

#include "core/paths/device_id.h"
#include "desktop/backend_client/backend_search.h"
#include "desktop/backend_client/detail/ephemeral_port.h"
#include "desktop/backend_client/detail/listener_owner.h"
#include "desktop/backend_client/log_target.h"
#include "desktop/backend_client/request.h"
#include "desktop/backend_client/secure_origin.h"
#include "support/base/result.h"
#include "support/base/text.h"
#include "support/http/status.h"
#include "support/log/log.h"
#include "support/process/child.h"
#include "support/process/processes.h"

namespace hesk::backend_client {

namespace {

namespace fs = std::filesystem;

// The members of `services` that were left empty, filled with the real ones.
struct Resolved {
  // Use this clock and the env below, not the members of the same name in `services`: resolve()
  // leaves those as given, possibly null.
  std::shared_ptr<support::Clock> clock;
  std::shared_ptr<const support::Env> env;
  LaunchServices services;
};

Resolved resolve(const LaunchServices& given) {
  Resolved out{given.clock ? given.clock : support::real_clock(),
               given.env ? given.env : std::make_shared<const support::Env>(support::Env::process()), given};
  LaunchServices& s = out.services;
  if (!s.current_exe) s.current_exe = [] { return support::process::current_exe(); };
  if (!s.working_folder) {
    s.working_folder = []() -> std::optional<fs::path> {
      std::error_code error;
      fs::path folder = fs::current_path(error);
      if (error) return std::nullopt;
      return folder;
    };
  }
  if (!s.pick_port) s.pick_port = [] { return detail::pick_ephemeral_port(); };
  if (!s.verify_listener) {
    s.verify_listener = [](int pid, int port) { return detail::verify_listener_owner(pid, port); };
  }
  // start_child dereferences this without a check, so it has to be set by the time resolve()
  // returns.
  if (!s.trusted_owner) s.trusted_owner = hesk::core::current_owner();
  // Puts the request timeouts on the same clock as the health deadline, unless the caller chose
  // another for HTTP.
  if (!s.http.clock) s.http.clock = out.clock;
  if (!s.http.env) s.http.env = out.env;
  return out;
}

support::Result<BackendHandle> start_external(const Resolved& r, const std::string& url) {
  // An empty POLISH_SHARED_SECRET is a secret too; only an unset one falls back to the setting.
  std::string secret = r.env->get("POLISH_SHARED_SECRET").value_or(r.services.external_default_secret.value_or(""));
  support::log::info(kLogTarget, fmt::format("[backend] using external backend at {}", url));
  // Every request carries the secret, and many carry recordings and the user's service keys.
  TRY(require_secure_origin(url, "external backend"));
  support::http::HttpClient client(r.services.http);
  TRY(wait_backend_healthy(client, *r.clock, url));
  support::log::info(kLogTarget, fmt::format("[backend] external backend ready at {}", url));
  return BackendHandle::external(url, std::move(secret));
}

support::process::Command backend_command(const fs::path& program, int port, const support::Env& env,
                                          const std::string& secret) {
  support::process::Command command(program.string());
  command.arg("--port").arg(std::to_string(port));
  // The child's environment is ours as the Env sees it, with the secret and the keys on top.
  command.env_clear();
  for (const auto& [name, value] : env.vars()) command.env(name, value);
  command.env("POLISH_SHARED_SECRET", secret);
  // Comes after the copy of our variables. With only GEMINI_API_KEY set on our side, the child
  // gets its value and finds the other two names present but empty.
  for (std::string_view key : kBackendServiceKeys) command.env(std::string(key), env.get(key).value_or(""));
  return command;
}

support::Result<BackendHandle> start_child(const Resolved& r) {
  std::string secret = hesk::core::new_uuid_v4();
  // Only a number comes back, and nothing here holds the port: another process can take it before
  // the child binds. The listener check after the health wait exists for that case.
  TRY_ASSIGN(auto port, r.services.pick_port());
  auto exe = r.services.current_exe();
  if (!exe) return std::unexpected("cannot get exe path: " + exe.error());
  TRY_ASSIGN(auto program, find_backend_executable(*exe, r.services.working_folder(), *r.services.trusted_owner));

  support::log::info(kLogTarget, fmt::format("[backend] spawning {} on port {}", program.string(), port));
  auto child = support::process::spawn(backend_command(program, port, *r.env, secret), r.clock);
  if (!child)
    return std::unexpected(fmt::format("failed to spawn tolvane-backend ({}): {}", program.string(), child.error()));
  // Read now because the next line moves the child into its wrapper.
  const int pid = child->pid();
  auto process = spawned_backend_process(std::move(*child));

  const std::string base_url = fmt::format("http://127.0.0.1:{}", port);
  support::http::HttpClient client(r.services.http);
  auto healthy = wait_backend_healthy(client, *r.clock, base_url);
  if (healthy) {
    // A healthy answer proves only that something on the port replies with a 2xx. The check runs
    // after the wait because the child may not be listening any earlier.
    if (auto owned = r.services.verify_listener(pid, port); !owned) {
      healthy = std::unexpected(fmt::format("backend at {} is not the child we started: {}", base_url, owned.error()));
    }
  }
  // Both failures, no health and a foreign listener, meet here, so the child is stopped in one
  // place. TRY then returns the error, which is set on this branch.
  if (!healthy) {
    // A child left running would keep the secret and the keys and could take the port later.
    stop_backend(*process, *r.clock);
    TRY(healthy);
  }
  support::log::info(kLogTarget, fmt::format("[backend] daemon ready at {}", base_url));
  // The handle gets the same secret that went into the child's environment; requests built from
  // its endpoint would not match the child with any other.
  return BackendHandle::child(std::move(process), base_url, std::move(secret), r.clock);
}

}  // namespace

std::optional<std::string> external_backend_url(const support::Env& env) {
  auto value = env.get("HESK_EXTERNAL_BACKEND_URL");
  if (!value) return std::nullopt;
  std::string_view url = support::trim(*value);
  while (url.ends_with('/')) url.remove_suffix(1);
  if (url.empty()) return std::nullopt;
  return std::string(url);
}

support::Result<> wait_backend_healthy(const support::http::HttpClient& client, support::Clock& clock,
                                       std::string_view base_url) {
  const std::string url = std::string(base_url) + "/v1/health";
  const support::SteadyTime deadline = clock.now() + kHealthWait;
  // The deadline is tested only before an attempt, so the last one may overrun it. Connections
  // refused at once give about 25 attempts, 200 ms apart; attempts that use their whole 300 ms
  // start every 500 ms, which gives 10. One begun just before 5 s ends, with its gap, near 5.5 s.
  while (clock.now() < deadline) {
    // Failed sends and answers outside 2xx are both retried: a child that has just been spawned
    // refuses connections until it listens.
    auto reply = client.send(support::http::Request::get(url).timeout(kHealthAttemptTimeout));
    if (!reply) {
      support::log::warn(kLogTarget, fmt::format("[backend] health check error: {}", reply.error().display()));
    } else if (reply->is_success()) {
      return {};
    } else {
      support::log::warn(kLogTarget,
                         fmt::format("[backend] health check got {}", support::http::status_text(reply->status)));
    }
    clock.sleep_for(kHealthAttemptGap);
  }
  return std::unexpected(fmt::format("backend did not become healthy within {}ms", kHealthWait.count()));
}

support::Result<BackendHandle> start_backend(const LaunchServices& services) {
  // Resolved once, so the choice of path and the start that follows read the same environment.
  const Resolved resolved = resolve(services);
  if (auto url = external_backend_url(*resolved.env)) return start_external(resolved, *url);
  return start_child(resolved);
}

}  // namespace hesk::backend_client
