/*
 * Runs the keyboard hook on its own thread and turns each key event into a verdict and at most one
 * callback. An event passes through hook_proc, which reads the state, asks the pure decision
 * functions, stores the state changes and then calls the registered callback. Other threads may
 * change the record key meanwhile; the hook thread sees that through atomics and takes no lock of
 * this class per event. The source pointer and the watch listener sit behind mutexes, because
 * grabs and notifications can come from both the hook thread and the thread that sets a key.
 */
#include "hotkey/keyboard_hook.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "hotkey/chord_rules.h"
#include "support/base/catch_all.h"
#include "support/base/result.h"
#include "support/log/log.h"

namespace hesk::hotkey {
namespace {

using platform::KeyVerdict;

constexpr std::string_view kLockText = "[hotkey] key source lock poisoned; recovering";
constexpr std::string_view kWatchLockText = "[hotkey] watch listener lock poisoned; recovering";

// Holds references only, so the hook and the source's probe have to outlive it; it lives on the
// stack of run_keyboard_hook while the source runs.
class HookHandler final : public platform::KeyEventHandler {
 public:
  HookHandler(KeyboardHook& hook, const platform::ModifierProbe& probe) : hook_(hook), probe_(probe) {}
  KeyVerdict on_key_event(const platform::KeyHookEvent& event) noexcept override {
    return hook_.hook_proc(event, probe_);
  }

