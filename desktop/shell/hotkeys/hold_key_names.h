#pragma once
// The hold-to-record key as the preferences name it ("right_option", "left_control", ...), turned
// into the keyboard hook's record-key choice.

#include <optional>
#include <string_view>

#include "hotkey/record_hotkey.h"

namespace hesk::shell {

// Exact, case-sensitive names; none for any other text, which the hook takes as Caps Lock. "fn"
// gives Caps Lock: this platform has no Fn key the hook could watch.
std::optional<hotkey::RecordHotkey> parse_hold_key(std::string_view name);

}  // namespace hesk::shell
