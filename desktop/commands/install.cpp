/*
 * Assembles the command system: chooses the services the command bodies use, binds the groups of
 * bodies to one dispatcher and hands that dispatcher to the shell. system() gives the set backed
 * by the running machine, while make_dispatcher accepts any set that has folders and an opener.
 * install() sets the handler last, so the shell cannot reach this dispatcher until binding has
 * finished. The handler shares ownership of the dispatcher, which holds the application only
 * weakly.
 */
#include "desktop/commands/install.h"

#include "core/paths/system_folder_provider.h"
#include "desktop/commands/account/account_commands.h"
#include "desktop/commands/assistant/assistant_commands.h"
#include "desktop/commands/assistant/developer_commands.h"
#include "desktop/commands/dictation/app_state_commands.h"
#include "desktop/commands/dictation/desktop_prefs_commands.h"
#include "desktop/commands/dictation/dictation_commands_binding.h"
#include "desktop/commands/dictation/model_download_commands.h"
#include "desktop/commands/dictation/status_bar_commands.h"
#include "desktop/commands/dictation/stt_commands.h"
#include "desktop/commands/dictation/vocabulary_commands_binding.h"
#include "desktop/commands/meeting/meeting_engine_commands.h"
#include "desktop/commands/meeting/meeting_intelligence_commands.h"
#include "desktop/commands/meeting/meeting_library_commands.h"
#include "desktop/commands/meeting/meeting_listing_commands.h"
#include "desktop/commands/meeting/meeting_mode_commands.h"
#include "desktop/commands/meeting/meeting_model_commands.h"
#include "desktop/commands/system/chaos_commands.h"
#include "desktop/commands/system/diagnostics_commands.h"
#include "desktop/commands/system/export_commands.h"
#include "desktop/commands/system/system_commands.h"
#include "desktop/shell/xdg/xdg_opener.h"
#include "platform/programs/linux/path_program_launcher.h"
#include "platform/system_stats/linux/proc_system_stats.h"
#include "support/base/panic.h"

namespace hesk::commands {

CommandServices CommandServices::system() {
  CommandServices services;
  // The provider lives for the whole process; the pointer does not own it.
  services.folders =
      std::shared_ptr<const core::FolderProvider>(&core::system_folder_provider(), [](const core::FolderProvider*) {});
  // Must come before the launcher below, which is built from this environment and would otherwise
  // get whatever the new CommandServices starts with.
  services.env = support::Env::process();
  services.opener = std::make_shared<shell::XdgOpener>();
  services.programs = std::make_shared<platform::PathProgramLauncher>(services.env);
  services.machine = std::make_shared<platform::ProcSystemStats>();
  return services;
}

// The result is not const, so a caller can still bind further names; install() keeps it as a
// pointer to const, which rules out bind from there on.
std::shared_ptr<Dispatcher> make_dispatcher(const shell::AppHandle& app, const CommandServices& services) {
  // A null pointer stops the program here, before any body is bound, rather than in the first
  // command that uses it. Only these two are tested, so a set without `programs` or `machine`
  // passes this point.
  if (!services.folders || !services.opener) support::panic("the command bodies need folders and an opener");
  auto dispatcher = std::make_shared<Dispatcher>(app);
  // One line per group of bodies, as their subsystems are built.
  bind_app_state_commands(*dispatcher, services);
  bind_system_commands(*dispatcher, services);
  bind_diagnostics_commands(*dispatcher, services);
  bind_export_commands(*dispatcher, services);
  bind_chaos_commands(*dispatcher, services);
  bind_status_bar_commands(*dispatcher);
  // Kept because bind_desktop_prefs_commands needs these same objects, so its call must stay below
  // this one.
  const SttCommandObjects stt_objects = bind_stt_commands(*dispatcher, services);
  bind_account_commands(*dispatcher, services);
  bind_dictation_commands(*dispatcher);
  bind_assistant_commands(*dispatcher);
  bind_developer_commands(*dispatcher, services);
  bind_vocabulary_commands(*dispatcher);
  bind_desktop_prefs_commands(*dispatcher, services, stt_objects);
  bind_meeting_engine_commands(*dispatcher);
  bind_meeting_intelligence_commands(*dispatcher, services);
  bind_meeting_library_commands(*dispatcher, services);
  bind_meeting_listing_commands(*dispatcher, services);
  bind_meeting_mode_commands(*dispatcher, services);
  bind_model_download_commands(*dispatcher, services);
  bind_meeting_model_commands(*dispatcher, services);
  return dispatcher;
}

std::shared_ptr<const Dispatcher> install(const shell::AppHandle& app, const CommandServices& services) {
  std::shared_ptr<const Dispatcher> dispatcher = make_dispatcher(app, services);
  // The handler holds its own share of the dispatcher, so calls still find it if the caller drops
  // the returned pointer.
  app.shell().set_command_handler(command_handler(dispatcher));
  return dispatcher;
}

}  // namespace hesk::commands
