/*
 * Turns a chord into one line of text, with the modifiers in the fixed order of kNames however the
 * sets were built.
 */
#include "platform/keyboard/key_chord.h"

#include <array>
#include <string_view>
#include <utility>

namespace hesk::platform {
namespace {

// A ModifierKey without a row here is silently left out of the text, so a new enumerator needs a
// row and a larger array size.
constexpr std::array<std::pair<ModifierKey, std::string_view>, 5> kNames{{
    {ModifierKey::Ctrl, "Ctrl"},
    {ModifierKey::Shift, "Shift"},
    {ModifierKey::LeftAlt, "LeftAlt"},
    {ModifierKey::RightAlt, "RightAlt"},
    {ModifierKey::AnyAlt, "AnyAlt"},
}};

std::string list(ModifierSet set) {
  std::string out = "[";
  for (const auto& [key, name] : kNames) {
    if (!set.contains(key)) continue;
    if (out.size() > 1) out += ',';
    out += name;
  }
  return out + "]";
}

}  // namespace

std::string describe(const KeyChord& chord) {
  std::string out = "vk=" + std::to_string(chord.virtual_key) + " down=" + list(chord.down) + " up=" + list(chord.up);
  if (chord.while_key_down != 0) out += " while=" + std::to_string(chord.while_key_down);
  return out;
}

}  // namespace hesk::platform
