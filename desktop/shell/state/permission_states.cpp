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
  if (probing_.exchange(true)) return;
  (void)support::spawn_thread("permission-probe", [self = shared_from_this()] {
    // Cleared however the probe ends, so a later ask can start another.
    struct Clear {
      std::atomic<bool>& flag;
      ~Clear() { flag = false; }
    } clear{self->probing_};
    self->refresh();
  });
}

}  // namespace hesk::shell
