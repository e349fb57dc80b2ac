#pragma once
// The image an application shows as its icon, found from the path of its executable.

#include <filesystem>
#include <string>

#include "support/base/result.h"

namespace hesk::platform {

class IconReader {
 public:
  virtual ~IconReader() = default;
  // The icon's image file as it is stored (PNG as a rule), or a sentence saying why there is
  // none: no such file, no icon known for it, an unreadable image. May throw; callers that must
  // not fail catch everything.
  virtual support::Result<std::string> read_icon_png(const std::filesystem::path& executable) = 0;
};

}  // namespace hesk::platform
