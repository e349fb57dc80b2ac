/*
 * Takes the backend child through start-up: it fills in the services left empty, clears what an
 * earlier run left, starts a backend, records it, hands its endpoint to the follow-up tasks and
 * spawns a watchdog unless the backend is external. Reaping has to come before the start, because
 * afterwards the pid file would name the new child. The notification channel and the watchdog
 * thread share one BackendTasks object in the app's managed states. The watchdog is given the same
 * starter, recorder and tasks as the first start, so a replacement backend can take the same path.
 */
#include "desktop/shell/backend/backend_guard.h"

#include "desktop/shell/logging/log_targets.h"

#include <system_error>

#include <fmt/format.h>

#include "core/paths/system_folder_provider.h"
#include "desktop/backend_client/child_process.h"
#include "desktop/shell/backend/backend_pid_files.h"
#include "desktop/shell/logging/breadcrumbs.h"
#include "desktop/shell/logging/panic_guard.h"
#include "desktop/shell/recovery/dictation_recovery.h"
#include "desktop/shell/state/hot_path_cache.h"
#include "desktop/shell/state/shared_app.h"
#include "desktop/shell/status_bar/status_bar_window.h"
#include "support/fs/atomic_write.h"
#include "support/log/log.h"

namespace hesk::shell {
namespace {

namespace backend = backend_client;

// The channel's way into the shell. Weak: the channel lives in the program's states, which the
// handle holds.
class ShellNotificationHost final : public backend::NotificationHost {
 public:
  explicit ShellNotificationHost(const AppHandle& app) : app_(app) {}
  support::Result<> present_status_bar(std::string_view reason) override {
    auto app = app_.lock();
    if (!app) return std::unexpected(std::string("the program is ending"));
    return shell::present_status_bar(*app, reason);
  }
  support::Result<> emit(std::string_view event, const support::json::Value& payload) override {
    auto app = app_.lock();
    if (!app) return std::unexpected(std::string("the program is ending"));
    app->events().emit(event, payload);
    return {};
  }

 private:
  // A strong handle here would close a ring, from the app's states to BackendTasks, its channel,
  // this host and back to the app. Each call therefore locks the handle for its own length and
  // returns an error once the app is gone.
  WeakAppHandle app_;
};

backend::NotificationServices notification_services(const AppHandle& app) {
  backend::NotificationServices services;
  services.clock = app.shared_clock();
  services.host = std::make_shared<ShellNotificationHost>(app);
  return services;
}

void write_pid_file(const std::filesystem::path& path, int pid) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) {
    support::log::warn(kBackendGuardLog, fmt::format("[backend-guard] failed to create pid dir {}: {}",
                                                     path.parent_path().string(), error.message()));
    return;
  }
  // The user's alone, like every file the program keeps, and never seen half written.
  if (auto written = support::write_file_atomic(path, std::to_string(pid)); !written) {
    support::log::warn(kBackendGuardLog, fmt::format("[backend-guard] failed to write pid file {}: {}", path.string(),
                                                     written.error().message()));
  }
}

// Creates the state on first use and reads it back from the app, so start_backend_tasks and the
// watchdog set-up work on the same registered object whichever of them comes first.
std::shared_ptr<BackendTasks> backend_tasks(const AppHandle& app) {
  if (auto tasks = app.try_state<BackendTasks>()) return tasks;
  app.states().manage(std::make_shared<BackendTasks>(app));
  return app.state<BackendTasks>();
}

}  // namespace

support::Result<backend::BackendEndpoint> backend_endpoint(backend::BackendState& state) {
  return backend::current_backend_endpoint(state);
}

backend::BackendEndpoint record_backend_pid(const AppHandle& app, const std::filesystem::path& pid_path,
                                            backend::BackendHandle handle) {
  // The pid has to be read before the handle is moved away below. A failed write is only logged,
  // so the backend still becomes the current one; the next run then has no pid file to find it by
  // and depends on the orphan scan.
  if (std::optional<int> pid = handle.child_pid()) write_pid_file(pid_path, *pid);
  return backend::replace_backend(*app.state<backend::BackendState>(), *app.state<backend::BackendHandleState>(),
                                  std::move(handle));
}

BackendTasks::BackendTasks(const AppHandle& app) : channel_(app.executor(), notification_services(app)) {}

void BackendTasks::start_notifications(const backend::BackendEndpoint& endpoint) { channel_.start(endpoint); }

// Cancel comes first, or the join would wait on a thread that nobody has told to end. The joinable
// check covers the runs where no watchdog was kept: an external backend, or a thread that could
// not start.
void BackendTasks::stop_watchdog() {
  watchdog_stop_.cancel();
  if (watchdog_.joinable()) (void)watchdog_.join();
}

