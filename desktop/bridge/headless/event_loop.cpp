#include "desktop/bridge/headless/event_loop.h"

#include <chrono>
#include <utility>

#include "desktop/shell/logging/panic_guard.h"

namespace hesk::headless {
namespace {

// An idle loop looks again this often, so even its idle wait has a bound.
constexpr auto kIdleRecheck = std::chrono::minutes(1);

}  // namespace

bool EventLoop::post(std::string label, std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (ended_ || ending_) return false;
    queue_.push_back(Post{std::move(label), std::move(work)});
  }
  posted_.notify_one();
  return true;
}

bool EventLoop::is_current() const {
  std::lock_guard lock(mutex_);
  return started_ && !ended_ && loop_thread_ == std::this_thread::get_id();
}

void EventLoop::run(const std::function<void()>& first) {
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    loop_thread_ = std::this_thread::get_id();
  }
  first();
  std::unique_lock lock(mutex_);
  while (!ending_) {
    if (queue_.empty()) {
      posted_.wait_for(lock, kIdleRecheck, [&] { return ending_ || !queue_.empty(); });
      continue;
    }
    Post post = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    shell::run_guarded_callback(post.label, post.work);
    post.work = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
  ended_ = true;
  std::deque<Post> dropped;
  dropped.swap(queue_);
  lock.unlock();
  // Outside the lock: a dropped post may hold a call's resolver, whose going answers the call.
  dropped.clear();
}

void EventLoop::end() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  posted_.notify_one();
}

bool EventLoop::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace hesk::headless
