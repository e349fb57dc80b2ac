#pragma once
// Bodies of the diagnostics commands: the performance snapshot over the statistics sampler, the
// log tails, the backend log and opening the logs folder.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/commands/dispatcher.h"
#include "desktop/commands/services.h"
#include "desktop/shell/state/hot_path_cache.h"
#include "platform/system_stats/sampler.h"

namespace hesk::commands {

// No sampler on this system reads the graphics processor, so the snapshot always says so.
inline constexpr std::string_view kGpuUnavailableLabel = "GPU metrics unavailable from the Linux user-space sampler";

// A PerformanceState holding a sampler over `source`.
std::shared_ptr<shell::PerformanceState> make_performance_state(std::unique_ptr<platform::SystemStats> source);
// Over the running system's procfs and sysfs.
std::shared_ptr<shell::PerformanceState> system_performance_state();

// The launcher hands the folder over and exits; a launcher still running after this long is
// stuck, and the windows are waiting for the answer.
inline constexpr std::chrono::seconds kLauncherDeadline{10};

struct DiagnosticsOptions {
  // Opens the logs folder and is waited for; looked up on PATH unless it holds a "/".
  std::string folder_launcher = "xdg-open";
};

void bind_diagnostics_commands(Dispatcher& dispatcher, const CommandServices& services,
                               DiagnosticsOptions options = {});

}  // namespace hesk::commands
