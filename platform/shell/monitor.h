#pragma once
// A monitor as the windowing system lists it. Placement uses the full rectangle, never a work
// area, so none is carried.

#include <optional>
#include <string>

#include "platform/shell/geometry.h"

namespace hesk::platform {

struct Monitor {
  std::optional<std::string> name;  // none where the system gives no name
  PhysicalPosition position;        // top-left corner on the desktop
  PhysicalSize size;
  double scale_factor = 1.0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

}  // namespace hesk::platform
