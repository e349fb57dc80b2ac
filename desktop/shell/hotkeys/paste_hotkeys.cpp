/*
 * Turns shortcut presses from the keyboard hook into work on separate threads. The callbacks hold
 * their own copy of the app handle, call the matching on_ function and drop the thread handle it
 * returns. Only the paste does something before its thread starts: it copies the stored text, so a
 * result that arrives a moment later does not change what this press pastes.
 */
#include "desktop/shell/hotkeys/paste_hotkeys.h"

#include "desktop/shell/logging/log_targets.h"

#include <fmt/format.h>

#include "desktop/shell/hotkeys/hud_shortcuts.h"
#include "desktop/shell/tray/tray_polish.h"
#include "support/base/utf8.h"
#include "support/log/log.h"

namespace hesk::shell {
std::optional<support::ThreadHandle> on_paste_hotkey(const AppHandle& app, const std::shared_ptr<LatestResult>& latest,
                                                     std::string_view label) {
  std::optional<std::string> text;
  // A null latest leaves text empty and ends in the same log line as a result that was never
  // stored.
  if (latest) {
    // The guard ends with this block, so logging and starting the thread happen without the lock.
    auto guard = latest->text.lock();
    if (guard.poisoned()) return std::nullopt;
    text = *guard;
  }
  if (!text) {
    support::log::info(kDesktopLog, fmt::format("[paste_hotkey] {} pressed but nothing stored yet", label));
    return std::nullopt;
  }
  support::log::info(kDesktopLog,
                     fmt::format("[paste_hotkey] {} → pasting {} chars", label, support::count_scalars(*text)));
  // Moves the text out, so the log line that counts it has to come first.
  return support::spawn_thread("paste-hotkey", [app, text = std::move(*text)] { run_paste_hotkey(app, text); });
}

void run_paste_hotkey(const AppHandle& app, const std::string& text) {
  auto insertion = app.try_state<TextInsertionState>();
  if (!insertion || !insertion->paster) {
    support::log::warn(kDesktopLog, "[paste_hotkey] paste failed: no text insertion available");
    return;
  }
  if (auto pasted = insertion->paster->paste_text_plain(text); !pasted) {
    support::log::warn(kDesktopLog, fmt::format("[paste_hotkey] paste failed: {}", pasted.error()));
  }
}

support::ThreadHandle on_polish_shortcut(const AppHandle& app, std::uint8_t digit) {
  return support::spawn_thread("polish-shortcut", [app, digit] { run_polish_shortcut(app, digit); });
}

support::ThreadHandle on_hud_shortcut(const AppHandle& app, hotkey::HudShortcut action) {
  return support::spawn_thread("hud-shortcut", [app, action] { run_hud_shortcut(app, action); });
}

hotkey::Callback paste_hotkey_callback(const AppHandle& app) {
  return [app, latest = app.try_state<LatestResult>()] { (void)on_paste_hotkey(app, latest, kPasteHotkeyLabel); };
}

hotkey::ShortcutCallback polish_shortcut_callback(const AppHandle& app) {
  return [app](std::uint8_t digit) { (void)on_polish_shortcut(app, digit); };
}

hotkey::HudShortcutCallback hud_shortcut_callback(const AppHandle& app) {
  return [app](hotkey::HudShortcut action) { (void)on_hud_shortcut(app, action); };
}

}  // namespace hesk::shell
