#pragma once
// Starting the backend service: our own child on a loopback port (the usual case), or an
// external service named by HESK_EXTERNAL_BACKEND_URL. Both wait until the backend answers its
// health route.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/paths/file_owner.h"
#include "desktop/backend_client/backend_handle.h"
#include "support/base/env.h"
#include "support/base/result.h"
#include "support/http/client.h"
#include "support/time/clock.h"

namespace hesk::backend_client {

inline constexpr std::chrono::milliseconds kHealthWait{5000};
inline constexpr std::chrono::milliseconds kHealthAttemptTimeout{300};
inline constexpr std::chrono::milliseconds kHealthAttemptGap{200};

// The service keys handed on to the child, each set (empty when ours is unset or not Unicode).
inline constexpr std::string_view kBackendServiceKeys[] = {"GATEWAY_API_KEY", "GEMINI_API_KEY", "DEEPINFRA_API_KEY"};

// What a start needs of the world; every member left empty takes the real one.
struct LaunchServices {
  std::shared_ptr<support::Clock> clock;  // the health wait's and the child's deadlines
  std::shared_ptr<const support::Env> env;
  // The health checks' HTTP client; a null clock or env takes the two above.
  support::http::HttpServices http;
  // This program's executable.
  std::function<support::Result<std::filesystem::path>()> current_exe;
  // The working folder, none when it cannot be read.
  std::function<std::optional<std::filesystem::path>()> working_folder;
  // A free loopback port.
  std::function<support::Result<int>()> pick_port;
  // Succeeds when the listener on the port is the child's (pid, port).
  std::function<support::Result<>(int, int)> verify_listener;
  // Whose files the executable search trusts (besides root's).
  std::optional<hesk::core::FileOwner> trusted_owner;
  // The installation's shared secret for an external backend, used when POLISH_SHARED_SECRET is
  // unset. There is no built-in one.
  std::optional<std::string> external_default_secret;
};

// HESK_EXTERNAL_BACKEND_URL without surrounding white space and trailing "/"; none when unset,
// not Unicode or empty after that.
std::optional<std::string> external_backend_url(const support::Env& env);

// Polls "{base_url}/v1/health" (no Authorization) until a 2xx answer, for at most 5 s on
// `clock`: attempts of up to 300 ms, 200 ms apart, each failure logged at warning level.
// Error: "backend did not become healthy within 5000ms".
support::Result<> wait_backend_healthy(const support::http::HttpClient& client, support::Clock& clock,
                                       std::string_view base_url);

// Starts the backend and waits until it is healthy; blocks for the whole start (about 5.5 s at
// worst). An external backend is refused before anything is sent unless its address is https, or
// http on this machine: "external backend address must use https:// (plain http:// only on this
// machine): {url}". A child that does not become healthy, or whose port turns out to be held by another
// process, is stopped again and the start fails; nothing is kept on failure.
support::Result<BackendHandle> start_backend(const LaunchServices& services = {});

}  // namespace hesk::backend_client
