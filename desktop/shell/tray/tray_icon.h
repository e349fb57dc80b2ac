#pragma once
// The tray icon: a 32 × 32 RGBA PNG built into the program, decoded when the tray is made.

#include <cstdint>
#include <span>

#include "platform/shell/tray.h"
#include "support/base/result.h"

namespace hesk::shell {

inline constexpr std::uint32_t kTrayIconSide = 32;

// The PNG file's bytes.
std::span<const std::uint8_t> tray_icon_png();

// Decodes PNG bytes into RGBA pixels; the error names what the decoder said.
support::Result<platform::Icon> decode_png_icon(std::span<const std::uint8_t> png);
// The built-in icon, decoded.
support::Result<platform::Icon> decode_tray_icon();

}  // namespace hesk::shell
