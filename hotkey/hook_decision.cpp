#include "hotkey/hook_decision.h"

#include "hotkey/chord_rules.h"
#include "hotkey/virtual_keys.h"

namespace hesk::hotkey {
namespace {

using platform::KeyHookEvent;
using platform::KeyMessage;
using platform::KeyVerdict;

bool is_alt_key(std::uint32_t key) { return key == vk::kMenu || key == vk::kLeftMenu || key == vk::kRightMenu; }

HookDecision swallow(HookAction action = HookAction::None) {
  HookDecision d;
  d.verdict = KeyVerdict::Swallow;
  d.action = action;
  return d;
}

// Every press and release of the record key is swallowed; only the first press and a release of
// a held key fire.
std::optional<HookDecision> record_key_decision(const KeyHookEvent& event, const HookStateView& state) {
  std::optional<std::uint32_t> key = state.record_key.virtual_key();
  if (!key || event.virtual_key != *key) return std::nullopt;
  if (event.message == KeyMessage::KeyDown) {
    if (state.held) return swallow();  // auto-repeat
    HookDecision d = swallow(HookAction::RecordPress);
    d.held = HeldChange::Set;
    return d;
  }
  if (event.message == KeyMessage::KeyUp) {
    if (!state.held) return swallow();  // the key was down before the hook saw it
    HookDecision d = swallow(HookAction::RecordRelease);
    d.held = HeldChange::Clear;
    return d;
  }
  return std::nullopt;
}

}  // namespace

std::optional<HookDecision> decide_before_snapshot(const KeyHookEvent& event, const HookStateView& state) {
  // Only keys typed on a keyboard count; otherwise any local program could start a recording or
  // fire a shortcut, and the paster's own Ctrl+V while the user still holds Alt would paste again.
  if (event.injected) return HookDecision{};
  if (event.message == KeyMessage::KeyUp && is_alt_key(event.virtual_key) && state.alt_release_armed) {
    // When that Alt key is the record key, its release still ends the recording; otherwise the
    // recording would run on until the next press and release of that key.
    HookDecision d = record_key_decision(event, state).value_or(swallow());
    d.verdict = KeyVerdict::Swallow;
    d.clear_alt_release = true;
    return d;
  }
  return std::nullopt;
}

HookDecision decide_with_modifiers(const KeyHookEvent& event, const ModifierSnapshot& mods,
                                   const HookStateView& state) {
  if (event.message == KeyMessage::KeyDown) {
    if (event.virtual_key == vk::kSpace && state.held) {
      std::optional<platform::KeyChord> chord = long_dictation_chord(state.record_key);
      if (chord && satisfies(mods, chord->down, chord->up)) return swallow(HookAction::LongDictation);
    }
    for (const ChordRule& rule : chord_rules(state.record_key.kind)) {
      if (rule.chord.virtual_key != event.virtual_key) continue;
      if (!satisfies(mods, rule.chord.down, rule.chord.up)) continue;
      HookDecision d;
      d.verdict = KeyVerdict::Swallow;
      d.arm_alt_release = rule.arms_alt_release;
      switch (rule.action) {
        case ChordAction::Shortcut:
          d.action = HookAction::Shortcut;
          d.digit = rule.digit;
          break;
        case ChordAction::Paste: d.action = HookAction::Paste; break;
        case ChordAction::Hud:
          d.action = HookAction::Hud;
          d.hud = rule.hud;
          break;
      }
      return d;
    }
  }
  if (auto d = record_key_decision(event, state)) return *d;
  return HookDecision{};
}

HookDecision decide_key_event(const KeyHookEvent& event, const ModifierSnapshot& mods, const HookStateView& state) {
  if (auto early = decide_before_snapshot(event, state)) return *early;
  return decide_with_modifiers(event, mods, state);
}

}  // namespace hesk::hotkey
