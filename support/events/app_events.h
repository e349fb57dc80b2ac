#pragma once
// Where UI events go. The shell implements this; until it exists (and in tests) the recording
// fake stands in, so any code can emit from the start.

#include <string_view>

#include "support/json/value.h"

namespace support {

class AppEvents {
 public:
  virtual ~AppEvents() = default;

  // Sends the event `name` with `payload` to every window. Safe from any thread; never blocks on
  // the windows.
  virtual void emit(std::string_view name, json::Value payload) = 0;
};

}  // namespace support
