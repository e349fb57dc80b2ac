#include "core/crash/crash_panic_hook.h"

#include <utility>

namespace hesk::core {

void install_crash_panic_hook(const std::shared_ptr<CrashClient>& client) {
  support::PanicHook previous = support::take_panic_hook();
  std::weak_ptr<CrashClient> weak = client;
  support::set_panic_hook([weak, previous = std::move(previous)](const support::PanicInfo& info) {
    // A hook that throws aborts the process; a report that fails must not.
    try {
      if (std::shared_ptr<CrashClient> live = weak.lock()) (void)live->capture_panic(info);
    } catch (...) {
    }
    if (previous) previous(info);
  });

  support::PanicExitHook previous_exit = support::take_panic_exit_hook();
  support::set_panic_exit_hook([weak, previous_exit = std::move(previous_exit)] {
    if (std::shared_ptr<CrashClient> live = weak.lock()) (void)live->flush();
    if (previous_exit) previous_exit();
  });
}

}  // namespace hesk::core
