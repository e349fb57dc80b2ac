#include "desktop/app/startup.h"

#include "desktop/app/log_targets.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/paths/app_paths.h"
#include "core/paths/env_files.h"
#include "core/paths/private_folder.h"
#include "core/paths/system_folder_provider.h"
#include "core/reporter/process_reporter.h"
#include "desktop/app/cloud_speech.h"
#include "desktop/app/desktop_app.h"
#include "desktop/app/dictation_wiring.h"
#include "desktop/app/endpoint.h"
#include "desktop/app/exit_signals.h"
#include "desktop/app/managed_states.h"
#include "desktop/app/meeting_wiring.h"
#include "desktop/commands/install.h"
#include "desktop/meeting/engine/capture/speaker_reference.h"
#include "desktop/meeting/model/meeting_settings.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/events/run_events.h"
#include "desktop/shell/hotkeys/hotkey_registration.h"
#include "desktop/shell/logging/logging.h"
#include "desktop/shell/logging/panic_guard.h"
#include "desktop/shell/logging/run_start_marker.h"
#include "desktop/shell/state/app_snapshot.h"
#include "desktop/shell/state/credential_store_status.h"
#include "desktop/shell/state/permission_states.h"
#include "desktop/shell/tray/tray_polish.h"
#include "desktop/stt/local_model_inventory.h"
#include "desktop/stt/local_models.h"
#include "desktop/stt/stt_policy.h"
#include "desktop/vocabulary/vocabulary_commands.h"
#include "hotkey/hotkey.h"
#include "paster/paster.h"
#include "support/base/panic.h"
#include "support/base/run_main.h"
#include "support/base/spawn_thread.h"
#include "support/log/log.h"
#include "support/runtime/executor.h"

