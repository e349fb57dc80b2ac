/*
 * Watches the desktop's keys through XInput raw events and keeps chosen chords from the focused
 * window with key grabs. Two connections share the work: run() reads `events_` on the source's
 * thread, while `control_`, guarded by `control_mutex_`, makes the grabs and puts locks back.
 * install() opens both and records the keys already down; run() then passes each raw key to
 * on_key(), which adjusts the grabs, calls the handler and updates the probe, in that order.
 * Chords asked for before install() wait in `wanted_` until it applies them.
 */
#include "platform/keyboard/linux/x11_key_event_source.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/keyboard/linux/x11_key_map.h"

namespace hesk::platform::x11 {
namespace {

// The pipe does not block. If it is full the write fails, which does no harm: the bytes already in
// it wake poll() just as well.
void wake(int fd) {
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(fd, &byte, 1);
}

// The modifier bits that hold a keysym's key, from the server's modifier map.
unsigned int modifier_mask_of(Display* display, std::initializer_list<KeySym> keysyms) {
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return 0;
  unsigned int mask = 0;
  // The map has eight rows of max_keypermod keycodes, with 0 for an empty slot. The row number is
  // the bit position: a key found in row 3 gives 1 << 3 = 8, which is Mod1Mask.
  for (int modifier = 0; modifier < 8; ++modifier) {
    for (int i = 0; i < map->max_keypermod; ++i) {
      const KeyCode keycode = map->modifiermap[modifier * map->max_keypermod + i];
      if (keycode == 0) continue;
      for (KeySym keysym : keysyms) {
        if (XkbKeycodeToKeysym(display, keycode, 0, 0) == keysym) mask |= 1u << modifier;
      }
    }
  }
  XFreeModifiermap(map);
  return mask;
}

}  // namespace

bool StreamModifierProbe::key_down(std::uint32_t virtual_key) const {
  // The generic keys stand for either side, as a low-level hook's reads do.
  switch (virtual_key) {
    case 16: return key_down(160) || key_down(161);
    case 17: return key_down(162) || key_down(163);
    case 18: return key_down(164) || key_down(165);
    default: break;
  }
  // The entries are counts, not flags, because several keycodes can share one virtual key; it is
  // up only when the last of them is released.
  return virtual_key < down_.size() && down_[virtual_key].load() > 0;
}

void StreamModifierProbe::press(std::uint32_t virtual_key) {
  if (virtual_key != 0 && virtual_key < down_.size()) ++down_[virtual_key];
}

void StreamModifierProbe::release(std::uint32_t virtual_key) {
  if (virtual_key == 0 || virtual_key >= down_.size()) return;
  std::uint8_t count = down_[virtual_key].load();
  // A failed exchange reloads `count`, so zero is checked again before each try and the count
  // cannot wrap from 0 to 255.
  while (count > 0 && !down_[virtual_key].compare_exchange_weak(count, count - 1)) {
  }
}

void StreamModifierProbe::reset() {
  for (auto& key : down_) key.store(0);
}

X11KeyEventSource::X11KeyEventSource(std::string display) : display_name_(std::move(display)) {}

// run() must have returned before this: the event connection and the pipe are closed without a
// lock.
X11KeyEventSource::~X11KeyEventSource() {
  uninstall();
  events_.reset();
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

support::Result<> X11KeyEventSource::install() {
  if (events_) return {};
  stop_.store(false);
  TRY_ASSIGN(DisplayPtr events, open_display(display_name_));
  TRY_ASSIGN(DisplayPtr control, open_display(display_name_));
  Display* d = events.get();
  int event_base = 0, error_base = 0;
  if (!XQueryExtension(d, "XInputExtension", &xi_opcode_, &event_base, &error_base)) {
    return std::unexpected("the X server at \"" + display_name_ + "\" has no XInput extension");
  }
  int major = 2, minor = 2;
  // The call replaces the wanted version with the agreed one, so 2.0 is refused and 2.1 passes.
  // From 2.1 on, raw events also arrive while another client has grabbed the key, and to this
  // connection `control_` is such a client.
  if (XIQueryVersion(d, &major, &minor) != Success || (major == 2 && minor < 1)) {
    return std::unexpected("the X server at \"" + display_name_ + "\" has no XInput 2.1 or later");
  }
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
  for (int i = 0; i < count; ++i) {
    // Keys sent through the XTEST extension come from this device; run() compares its id with an
    // event's source to set `injected`.
    if (devices[i].use == XISlaveKeyboard && std::strstr(devices[i].name, "XTEST")) xtest_device_ = devices[i].deviceid;
  }
  XIFreeDeviceInfo(devices);

  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);

  int xkb_opcode = 0, xkb_error_base = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
  if (XkbQueryExtension(d, &xkb_opcode, &xkb_event_base_, &xkb_error_base, &xkb_major, &xkb_minor)) {
    // Only changes of the locked modifiers are asked for. The state read next is the first value
    // that restore_locks() can go back to.
    XkbSelectEventDetails(d, XkbUseCoreKbd, XkbStateNotify, XkbModifierLockMask, XkbModifierLockMask);
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) == Success) user_locks_ = state.locked_mods;
  } else {
    // The value -1 turns lock handling off in run() and restore_locks().
    xkb_event_base_ = -1;
  }

  if (wake_[0] < 0 && ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(std::string("cannot create the key source's wake pipe: ") + std::strerror(errno));
  }
  // The order matters: rebuild_keycode_table() reads through `events_`, and the scan below needs
  // its table to turn keycodes into virtual keys.
  events_ = std::move(events);
  rebuild_keycode_table();
  // Keys already down when watching starts, so their releases balance.
  char keymap[32];
  XQueryKeymap(d, keymap);
  probe_.reset();
  keycode_down_.fill(false);
  for (unsigned int keycode = 8; keycode < 256; ++keycode) {
    // The keymap holds one bit per keycode: keycode 37 is bit 5 of byte 4. X keycodes start at 8.
    if (keymap[keycode / 8] & (1 << (keycode % 8))) {
      keycode_down_[keycode] = true;
      probe_.press(keycode_vk_[keycode]);
    }
  }
  XSync(d, False);

  std::lock_guard lock(control_mutex_);
  control_ = std::move(control);
  // Both masks have to be known before apply_pending_grabs(), which builds the modifier
  // combinations from them. If the server's map names no such key, the usual Mod1 and Mod2 are
  // taken.
  alt_mask_ = modifier_mask_of(control_.get(), {XK_Alt_L, XK_Alt_R, XK_Meta_L});
  if (alt_mask_ == 0) alt_mask_ = Mod1Mask;
  numlock_mask_ = modifier_mask_of(control_.get(), {XK_Num_Lock});
  if (numlock_mask_ == 0) numlock_mask_ = Mod2Mask;
  apply_pending_grabs();
  return {};
}

