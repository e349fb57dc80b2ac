#pragma once
// The program's start-up, in its fixed order:
//   prepare_process   process-wide services: .env files, the diagnostics endpoint, flusher and
//                     phase, crash reporting, the panic hook, the text log, speech preferences;
//   build_and_run     the startup handles, the application context (on its own deep-stack
//                     thread), the shell with its windows, plugins, set-up step and managed
//                     states, then the event loop.
// A build failure is logged, reported and written to standard error, and the program ends with
// status 0 without an event loop.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "asr-cloud/deepinfra.h"
#include "core/crash/crash_reporting.h"
#include "core/paths/folder_provider.h"
#include "desktop/app/platform_layers.h"
#include "desktop/app/setup_app.h"
#include "desktop/config/app_config.h"
#include "desktop/shell/events/shutdown.h"
#include "platform/shell/shell.h"
#include "support/base/result.h"
#include "support/time/clock.h"

namespace hesk::app {

inline constexpr std::size_t kContextStackBytes = std::size_t{8} << 20;
inline constexpr std::string_view kContextThreadName = "app-context";
inline constexpr std::string_view kContextPanicLine =
    "[main] the generated application context panicked during creation";

using StderrWriter = std::function<void(std::string_view text)>;
// fputs to standard error, flushed.
void write_to_stderr(std::string_view text);

// Builds the context on a thread named "app-context" with an 8 MiB stack and waits for it. A
// panic in `build` writes kContextPanicLine to `write_stderr` and ends the process with status
// 101; a thread that cannot be made panics.
config::AppContext construct_context(const std::function<config::AppContext()>& build,
                                     const StderrWriter& write_stderr);

// The ERROR line, the "desktop.build_failed" diagnostics event (fatal) and the same sentence
// on standard error.
void report_build_failure(const std::string& error, const StderrWriter& write_stderr);

struct BuiltShell {
  std::shared_ptr<platform::Shell> shell;
  std::function<void()> announce;    // once the build succeeded (prints the window addresses)
  std::function<int()> exit_status;  // once run() returned
  // Whether the pages asked for a restart before the exit; none: they cannot.
  std::function<bool()> restart_requested;
};

// The process's connected services that the program's later work reaches; held until it ends.
struct StartupServices {
  PlatformLayers platform;
  asr_cloud::CloudSpeechServices cloud_speech;
};
// Connects the platform layers and fills the cloud client's settings, each missing part said in
// one line.
std::shared_ptr<StartupServices> connect_startup_services(std::shared_ptr<const support::Env> env,
                                                          std::shared_ptr<support::Clock> clock);

// One line when no local speech model is installed (or the models cannot be listed).
void say_missing_speech_models(const core::FolderProvider& folders);

struct ProgramParts {
  // Connected once this launch is known to be the running instance, before the set-up step;
  // none: nothing to connect (tests of the build).
  std::function<std::shared_ptr<StartupServices>()> connect_services;
  std::function<config::AppContext()> make_context;
  // The shell over the context, or none when this launch was handed to the running instance.
  std::function<support::Result<std::optional<BuiltShell>>(config::AppContext context)> make_shell;
  std::vector<SetupAction> setup = setup_actions();
  StderrWriter write_stderr = write_to_stderr;
  std::shared_ptr<support::Clock> clock;  // none: the real clock
  bool watch_exit_signals = true;         // SIGINT and SIGTERM ask for an exit with code 0
  // How the exit sequence ends the process and where it finds the pid files; empty members take
  // the real ones (tests keep the process alive and use their own folders).
  shell::ExitServices exit;
  // Where the meeting engine keeps meetings and looks for models; none: the system's folders.
  std::shared_ptr<const core::FolderProvider> meeting_folders;
};

// Gives the process's exit status.
int build_and_run(ProgramParts parts);

// Holds what the process-wide start-up made until the program ends.
struct ProcessServices {
  std::optional<core::CrashReportingGuard> crash_reporting;
  std::filesystem::path log_file;
};
ProcessServices prepare_process();

}  // namespace hesk::app
