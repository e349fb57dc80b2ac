/*
 * Holds only compile-time constants, so key rules and tests can compare event codes by name.
 */
#pragma once
// The virtual-key codes the hook's rules name (Windows numbering, which every key source uses).

#include <cstdint>

namespace hesk::hotkey::vk {

// Shift, Control and Alt have a general code here and separate left and right codes below; the
// Windows key has only the two sided ones.
inline constexpr std::uint32_t kShift = 16;
inline constexpr std::uint32_t kControl = 17;
inline constexpr std::uint32_t kMenu = 18;  // either Alt
inline constexpr std::uint32_t kCapital = 20;
inline constexpr std::uint32_t kSpace = 32;
// Digit codes equal the ASCII characters, so digit n is 48 + n and 5 gives 53.
inline constexpr std::uint32_t kDigit0 = 48;
inline constexpr std::uint32_t kDigit1 = 49;
inline constexpr std::uint32_t kDigit5 = 53;
inline constexpr std::uint32_t kR = 82;
inline constexpr std::uint32_t kV = 86;
inline constexpr std::uint32_t kLeftWin = 91;
inline constexpr std::uint32_t kRightWin = 92;
inline constexpr std::uint32_t kLeftShift = 160;
inline constexpr std::uint32_t kRightShift = 161;
inline constexpr std::uint32_t kLeftControl = 162;
inline constexpr std::uint32_t kRightControl = 163;
inline constexpr std::uint32_t kLeftMenu = 164;
inline constexpr std::uint32_t kRightMenu = 165;
inline constexpr std::uint32_t kOemPeriod = 190;
inline constexpr std::uint32_t kOemSlash = 191;

}  // namespace hesk::hotkey::vk
