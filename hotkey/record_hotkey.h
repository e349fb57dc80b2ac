#pragma once
// The hold-to-record key the application chooses, and the compact form the hook keeps of it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace hesk::hotkey {

struct RecordHotkey {
  struct CapsLock {
    bool operator==(const CapsLock&) const = default;
  };
  struct RightOption {
    bool operator==(const RightOption&) const = default;
  };
  // No key of this platform: press, release and long dictation never fire.
  struct Function {
    bool operator==(const Function&) const = default;
  };
  struct Modifier {
    std::int64_t mac_keycode = 0;  // carried for other platforms, unused here
    std::uint64_t mac_mask = 0;    // likewise
    std::uint32_t win_vk = 0;
    bool operator==(const Modifier&) const = default;
  };

  std::variant<CapsLock, RightOption, Function, Modifier> value;
  bool operator==(const RecordHotkey&) const = default;
};

// "CapsLock", "RightOption", "Function", or
// "Modifier { mac_keycode: 56, mac_mask: 524288, win_vk: 164 }".
std::string debug_string(const RecordHotkey& hotkey);

// The stored kind; the numbers are those of the hook's state.
enum class RecordKeyKind : std::uint8_t { CapsLock = 0, RightOption = 1, Function = 2, Modifier = 3 };

struct RecordKey {
  RecordKeyKind kind = RecordKeyKind::CapsLock;
  std::uint32_t modifier_vk = 0;  // read only for Modifier

  // The virtual-key code that is the record key; none for Function.
  std::optional<std::uint32_t> virtual_key() const;
  bool operator==(const RecordKey&) const = default;
};

RecordKey record_key_of(const RecordHotkey& hotkey);

}  // namespace hesk::hotkey
