#pragma once
// Lets code that emits through support::AppEvents reach the shell's windows once the shell
// exists. Emission errors are dropped: no emitter acts on them.

#include <string_view>

#include "platform/shell/shell.h"
#include "support/events/app_events.h"

namespace hesk::platform {

class ShellAppEvents final : public support::AppEvents {
 public:
  explicit ShellAppEvents(Shell& shell) : shell_(shell) {}
  void emit(std::string_view name, support::json::Value payload) override;

 private:
  Shell& shell_;
};

}  // namespace hesk::platform
