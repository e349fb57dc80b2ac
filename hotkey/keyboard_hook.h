#pragma once
// The keyboard hook: its state, its callback slots, the hook procedure that applies the pure
// decision of hook_decision.h, and the hook thread around a platform key source.
//
// The program uses one process-wide instance (hotkey.h); tests make their own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>

#include "hotkey/callback_slots.h"
#include "hotkey/hook_decision.h"
#include "hotkey/record_hotkey.h"
#include "platform/keyboard/key_event_source.h"
#include "support/base/spawn_thread.h"
#include "support/sync/mutex.h"

namespace hesk::hotkey {

inline constexpr std::string_view kLogTarget = "hesk_hotkey";

class KeyboardHook {
 public:
  KeyboardHook() = default;
  KeyboardHook(const KeyboardHook&) = delete;
  KeyboardHook& operator=(const KeyboardHook&) = delete;

  // Stores the callback when the slot is still empty and answers whether it did; an empty
  // callback is not stored. Any thread, before or after the hook starts.
  template <class F>
  bool set_hotkey_callback(HotkeySlot<F> slot, std::type_identity_t<F> callback) {
    if (!callback) return false;
    return (slots_.*slot.cell).set(std::make_shared<const F>(std::move(callback)));
  }

  // Any thread, any time; the next key event uses the new key. The held flag is left alone.
  void set_record_hotkey(const RecordHotkey& hotkey);
  RecordKey record_key() const;

  // Kept for the assistant's Ctrl hold-to-talk, which the hook does not offer: stored once, never
  // called.
  void set_assistant_ctrl_callbacks(Callback first, Callback second, Callback third);
  void set_assistant_ctrl_hotkey_enabled(bool requested);

  // One key event, on the hook thread: decides, updates the state, fires the callback. Nothing
  // escapes: a failure anywhere, the callbacks' included, passes the event on.
  platform::KeyVerdict hook_proc(const platform::KeyHookEvent& event, const platform::ModifierProbe& probe) noexcept;

  // The hook thread's body: installs the source, delivers its events to hook_proc until the
  // source ends, then uninstalls it. An install failure is logged and ends the thread.
  void run_keyboard_hook(const std::shared_ptr<platform::KeyEventSource>& source);

  // Starts the hook thread and returns at once. Only the first call starts one; later calls log a
  // warning and give a handle that is not joinable. Panics when the thread cannot be created.
  support::ThreadHandle start_keyboard_hook(std::shared_ptr<platform::KeyEventSource> source);

  HookStateView state_view() const;

  // Whether the hook hears the record key now: its source is installed and, for a source that
  // only observes keys, the record key itself is grabbed (its other chords may fail to be).
  bool record_key_watched() const { return installed_.load() && record_key_grabbed_.load(); }

  // Called, on the thread that made the change, each time record_key_watched() may have changed:
  // once the source is installed and its chords grabbed, after a new record key's grabs, and when
  // the source ends. Whoever keeps an answer of record_key_watched() asks again then.
  void set_on_watch_change(std::function<void()> on_change);

 private:
  void watch_changed();

  void apply(const HookDecision& decision);
  void fire(const HookDecision& decision);
  // For a source that only observes keys: grabs the chords of the current record key.
  void grab_chords();

  std::atomic<std::uint8_t> record_kind_{static_cast<std::uint8_t>(RecordKeyKind::CapsLock)};
  std::atomic<std::uint32_t> record_vk_{0};
  std::atomic<bool> held_{false};               // written by the hook thread only
  std::atomic<bool> alt_release_armed_{false};  // likewise
  CallbackSlots slots_;
  detail::SetOnceCell<const Callback> assistant_ctrl_[3];
  std::atomic<bool> started_{false};
  std::atomic<bool> installed_{false};
  std::atomic<bool> record_key_grabbed_{false};
  // The running source, so a new record key can change its grabs; never touched by hook_proc.
  support::Mutex<std::shared_ptr<platform::KeyEventSource>> source_;
  support::Mutex<std::function<void()>> on_watch_change_;
};

}  // namespace hesk::hotkey