void X11KeyEventSource::rebuild_keycode_table() {
  Display* d = events_.get();
  int min_keycode = 0, max_keycode = 0;
  XDisplayKeycodes(d, &min_keycode, &max_keycode);
  int per_keycode = 0;
  KeySym* keysyms =
      XGetKeyboardMapping(d, static_cast<KeyCode>(min_keycode), max_keycode - min_keycode + 1, &per_keycode);
  keycode_vk_.fill(0);
  if (keysyms) {
    for (int keycode = min_keycode; keycode <= max_keycode && keycode < 256; ++keycode) {
      // The base level names the key, as a layout-independent virtual key would.
      keycode_vk_[keycode] = virtual_key_of_keysym(keysyms[(keycode - min_keycode) * per_keycode]);
    }
    XFree(keysyms);
  }
  keycode_modifiers_.fill(0);
  if (XModifierKeymap* map = XGetModifierMapping(d)) {
    for (int modifier = 0; modifier < 8; ++modifier) {
      for (int i = 0; i < map->max_keypermod; ++i) {
        const KeyCode keycode = map->modifiermap[modifier * map->max_keypermod + i];
        // Turns the modifier map round, from keycode to modifier bits: a key in row 1 gets 2
        // (LockMask). restore_locks() uses this to touch only the locks that the key can change.
        if (keycode != 0) keycode_modifiers_[keycode] |= 1u << modifier;
      }
    }
    XFreeModifiermap(map);
  }
}