std::optional<backend::AppPhase> ShellWatchdogHost::dictation_phase() {
  auto shared = app_.try_state<SharedApp>();
  if (!shared) return std::nullopt;
  // The phase is copied out and the lock ends with this statement, so the shared app is not held
  // during the mapping.
  AppPhase phase = lock_shared_app(*shared, "backend_watchdog")->phase;
  switch (phase) {
    case AppPhase::idle: return backend::AppPhase::Idle;
    case AppPhase::recording: return backend::AppPhase::Recording;
    case AppPhase::processing: return backend::AppPhase::Processing;
  }
  // Reached only if the phase holds a value that none of the cases names; it then counts as idle.
  return backend::AppPhase::Idle;
}

void ShellWatchdogHost::push_breadcrumb(std::string_view text) { push_breadcrumb_str(text); }

void ShellWatchdogHost::start_notification_task(const backend::BackendEndpoint& endpoint) {
  tasks_->start_notifications(endpoint);
}

void start_backend_tasks(const AppHandle& app, const backend::BackendEndpoint& endpoint) {
  backend_tasks(app)->start_notifications(endpoint);
  // A dictation that a crash interrupted is sent on once the backend that takes it is up.
  (void)spawn_recover_orphan_dictation(app, endpoint);
  spawn_refresh_hot_path_cache(app, endpoint);
}

void start_and_hand_off_backend(const AppHandle& app, BackendGuardServices services) {
  // Must be filled before the default starter below, which captures it. The later steps
  // dereference these members unchecked, so each default has to be in place before the reaping.
  if (!services.env) services.env = std::make_shared<const support::Env>(support::Env::process());
  if (!services.folders) services.folders = &core::system_folder_provider();
  if (!services.processes) services.processes = std::make_shared<support::process::SystemProcesses>();
  if (!services.owner_of) services.owner_of = process_owner;
  if (!services.current_user) services.current_user = current_user_id();
  if (!services.start) {
    // Captures the environment and clock by value, because the watchdog keeps a copy of this
    // starter and calls it after this function has returned.
    services.start = [env = services.env, clock = app.shared_clock()] {
      backend::LaunchServices launch;
      launch.env = env;
      launch.clock = clock;
      return backend::start_backend(launch);
    };
  }
  if (!services.after_start) services.after_start = start_backend_tasks;
  if (!services.spawn_watchdog) services.spawn_watchdog = backend::spawn_backend_watchdog;

  const bool external = backend::external_backend_url(*services.env).has_value();
  const std::filesystem::path pid_path = backend_pid_path(*services.folders);
  // Removes the old pid files and may wait out the grace period for each process it stops, so the
  // start below is held up until then.
  reap_stale_backends(*services.env, ReapServices{*services.processes, app.clock(), *services.folders,
                                                  services.owner_of, *services.current_user});

  auto recorder = std::make_shared<ShellBackendRecorder>(app, pid_path);
  if (auto started = services.start(); started) {
    // Recorded before the follow-up tasks run, so the backend is already the current one when they
    // begin.
    backend::BackendEndpoint endpoint = recorder->record_backend_pid(std::move(*started));
    support::log::info(kDesktopLog, "[main] backend daemon ready");
    services.after_start(app, endpoint);
  } else {
    support::log::error(kDesktopLog, fmt::format("[main] failed to spawn backend: {}", started.error()));
    report_shell_diagnostic("backend.spawn_failed", core::DiagnosticSeverity::Error,
                            support::json::Value(support::json::Object{{"error", started.error()}}));
  }
  // An external backend has been recorded and given its tasks by now; it just gets no watchdog.
  if (external) return;

  // Also reached after a failed start, in which case the tasks object may be created here for the
  // first time and the watchdog still runs.
  std::shared_ptr<BackendTasks> tasks = backend_tasks(app);
  auto host = std::make_shared<ShellWatchdogHost>(app, tasks);
  backend::WatchdogServices watchdog;
  watchdog.clock = app.shared_clock();
  // The watchdog gets plain pointers. The recorder and host are owned by the starter lambda below,
  // and both hold the app handle through which the state and events were obtained.
  watchdog.state = app.state<backend::BackendState>().get();
  watchdog.recorder = recorder.get();
  watchdog.host = host.get();
  watchdog.events = &app.events();
  watchdog.report = report_shell_diagnostic;
  // The thread keeps what it points at alive: the recorder, the host and the starter.
  watchdog.start = [start = services.start, recorder, host] { return start(); };
  try {
    // The token comes from the same object that keeps the thread, which is what lets stop_watchdog
    // reach it.
    tasks->keep_watchdog(services.spawn_watchdog(std::move(watchdog), tasks->watchdog_stop()));
  } catch (const support::Panic& refused) {
    support::log::warn(kBackendGuardLog,
                       fmt::format("[backend-guard] the watchdog thread could not start: {}", refused.what()));
  }
}

}  // namespace hesk::shell
