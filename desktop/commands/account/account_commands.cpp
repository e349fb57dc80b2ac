/*
 * Ties command names to the account functions that carry them out. A handler takes its arguments
 * from the call by key, passes them on with the application handle and returns the outcome, in
 * many cases through reply, which turns a typed result into JSON and leaves an error as it is.
 * Handlers that need the backend are wrapped in with_backend. What a handler needs from the
 * services is captured by value, as it may run after binding has returned, and
 * bind_account_commands checks the required services before the binders run.
 */
#include "desktop/commands/account/account_commands.h"

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "desktop/account/app_bucket_commands.h"
#include "desktop/account/app_icon.h"
#include "desktop/account/app_identity.h"
#include "desktop/account/ax_diagnostics_commands.h"
#include "desktop/account/cloud_commands.h"
#include "desktop/account/enterprise_auth.h"
#include "desktop/account/favicon.h"
#include "desktop/account/history_commands.h"
#include "desktop/account/invite_command.h"
#include "desktop/account/oauth_listener.h"
#include "desktop/account/openai_commands.h"
#include "desktop/account/preferences_commands.h"
#include "desktop/account/recording_audio_commands.h"
#include "desktop/account/stt_runtime.h"
#include "desktop/account/usage_commands.h"
#include "desktop/account/workspace_commands.h"
#include "desktop/backend_client/backend_states.h"
#include "desktop/commands/backend_body.h"
#include "desktop/commands/managed.h"
#include "desktop/shell/tray/tray_polish.h"
#include "support/base/panic.h"
#include "support/json/record.h"

