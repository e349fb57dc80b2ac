#include "support/events/loop_main_thread.h"

#include <chrono>
#include <utility>

#include "support/events/detail/run_post.h"

namespace support {

namespace {

// An idle loop looks again this often, so even its idle wait has a bound.
constexpr auto kIdleRecheck = std::chrono::minutes(1);

thread_local const LoopMainThread* current_loop = nullptr;

}  // namespace

LoopMainThread::LoopMainThread() {
  thread_ = spawn_thread("main-loop", [this] { run(); });
}

LoopMainThread::~LoopMainThread() { stop(); }

bool LoopMainThread::post(std::string label, std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(Post{std::move(label), std::move(work)});
  }
  posted_.notify_one();
  return true;
}

bool LoopMainThread::is_current() const { return current_loop == this; }

void LoopMainThread::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  posted_.notify_one();
  if (is_current()) return;  // a thread cannot join itself; the loop ends once the queue drains
  std::lock_guard join_lock(join_mutex_);
  // The loop catches every panic of its posts, so the join reports none.
  if (thread_.joinable()) (void)thread_.join();
}

void LoopMainThread::run() {
  current_loop = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      Post p = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      detail::run_post(p.label, p.work);
      p.work = nullptr;  // captures go before the lock is taken again
      lock.lock();
      continue;
    }
    if (stopping_) return;
    posted_.wait_for(lock, kIdleRecheck, [&] { return stopping_ || !queue_.empty(); });
  }
}

}  // namespace support
