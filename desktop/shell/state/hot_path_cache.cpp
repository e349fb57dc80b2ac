/*
 * Fetches the user's preferences from the backend and spreads them to the record hotkey, the tray,
 * the meeting code and a cached language. The dictation language can then be read from memory
 * without a request. A failed fetch leaves hotkey and tray as they were but clears the meeting key
 * and the language.
 */
#include "desktop/shell/state/hot_path_cache.h"

#include "desktop/shell/logging/log_targets.h"

#include <utility>

#include <fmt/format.h>

#include "desktop/backend_client/preferences.h"
#include "desktop/shell/hotkeys/hold_key_names.h"
#include "desktop/shell/meeting/meeting_seam.h"
#include "desktop/shell/state/app_snapshot.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/tray/tray_menu.h"
#include "hotkey/hotkey.h"
#include "support/log/log.h"

namespace hesk::shell {
std::optional<std::string> hot_path_language(const AppHandle& app) {
  auto cache = app.try_state<HotPathCache>();
  if (!cache) return std::nullopt;
  // Does not wait for the lock: while a refresh is writing, the caller gets none, just as for an
  // empty language.
  auto reader = cache->language.try_read();
  if (!reader || (**reader).empty()) return std::nullopt;
  return std::string(**reader);
}

void refresh_hot_path_cache(const AppHandle& app, const backend_client::BackendEndpoint& endpoint) {
  const support::http::HttpClient client(shell_environment(app)->http);
  auto prefs = backend_client::fetch_preferences(client, endpoint);

  std::string language;
  std::optional<std::string> groq_key;
  if (prefs) {
    // A name the hook does not know records with Caps Lock.
    hotkey::set_record_hotkey(
        parse_hold_key(prefs->record_hotkey).value_or(hotkey::RecordHotkey{hotkey::RecordHotkey::CapsLock{}}));
    if (auto cache = app.try_state<TrayCache>()) {
      auto values = cache->values.lock();
      if (!values.poisoned()) {
        values->output_language = prefs->output_language;
        values->record_hotkey = prefs->record_hotkey;
        values->custom_prompt = prefs->custom_prompt;
      }
    }
    if (auto shared = app.try_state<SharedApp>()) {
      // Only the label is carried out of the block, so the record's lock is free again before
      // refresh_tray runs. With a poisoned lock the tray is not refreshed.
      std::optional<std::string> state_label;
      {
        auto guard = shared->record.lock();
        if (!guard.poisoned()) state_label = build_app_snapshot(*guard, *shell_environment(app)->folders).state;
      }
      if (state_label) refresh_tray(app, *state_label);
    }
    language = prefs->language;
    groq_key = prefs->groq_api_key;
  } else {
    support::log::debug(kDesktopLog, fmt::format("[hot-path] preferences not fetched: {}", prefs.error()));
  }

  // Runs after a failed fetch too, with no key, so an earlier key does not stay in use.
  if (auto meetings = app.try_state<MeetingProcessing>()) meetings->set_meeting_groq_key(std::move(groq_key));
  // Taken without a check, unlike the states above, so the cache must be registered before a
  // refresh runs.
  auto cache = app.state<HotPathCache>();
  auto writer = cache->language.write();
  *writer = std::move(language);
}

// Moves the fetch off the calling thread; the task owns its copy of the handle and the endpoint.
void spawn_refresh_hot_path_cache(const AppHandle& app, backend_client::BackendEndpoint endpoint) {
  (void)app.executor().execute(
      [app, endpoint = std::move(endpoint)]() mutable { refresh_hot_path_cache(app, endpoint); });
}

}  // namespace hesk::shell
