#pragma once
// Typed readers of the meeting knobs, each over meeting_setting: the raw value is trimmed (Unicode
// white space) before it is read, and an unset knob or a text the reader does not accept gives
// the caller's default (the text reader: none).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hesk::meeting {

// 1/true/yes/on and 0/false/no/off, ASCII letters in any case; anything else, blank included,
// gives the default.
bool meeting_setting_bool(std::string_view key, bool default_value);

// A decimal signed 32-bit integer: one optional "+" or "-", then digits only. An overflow or a
// value below `minimum` gives the default.
std::int32_t meeting_setting_i32(std::string_view key, std::int32_t default_value, std::int32_t minimum);

// A decimal unsigned 64-bit integer: one optional "+", then digits only. An overflow or 0 gives
// the default.
std::uint64_t meeting_setting_u64(std::string_view key, std::uint64_t default_value);

// The trimmed text; none when the knob is unset or blank.
std::optional<std::string> meeting_setting_string(std::string_view key);

}  // namespace hesk::meeting
