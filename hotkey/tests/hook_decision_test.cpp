/*
 * Pins the keyboard decision rules as a table: one key event, one modifier snapshot and one hook
 * state go in, and one complete decision must come out. Small builder functions name the expected
 * decisions, so a row reads as a situation followed by its outcome. Rows share no state, because
 * each one builds its own HookStateView and decide_key_event only returns the changes it wants
 * made. A second test covers decide_before_snapshot, the earlier step that settles some events
 * without knowing the modifiers.
 */
#include "hotkey/hook_decision.h"

#include <gtest/gtest.h>

#include <string>

#include "hotkey/virtual_keys.h"

namespace hesk::hotkey {
namespace {

using platform::KeyHookEvent;
using platform::KeyMessage;
using platform::KeyVerdict;

// Short names keep each row of the table below on one or two lines.
constexpr KeyMessage kDown = KeyMessage::KeyDown;
constexpr KeyMessage kUp = KeyMessage::KeyUp;
constexpr KeyMessage kOther = KeyMessage::Other;

// Snapshots as the platform reports them: a side Alt also shows as Alt.
constexpr ModifierSnapshot kNone{};
// Designated initializers must follow the order in which ModifierSnapshot declares its fields:
// left_alt, right_alt, ctrl, shift, alt. Swapping two of them in these constants does not compile.
constexpr ModifierSnapshot kCtrl{.ctrl = true};
constexpr ModifierSnapshot kShift{.shift = true};
// The generic Alt with neither side known. It is enough for Alt+5, whose rule accepts any Alt.
constexpr ModifierSnapshot kAltOnly{.alt = true};
constexpr ModifierSnapshot kLAlt{.left_alt = true, .alt = true};
constexpr ModifierSnapshot kRAlt{.right_alt = true, .alt = true};
// Separates rules that need one particular Alt from rules that also forbid the other: with both
// down, the right Option key's long dictation does not start.
constexpr ModifierSnapshot kBothAlts{.left_alt = true, .right_alt = true, .alt = true};
constexpr ModifierSnapshot kLAltShift{.left_alt = true, .shift = true, .alt = true};
constexpr ModifierSnapshot kCtrlLAlt{.left_alt = true, .ctrl = true, .alt = true};
// AltGr on many layouts arrives as Ctrl plus right Alt. Rows with this snapshot guard ordinary
// typing: AltGr+V must reach the application although Ctrl and an Alt are down.
constexpr ModifierSnapshot kCtrlRAlt{.right_alt = true, .ctrl = true, .alt = true};
// Here the left Alt of the paste chord is present, so only the forbidden right Alt can make the
// chord fail.
constexpr ModifierSnapshot kCtrlBothAlts{.left_alt = true, .right_alt = true, .ctrl = true, .alt = true};
constexpr ModifierSnapshot kCtrlLAltShift{.left_alt = true, .ctrl = true, .shift = true, .alt = true};
// No Alt flag is set, since the HUD chords on slash, period and Space want Ctrl and Shift without
// Alt.
constexpr ModifierSnapshot kCtrlShift{.ctrl = true, .shift = true};

constexpr RecordKey kCaps{RecordKeyKind::CapsLock, 0};
constexpr RecordKey kRightOption{RecordKeyKind::RightOption, 0};
// The code is 0 because Function has no key on this platform. The row with key 0 shows that this 0
// is not taken for a real key.
constexpr RecordKey kFunction{RecordKeyKind::Function, 0};
// Builds a record key from a bare code, so the rows can try side keys as well as a code such as
// 120 that is no modifier at all.
constexpr RecordKey modifier(std::uint32_t code) { return RecordKey{RecordKeyKind::Modifier, code}; }

// A default HookDecision stands for an event left alone: it passes on, fires nothing and changes
// neither flag.
HookDecision pass() { return HookDecision{}; }
// The application does not see the key, yet nothing fires and the held flag keeps its value.
// Auto-repeats of the record key and its stray key-ups end up here.
HookDecision swallowed() { return HookDecision{.verdict = KeyVerdict::Swallow}; }
// The action and the held change belong together: the flag set by the first key-down is what turns
// the following key-downs into silent repeats.
HookDecision press() {
  return HookDecision{.verdict = KeyVerdict::Swallow, .action = HookAction::RecordPress, .held = HeldChange::Set};
}
// Expected only when the held flag was set before the key-up. Clearing it lets the next key-down
// count as a new press.
HookDecision release() {
  return HookDecision{.verdict = KeyVerdict::Swallow, .action = HookAction::RecordRelease, .held = HeldChange::Clear};
}
// The held flag is left as it is, so a repeated Space fires again and the later key-up of the
// record key still counts as a release.
HookDecision long_dictation() {
  return HookDecision{.verdict = KeyVerdict::Swallow, .action = HookAction::LongDictation};
}
// Arms the Alt release: the digit is swallowed, and the Alt key-up that follows is to be swallowed
// as well.
HookDecision shortcut(std::uint8_t digit) {
  return HookDecision{
      .verdict = KeyVerdict::Swallow, .action = HookAction::Shortcut, .digit = digit, .arm_alt_release = true};
}
// Arms like a digit shortcut, since the user is holding Alt here too.
HookDecision paste() {
  return HookDecision{.verdict = KeyVerdict::Swallow, .action = HookAction::Paste, .arm_alt_release = true};
}
// Nothing is armed, not even for the retry chord, which does use left Alt. That is the difference
// between Ctrl+left Alt+R and Ctrl+left Alt+V.
HookDecision hud(HudShortcut which) {
  return HookDecision{.verdict = KeyVerdict::Swallow, .action = HookAction::Hud, .hud = which};
}
// The flag is spent by the first Alt key-up that meets it, so at most one release is withheld for
// each arming.
HookDecision alt_release() { return HookDecision{.verdict = KeyVerdict::Swallow, .clear_alt_release = true}; }

// Prints the fields in one line, so the got and expected lines of a failure can be compared by
// eye. Enums without a name function appear as their numbers and the two flags as 0 or 1.
std::string show(const HookDecision& d) {
  return "verdict=" + std::to_string(static_cast<int>(d.verdict)) +
         " action=" + std::to_string(static_cast<int>(d.action)) + " digit=" + std::to_string(d.digit) +
         " hud=" + std::string(debug_name(d.hud)) + " held=" + std::to_string(static_cast<int>(d.held)) +
         " arm=" + std::to_string(d.arm_alt_release) + " clear=" + std::to_string(d.clear_alt_release);
}

struct Case {
  const char* name;
  RecordKey record_key;
  // The held and armed flags describe the hook before the event. What should happen to them
  // afterwards is part of the expected decision.
  bool held;
  bool armed;
  KeyMessage message;
  std::uint32_t key;
  ModifierSnapshot mods;
  HookDecision expected;
  // Comes last and has a default, so only the rows about injected events need to spell it out.
  bool injected = false;
};

// Many rows come in pairs that differ in one input, so a failure points at one condition. For
// example, kDigit1 + 2 with right Alt gives shortcut(3) while Caps Lock is the record key, but
// when the right Option key records, right Alt+1 passes and left Alt+2 still gives shortcut(2).
// Priority is covered too: with Caps Lock held, Ctrl+Shift+Space is the HUD toggle and not long
// dictation. A new rule needs a row that fires and rows for the near misses.
const Case kCases[] = {
    // The record key: every press and release is swallowed; only the first press and a held
    // key's release fire.
    {"caps first press fires", kCaps, false, false, kDown, vk::kCapital, kNone, press()},
    {"caps auto-repeat is swallowed silently", kCaps, true, false, kDown, vk::kCapital, kNone, swallowed()},
    {"caps release of held key fires", kCaps, true, false, kUp, vk::kCapital, kNone, release()},
    {"caps release never pressed is swallowed silently", kCaps, false, false, kUp, vk::kCapital, kNone, swallowed()},
    {"caps other message passes", kCaps, false, false, kOther, vk::kCapital, kNone, pass()},
    {"caps press with Alt down still fires", kCaps, false, false, kDown, vk::kCapital, kLAlt, press()},
    {"caps press with Ctrl+Shift still fires", kCaps, false, false, kDown, vk::kCapital, kCtrlShift, press()},
    {"right option press fires", kRightOption, false, false, kDown, vk::kRightMenu, kRAlt, press()},
    {"right option: caps is an ordinary key", kRightOption, false, false, kDown, vk::kCapital, kNone, pass()},
    {"modifier F9 press fires", modifier(120), false, false, kDown, 120, kNone, press()},
    {"modifier F9 release fires", modifier(120), true, false, kUp, 120, kNone, release()},
    {"function: caps passes", kFunction, false, false, kDown, vk::kCapital, kNone, pass()},
    {"function: key 0 passes", kFunction, false, false, kDown, 0, kNone, pass()},

    // Long dictation: Space while the record key is held, with the record key's own modifiers.
    {"caps held + Space", kCaps, true, false, kDown, vk::kSpace, kNone, long_dictation()},
    {"caps not held + Space passes", kCaps, false, false, kDown, vk::kSpace, kNone, pass()},
    {"caps held + Space key-up passes", kCaps, true, false, kUp, vk::kSpace, kNone, pass()},
    {"caps held + Ctrl+Space passes", kCaps, true, false, kDown, vk::kSpace, kCtrl, pass()},
    {"caps held + Shift+Space passes", kCaps, true, false, kDown, vk::kSpace, kShift, pass()},
    {"caps held + Alt+Space passes", kCaps, true, false, kDown, vk::kSpace, kAltOnly, pass()},
    {"caps held + Ctrl+Shift+Space is the HUD toggle", kCaps, true, false, kDown, vk::kSpace, kCtrlShift,
     hud(HudShortcut::ToggleMessagePolishMode)},
    {"right option held + right Alt + Space", kRightOption, true, false, kDown, vk::kSpace, kRAlt, long_dictation()},
    {"right option held + no Alt + Space passes", kRightOption, true, false, kDown, vk::kSpace, kNone, pass()},
    {"right option held + both Alts + Space passes", kRightOption, true, false, kDown, vk::kSpace, kBothAlts, pass()},
    {"right option held + Ctrl+right Alt + Space passes", kRightOption, true, false, kDown, vk::kSpace, kCtrlRAlt,
     pass()},
    {"function held flag + Space passes", kFunction, true, false, kDown, vk::kSpace, kNone, pass()},
    {"left Win held + Space", modifier(vk::kLeftWin), true, false, kDown, vk::kSpace, kNone, long_dictation()},
    {"right Win held + Space", modifier(vk::kRightWin), true, false, kDown, vk::kSpace, kNone, long_dictation()},
    {"left Win held + Ctrl+Space passes", modifier(vk::kLeftWin), true, false, kDown, vk::kSpace, kCtrl, pass()},
    {"left Shift held + Shift+Space", modifier(vk::kLeftShift), true, false, kDown, vk::kSpace, kShift,
     long_dictation()},
    {"right Shift held + Shift+Space", modifier(vk::kRightShift), true, false, kDown, vk::kSpace, kShift,
     long_dictation()},
    {"left Shift held + Space without Shift passes", modifier(vk::kLeftShift), true, false, kDown, vk::kSpace, kNone,
     pass()},
    {"left Ctrl held + Ctrl+Space", modifier(vk::kLeftControl), true, false, kDown, vk::kSpace, kCtrl,
     long_dictation()},
    {"right Ctrl held + Ctrl+Space", modifier(vk::kRightControl), true, false, kDown, vk::kSpace, kCtrl,
     long_dictation()},
    {"right Ctrl held + Ctrl+Shift+Space is the HUD toggle", modifier(vk::kRightControl), true, false, kDown,
     vk::kSpace, kCtrlShift, hud(HudShortcut::ToggleMessagePolishMode)},
    {"left Alt held + left Alt+Space", modifier(vk::kLeftMenu), true, false, kDown, vk::kSpace, kLAlt,
     long_dictation()},
    {"left Alt held + right Alt+Space passes", modifier(vk::kLeftMenu), true, false, kDown, vk::kSpace, kRAlt, pass()},
    {"other modifier held + Space passes", modifier(120), true, false, kDown, vk::kSpace, kNone, pass()},

    // Alt+1 to Alt+5.
    {"Alt+1 (left Alt)", kCaps, false, false, kDown, vk::kDigit1, kLAlt, shortcut(1)},
    {"Alt+3 (right Alt)", kCaps, false, false, kDown, vk::kDigit1 + 2, kRAlt, shortcut(3)},
    {"Alt+5 (Alt only)", kCaps, false, false, kDown, vk::kDigit5, kAltOnly, shortcut(5)},
    {"Alt+4 with function key", kFunction, false, false, kDown, vk::kDigit1 + 3, kLAlt, shortcut(4)},
    {"Alt+6 passes", kCaps, false, false, kDown, vk::kDigit5 + 1, kLAlt, pass()},
    {"Alt+0 passes", kCaps, false, false, kDown, vk::kDigit0, kLAlt, pass()},
    {"Alt+Shift+1 passes", kCaps, false, false, kDown, vk::kDigit1, kLAltShift, pass()},
    {"Ctrl+Alt+1 passes", kCaps, false, false, kDown, vk::kDigit1, kCtrlLAlt, pass()},
    {"1 without Alt passes", kCaps, false, false, kDown, vk::kDigit1, kNone, pass()},
    {"Alt+1 key-up passes", kCaps, false, false, kUp, vk::kDigit1, kLAlt, pass()},
    {"right option: right Alt+1 passes", kRightOption, true, false, kDown, vk::kDigit1, kRAlt, pass()},
    {"right option: both Alts+1 passes", kRightOption, false, false, kDown, vk::kDigit1, kBothAlts, pass()},
    {"right option: left Alt+2 fires", kRightOption, false, false, kDown, vk::kDigit1 + 1, kLAlt, shortcut(2)},

    // Ctrl + left Alt chords; AltGr (Ctrl + right Alt) keeps typing.
    {"Ctrl+left Alt+V pastes", kCaps, false, false, kDown, vk::kV, kCtrlLAlt, paste()},
    {"AltGr+V passes", kCaps, false, false, kDown, vk::kV, kCtrlRAlt, pass()},
    {"Ctrl+both Alts+V passes", kCaps, false, false, kDown, vk::kV, kCtrlBothAlts, pass()},
    {"Ctrl+left Alt+Shift+V passes", kCaps, false, false, kDown, vk::kV, kCtrlLAltShift, pass()},
    {"left Alt+V without Ctrl passes", kCaps, false, false, kDown, vk::kV, kLAlt, pass()},
    {"Ctrl+left Alt+V key-up passes", kCaps, false, false, kUp, vk::kV, kCtrlLAlt, pass()},
    {"Ctrl+left Alt+R retries, without arming", kCaps, false, false, kDown, vk::kR, kCtrlLAlt,
     hud(HudShortcut::RetryLastFromAudio)},
    {"AltGr+R passes", kCaps, false, false, kDown, vk::kR, kCtrlRAlt, pass()},
    {"Ctrl+left Alt+X passes", kCaps, false, false, kDown, 88, kCtrlLAlt, pass()},

    // Ctrl+Shift HUD chords.
    {"Ctrl+Shift+slash", kCaps, false, false, kDown, vk::kOemSlash, kCtrlShift, hud(HudShortcut::PlacementMode)},
    {"Ctrl+Shift+period", kCaps, false, false, kDown, vk::kOemPeriod, kCtrlShift, hud(HudShortcut::ResetPosition)},
    {"Ctrl+Shift+Space", kCaps, false, false, kDown, vk::kSpace, kCtrlShift, hud(HudShortcut::ToggleMessagePolishMode)},
    {"Ctrl+Shift+Alt+slash passes", kCaps, false, false, kDown, vk::kOemSlash, kCtrlLAltShift, pass()},
    {"Ctrl+slash passes", kCaps, false, false, kDown, vk::kOemSlash, kCtrl, pass()},
    {"Ctrl+Shift+period key-up passes", kCaps, false, false, kUp, vk::kOemPeriod, kCtrlShift, pass()},

    // The armed Alt release.
    {"armed: left Alt key-up swallowed", kCaps, false, true, kUp, vk::kLeftMenu, kNone, alt_release()},
    {"armed: right Alt key-up swallowed", kCaps, false, true, kUp, vk::kRightMenu, kNone, alt_release()},
    {"armed: Alt key-up swallowed", kCaps, false, true, kUp, vk::kMenu, kNone, alt_release()},
    {"not armed: Alt key-up passes", kCaps, false, false, kUp, vk::kLeftMenu, kNone, pass()},
    {"armed: Alt key-down passes", kCaps, false, true, kDown, vk::kLeftMenu, kLAlt, pass()},
    {"armed: V key-up passes", kCaps, false, true, kUp, vk::kV, kCtrlLAlt, pass()},
    {"armed: Ctrl key-up passes", kCaps, false, true, kUp, vk::kControl, kNone, pass()},
    // An Alt record key released while armed still ends the recording.
    {"armed: held left Alt record key releases", modifier(vk::kLeftMenu), true, true, kUp, vk::kLeftMenu, kNone,
     HookDecision{.verdict = KeyVerdict::Swallow,
                  .action = HookAction::RecordRelease,
                  .held = HeldChange::Clear,
                  .clear_alt_release = true}},
    {"armed: held right option releases", kRightOption, true, true, kUp, vk::kRightMenu, kLAlt,
     HookDecision{.verdict = KeyVerdict::Swallow,
                  .action = HookAction::RecordRelease,
                  .held = HeldChange::Clear,
                  .clear_alt_release = true}},

    // Injected events are not the user's: they pass and change nothing.
    {"injected record key press passes", kCaps, false, false, kDown, vk::kCapital, kNone, pass(), true},
    {"injected record key release passes", kCaps, true, false, kUp, vk::kCapital, kNone, pass(), true},
    {"injected Ctrl+left Alt+V passes", kCaps, false, false, kDown, vk::kV, kCtrlLAlt, pass(), true},
    {"injected Alt+1 passes", kCaps, false, false, kDown, vk::kDigit1, kLAlt, pass(), true},
    {"injected Alt key-up leaves the flag armed", kCaps, false, true, kUp, vk::kLeftMenu, kNone, pass(), true},
};

// Walks the whole table and goes on after a mismatch, so one run reports all the rows that fail.
TEST(HookDecision, EveryRuleOfTheTable) {
  for (const Case& c : kCases) {
    // Built afresh from the row, so no row depends on the one before and rows can be added or
    // moved freely.
    HookStateView state{c.record_key, c.held, c.armed};
    KeyHookEvent event{c.message, c.key, c.injected};
    HookDecision got = decide_key_event(event, c.mods, state);
    // Compares the whole decision and not just the verdict. A chord that fires correctly but
    // forgets to arm the Alt release fails here.
    EXPECT_EQ(got, c.expected) << c.name << "\n got:      " << show(got) << "\n expected: " << show(c.expected);
  }
}

// The snapshot is only needed past the suppressed Alt release and the injected filter.
TEST(HookDecision, OnlyInjectedEventsAndArmedAltReleasesAreDecidedWithoutTheSnapshot) {
  struct Early {
    const char* name;
    bool armed;
    KeyHookEvent event;
    // True when decide_before_snapshot must return a decision; false when it must return an empty
    // optional and leave the event to the rules that look at the modifiers.
    bool decided_early;
  };
  // The two Alt key-up rows differ only in the armed flag. The chord row is armed as well, which
  // shows that the flag alone does not settle an event: it must also be an Alt key-up.
  const Early cases[] = {
      {"injected key", false, {kDown, vk::kV, true}, true},
      {"armed Alt key-up", true, {kUp, vk::kLeftMenu, false}, true},
      {"unarmed Alt key-up", false, {kUp, vk::kLeftMenu, false}, false},
      {"record key", false, {kDown, vk::kCapital, false}, false},
      {"chord key", true, {kDown, vk::kV, false}, false},
  };
  for (const Early& c : cases) {
    // The held flag stays false in all the rows, because only the armed flag and the event matter
    // to the cases tried here.
    HookStateView state{kCaps, false, c.armed};
    // Only the presence of an early decision is checked here. The table test above checks what the
    // decision says.
    EXPECT_EQ(decide_before_snapshot(c.event, state).has_value(), c.decided_early) << c.name;
  }
}

}  // namespace
}  // namespace hesk::hotkey
