#include "desktop/shell/state/permission_states.h"

#include "support/base/spawn_thread.h"

namespace hesk::shell {

PermissionValues PermissionStates::current() const {
  std::lock_guard lock(mutex_);
  return values_;
}

PermissionValues PermissionStates::refresh() {
  PermissionValues found{probes_.microphone(), probes_.accessibility(), probes_.input_monitoring()};
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    changed = values_ != found;
    values_ = found;
  }
  if (changed && on_change_) on_change_();
  return found;
}

void PermissionStates::refresh_in_background() {
  asked_ = true;
  if (probing_.exchange(true)) return;
  (void)support::spawn_thread("permission-probe", [self = shared_from_this()] {
    for (;;) {
      // An ask that came while a probe ran gets one more probe, which sees what changed since.
      while (self->asked_.exchange(false)) self->refresh();
      self->probing_ = false;
      // An ask between the last look and the line above found the flag still set and left it to us.
      if (!self->asked_.load() || self->probing_.exchange(true)) return;
    }
  });
}

}  // namespace hesk::shell