namespace hesk::app {
void write_to_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

config::AppContext construct_context(const std::function<config::AppContext()>& build,
                                     const StderrWriter& write_stderr) {
  std::optional<config::AppContext> context;
  bool panicked = false;
  support::ThreadHandle thread;
  try {
    thread = support::spawn_thread(
        std::string(kContextThreadName),
        [&] {
          // Caught here rather than by the thread's hook chain: the program says this in one line.
          try {
            context.emplace(build());
          } catch (...) {
            panicked = true;
          }
        },
        support::ThreadOptions{kContextStackBytes});
  } catch (const support::Panic&) {
    support::panic("unable to create thread with 8MiB stack");
  }
  (void)thread.join();
  if (panicked || !context) {
    write_stderr(std::string(kContextPanicLine) + "\n");
    std::_Exit(support::kPanicExitStatus);
  }
  return std::move(*context);
}

void report_build_failure(const std::string& error, const StderrWriter& write_stderr) {
  std::string sentence = fmt::format("[main] failed to build Tolvane desktop: {}", error);
  support::log::error(kDesktopLog, sentence);
  support::json::Value context = support::json::Object{};
  context["error"] = error;
  shell::report_shell_diagnostic("desktop.build_failed", core::DiagnosticSeverity::Fatal, std::move(context));
  write_stderr(sentence + "\n");
}

namespace {

// The process's one paster over the connected input layers, with the accessibility worker; none
// when the layers are not connected (tests of the build connect none). The paster refers into
// the layers, which `services` keeps until the program ends.
std::shared_ptr<shell::TextInsertionState> text_insertion(const std::shared_ptr<StartupServices>& services,
                                                          std::shared_ptr<support::Clock> clock) {
  if (!services) return nullptr;
  const PlatformLayers& layers = services->platform;
  if (!layers.input || !layers.clipboard || !layers.uia_worker) return nullptr;
  auto state = std::make_shared<shell::TextInsertionState>();
  state->uia_worker = layers.uia_worker;
  state->paster =
      std::make_shared<paster::Paster>(*layers.input, *layers.clipboard, std::move(clock), *layers.uia_worker);
  return state;
}

// The echo gate's speaker reference over the meeting-mode status, reading back what the default
// output plays; without connected platform layers every start fails, saying why.
std::shared_ptr<meeting::SpeakerReference> speaker_reference(const support::ManagedState& states,
                                                             const std::shared_ptr<StartupServices>& services,
                                                             std::shared_ptr<support::Clock> clock) {
  std::shared_ptr<platform::LoopbackHost> loopback = services ? services->platform.loopback : nullptr;
  if (!loopback) loopback = unavailable_loopback("the platform layers are not connected");
  return std::make_shared<meeting::SpeakerReference>(states.try_state<shell::MeetingModeState>()->echo_gate,
                                                     std::move(loopback), std::move(clock));
}

// The command bodies' services, with the clipboard of the platform layers when there are some.
commands::CommandServices command_services(const std::shared_ptr<StartupServices>& services) {
  commands::CommandServices out = commands::CommandServices::system();
  if (services) out.clipboard = services->platform.clipboard;
  return out;
}

// The desktop parts dictation needs, probed: the sound server with an input source, the
// accessibility bus, the display with the record key grabbed. A change reaches the windows as a
// new "app-state".
std::shared_ptr<shell::PermissionStates> permission_states(const shell::AppHandle& app, const PlatformLayers& layers) {
  std::shared_ptr<platform::AudioHost> audio = layers.audio;
  std::shared_ptr<platform::AccessibilityBackend> accessibility = layers.accessibility;
  const bool keys = layers.keys_watchable;
  auto states = std::make_shared<shell::PermissionStates>(shell::PermissionProbes{
      [audio] {
        auto chosen = audio->default_input_device();
        if (chosen && *chosen) return true;
        auto all = audio->input_devices();
        return all && !all->empty();
      },
      [accessibility] { return accessibility->reachable(); },
      [keys] { return keys && hotkey::process_keyboard_hook().record_key_watched(); },
  });
  states->refresh();
  states->set_on_change([app] {
    auto shared = app.try_state<shell::SharedApp>();
    if (!shared) return;
    if (auto snapshot = shell::app_state_for_command(app, *shared)) shell::emit_app_state(app, *snapshot);
  });
  // The hook comes up after this first probe (and may come up after a page's first ask): its
  // change is probed at once, so no page keeps "can't be watched" until it asks again.
  if (keys) {
    hotkey::process_keyboard_hook().set_on_watch_change([weak = std::weak_ptr<shell::PermissionStates>(states)] {
      if (auto alive = weak.lock()) alive->refresh_in_background();
    });
  }
  return states;
}

// The build: the shell over the context, its windows, the plugins around the set-up step, then
// the managed states. The states are registered before the set-up step runs, which relies on them.
support::Result<std::optional<BuiltShell>> build_application(ProgramParts& parts, const StartupHandles& handles,
                                                             config::AppContext context,
                                                             std::shared_ptr<support::ManagedState> states,
                                                             std::shared_ptr<StartupServices>& services,
                                                             std::optional<shell::AppHandle>& app_out) {
  TRY_ASSIGN(std::optional<BuiltShell> built, parts.make_shell(std::move(context)));
  if (!built) return built;
  if (parts.connect_services) services = parts.connect_services();
  TRY(build_program_windows(*built->shell));
  auto blocking = std::make_shared<support::BlockingPool>();
  const shell::AppHandle& app =
      app_out.emplace(shell::AppServices{built->shell, states, std::make_shared<support::Executor>(), blocking,
                                         parts.clock ? parts.clock : support::real_clock()});
  auto insertion = text_insertion(services, app.shared_clock());
  ProgramDictation dictation = program_dictation(services, insertion, blocking, app.shared_clock());
  TRY(register_managed_states(*states, handles, dictation.services));
  TRY(register_meeting_processing(
      *states, program_meeting_processing(app, MeetingWiringParts{states->try_state<meeting::MeetingEngineState>(),
                                                                  services, dictation.nemotron, dictation.prewarm,
                                                                  handles.backend, parts.meeting_folders})));
  if (insertion) states->manage(insertion);
  states->manage(speaker_reference(*states, services, app.shared_clock()));
  // The notch sidecar's answers on learned terms go to the backend through the vocabulary.
  states->manage(vocabulary::make_notch_vocabulary(app));
  if (services && services->platform.keys_watchable) {
    states->manage(std::make_shared<shell::KeySourceState>(shell::KeySourceState{services->platform.key_source}));
  }
  if (services && services->platform.audio) states->manage(permission_states(app, services->platform));
  if (services) {
    states->manage(std::make_shared<shell::CredentialStoreStatus>(
        shell::CredentialStoreStatus{services->platform.credentials_problem}));
  }
  // After the last state, which the command bodies look up.
  commands::CommandServices command_parts = command_services(services);
  command_parts.nemotron = dictation.nemotron;
  if (dictation.prewarm) command_parts.prewarm_dictation_asr = [p = dictation.prewarm] { p->prewarm_dictation_asr(); };
  commands::install(app, command_parts);
  TRY(initialise_plugins_and_setup(app, parts.setup));
  return built;
}

shell::ExitServices exit_services(const ProgramParts& parts, const BuiltShell& program) {
  shell::ExitServices exit = parts.exit;
  if (!exit.restart_requested) exit.restart_requested = program.restart_requested;
  return exit;
}

}  // namespace

int build_and_run(ProgramParts parts) {
  StartupHandles handles = make_startup_handles();
  auto states = std::make_shared<support::ManagedState>();
  config::AppContext context = construct_context(parts.make_context, parts.write_stderr);

  // Both held until the program ends: the pools of the handle run the program's tasks.
  std::shared_ptr<StartupServices> services;
  std::optional<shell::AppHandle> app;
  auto built = build_application(parts, handles, std::move(context), states, services, app);
  if (!built) {
    report_build_failure(built.error(), parts.write_stderr);
    return 0;
  }
  if (!*built) return 0;  // the running instance has the launch
  BuiltShell& program = **built;

  std::unique_ptr<ExitSignals> signals;
  if (parts.watch_exit_signals) {
    platform::Shell* raw = program.shell.get();
    auto installed = ExitSignals::install({SIGINT, SIGTERM}, [raw](int signal) {
      support::log::info(kDesktopLog, fmt::format("[main] signal {} received; exiting", signal));
      raw->exit(0);
    });
    if (installed) {
      signals = std::move(*installed);
    } else {
      support::log::warn(kDesktopLog, fmt::format("[main] {}; only an exit request ends it", installed.error()));
    }
  }
  // Ready shows or hides the main window, Exit runs the shutdown sequence and ends the process.
  std::shared_ptr<platform::AccessibilityBackend> accessibility = services ? services->platform.accessibility : nullptr;
  program.shell->on_run_event(
      [app = shell::WeakAppHandle(*app),
       services = shell::RunEventServices{shell::process_arguments(), exit_services(parts, program)},
       accessibility](platform::RunEvent& event) {
        // Before the exit sequence, which ends the process: the user's accessibility setting is
        // left as the program found it.
        if (event.kind() == platform::RunEvent::Kind::exit && accessibility) {
          accessibility->withdraw_assistive_technology();
        }
        if (auto held = app.lock()) shell::handle_run_event(*held, event, services);
      });
  // The addresses go out only once a signal ends the program through its exit sequence: whoever
  // reads them may stop the program at once.
  if (program.announce) program.announce();
  program.shell->run();
  return program.exit_status ? program.exit_status() : 0;
}

void say_missing_speech_models(const core::FolderProvider& folders) {
  auto inventory = stt::build_local_model_inventory(folders);
  if (!inventory) {
    support::log::warn(kDesktopLog,
                       fmt::format("[stt] the local speech models could not be listed: {}", inventory.error()));
    return;
  }
  for (const stt::LocalModelInfo& model : inventory->models) {
    if (model.installed) return;
  }
  support::log::info(kDesktopLog,
                     fmt::format("[stt] no local speech model is installed in {}: dictation uses the cloud "
                                 "service only",
                                 stt::models_dir(folders).string()));
}

std::shared_ptr<StartupServices> connect_startup_services(std::shared_ptr<const support::Env> env,
                                                          std::shared_ptr<support::Clock> clock) {
  say_missing_speech_models(core::system_folder_provider());
  auto services = std::make_shared<StartupServices>();
  services->platform = connect_platform_layers(
      *env, clock, {}, core::app_data_dir(core::system_folder_provider()) / "accessibility-announced");
  // Applications started from now on join the accessibility service, so their fields can be
  // read at a take's start; each take's nudge says it again should it have been turned off.
  services->platform.accessibility->announce_assistive_technology();
  // The meeting knobs keep their credentials in the store just connected, never in their file.
  meeting::install_meeting_settings(meeting::MeetingSettingsSources{
      .folders = std::shared_ptr<const core::FolderProvider>(&core::system_folder_provider(),
                                                             [](const core::FolderProvider*) {}),
      .env = *env,
      .credentials = services->platform.credentials,
  });
  services->cloud_speech = cloud_speech_services(std::move(env), std::move(clock));
  return services;
}

ProcessServices prepare_process() {
  ProcessServices out;
  const core::FolderProvider& folders = core::system_folder_provider();
  // Before anything writes there: the folder holds the user's settings and error records.
  auto app_data = core::make_app_data_private(folders);
  // TLS: the HTTP layer sets its library up once, on the first request, for the whole process.
  core::ProcessEnvTarget environment;
  core::load_env_files(folders, environment);
  const support::Env env = support::Env::process();

  std::string endpoint = diagnostics_endpoint(env, built_in_cloud_base());
  const bool no_endpoint = endpoint.empty();
  core::store_diagnostics_endpoint(std::move(endpoint));
  core::start_diagnostics_flusher();
  core::notify_diagnostics_flusher();
  core::init_diagnostics_state();
  core::set_diagnostics_phase("starting");

  out.crash_reporting = core::init_crash_reporting(core::CrashReportingServices{
      nullptr, std::shared_ptr<const core::FolderProvider>(&folders, [](const core::FolderProvider*) {}), nullptr,
      nullptr});
  shell::install_panic_hook();

  auto log_file = shell::init_logging();
  if (!log_file) support::panic(fmt::format("cannot install the program's logger: {}", log_file.error()));
  out.log_file = *log_file;
  support::log::info(kDesktopLog, shell::start_banner(out.log_file));
  if (!app_data) {
    support::log::warn(kDesktopLog, fmt::format("[main] {}", app_data.error()));
  } else if (*app_data == core::PrivateFolder::narrowed) {
    support::log::info(kDesktopLog, fmt::format("[main] the app-data folder {} was open to other users; it is now the "
                                                "user's alone (0700)",
                                                core::app_data_dir(folders).string()));
  }
  for (const std::string& line : environment.unapplied()) support::log::warn(kDesktopLog, "[main] " + line);
  if (no_endpoint) {
    support::log::info(kDesktopLog,
                       "[main] no diagnostics address (TOLVANE_DIAGNOSTICS_URL, TOLVANE_CONTROL_PLANE_URL, or the "
                       "build's cloud address): diagnostics are not uploaded");
  }

  if (auto normalised = stt::normalize_saved_stt_prefs(folders); !normalised) {
    support::log::warn(kDesktopLog,
                       fmt::format("[stt-policy] startup preference normalization failed: {}", normalised.error()));
  }
  return out;
}

}  // namespace hesk::app