namespace hesk::commands {

namespace {

using support::json::Value;

// The JSON form of a body's result; a body without one answers null.
template <class T>
support::Result<Value> reply(support::Result<T> result) {
  TRY_ASSIGN(T value, std::move(result));
  // The branch is settled at compile time, so a body that already gives JSON passes through and
  // to_value is not instantiated for it.
  if constexpr (std::is_same_v<T, Value>) {
    return value;
  } else {
    return support::json::to_value(value);
  }
}

// A separate overload, since the template above would need a variable of type void.
support::Result<Value> reply(support::Result<void> result) {
  TRY(result);
  return Value();
}

using Backend = backend_client::BackendState;

// The wrapped handlers get the backend state as their second parameter, so none of them has to
// look it up itself.
void bind_cloud(Dispatcher& dispatcher) {
  dispatcher.bind(
      "cloud_login", with_backend([](const CommandContext& call, Backend& backend) {
        // The command's spec must declare these keys as strings: Arguments::string panics on an
        // undeclared key or another declared type. Bad input from the caller is refused earlier,
        // when the arguments are taken.
        return reply(account::cloud_login(call.app, backend, call.args.string("email"), call.args.string("password")));
      }));
  dispatcher.bind(
      "cloud_signup", with_backend([](const CommandContext& call, Backend& backend) {
        return reply(account::cloud_signup(call.app, backend, call.args.string("email"), call.args.string("password")));
      }));
  dispatcher.bind("cloud_logout", with_backend([](const CommandContext& call, Backend& backend) {
                    return reply(account::cloud_logout(call.app, backend));
                  }));
  dispatcher.bind("get_cloud_status", with_backend([](const CommandContext& call, Backend& backend) {
                    return reply(account::get_cloud_status(call.app, backend));
                  }));
}

void bind_workspace(Dispatcher& dispatcher) {
  dispatcher.bind("store_enterprise_auth", with_backend([](const CommandContext& call, Backend& backend) {
                    // Filled by position, so the order here must follow the order of the fields in
                    // EnterpriseToken. An `orgName` that is left out or null becomes an empty
                    // optional.
                    backend_client::EnterpriseToken sign_in{call.args.string("token"), call.args.string("email"),
                                                            call.args.string("serverUrl"),
                                                            call.args.optional_string("orgName")};
                    return reply(account::store_enterprise_auth(call.app, backend, sign_in));
                  }));
  dispatcher.bind("clear_enterprise_auth", with_backend([](const CommandContext& call, Backend& backend) {
                    return reply(account::clear_enterprise_auth(call.app, backend));
                  }));
  dispatcher.bind("get_enterprise_status", with_backend([](const CommandContext& call, Backend& backend) {
                    return reply(account::get_enterprise_status(call.app, backend));
                  }));
  dispatcher.bind("start_enterprise_oauth_listener",
                  [](const CommandContext& call) { return reply(account::start_enterprise_oauth_listener(call.app)); });
  // The return type is written out because the body would otherwise give a plain Value instead of
  // a Result. The answer is null in every case.
  dispatcher.bind("stop_enterprise_oauth_listener", [](const CommandContext&) -> support::Result<Value> {
    account::stop_enterprise_oauth_listener();
    return Value();
  });
  dispatcher.bind("list_workspaces", with_backend([](const CommandContext& call, Backend& backend) {
                    return reply(account::list_workspaces(call.app, backend));
                  }));
  dispatcher.bind("activate_workspace", with_backend([](const CommandContext& call, Backend& backend) {
                    return reply(account::activate_workspace(call.app, backend, call.args.string("orgId")));
                  }));
  dispatcher.bind("deactivate_workspace", with_backend([](const CommandContext& call, Backend& backend) {
                    return reply(account::deactivate_workspace(call.app, backend));
                  }));
  // Returned without reply: this body's result goes to the dispatcher as it is, like those of the
  // bucket commands below.
  dispatcher.bind("get_profile_insights",
                  [](const CommandContext& call) { return account::get_profile_insights(call.app); });
  dispatcher.bind("get_app_buckets", [](const CommandContext& call) { return account::get_app_buckets(call.app); });
  dispatcher.bind("set_app_bucket", [](const CommandContext& call) {
    return account::set_app_bucket(call.app, call.args.string("appKey"), call.args.string("bucketKey"));
  });
}

// Takes `probes` by value because it keeps them: they end up inside the get_stt_runtime handler.
// Null asks for the default built below.
void bind_preferences(Dispatcher& dispatcher, const CommandServices& services,
                      std::shared_ptr<account::SpeechModelProbes> probes) {
  dispatcher.bind("get_preferences",
                  [](const CommandContext& call) { return reply(account::get_preferences(call.app)); });
  // The update is read by the preferences' own reader, so a value of the wrong type is refused
  // as an argument failure before anything is sent.
  RecordChecks update_check{{"update", [](const Value& update) -> support::Result<void> {
                               // Only success or failure counts here; the parsed update is thrown
                               // away, as a check has no way to hand it on. A failure reaches the
                               // caller as an `invalid args` text for the key `update`.
                               TRY(account::prefs_update_argument(update));
                               return {};
                             }}};
  dispatcher.bind(
      "patch_preferences",
      [](const CommandContext& call) -> support::Result<Value> {
        // Parsed a second time, since Arguments keeps a record as the raw JSON that was sent.
        TRY_ASSIGN(backend_client::PrefsUpdate update, account::prefs_update_argument(call.args.record("update")));
        return reply(account::patch_preferences(call.app, update));
      },
      std::move(update_check));

  account::SttRuntimeSources sources;
  sources.folders = services.folders;
  // One shared, constant copy of the environment, so copies of `sources` do not duplicate it and
  // it no longer depends on `services`.
  sources.env = std::make_shared<const support::Env>(services.env);
  if (!probes) {
    meeting::MeetingAsrSources models;
    models.folders = services.folders;
    models.env = services.env;
    probes = std::make_shared<account::MeetingSpeechModelProbes>(std::move(models));
  }
  sources.probes = std::move(probes);
  // `sources` must be complete by now, because the handler captures a copy. That copy shares
  // ownership of the probes, so they live as long as the handler and the same object answers each
  // call.
  dispatcher.bind("get_stt_runtime", [sources](const CommandContext&) -> support::Result<Value> {
    return support::json::to_value(account::get_stt_runtime(sources));
  });
}

void bind_history(Dispatcher& dispatcher) {
  dispatcher.bind("get_history", [](const CommandContext& call) {
    // Left out or null, either one arrives as an empty optional, while a value of another type is
    // refused before the handler runs. The handler itself neither sets a default nor checks the
    // range.
    return reply(
        account::get_history(call.app, call.args.optional_signed("limit"), call.args.optional_signed("before")));
  });
  dispatcher.bind("delete_recording", [](const CommandContext& call) {
    return reply(account::delete_recording(call.app, call.args.string("id")));
  });
  dispatcher.bind("get_recording_audio_bytes", [](const CommandContext& call) {
    return reply(account::get_recording_audio_bytes(call.app, call.args.string("id")));
  });
  dispatcher.bind("download_recording_audio", [](const CommandContext& call) {
    return reply(account::download_recording_audio(call.app, call.args.string("id"), call.args.string("filename")));
  });
}

void bind_usage_and_links(Dispatcher& dispatcher, const CommandServices& services) {
  dispatcher.bind("get_app_usage", [](const CommandContext& call) { return account::get_app_usage(call.app); });
  dispatcher.bind("get_site_usage", [](const CommandContext& call) { return account::get_site_usage(call.app); });
  dispatcher.bind("send_invite_email", [](const CommandContext& call) {
    return account::send_invite_email(call.app, call.args.string("to"));
  });
  // Captures the opener itself, not a reference to `services`, which need not outlive the binding.
  // The dereference relies on the null check in bind_account_commands.
  dispatcher.bind("openai_connect", [opener = services.opener](const CommandContext& call) {
    return reply(account::openai_connect(call.app, *opener));
  });
  dispatcher.bind("openai_status", [](const CommandContext& call) { return reply(account::openai_status(call.app)); });
  dispatcher.bind("openai_disconnect",
                  [](const CommandContext& call) { return reply(account::openai_disconnect(call.app)); });
}

void bind_icons_and_browsers(Dispatcher& dispatcher, const CommandServices& services) {
  dispatcher.bind("get_app_icon", [](const CommandContext& call) {
    return account::get_app_icon(call.app, call.args.string("appKey"));
  });
  dispatcher.bind("get_app_identity", [](const CommandContext& call) {
    return account::get_app_identity(call.app, call.args.string("appKey"));
  });
  dispatcher.bind("get_favicon",
                  [](const CommandContext& call) { return account::get_favicon(call.app, call.args.string("host")); });
  dispatcher.bind("trigger_browser_automation", [](const CommandContext& call) {
    return account::trigger_browser_automation(call.app, call.args.string("appKey"));
  });
  dispatcher.bind("request_browser_automation",
                  [](const CommandContext& call) { return account::request_browser_automation(call.app); });
  dispatcher.bind("browser_automation_status",
                  [](const CommandContext& call) { return account::browser_automation_status(call.app); });
  // The readings go through the process's one accessibility worker, which the text insertion
  // holds; without it (or without a clipboard) the diagnostics task reports its failure.
  dispatcher.bind("diagnose_ax", [clipboard = services.clipboard](const CommandContext& call) {
    // Looked up on each call instead of at binding, so insertion state that is registered later is
    // still found.
    auto insertion = call.app.try_state<shell::TextInsertionState>();
    const account::AxSources sources{insertion ? insertion->uia_worker : nullptr, clipboard};
    // `delaySecs` is an unsigned integer, so a delay of -1 is refused when the arguments are taken
    // and never gets here.
    return account::diagnose_ax(call.app, call.args.unsigned_integer("delaySecs"), sources);
  });
}

}  // namespace

void bind_account_commands(Dispatcher& dispatcher, const CommandServices& services,
                           std::shared_ptr<account::SpeechModelProbes> probes) {
  // Checked once while binding, so a missing service stops the program here instead of at the
  // first command that uses it. The clipboard is not demanded, since diagnose_ax copes without
  // one.
  if (!services.folders || !services.opener) support::panic("the account commands need folders and an opener");
  bind_cloud(dispatcher);
  bind_workspace(dispatcher);
  bind_preferences(dispatcher, services, std::move(probes));
  bind_history(dispatcher);
  bind_usage_and_links(dispatcher, services);
  bind_icons_and_browsers(dispatcher, services);
}

}  // namespace hesk::commands
