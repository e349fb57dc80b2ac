/*
 * Connects the keyboard hook to the shell's hotkey handlers and starts the hook on the key source,
 * if there is one. The record-key callbacks are set before that start, the others after it. The
 * assistant's Ctrl detection is switched on or off by an environment variable, once its callbacks
 * are in place.
 */
#include "desktop/shell/hotkeys/hotkey_registration.h"

#include "desktop/shell/logging/log_targets.h"

#include "desktop/shell/hotkeys/assistant_hotkey.h"
#include "desktop/shell/hotkeys/hotkey_context.h"
#include "desktop/shell/hotkeys/long_dictation_hotkey.h"
#include "desktop/shell/hotkeys/paste_hotkeys.h"
#include "desktop/shell/hotkeys/record_key.h"
#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::shell {
bool kelo_direct_requested(const support::Env& env) {
  const std::optional<std::string> value = env.get("TOLVANE_KELO_DIRECT");
  // Blankness decides, not the value: unset, "" and "  " give false, while "0" and "false" give
  // true.
  return value && !support::trim(*value).empty();
}

// Meant to run once per hook: a slot keeps its first callback, so a second call would leave the
// keys acting on the first call's context.
std::optional<support::ThreadHandle> register_hotkey_callbacks(hotkey::KeyboardHook& hook, const AppHandle& app,
                                                               std::shared_ptr<SharedApp> shared,
                                                               std::shared_ptr<platform::KeyEventSource> source,
                                                               const support::Env& env) {
  // One context for all of them: the two record-key callbacks share its mute-release flag.
  const HotkeyContext context = make_hotkey_context(app, std::move(shared));
  // The lambda holds its own copy of the context, so it does not depend on this function's locals
  // when a key comes later.
  hook.set_hotkey_callback(hotkey::RECORD_PRESS_CB, [context] { on_record_key_press(context); });
  hook.set_hotkey_callback(hotkey::RECORD_RELEASE_CB, [context] { on_record_key_release(context); });
  std::optional<support::ThreadHandle> thread;
  if (source) {
    thread = hook.start_keyboard_hook(std::move(source));
  } else {
    // The platform layers said why when they were connected.
    support::log::debug(kHotkeyLog, "[hotkey] no key source: the record key and shortcuts are not watched");
  }
  hook.set_assistant_ctrl_callbacks([context] { on_kelo_hotkey_press(context); },
                                    [context] { on_kelo_hotkey_release(context); },
                                    [context] { on_kelo_hotkey_cancel(context); });
  const bool direct = kelo_direct_requested(env);
  hook.set_assistant_ctrl_hotkey_enabled(direct);
  if (direct) support::log::info(kHotkeyLog, "[kelo] dev-direct mode — Ctrl hotkey force-enabled");
  hook.set_hotkey_callback(hotkey::LONG_DICTATION_CB, [context] { on_long_dictation_hotkey(context); });
  hook.set_hotkey_callback(hotkey::HUD_SHORTCUT_CB, hud_shortcut_callback(app));
  hook.set_hotkey_callback(hotkey::SHORTCUT_CB, polish_shortcut_callback(app));
  hook.set_hotkey_callback(hotkey::PASTE_CB, paste_hotkey_callback(app));
  return thread;
}

}  // namespace hesk::shell