// Compares keycodes only, so a key counts as grabbed whatever modifiers its grab names. The caller
// holds `control_mutex_`, because grab_chords() can change the lists from another thread.
bool X11KeyEventSource::grabbed(unsigned int keycode) const {
  auto holds = [keycode](const std::vector<Grab>& grabs) {
    return std::any_of(grabs.begin(), grabs.end(), [keycode](const Grab& g) { return g.keycode == keycode; });
  };
  return holds(grabs_) || std::any_of(held_grabs_.begin(), held_grabs_.end(), holds);
}

void X11KeyEventSource::restore_locks(unsigned int keycode) {
  const unsigned int mask = keycode < 256 ? keycode_modifiers_[keycode] : 0;
  if (!control_ || mask == 0 || xkb_event_base_ < 0) return;
  Display* d = control_.get();
  XkbStateRec state{};
  if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return;
  // With user_locks_ 0, mask 2 and 2 now locked, the result is 2 and the lock is put back. If only
  // 16 is locked, the result is 0 and that other lock stays as it is.
  if (((state.locked_mods ^ user_locks_) & mask) == 0) return;
  XkbLockModifiers(d, XkbUseCoreKbd, mask, user_locks_ & mask);
  // At the server before the key's event goes on, so what is typed next meets the old locks.
  XSync(d, False);
}

void X11KeyEventSource::on_lock_state(unsigned int keycode, unsigned int locked) {
  std::lock_guard lock(control_mutex_);
  // Keycode 0: a request (another client's, or our own putting a lock back) set the locks.
  if (keycode != 0 && grabbed(keycode)) {
    restore_locks(keycode);
    return;
  }
  // Also reached for a lock key that is not grabbed: its new state is wanted and becomes the one
  // to go back to later.
  user_locks_ = locked;
}

void X11KeyEventSource::run(KeyEventHandler& handler) {
  if (!events_) return;
  Display* d = events_.get();
  while (!stop_.load()) {
    // Both connections are emptied before poll(), because Xlib may already have read events from
    // the socket into its own queue, and poll() would not report those.
    drain_control();
    while (!stop_.load() && XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      // Sent when the keyboard layout or the modifier map changes; the tables built from them
      // would otherwise give keys their old numbers.
      if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        if (event.xmapping.request == MappingKeyboard || event.xmapping.request == MappingModifier) {
          rebuild_keycode_table();
        }
        continue;
      }
      if (xkb_event_base_ >= 0 && event.type == xkb_event_base_) {
        const auto* xkb = reinterpret_cast<const XkbEvent*>(&event);
        if (xkb->any.xkb_type == XkbStateNotify && (xkb->state.changed & XkbModifierLockMask)) {
          on_lock_state(xkb->state.keycode, xkb->state.locked_mods);
        }
        continue;
      }
      XGenericEventCookie* cookie = &event.xcookie;
      // An XInput event's body has to be fetched with XGetEventData() and released with
      // XFreeEventData() afterwards.
      if (cookie->type != GenericEvent || cookie->extension != xi_opcode_ || !XGetEventData(d, cookie)) continue;
      if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
        const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
        on_key(static_cast<unsigned int>(raw->detail), cookie->evtype == XI_RawKeyPress, raw->sourceid == xtest_device_,
               handler);
      }
      XFreeEventData(d, cookie);
    }
    if (display_broken(d)) return;
    int control_fd = -1;
    {
      std::lock_guard lock(control_mutex_);
      // Read under the lock because uninstall() may drop the connection from another thread. If it
      // is gone, the descriptor stays -1, which poll() ignores.
      if (control_) control_fd = ConnectionNumber(control_.get());
    }
    pollfd fds[3] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}, {control_fd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) {
      char drain[64];
      // Emptied completely, since a byte left behind would make the next poll() return at once.
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    if (fds[0].revents & (POLLHUP | POLLERR)) {
      XPending(d);  // lets Xlib notice the broken connection
      if (display_broken(d)) return;
    }
  }
}

// Discards what arrives on the control connection. Left unread, it would keep the socket readable
// and poll() in run() would never wait.
void X11KeyEventSource::drain_control() {
  std::lock_guard lock(control_mutex_);
  if (!control_) return;
  // Grabbed keys arrive here; they were already seen as raw events.
  while (XPending(control_.get()) > 0) {
    XEvent event;
    XNextEvent(control_.get(), &event);
  }
}

