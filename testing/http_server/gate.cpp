/*
 * Lets handler threads wait for a test and the test wait for handlers, through one mutex and one
 * condition variable shared by both sides.
 */
#include "testing/http_server/gate.h"

namespace test_http {

void Gate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  changed_.notify_all();
}

bool Gate::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t Gate::arrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

bool Gate::wait_arrivals(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [&] { return arrivals_ >= n; });
}

bool Gate::pass(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  ++arrivals_;
  // Handlers and wait_arrivals() sleep on the same variable, so waking just one could miss the
  // test.
  changed_.notify_all();
  return changed_.wait_for(lock, bound, [&] { return open_; });
}

}  // namespace test_http
