#pragma once
// A key with conditions on the modifier keys: what a source that cannot swallow keys in general
// is asked to grab, so that these keys at least stay away from the focused application.

#include <cstdint>
#include <initializer_list>
#include <string>

namespace hesk::platform {

// Modifier keys as chord conditions name them. `AnyAlt` down means at least one Alt key is down;
// `AnyAlt` up means none is.
enum class ModifierKey : std::uint8_t {
  Ctrl = 1 << 0,
  Shift = 1 << 1,
  LeftAlt = 1 << 2,
  RightAlt = 1 << 3,
  AnyAlt = 1 << 4,
};

class ModifierSet {
 public:
  constexpr ModifierSet() = default;
  constexpr ModifierSet(std::initializer_list<ModifierKey> keys) {
    for (ModifierKey key : keys) bits_ |= static_cast<std::uint8_t>(key);
  }
  constexpr bool contains(ModifierKey key) const { return (bits_ & static_cast<std::uint8_t>(key)) != 0; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr bool operator==(const ModifierSet&) const = default;

 private:
  std::uint8_t bits_ = 0;
};

struct KeyChord {
  std::uint32_t virtual_key = 0;
  ModifierSet down;  // must be down
  ModifierSet up;    // must be up; modifiers in neither set may be in any state
  // When not 0, the chord is swallowed only while this key is held (grab it on that key's press,
  // let go on its release).
  std::uint32_t while_key_down = 0;
  bool operator==(const KeyChord&) const = default;
};

// "vk=86 down=[Ctrl,LeftAlt] up=[Shift,RightAlt]", with " while=20" when conditional; for logs
// and test messages.
std::string describe(const KeyChord& chord);

}  // namespace hesk::platform
