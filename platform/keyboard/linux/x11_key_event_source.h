#pragma once
// The keyboard hook's key source on X11. XInput2 raw key events on the root window show every key
// of every keyboard, whoever has the focus, but cannot keep a key from the focused application;
// so the chords the hook must swallow are grabbed with XGrabKey, once per state of the lock
// modifiers (CapsLock, NumLock) that X would otherwise count as part of the chord.
//
// Events typed through the XTest extension come from the server's XTest slave keyboard and are
// marked as injected.
//
// A grab keeps a key from the applications but not from XKB: a grabbed lock key (CapsLock as the
// record key) would still toggle its lock, and the next dictation would be typed in capitals. So
// the source follows the lock state the user set and puts it back whenever a grabbed key changed it.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/keyboard/key_event_source.h"
#include "platform/keyboard/linux/x11_display.h"

namespace hesk::platform::x11 {

// Key state as the source's event stream shows it: a key counts as down from after its press was
// delivered to the hook until after its release was, as a low-level hook's live reads do.
class StreamModifierProbe final : public ModifierProbe {
 public:
  bool key_down(std::uint32_t virtual_key) const override;
  void press(std::uint32_t virtual_key);
  void release(std::uint32_t virtual_key);
  void reset();

 private:
  std::array<std::atomic<std::uint8_t>, 256> down_{};  // keys down per virtual key
};

class X11KeyEventSource final : public KeyEventSource {
 public:
  // `display` is the DISPLAY value; nothing connects before install().
  explicit X11KeyEventSource(std::string display);
  ~X11KeyEventSource() override;

  support::Result<> install() override;
  // Returns after stop() or uninstall(), or when the connection to the server breaks.
  void run(KeyEventHandler& handler) override;
  void uninstall() override;
  bool honours_verdicts() const override { return false; }
  std::vector<KeyChord> grab_chords(std::span<const KeyChord> chords) override;
  const ModifierProbe& modifier_probe() const override { return probe_; }

  // Makes run() return; any thread.
  void stop();

 private:
  struct Grab {
    unsigned int keycode;
    unsigned int modifiers;
  };
  // The X grabs a chord stands for on the current keymap; empty when its key has no keycode.
  std::vector<Grab> grabs_for(const KeyChord& chord) const;    // control_mutex_ held
  bool grab(const KeyChord& chord, std::vector<Grab>& taken);  // control_mutex_ held
  void ungrab(std::vector<Grab>& taken);                       // control_mutex_ held
  void apply_pending_grabs();                                  // control_mutex_ held
  void rebuild_keycode_table();                                // event thread
  bool grabbed(unsigned int keycode) const;                    // control_mutex_ held
  // Puts the locks of `keycode`'s modifiers back to user_locks_ when they differ.
  void restore_locks(unsigned int keycode);  // control_mutex_ held
  void on_lock_state(unsigned int keycode, unsigned int locked);
  void on_key(unsigned int keycode, bool press, bool injected, KeyEventHandler& handler);
  void drain_control();

  std::string display_name_;
  StreamModifierProbe probe_;
  std::atomic<bool> stop_{false};
  int wake_[2] = {-1, -1};

  // The event connection: raw events, read only by run().
  DisplayPtr events_;
  int xi_opcode_ = 0;
  int xtest_device_ = -1;
  std::array<std::uint32_t, 256> keycode_vk_{};
  std::array<bool, 256> keycode_down_{};
  int xkb_event_base_ = -1;
  // The modifier bits each keycode is mapped to.
  std::array<unsigned int, 256> keycode_modifiers_{};
  // The locked modifiers as last set by anything but a grabbed key.
  unsigned int user_locks_ = 0;

  // The control connection holds the grabs; any thread, under the mutex.
  mutable std::mutex control_mutex_;
  DisplayPtr control_;
  unsigned int alt_mask_ = 0;
  unsigned int numlock_mask_ = 0;
  std::vector<KeyChord> wanted_;               // as last asked for
  std::vector<KeyChord> granted_;              // the answer to that request
  std::vector<Grab> grabs_;                    // the unconditional chords' grabs
  std::vector<KeyChord> conditional_;          // chords grabbed only while a key is down
  std::vector<std::vector<Grab>> held_grabs_;  // per conditional chord, while its key is down
};

}  // namespace hesk::platform::x11
