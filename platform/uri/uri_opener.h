#pragma once
// Hands a URI to the desktop's default handler, without waiting for it.

#include <string_view>

#include "support/base/result.h"

namespace hesk::platform {

class UriOpener {
 public:
  virtual ~UriOpener() = default;
  // Fails with the system's error text when no handler could be started.
  virtual support::Result<void> open(std::string_view uri) = 0;
};

}  // namespace hesk::platform