void X11KeyEventSource::on_key(unsigned int keycode, bool press, bool injected, KeyEventHandler& handler) {
  if (keycode >= 256) return;
  const std::uint32_t vk = keycode_vk_[keycode];
  // A repeated press of a key already down is not a first press, so the probe counts it once and
  // the grabs stay as they are.
  const bool first_press = press && !keycode_down_[keycode];
  bool last_release = !press && keycode_down_[keycode];
  // If two keycodes share a virtual key and one is released while the other is held, the key still
  // counts as down and its conditional grabs stay.
  for (unsigned int other = 0; last_release && other < 256; ++other) {
    if (other != keycode && keycode_down_[other] && keycode_vk_[other] == vk) last_release = false;
  }
  if (first_press || last_release) {
    // Chords that hold only while this key is down are grabbed before anything else is typed,
    // and let go before the hook hears of the release.
    std::lock_guard lock(control_mutex_);
    // Done here as well as in on_lock_state(), because the raw event may be read before the lock
    // notice. If the lock is already back, this changes nothing.
    if (grabbed(keycode)) restore_locks(keycode);
    for (std::size_t i = 0; i < conditional_.size(); ++i) {
      if (conditional_[i].while_key_down != vk) continue;
      // The list is not empty if apply_pending_grabs() found the key already down, or if a second
      // keycode of the same key is pressed.
      if (first_press && held_grabs_[i].empty()) grab(conditional_[i], held_grabs_[i]);
      if (last_release) ungrab(held_grabs_[i]);
    }
    if (control_) XSync(control_.get(), False);
  }
  const KeyHookEvent event{press ? KeyMessage::KeyDown : KeyMessage::KeyUp, vk, injected};
  // The verdict cannot be applied here: only the grabs keep keys back.
  (void)handler.on_key_event(event);
  // Updated only after the handler returns, so the probe shows it the keys held before this event:
  // a modifier's own press reads as up, its own release as down.
  if (first_press) {
    keycode_down_[keycode] = true;
    probe_.press(vk);
  } else if (!press && keycode_down_[keycode]) {
    keycode_down_[keycode] = false;
    probe_.release(vk);
  }
}

void X11KeyEventSource::stop() {
  // The flag is set before the byte is written, so run() finds it set when poll() wakes.
  stop_.store(true);
  if (wake_[1] >= 0) wake(wake_[1]);
}

void X11KeyEventSource::uninstall() {
  stop();
  std::lock_guard lock(control_mutex_);
  if (!control_) return;
  ungrab(grabs_);
  for (auto& held : held_grabs_) ungrab(held);
  XSync(control_.get(), False);
  // Only the control connection goes here. `events_` stays until the destructor, because run() may
  // still be reading it without a lock.
  control_.reset();
}

std::vector<KeyChord> X11KeyEventSource::grab_chords(std::span<const KeyChord> chords) {
  std::lock_guard lock(control_mutex_);
  wanted_.assign(chords.begin(), chords.end());
  if (!control_) {
    granted_.clear();
    return {};
  }
  apply_pending_grabs();
  return granted_;
}

// Lets go of all grabs and takes them anew from `wanted_`. The caller holds `control_mutex_` and
// has checked that `control_` is set. Entry i of `conditional_` and entry i of `held_grabs_`
// belong together; on_key() relies on that.
void X11KeyEventSource::apply_pending_grabs() {
  ungrab(grabs_);
  for (auto& held : held_grabs_) ungrab(held);
  conditional_.clear();
  held_grabs_.clear();
  granted_.clear();
  for (const KeyChord& chord : wanted_) {
    if (chord.while_key_down != 0) {
      if (grabs_for(chord).empty()) continue;
      conditional_.push_back(chord);
      held_grabs_.emplace_back();
      // Listed as granted once the layout has a key for it. Whether the server allows the grab
      // shows only when the condition key goes down.
      granted_.push_back(chord);
      if (probe_.key_down(chord.while_key_down)) grab(chord, held_grabs_.back());
      continue;
    }
    if (grab(chord, grabs_)) granted_.push_back(chord);
  }
  // Done at the server before the caller goes on, so the next key typed meets the new grabs.
  XSync(control_.get(), False);
}

