#pragma once
// The shell's side of the backend child: the pid file beside every started child, the one
// accessor of the running backend's endpoint, the watchdog's view of the shell, and the start-up
// step that clears a stale backend, starts a new one and hands it on.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/paths/folder_provider.h"
#include "desktop/backend_client/backend_states.h"
#include "desktop/backend_client/runtime_notifications.h"
#include "desktop/backend_client/watchdog.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/backend/backend_reaper.h"
#include "support/base/env.h"
#include "support/base/result.h"
#include "support/base/spawn_thread.h"
#include "support/process/processes.h"
#include "support/runtime/cancellation.h"

namespace hesk::shell {

// A copy of the running backend's endpoint. Errors: "lock failed", "backend not started".
support::Result<backend_client::BackendEndpoint> backend_endpoint(backend_client::BackendState& state);

// Writes the child's pid to `pid_path` (its folders made first; failures logged WARN and
// otherwise ignored; an external backend writes nothing), then makes `handle` the current
// backend. Returns its endpoint.
backend_client::BackendEndpoint record_backend_pid(const AppHandle& app, const std::filesystem::path& pid_path,
                                                   backend_client::BackendHandle handle);

class ShellBackendRecorder final : public backend_client::BackendRecorder {
 public:
  ShellBackendRecorder(AppHandle app, std::filesystem::path pid_path)
      : app_(std::move(app)), pid_path_(std::move(pid_path)) {}
  backend_client::BackendEndpoint record_backend_pid(backend_client::BackendHandle handle) override {
    return shell::record_backend_pid(app_, pid_path_, std::move(handle));
  }

 private:
  AppHandle app_;
  std::filesystem::path pid_path_;
};

// What the backend's long-lived companions need kept: the notification channel (a new backend
// replaces its task) and the watchdog thread. Registered as a managed state by the start-up
// step, so it lives as long as the program.
class BackendTasks {
 public:
  explicit BackendTasks(const AppHandle& app);
  // Starts the notification task for `endpoint`, stopping the one before.
  void start_notifications(const backend_client::BackendEndpoint& endpoint);
  void keep_watchdog(support::ThreadHandle thread) { watchdog_ = std::move(thread); }
  support::CancellationToken watchdog_stop() const { return watchdog_stop_.token(); }
  // Ends the watchdog and waits for it; for tests, the program never stops it.
  void stop_watchdog();

 private:
  backend_client::RuntimeNotificationChannel channel_;
  support::CancellationSource watchdog_stop_;
  support::ThreadHandle watchdog_;
};

// The watchdog's view of the shell: the dictation phase, breadcrumbs, the notification task.
class ShellWatchdogHost final : public backend_client::WatchdogHost {
 public:
  ShellWatchdogHost(AppHandle app, std::shared_ptr<BackendTasks> tasks)
      : app_(std::move(app)), tasks_(std::move(tasks)) {}
  std::optional<backend_client::AppPhase> dictation_phase() override;
  void push_breadcrumb(std::string_view text) override;
  void start_notification_task(const backend_client::BackendEndpoint& endpoint) override;

 private:
  AppHandle app_;
  std::shared_ptr<BackendTasks> tasks_;
};

// What the start-up step uses of the world; every member left empty takes the real one.
struct BackendGuardServices {
  std::shared_ptr<const support::Env> env;
  const core::FolderProvider* folders = nullptr;
  std::shared_ptr<support::process::Processes> processes;
  ProcessOwnerLookup owner_of;
  std::optional<std::uint32_t> current_user;
  // Starts a backend; also the watchdog's way to start a replacement.
  backend_client::BackendStarter start;
  // Runs once a backend is recorded: the notification task, the orphan-dictation recovery and the
  // hot-path refresh.
  std::function<void(const AppHandle&, const backend_client::BackendEndpoint&)> after_start;
  // Starts the watchdog thread.
  std::function<support::ThreadHandle(backend_client::WatchdogServices, support::CancellationToken)> spawn_watchdog;
};

// The tasks a freshly recorded backend needs, in their order.
void start_backend_tasks(const AppHandle& app, const backend_client::BackendEndpoint& endpoint);

// Reap, start, record, the backend's tasks and (without an external backend) the watchdog. A
// failed start is logged and reported; the program goes on without a backend.
void start_and_hand_off_backend(const AppHandle& app, BackendGuardServices services = {});

}  // namespace hesk::shell
