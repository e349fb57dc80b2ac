#pragma once
// Keeps our own backend child alive: every 10 s the thread "backend-watchdog" pings the backend;
// after three failed pings in a row it starts a new child, records it, tells the user
// interface and the diagnostics queue and starts the runtime notification task again. The
// pings pause while a dictation is recording or processing. Not used with an external backend.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/reporter/diagnostic_severity.h"
#include "desktop/backend_client/backend_handle.h"
#include "desktop/backend_client/backend_states.h"
#include "desktop/backend_client/endpoint.h"
#include "support/base/result.h"
#include "support/base/spawn_thread.h"
#include "support/events/app_events.h"
#include "support/http/client.h"
#include "support/json/value.h"
#include "support/runtime/cancellation.h"
#include "support/time/clock.h"

namespace hesk::backend_client {

inline constexpr std::chrono::seconds kWatchdogInterval{10};
inline constexpr std::chrono::seconds kWatchdogPingTimeout{2};
inline constexpr std::uint32_t kWatchdogFailuresBeforeRestart = 3;
// Restarts that keep failing (no backend program on this machine) are tried at every failed
// check but told only at the 1st, 2nd, 4th, 8th ... attempt in a row, and then once per this
// many attempts (an hour at one check per 10 s): otherwise two error lines and a breadcrumb
// would be written every 10 s for as long as the program runs.
inline constexpr std::uint32_t kRespawnReportCeiling = 360;

// Whether the `attempt`-th failing restart in a row (from 1) is logged and reported.
bool respawn_attempt_is_told(std::uint32_t attempt);

// The dictation phase as the shell's dictation state holds it.
enum class AppPhase { Idle, Recording, Processing };

// The parts of the shell the watchdog touches, behind one seam until the shell exists
// (fake/fake_watchdog_host.h stands in for tests).
class WatchdogHost {
 public:
  virtual ~WatchdogHost() = default;
  // The dictation phase, read under the dictation state's lock and let go at once; none while
  // that state is not registered.
  virtual std::optional<AppPhase> dictation_phase() = 0;
  // Records a crash breadcrumb.
  virtual void push_breadcrumb(std::string_view text) = 0;
  // Starts the runtime notification task for a new backend.
  virtual void start_notification_task(const BackendEndpoint& endpoint) = 0;
};

using DiagnosticReport =
    std::function<void(std::string_view event_type, hesk::core::DiagnosticSeverity, support::json::Value context)>;
using BackendStarter = std::function<support::Result<BackendHandle>()>;

struct WatchdogServices {
  std::shared_ptr<support::Clock> clock;  // the 10 s rhythm; null: the real clock
  support::http::HttpServices http;       // the ping client's; a null clock takes `clock`
  BackendState* state = nullptr;
  BackendRecorder* recorder = nullptr;
  WatchdogHost* host = nullptr;
  support::AppEvents* events = nullptr;
  DiagnosticReport report;  // null: the process-wide diagnostics reporter
  BackendStarter start;     // null: start_backend() with the real services
};

class BackendWatchdog {
 public:
  explicit BackendWatchdog(WatchdogServices services);

  // The thread body: a cycle every 10 s until `stop` is cancelled (the program never does; it
  // ends with the process).
  void run(const support::CancellationToken& stop);
  // One cycle without the wait before it.
  void run_cycle();

  std::uint32_t failure_count() const { return failures_; }
  // Restarts that failed since the last one that worked (or the last answered ping).
  std::uint32_t failed_respawns() const { return failed_respawns_; }

 private:
  bool ping(const std::optional<BackendEndpoint>& endpoint) const;
  void restart();

  WatchdogServices services_;
  support::http::HttpClient client_;
  std::uint32_t failures_ = 0;
  std::uint32_t failed_respawns_ = 0;
};

// Starts the watchdog thread "backend-watchdog".
support::ThreadHandle spawn_backend_watchdog(WatchdogServices services, support::CancellationToken stop = {});

}  // namespace hesk::backend_client
