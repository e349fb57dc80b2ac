/*
 * Requests from a connection's owner are recorded in the shared state under its mutex, and only
 * after that lock is released is a byte written to the gate's pipe. Finishing and closing just set
 * flags here.
 */
#include "desktop/config/detail/held_connection.h"

#include <unistd.h>

#include <cerrno>

namespace hesk::config::detail {

void Waker::wake() {
  std::lock_guard lock(mutex);
  if (fd < 0) return;
  char byte = 1;
  // An interrupted write is tried again; any other failure ends the loop unreported.
  while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

bool HeldConnection::send(std::string_view bytes, bool bounded) const {
  bool queued = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->close_asked || state_->finished) return false;
    // Landing exactly on the limit is allowed: with a limit of 10 and 6 queued, 4 more bytes fit
    // and 5 do not.
    if (bounded && state_->outgoing.size() + bytes.size() > state_->backlog_limit) {
      state_->close_asked = true;  // a reader this far behind is not reading
    } else {
      state_->outgoing.append(bytes);
      queued = true;
    }
  }
  state_->waker->wake();
  return queued;
}

void HeldConnection::finish(bool keep_alive) const {
  {
    std::lock_guard lock(state_->mutex);
    state_->finished = true;
    state_->keep_alive = keep_alive;
  }
  state_->waker->wake();
}

void HeldConnection::close() const {
  {
    std::lock_guard lock(state_->mutex);
    state_->close_asked = true;
  }
  state_->waker->wake();
}

bool HeldConnection::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed || state_->close_asked;
}

}  // namespace hesk::config::detail
