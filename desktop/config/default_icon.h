#pragma once
// The 16 × 16 window icon given to every window that sets none: a dark square with soft corners
// holding four light bars of unequal height, like a level meter.

#include "desktop/config/app_config.h"

namespace hesk::config {

// Raw RGBA, rows top to bottom, four bytes a pixel.
RgbaIcon default_window_icon();

}  // namespace hesk::config
