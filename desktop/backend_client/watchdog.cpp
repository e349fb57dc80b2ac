/*
 * Checks at intervals that the backend answers a ping and starts it again after enough failures in
 * a row. Two counters drive this: failures_ counts failed checks and decides when to restart,
 * while failed_respawns_ counts failed starts and decides which attempts are reported. A
 * successful ping or start clears both. The thread made at the end owns the watchdog and runs its
 * cycles until the token stops it.
 */
#include "desktop/backend_client/watchdog.h"

#include <fmt/format.h>

#include "core/reporter/process_reporter.h"
#include "desktop/backend_client/child_process.h"
#include "desktop/backend_client/log_target.h"
#include "desktop/backend_client/request.h"
#include "support/base/panic.h"
#include "support/log/log.h"

namespace hesk::backend_client {

namespace {

using hesk::core::DiagnosticSeverity;
using support::json::Object;
using support::json::Value;

WatchdogServices resolve(WatchdogServices services) {
  if (!services.clock) services.clock = support::real_clock();
  // The HTTP client shares the watchdog's clock unless it was given its own, so the clock above
  // must be filled in first.
  if (!services.http.clock) services.http.clock = services.clock;
  if (!services.report) services.report = hesk::core::report_diagnostic;
  if (!services.start) services.start = [] { return start_backend(); };
  // These four have no default, so a missing one panics at construction and not in the middle of a
  // restart.
  if (!services.state || !services.recorder || !services.host || !services.events) {
    support::panic("backend watchdog needs its state, recorder, host and events");
  }
  return services;
}

}  // namespace

bool respawn_attempt_is_told(std::uint32_t attempt) {
  if (attempt == 0) return false;
  if (attempt >= kRespawnReportCeiling) return attempt % kRespawnReportCeiling == 0;
  // Below the ceiling, 8 & 7 is 0 and is told, while 6 & 5 is 4 and is not; attempts 1, 2, 4 and 8
  // are thus told ever further apart.
  return (attempt & (attempt - 1)) == 0;  // a power of two
}

BackendWatchdog::BackendWatchdog(WatchdogServices services)
    : services_(resolve(std::move(services))), client_(services_.http) {}

// The wait comes first, so the first check is one interval after the start, and the next interval
// counts from the end of a cycle.
void BackendWatchdog::run(const support::CancellationToken& stop) {
  support::Clock& clock = *services_.clock;
  while (!stop.wait_until(clock, clock.now() + kWatchdogInterval)) run_cycle();
}

void BackendWatchdog::run_cycle() {
  // An unknown phase does not hold the check back; only a known phase other than Idle does.
  if (auto phase = services_.host->dictation_phase(); phase && *phase != AppPhase::Idle) {
    // A dictation is under way: a restart now would pull the backend from under it.
    failures_ = 0;
    return;
  }
  // The endpoint is copied, so the lock is released before the ping waits on the network.
  std::optional<BackendEndpoint> endpoint =
      *services_.state->endpoint.lock_recover("[backend-watchdog] endpoint lock poisoned; recovering", kLogTarget);
  if (ping(endpoint)) {
    if (failed_respawns_ > 0) {
      support::log::warn(kLogTarget, fmt::format("[backend-watchdog] backend reachable again after {} failed respawns",
                                                 failed_respawns_));
    }
    failures_ = 0;
    failed_respawns_ = 0;
    return;
  }
  ++failures_;
  if (failures_ >= kWatchdogFailuresBeforeRestart) restart();
}

bool BackendWatchdog::ping(const std::optional<BackendEndpoint>& endpoint) const {
  // No endpoint counts as a failed check, so a backend that was never recorded also leads to a
  // restart.
  if (!endpoint) return false;
  auto request = backend_request(support::http::Method::Get, *endpoint, "/v1/health/ping", Auth::None);
  request.timeout(kWatchdogPingTimeout);
  auto reply = client_.send(request);
  return reply && reply->is_success();
}

void BackendWatchdog::restart() {
  const std::uint32_t attempt = failed_respawns_ + 1;
  const bool told = respawn_attempt_is_told(attempt);
  if (told) {
    support::log::error(kLogTarget,
                        fmt::format("[backend-watchdog] backend unreachable for {} checks — respawning", failures_));
    services_.host->push_breadcrumb("backend_watchdog:respawn");
    services_.report("backend.unreachable", DiagnosticSeverity::Error, Value(Object{{"failed_checks", failures_}}));
  }

  // The start is tried on every call; told only thins out the reports.
  auto started = services_.start();
  if (!started) {
    // The count stays: every further failed check tries again.
    failed_respawns_ = attempt;
    if (told) {
      const std::string repeated =
          attempt == 1 ? std::string()
                       : fmt::format(" ({} failed respawns in a row; the next ones are told less often)", attempt);
      support::log::error(kLogTarget,
                          fmt::format("[backend-watchdog] respawn failed: {}{}", started.error(), repeated));
      services_.report("backend.respawn_failed", DiagnosticSeverity::Error, Value(Object{{"error", started.error()}}));
    }
    return;
  }
  // Recording the new process yields the endpoint that the reports, the event and the notification
  // task below need.
  BackendEndpoint endpoint = services_.recorder->record_backend_pid(std::move(*started));
  failures_ = 0;
  failed_respawns_ = 0;
  support::log::warn(kLogTarget, fmt::format("[backend-watchdog] backend recovered at {}", endpoint.base_url));
  services_.report("backend.recovered", DiagnosticSeverity::Warning, Value(Object{{"url", endpoint.base_url}}));
  services_.events->emit("backend-recovered", Value(Object{{"url", endpoint.base_url}}));
  services_.host->start_notification_task(endpoint);
}

support::ThreadHandle spawn_backend_watchdog(WatchdogServices services, support::CancellationToken stop) {
  // The thread's function holds the shared pointer, which keeps the watchdog alive while run()
  // uses it.
  auto watchdog = std::make_shared<BackendWatchdog>(std::move(services));
  return support::spawn_thread("backend-watchdog", [watchdog, stop = std::move(stop)] { watchdog->run(stop); });
}

}  // namespace hesk::backend_client
