#include "desktop/config/default_icon.h"

#include <cstddef>

namespace hesk::config {
namespace {

constexpr std::uint8_t kDark[3] = {0x17, 0x1a, 0x21};
constexpr std::uint8_t kLight[3] = {0xe8, 0xec, 0xf2};

// Corner pixels left out (or half covered) give the soft corners at this size.
bool outside_corner(int x, int y) {
  int dx = x < 2 ? 2 - x : (x > 13 ? x - 13 : 0);
  int dy = y < 2 ? 2 - y : (y > 13 ? y - 13 : 0);
  return dx * dx + dy * dy > 4;
}

// Columns and top rows of the four bars; all end on row 12.
struct Bar {
  int left;
  int top;
};
constexpr Bar kBars[4] = {{3, 7}, {6, 3}, {9, 5}, {12, 9}};
constexpr int kBarWidth = 2;
constexpr int kBarBottom = 12;

bool on_bar(int x, int y) {
  for (const Bar& bar : kBars) {
    if (x >= bar.left && x < bar.left + kBarWidth && y >= bar.top && y <= kBarBottom) return true;
  }
  return false;
}

}  // namespace

RgbaIcon default_window_icon() {
  RgbaIcon icon{};
  for (int y = 0; y < kIconSide; ++y) {
    for (int x = 0; x < kIconSide; ++x) {
      std::size_t at = static_cast<std::size_t>((y * kIconSide + x) * 4);
      if (outside_corner(x, y)) continue;  // transparent
      const std::uint8_t* colour = on_bar(x, y) ? kLight : kDark;
      icon[at] = colour[0];
      icon[at + 1] = colour[1];
      icon[at + 2] = colour[2];
      icon[at + 3] = 0xff;
    }
  }
  return icon;
}

}  // namespace hesk::config