 private:
  KeyboardHook& hook_;
  const platform::ModifierProbe& probe_;
};

}  // namespace

void KeyboardHook::set_record_hotkey(const RecordHotkey& hotkey) {
  RecordKey key = record_key_of(hotkey);
  // The code first, then the kind: the hook reads the kind first, so it never pairs the new kind
  // with the old code.
  if (key.kind == RecordKeyKind::Modifier) record_vk_.store(key.modifier_vk);
  record_kind_.store(static_cast<std::uint8_t>(key.kind));
  support::log::info(kLogTarget, [&] { return fmt::format("[hotkey] record hotkey set to {}", debug_string(hotkey)); });
  // The new key has to be stored by now, since grab_chords reads it back through record_key().
  // Listeners are told last, so that they see the result of the new grabs.
  grab_chords();
  watch_changed();
}

void KeyboardHook::set_on_watch_change(std::function<void()> on_change) {
  *on_watch_change_.lock_recover(kWatchLockText, kLogTarget) = std::move(on_change);
}

void KeyboardHook::watch_changed() {
  // A copy, so the callback runs without the lock and may ask record_key_watched() or set another.
  std::function<void()> call = *on_watch_change_.lock_recover(kWatchLockText, kLogTarget);
  if (call) call();
}

RecordKey KeyboardHook::record_key() const {
  RecordKey key;
  key.kind = static_cast<RecordKeyKind>(record_kind_.load());
  // A code left from an earlier Modifier key stays in record_vk_ and is ignored for the other
  // kinds.
  if (key.kind == RecordKeyKind::Modifier) key.modifier_vk = record_vk_.load();
  return key;
}

void KeyboardHook::set_assistant_ctrl_callbacks(Callback first, Callback second, Callback third) {
  Callback callbacks[] = {std::move(first), std::move(second), std::move(third)};
  for (int i = 0; i < 3; ++i) {
    // An empty callback is skipped, which leaves its cell free for a later call.
    if (callbacks[i]) assistant_ctrl_[i].set(std::make_shared<const Callback>(std::move(callbacks[i])));
  }
  support::log::info(kLogTarget, "[hotkey] Kelo Ctrl hold-to-talk registered but disabled");
}

// The request reaches only the log line; no state changes.
void KeyboardHook::set_assistant_ctrl_hotkey_enabled(bool requested) {
  support::log::info(kLogTarget, [&] {
    return fmt::format("[hotkey] Kelo Ctrl hotkey enabled={} requested={} plugged_out={}", false, requested, true);
  });
}

HookStateView KeyboardHook::state_view() const {
  // These are separate loads, not one atomic snapshot. On the hook thread only the record key can
  // change between them, as that thread alone writes the two flags.
  return HookStateView{record_key(), held_.load(), alt_release_armed_.load()};
}

KeyVerdict KeyboardHook::hook_proc(const platform::KeyHookEvent& event, const platform::ModifierProbe& probe) noexcept {
  try {
    // The state is read once, so both decision stages judge the event by the same record key even
    // when another thread sets a new one in between.
    HookStateView state = state_view();
    std::optional<HookDecision> decision = decide_before_snapshot(event, state);
    if (!decision) decision = decide_with_modifiers(event, take_modifier_snapshot(probe), state);
    // State first: a callback that fails does not undo what the key did.
    apply(*decision);
    fire(*decision);
    return decision->verdict;
  } catch (...) {
    // An exception leaving this noexcept function would end the process. If a RecordPress callback
    // throws, held_ is already true, so the next key-down counts as auto-repeat and the release
    // still fires, but this press is passed on instead of swallowed.
    support::report_caught_exception(std::source_location::current());
    support::log::error(kLogTarget, "[hotkey] recovered panic inside the keyboard hook");
  }
  return KeyVerdict::PassOn;
}

void KeyboardHook::apply(const HookDecision& decision) {
  if (decision.held == HeldChange::Set) held_.store(true);
  if (decision.held == HeldChange::Clear) held_.store(false);
  // With Caps Lock as record key, Alt down passes on, 3 down fires the shortcut and arms the flag,
  // and the following Alt key-up is swallowed and clears it here.
  if (decision.clear_alt_release) alt_release_armed_.exchange(false);
  if (decision.arm_alt_release) alt_release_armed_.store(true);
}

// Callbacks run on the hook thread before the verdict is returned, so a slow one delays the key
// event. The pointers from get() stay valid during the call because a filled slot is never
// emptied.
void KeyboardHook::fire(const HookDecision& decision) {
  using support::log::info;
  using support::log::warn;
  switch (decision.action) {
    case HookAction::None: return;
    case HookAction::RecordPress:
      // A missing press or release callback is passed over silently, while the other actions log a
      // warning. The key is swallowed either way, as the verdict does not depend on the slots.
      if (const Callback* cb = slots_.record_press.get()) (*cb)();
      return;
    case HookAction::RecordRelease:
      if (const Callback* cb = slots_.record_release.get()) (*cb)();
      return;
    case HookAction::LongDictation:
      info(kLogTarget, "[hotkey] record-key+Space detected — locking long dictation");
      if (const Callback* cb = slots_.long_dictation.get()) {
        (*cb)();
      } else {
        warn(kLogTarget, "[hotkey] record-key+Space fired but LONG_DICTATION_CB not registered!");
      }
      return;
    case HookAction::Shortcut:
      info(kLogTarget,
           [&] { return fmt::format("[hotkey] Alt+{} fired — calling tray polish callback", decision.digit); });
      if (const ShortcutCallback* cb = slots_.shortcut.get()) {
        (*cb)(decision.digit);
      } else {
        warn(kLogTarget,
             [&] { return fmt::format("[hotkey] Alt+{} fired but SHORTCUT_CB not registered!", decision.digit); });
      }
      return;
    case HookAction::Paste:
      info(kLogTarget, "[hotkey] Ctrl+Alt+V detected — firing paste callback");
      if (const Callback* cb = slots_.paste.get()) {
        (*cb)();
      } else {
        warn(kLogTarget, "[hotkey] Ctrl+Alt+V fired but PASTE_CB not registered!");
      }
      return;
    case HookAction::Hud:
      info(kLogTarget, [&] { return fmt::format("[hotkey] HUD shortcut detected — {}", debug_name(decision.hud)); });
      if (const HudShortcutCallback* cb = slots_.hud_shortcut.get()) {
        (*cb)(decision.hud);
      } else {
        warn(kLogTarget, "[hotkey] HUD shortcut fired but HUD_SHORTCUT_CB not registered!");
      }
      return;
  }
}

void KeyboardHook::run_keyboard_hook(const std::shared_ptr<platform::KeyEventSource>& source) {
  if (!source) {
    support::log::error(kLogTarget, "[hotkey] the keyboard hook install returned an invalid handle");
    return;
  }
  support::Result<> installed = source->install();
  if (!installed) {
    if (installed.error().empty()) {
      support::log::error(kLogTarget, "[hotkey] the keyboard hook install returned an invalid handle");
    } else {
      support::log::error(kLogTarget, fmt::format("[hotkey] keyboard hook install failed: {}", installed.error()));
    }
    return;
  }
  support::log::info(kLogTarget, "[hotkey] keyboard hook installed — listening for hold hotkey");
  *source_.lock_recover(kLockText, kLogTarget) = source;
  // Set before grab_chords, which returns early and leaves the flag alone for a source that
  // honours verdicts; for one that only observes, it overwrites the flag with the real outcome.
  // installed_ follows last, so record_key_watched() does not turn true before that outcome is
  // known.
  record_key_grabbed_ = true;
  grab_chords();
  installed_ = true;
  watch_changed();

  HookHandler handler(*this, source->modifier_probe());
  // Blocks until the source ends; everything below is teardown.
  source->run(handler);

  installed_ = false;
  // Clearing the shared pointer waits for a grab in progress and keeps later record-key changes
  // from grabbing on a source that is being uninstalled. The caller's pointer keeps the source
  // alive for the uninstall.
  source_.lock_recover(kLockText, kLogTarget)->reset();
  source->uninstall();
  watch_changed();
}

support::ThreadHandle KeyboardHook::start_keyboard_hook(std::shared_ptr<platform::KeyEventSource> source) {
  // The exchange lets one of several racing callers through. The flag is not reset when the thread
  // ends or the install fails.
  if (started_.exchange(true)) {
    support::log::warn(kLogTarget, "[hotkey] keyboard hook already started; ignoring the second start");
    return {};
  }
  // The thread shares ownership of the source but holds a plain pointer to the hook, so the hook
  // has to outlive the thread.
  return support::spawn_thread("keyboard-hook", [this, source = std::move(source)] { run_keyboard_hook(source); });
}

void KeyboardHook::grab_chords() {
  auto guard = source_.lock_recover(kLockText, kLogTarget);
  const std::shared_ptr<platform::KeyEventSource>& source = *guard;
  // A source that honours every verdict needs no grabs.
  if (!source || source->honours_verdicts()) return;
  // Read under the lock, so that of two racing grabs the later one has the latest key.
  std::vector<platform::KeyChord> wanted = swallowed_chords(record_key());
  std::vector<platform::KeyChord> grabbed = source->grab_chords(wanted);
  // The first chord is the record key on its own, when it has a key of its own.
  const std::optional<std::uint32_t> own_key = record_key().virtual_key();
  // A record key without a key of its own counts as grabbed. With Caps Lock, 11 of 12 grabs still
  // give true if the missing chord is Space, but false if it is Caps Lock itself.
  record_key_grabbed_ =
      !own_key || (!wanted.empty() && std::find(grabbed.begin(), grabbed.end(), wanted.front()) != grabbed.end());
  support::log::info(kLogTarget, fmt::format("[hotkey] key source only observes keys; {} of {} hotkey chords grabbed",
                                             grabbed.size(), wanted.size()));
  for (const platform::KeyChord& chord : wanted) {
    if (std::find(grabbed.begin(), grabbed.end(), chord) == grabbed.end()) {
      support::log::warn(kLogTarget, fmt::format("[hotkey] could not grab {}; the focused application sees it too",
                                                 platform::describe(chord)));
    }
  }
}

}  // namespace hesk::hotkey
