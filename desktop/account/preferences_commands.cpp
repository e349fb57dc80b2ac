#include "desktop/account/preferences_commands.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "desktop/account/command_backend.h"
#include "desktop/shell/hotkeys/hold_key_names.h"
#include "desktop/shell/meeting/meeting_seam.h"
#include "desktop/shell/state/app_snapshot.h"
#include "desktop/shell/state/hot_path_cache.h"
#include "desktop/shell/state/shared_app.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/tray/tray_menu.h"
#include "hotkey/hotkey.h"
#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::account {
namespace {

using backend_client::KeyUpdate;
using backend_client::Preferences;

constexpr std::string_view kLogTarget = "hesk_desktop::account";

std::string shown(const std::optional<std::string>& value) {
  return value ? support::debug_quote(*value) : std::string("absent");
}

// The record's values reach the hook, the tray, the hot path and the meetings, in that order;
// never two of the blocking locks at once, and none across refresh_tray, which locks the tray
// copies itself.
void apply_locally(const shell::AppHandle& app, const Preferences& prefs) {
  // A name the hook does not know records with Caps Lock.
  hotkey::set_record_hotkey(
      shell::parse_hold_key(prefs.record_hotkey).value_or(hotkey::RecordHotkey{hotkey::RecordHotkey::CapsLock{}}));

  if (auto tray = app.try_state<shell::TrayCache>()) {
    auto values = tray->values.lock();
    if (!values.poisoned()) {
      values->custom_prompt = prefs.custom_prompt;
      values->output_language = prefs.output_language;
      values->record_hotkey = prefs.record_hotkey;
    }
  }

  if (auto shared = app.try_state<shell::SharedApp>()) {
    std::optional<std::string> state_label;
    {
      auto guard = shared->record.lock();
      if (!guard.poisoned()) {
        state_label = shell::build_app_snapshot(*guard, *shell::shell_environment(app)->folders).state;
      }
    }
    if (state_label) shell::refresh_tray(app, *state_label);
  }

  auto meetings = app.try_state<shell::MeetingProcessing>();
  auto store_groq_key = [&] {
    if (meetings) meetings->set_meeting_groq_key(meeting_groq_key(prefs.groq_api_key));
  };
  if (auto cache = app.try_state<shell::HotPathCache>()) {
    // The Groq key is stored under the same write lock, so a reader of the hot path never sees the
    // language of one answer with the key of another.
    auto writer = cache->language.write();
    *writer = prefs.language;
    store_groq_key();
  } else {
    store_groq_key();
  }
}

}  // namespace

support::Result<Preferences> get_preferences(const shell::AppHandle& app) {
  TRY_ASSIGN(auto endpoint, command_endpoint(app));
  return backend_client::fetch_preferences(command_http_client(app), endpoint);
}

support::Result<backend_client::PrefsUpdate> prefs_update_argument(const support::json::Value& update) {
  if (!update.is_object()) return std::unexpected(std::string("invalid type: expected a preferences update object"));
  TRY_ASSIGN(auto parsed, backend_client::prefs_update_from_json(update));
  // The client reads a null service key as "clear it"; here null means "leave it", like every
  // other null of the argument.
  for (KeyUpdate* key :
       {&parsed.gateway_api_key, &parsed.gemini_api_key, &parsed.groq_api_key, &parsed.deepinfra_api_key}) {
    if (key->kind == KeyUpdate::Kind::Cleared) *key = KeyUpdate{};
  }
  return parsed;
}

support::Result<Preferences> patch_preferences(const shell::AppHandle& app, const backend_client::PrefsUpdate& update) {
  support::log::info(kLogTarget, [&] {
    return fmt::format("[patch_prefs] update llm_provider={} selected_model={} tone_preset={}",
                       shown(update.llm_provider), shown(update.selected_model), shown(update.tone_preset));
  });
  TRY_ASSIGN(auto endpoint, command_endpoint(app));

  auto prefs = backend_client::patch_prefs(command_http_client(app), endpoint, update);
  if (!prefs) {
    support::log::warn(kLogTarget, fmt::format("[patch_prefs] backend error: {}", prefs.error()));
    return prefs;
  }
  support::log::info(kLogTarget, [&] {
    return fmt::format("[patch_prefs] backend returned: llm_provider={}", support::debug_quote(prefs->llm_provider));
  });
  apply_locally(app, *prefs);
  return prefs;
}

std::optional<std::string> meeting_groq_key(const std::optional<std::string>& backend_key) {
  if (!backend_key) return std::nullopt;
  std::string_view trimmed = support::trim(*backend_key);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace hesk::account