std::vector<X11KeyEventSource::Grab> X11KeyEventSource::grabs_for(const KeyChord& chord) const {
  Display* d = control_.get();
  std::vector<unsigned int> keycodes;
  for (unsigned long keysym : keysyms_of_virtual_key(chord.virtual_key)) {
    const unsigned int keycode = XKeysymToKeycode(d, keysym);
    // Several keysyms can sit on one keycode, which needs grabbing only once.
    if (keycode != 0 && std::find(keycodes.begin(), keycodes.end(), keycode) == keycodes.end()) {
      keycodes.push_back(keycode);
    }
  }
  std::vector<Grab> out;
  // With no condition on modifiers, AnyModifier covers every combination, the locks included.
  if (chord.down.empty() && chord.up.empty()) {
    for (unsigned int keycode : keycodes) out.push_back({keycode, AnyModifier});
    return out;
  }
  // X has one Alt modifier bit: left and right Alt are not told apart in a grab.
  auto mask_of = [&](ModifierSet set) {
    unsigned int mask = 0;
    if (set.contains(ModifierKey::Ctrl)) mask |= ControlMask;
    if (set.contains(ModifierKey::Shift)) mask |= ShiftMask;
    if (set.contains(ModifierKey::LeftAlt) || set.contains(ModifierKey::RightAlt) ||
        set.contains(ModifierKey::AnyAlt)) {
      mask |= alt_mask_;
    }
    return mask;
  };
  const unsigned int required = mask_of(chord.down);
  // Both Alt keys give the same bit, so a chord with left Alt down and right Alt up would require
  // and forbid it at once; the required side wins.
  const unsigned int forbidden = mask_of(chord.up) & ~required;
  // Modifiers the chord leaves open may be in either state, and so may the lock modifiers.
  std::vector<unsigned int> free_bits;
  for (unsigned int bit : {static_cast<unsigned int>(ShiftMask), static_cast<unsigned int>(ControlMask), alt_mask_}) {
    if (!(required & bit) && !(forbidden & bit)) free_bits.push_back(bit);
  }
  free_bits.push_back(LockMask);
  if (numlock_mask_ != LockMask) free_bits.push_back(numlock_mask_);
  for (unsigned int keycode : keycodes) {
    // A grab matches one exact modifier state, so each subset of the free bits needs its own. For
    // Ctrl+Alt with Shift left open, required is 4 | 8 = 12 and the free bits are 1, 2 and 16,
    // which makes 8 grabs per keycode; subset 5 adds 1 and 16, giving 29.
    for (unsigned int subset = 0; subset < (1u << free_bits.size()); ++subset) {
      unsigned int modifiers = required;
      for (std::size_t i = 0; i < free_bits.size(); ++i) {
        if (subset & (1u << i)) modifiers |= free_bits[i];
      }
      out.push_back({keycode, modifiers});
    }
  }
  return out;
}

bool X11KeyEventSource::grab(const KeyChord& chord, std::vector<Grab>& taken) {
  Display* d = control_.get();
  std::vector<Grab> grabs = grabs_for(chord);
  if (grabs.empty()) return false;
  trap_errors(d);
  for (const Grab& g : grabs) {
    XGrabKey(d, static_cast<int>(g.keycode), g.modifiers, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  }
  // Another client holding one of these combinations refuses the grab (BadAccess): take none.
  if (take_error(d) != 0) {
    // Gives back the combinations that were granted, or part of the chord would be kept from the
    // window without being listed in `taken`.
    for (const Grab& g : grabs) XUngrabKey(d, static_cast<int>(g.keycode), g.modifiers, DefaultRootWindow(d));
    take_error(d);
    return false;
  }
  taken.insert(taken.end(), grabs.begin(), grabs.end());
  return true;
}

// Without a connection only the list is cleared, as the server drops a client's grabs when it
// disconnects. The requests are not synced here; each caller does that once it has finished its
// changes.
void X11KeyEventSource::ungrab(std::vector<Grab>& taken) {
  if (!control_) {
    taken.clear();
    return;
  }
  Display* d = control_.get();
  for (const Grab& g : taken) XUngrabKey(d, static_cast<int>(g.keycode), g.modifiers, DefaultRootWindow(d));
  taken.clear();
}

}  // namespace hesk::platform::x11
