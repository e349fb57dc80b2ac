/*
 * Binds the diagnostics commands to bodies that read shared state or the logs folder. The snapshot
 * locks the sampler of the managed performance state, refreshes it and copies its figures into
 * JSON before the lock goes. The backend's process is found by its recorded child pid, or by name
 * when there is none. The log commands keep the folder provider and work out the logs folder at
 * each call; opening that folder runs a launcher and waits for it up to a deadline. A snapshot
 * fails unless the performance state is managed and already holds a sampler.
 */
#include "desktop/commands/system/diagnostics_commands.h"

#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/paths/app_paths.h"
#include "core/reporter/process_reporter.h"
#include "desktop/backend_client/backend_states.h"
#include "desktop/commands/managed.h"
#include "desktop/shell/logging/breadcrumbs.h"
#include "desktop/shell/logging/debug_logs.h"
#include "platform/system_stats/linux/proc_system_stats.h"
#include "support/base/utf8.h"
#include "support/process/child.h"

namespace hesk::commands {
namespace {

using support::json::Object;
using support::json::Value;

// The backend's executable names; a Windows-built copy may still carry ".exe".
bool is_backend_name(std::string_view name) {
  // The view is a copy, so cutting the suffix leaves the caller's name whole: "hesk-backend.exe"
  // is compared as "hesk-backend".
  if (name.ends_with(".exe")) name.remove_suffix(4);
  return name == "tolvane-backend" || name == "hesk-backend";
}

// A null usage becomes a JSON null, so the snapshot keeps its "desktop" and "backend" keys even
// when a process was not found.
Value process_perf(const platform::ProcessUsage* usage) {
  if (!usage) return Value();
  Object perf;
  perf.append_unchecked("pid", Value(static_cast<std::uint32_t>(usage->pid)));
  perf.append_unchecked("name", Value(usage->name));
  perf.append_unchecked("cpu_percent", Value(usage->cpu_percent));
  perf.append_unchecked("memory_bytes", Value(usage->memory_bytes));
  perf.append_unchecked("virtual_memory_bytes", Value(usage->virtual_memory_bytes));
  return Value(std::move(perf));
}

// The fallback when no child pid is known: of the processes with a backend name, the one using the
// most memory, or null when none has such a name. The result points at the sampler's own entry, so
// use it while the sampler's lock is held and before the next refresh.
const platform::ProcessUsage* largest_backend_by_name(const platform::SystemSampler& sampler) {
  const platform::ProcessUsage* best = nullptr;
  for (const auto& [pid, usage] : sampler.processes()) {
    if (!is_backend_name(usage.name)) continue;
    // Strictly greater, so of two equal sizes the first one met stays.
    if (!best || usage.memory_bytes > best->memory_bytes) best = &usage;
  }
  return best;
}

// The figures are present but null, so a reader finds the same keys whether or not it checks
// "available" first.
Value gpu_perf() {
  Object gpu;
  gpu.append_unchecked("available", Value(false));
  gpu.append_unchecked("label", Value(kGpuUnavailableLabel));
  gpu.append_unchecked("utilization_percent", Value());
  gpu.append_unchecked("memory_bytes", Value());
  return Value(std::move(gpu));
}

// The child's pid, read under the handle lock and let go at once; none for a poisoned lock, an
// external backend or before the child is recorded.
std::optional<int> backend_child_pid(backend_client::BackendHandleState& handles) {
  // The poisoned check comes before the guard is looked into, and the empty handle is ruled out
  // before child_pid is called on it.
  auto guard = handles.handle.lock();
  if (guard.poisoned() || !*guard) return std::nullopt;
  return (*guard)->child_pid();
}

support::Result<Value> performance_snapshot(const CommandContext& call) {
  TRY_ASSIGN(auto perf, managed<shell::PerformanceState>(call, "perf"));
  TRY_ASSIGN(auto handles, managed<backend_client::BackendHandleState>(call, "backendHandle"));
  // Held until the function returns: the refreshes change the sampler, and the process pointers
  // and the memory reference below point into it.
  TRY_ASSIGN(auto guard, perf->sampler.lock_or_error("performance lock failed"));
  // Start-up always puts one in; a state without it is a composition fault.
  if (!*guard) return std::unexpected(std::string("performance sampler not installed"));
  platform::SystemSampler& sampler = **guard;

  const int self = sampler.source().current_pid();
  // Read before the refreshes, so the backend handle's lock is not held while the system is
  // sampled.
  const std::optional<int> backend_pid = backend_child_pid(*handles);

  sampler.refresh_memory();
  sampler.refresh_cpu();
  // With a known pid only this program and the backend are refreshed. Without one the search by
  // name needs the other processes too, so no list of pids is given.
  if (backend_pid) {
    const int only[] = {self, *backend_pid};
    sampler.refresh_processes(only);
  } else {
    sampler.refresh_processes(std::nullopt);
  }

  // Looked up only after the refresh, so that it reads this snapshot's figures; a null from either
  // branch ends as a JSON null.
  const platform::ProcessUsage* backend =
      backend_pid ? sampler.process(*backend_pid) : largest_backend_by_name(sampler);
  // An unknown core count is answered as null, not as zero.
  std::optional<std::size_t> cores = sampler.source().physical_cores();
  const platform::MemoryFigures& memory = sampler.memory();
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(call.app.clock().wall_now().time_since_epoch());

  Object snapshot;
  snapshot.append_unchecked("timestamp_ms", Value(static_cast<std::uint64_t>(now.count())));
  snapshot.append_unchecked("cpu_percent", Value(sampler.cpu_percent()));
  snapshot.append_unchecked("physical_core_count", cores ? Value(*cores) : Value());
  snapshot.append_unchecked("total_memory_bytes", Value(memory.total_bytes));
  // Used is whatever is not available: with 16 GB in total and 10 GB available, 6 GB are used.
  snapshot.append_unchecked("used_memory_bytes", Value(memory.total_bytes - memory.available_bytes));
  snapshot.append_unchecked("available_memory_bytes", Value(memory.available_bytes));
  snapshot.append_unchecked("total_swap_bytes", Value(memory.swap_total_bytes));
  snapshot.append_unchecked("used_swap_bytes", Value(memory.swap_total_bytes - memory.swap_free_bytes));
  snapshot.append_unchecked("desktop", process_perf(sampler.process(self)));
  snapshot.append_unchecked("backend", process_perf(backend));
  snapshot.append_unchecked("gpu", gpu_perf());
  return Value(std::move(snapshot));
}

// Runs the launcher over `folder` and waits for it to exit, not for the file browser it starts.
support::Result<void> launch_folder(const std::string& launcher, const std::filesystem::path& folder,
                                    const std::shared_ptr<support::Clock>& clock) {
  support::process::Command command(launcher);
  command
      .arg(folder.string())
      // What it opens is the user's program, which lives on after this one and writes
      // the user's files as they set.
      .outlive_parent()
      .keep_umask()
      .stdin_mode(support::process::Stdio::Null)
      .stdout_mode(support::process::Stdio::Null)
      .stderr_mode(support::process::Stdio::Null);
  TRY_ASSIGN(auto child, support::process::spawn(command, clock));
  // The deadline is counted on the same clock that spawn was given, so the two agree on the time.
  auto status = child.wait_until(clock->now() + kLauncherDeadline);
  if (!status) {
    // Nothing is left behind when it hangs; the reaper collects it once it ends.
    (void)child.kill();
    return std::unexpected(status.error().display());
  }
  // A launcher that ran but reported failure is an error too, told with its name and exit status.
  if (!status->success())
    return std::unexpected(fmt::format("Launcher {} failed with {}", launcher, status->display()));
  return {};
}

}  // namespace

// Puts the sampler in through the state's own lock, as performance_snapshot later reads it. The
// state and its sampler own the source from here on.
std::shared_ptr<shell::PerformanceState> make_performance_state(std::unique_ptr<platform::SystemStats> source) {
  auto state = std::make_shared<shell::PerformanceState>();
  *state->sampler.lock() = std::make_unique<platform::SystemSampler>(std::move(source));
  return state;
}

std::shared_ptr<shell::PerformanceState> system_performance_state() {
  return make_performance_state(std::make_unique<platform::ProcSystemStats>());
}

void bind_diagnostics_commands(Dispatcher& dispatcher, const CommandServices& services, DiagnosticsOptions options) {
  dispatcher.bind("get_performance_snapshot", performance_snapshot);
  // Whether diagnostics leave the machine at all: without an address the settings' switch does nothing.
  dispatcher.bind("get_diagnostics_upload", [](const CommandContext&) -> support::Result<Value> {
    auto endpoint = core::diagnostics_reporter()->lock_endpoint();
    // The order matters: a poisoned lock is not looked into, and the address is read only once
    // there is one. An empty address counts as not uploading.
    const bool uploading = !endpoint.poisoned() && endpoint->has_value() && !(*endpoint)->empty();
    return Value(support::json::Object{{"uploading", uploading}});
  });

  // A copy of the shared pointer, so the bound commands keep the provider alive after `services`
  // is gone.
  std::shared_ptr<const core::FolderProvider> folders = services.folders;
  // The logs are answered as they are: they show only to the user, and keys were masked when
  // the lines were written.
  dispatcher.bind("get_debug_logs", [folders](const CommandContext&) -> support::Result<Value> {
    return shell::get_debug_logs(core::logs_dir(*folders)).to_json();
  });
  dispatcher.bind("read_backend_log", [folders](const CommandContext& call) -> support::Result<Value> {
    // A call without "maxLines" passes none on, which leaves the number of lines to
    // read_backend_log.
    std::optional<std::uint64_t> max_lines = call.args.optional_unsigned("maxLines");
    TRY_ASSIGN(std::string lines,
               shell::read_backend_log(
                   core::logs_dir(*folders),
                   max_lines ? std::optional<std::size_t>(static_cast<std::size_t>(*max_lines)) : std::nullopt));
    return Value(std::move(lines));
  });
  dispatcher.bind("backend_log_location", [folders](const CommandContext&) -> support::Result<Value> {
    // Only the path is put together here; nothing in this body checks that the log exists.
    std::filesystem::path path = core::logs_dir(*folders) / shell::kBackendLogFileName;
    // A path on Linux is plain bytes and need not be UTF-8, so it is converted for the JSON text.
    return Value(support::from_utf8_lossy(path.native()));
  });
  dispatcher.bind("open_log_folder",
                  [folders, launcher = options.folder_launcher](const CommandContext& call) -> support::Result<Value> {
                    std::filesystem::path folder = core::logs_dir(*folders);
                    auto opened = launch_folder(launcher, folder, call.app.shared_clock());
                    // Covers a launcher that did not start, overran its deadline or failed; the
                    // folder is named so the user can still find it by hand.
                    if (!opened) {
                      return std::unexpected(fmt::format("couldn't open {}: {}",
                                                         support::from_utf8_lossy(folder.native()), opened.error()));
                    }
                    return Value();
                  });
}

}  // namespace hesk::commands
