/*
 * Converts the record hotkey, held as a variant, into log text or into a small pair of kind and
 * key code. record_key_of makes the pair, and virtual_key turns the pair into the one code to
 * compare with key events, with no variant left to visit.
 */
#include "hotkey/record_hotkey.h"

#include <fmt/format.h>

#include "hotkey/virtual_keys.h"

namespace hesk::hotkey {
namespace {

// Gathers the call operators of several lambdas in one object, so std::visit picks the lambda by
// the alternative held. An alternative that no lambda accepts is a compile error.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string debug_string(const RecordHotkey& hotkey) {
  return std::visit(Overloaded{
                        [](const RecordHotkey::CapsLock&) { return std::string("CapsLock"); },
                        [](const RecordHotkey::RightOption&) { return std::string("RightOption"); },
                        [](const RecordHotkey::Function&) { return std::string("Function"); },
                        [](const RecordHotkey::Modifier& m) {
                          return fmt::format("Modifier {{ mac_keycode: {}, mac_mask: {}, win_vk: {} }}", m.mac_keycode,
                                             m.mac_mask, m.win_vk);
                        },
                    },
                    hotkey.value);
}

std::optional<std::uint32_t> RecordKey::virtual_key() const {
  switch (kind) {
    case RecordKeyKind::CapsLock: return vk::kCapital;
    case RecordKeyKind::RightOption: return vk::kRightMenu;
    // An empty optional equals no key code, not even 0, so an event with code 0 cannot match.
    case RecordKeyKind::Function: return std::nullopt;
    // Handed on as stored: an unset code comes back as 0, not as an empty optional.
    case RecordKeyKind::Modifier: return modifier_vk;
  }
  return std::nullopt;
}

RecordKey record_key_of(const RecordHotkey& hotkey) {
  return std::visit(Overloaded{
                        [](const RecordHotkey::CapsLock&) {
                          return RecordKey{RecordKeyKind::CapsLock, 0};
                        },
                        [](const RecordHotkey::RightOption&) {
                          return RecordKey{RecordKeyKind::RightOption, 0};
                        },
                        [](const RecordHotkey::Function&) {
                          return RecordKey{RecordKeyKind::Function, 0};
                        },
                        [](const RecordHotkey::Modifier& m) {
                          return RecordKey{RecordKeyKind::Modifier, m.win_vk};
                        },
                    },
                    hotkey.value);
}

}  // namespace hesk::hotkey
