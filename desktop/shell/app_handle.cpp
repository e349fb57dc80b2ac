/*
 * Builds the shared block behind an application handle, after checking that every service is
 * present.
 */
#include "desktop/shell/app_handle.h"

#include "support/base/panic.h"

namespace hesk::shell {

// The events member is built from the shell member, not the moved-from parameter, so shell must
// stay declared before it.
AppHandle::Held::Held(AppServices services)
    : shell(std::move(services.shell)),
      states(std::move(services.states)),
      executor(std::move(services.executor)),
      blocking(std::move(services.blocking)),
      clock(std::move(services.clock)),
      events(*shell) {}

namespace {

AppServices checked(AppServices services) {
  if (!services.shell || !services.states || !services.executor || !services.blocking || !services.clock) {
    support::panic("an application handle needs its shell, states, both pools and the clock");
  }
  return services;
}

}  // namespace

AppHandle::AppHandle(AppServices services) : services_(std::make_shared<Held>(checked(std::move(services)))) {}

}  // namespace hesk::shell
