// The status-bar position file. An anchor read from it is finite and near enough to the origin
// to become pixels, and the anchor written back in the current form reads as the same anchor.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/shell/status_bar/status_bar_position.h"
#include "fuzz/fuzz_support.h"
#include "support/json/value.h"

FUZZ_ENTRY(status_bar_position)(const std::uint8_t* data, std::size_t size) {
  using hesk::shell::kMaxStatusBarCoordinate;
  const auto anchor = hesk::shell::parse_status_bar_position(tolvane_fuzz::as_text(data, size));
  if (!anchor) return 0;
  // The legacy top-left form moves the anchor by half the pill's width and its height.
  const double reach = kMaxStatusBarCoordinate + hesk::shell::kStatusBarHeight + hesk::shell::kStatusBarWidth;
  for (const double value : {anchor->center_x, anchor->bottom_y}) {
    FUZZ_CHECK(std::isfinite(value));
    FUZZ_CHECK(std::fabs(value) <= reach);
  }
  if (std::fabs(anchor->center_x) > kMaxStatusBarCoordinate || std::fabs(anchor->bottom_y) > kMaxStatusBarCoordinate) {
    return 0;
  }
  support::json::Object object;
  object.append_unchecked("center_x", anchor->center_x);
  object.append_unchecked("bottom_y", anchor->bottom_y);
  const auto again = hesk::shell::parse_status_bar_position(support::json::Value(std::move(object)).dump_pretty());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *anchor);
  return 0;
}
