#include "desktop/commands/system/system_commands.h"

#include <fmt/format.h>

#include "core/paths/device_id.h"
#include "desktop/backend_client/backend_states.h"
#include "desktop/commands/managed.h"
#include "desktop/commands/system/sound_settings.h"
#include "desktop/shell/state/credential_store_status.h"
#include "desktop/shell/xdg/external_open.h"
#include "paster/privacy_settings.h"
#include "support/base/panic.h"

namespace hesk::commands {
namespace {

using support::json::Object;
using support::json::Value;

// The page opens, or does not; either way there is nothing to tell the user.
void open_microphone_page(platform::UriOpener& opener) { (void)opener.open(kMicrophoneSettingsUri); }

}  // namespace

std::string host_name(const support::Env& env, platform::SystemStats* machine) {
  if (auto host = env.get("HOSTNAME")) return *host;
  if (auto host = env.get("COMPUTERNAME")) return *host;
  if (machine) {
    if (auto host = machine->host_name()) return *host;
  }
  return "desktop";
}

void bind_permission_requests(Dispatcher& dispatcher, const CommandServices& services, CommandBody snapshot) {
  if (!snapshot) support::panic("the permission requests need the snapshot body");
  std::shared_ptr<platform::UriOpener> opener = services.opener;
  for (std::string_view name : {"request_accessibility", "request_input_monitoring"}) {
    dispatcher.bind(name, [opener, snapshot](const CommandContext& call) {
      paster::open_privacy_settings(*opener);
      return snapshot(call);
    });
  }
  dispatcher.bind("request_microphone", [opener, snapshot](const CommandContext& call) {
    open_microphone_page(*opener);
    return snapshot(call);
  });
}

void bind_system_commands(Dispatcher& dispatcher, const CommandServices& services) {
  std::shared_ptr<platform::UriOpener> opener = services.opener;
  std::shared_ptr<const core::FolderProvider> folders = services.folders;
  support::Env env = services.env;
  std::shared_ptr<platform::ProgramLauncher> programs = services.programs;

  // Linux grants no microphone access: what helps is the desktop's sound settings, when it has
  // one. The answer says whether anything opened.
  dispatcher.bind("open_microphone_settings", [programs, env](const CommandContext&) -> support::Result<Value> {
    return Value(programs && open_sound_settings(env, *programs));
  });
  // The pages offer the sound settings only when there is one: its program's name, or null.
  dispatcher.bind("get_sound_settings", [programs, env](const CommandContext&) -> support::Result<Value> {
    auto found = programs ? find_sound_settings(env, *programs) : std::nullopt;
    return found ? Value(found->front()) : Value();
  });
  // No system page grants these two; the front end still calls them.
  for (std::string_view name : {"open_accessibility_settings", "open_input_monitoring_settings"}) {
    dispatcher.bind(name, [](const CommandContext&) -> support::Result<Value> { return Value(); });
  }
  // Screen content is never read, so there is no access to ask for.
  for (std::string_view name : {"screen_recording_granted", "request_screen_recording"}) {
    dispatcher.bind(name, [](const CommandContext&) -> support::Result<Value> { return Value(true); });
  }

  dispatcher.bind("open_external", [opener](const CommandContext& call) -> support::Result<Value> {
    TRY(shell::open_external_url(*opener, call.args.string("url")));
    return Value();
  });

  dispatcher.bind("get_device_id", [folders](const CommandContext&) -> support::Result<Value> {
    return Value(core::load_device_id(*folders));
  });

  // Whether the credential store answers: it keeps the keys the program stores (not the sign-in,
  // which the backend service keeps).
  dispatcher.bind("get_credential_store", [](const CommandContext& call) -> support::Result<Value> {
    auto status = call.app.try_state<shell::CredentialStoreStatus>();
    if (!status) return Value(Object{{"available", false}, {"reason", "no credential store is connected"}});
    if (status->problem) return Value(Object{{"available", false}, {"reason", *status->problem}});
    return Value(Object{{"available", true}, {"reason", Value()}});
  });

  dispatcher.bind("get_hostname", [env, machine = services.machine](const CommandContext&) -> support::Result<Value> {
    return Value(host_name(env, machine.get()));
  });

  // The pages call the backend themselves with this secret; it is handed over, never logged.
  dispatcher.bind("get_backend_endpoint", [](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto backend, managed<backend_client::BackendState>(call, "backend"));
    TRY_ASSIGN(auto guard, backend->endpoint.lock_or_error("lock failed"));
    if (!*guard) return std::unexpected(std::string("backend not yet started"));
    support::json::Object reply;
    reply.append_unchecked("url", Value((*guard)->base_url));
    reply.append_unchecked("secret", Value((*guard)->secret));
    return Value(std::move(reply));
  });
}

}  // namespace hesk::commands
