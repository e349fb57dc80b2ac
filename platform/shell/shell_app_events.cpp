/*
 * Moves the payload into the shell's emit and discards the result, so a refused event leaves no
 * sign for the caller.
 */
#include "platform/shell/shell_app_events.h"

#include <utility>

namespace hesk::platform {

void ShellAppEvents::emit(std::string_view name, support::json::Value payload) {
  (void)shell_.emit(name, std::move(payload));
}

}  // namespace hesk::platform
