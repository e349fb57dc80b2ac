/*
 * Queues posted work and runs it when run_pending is called, on the calling thread. One mutex
 * guards the queue, the labels, the accepting flag and the running thread's id, and it is never
 * held while posted work runs, so that work may call back into this object.
 */
#include "support/events/fake_main_thread.h"

#include <utility>

#include "support/events/detail/run_post.h"

namespace support {

bool FakeMainThread::post(std::string label, std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (!accepting_) return false;
  queue_.push_back(Post{std::move(label), std::move(work)});
  // Waiters may be waiting for different counts, so all of them are woken.
  posted_.notify_all();
  return true;
}

bool FakeMainThread::is_current() const {
  std::lock_guard lock(mutex_);
  // Outside run_pending the stored id is the default one, which matches no running thread.
  return running_on_ == std::this_thread::get_id();
}

std::size_t FakeMainThread::run_pending() {
  std::deque<Post> batch;
  {
    std::lock_guard lock(mutex_);
    // Taking the whole queue at once fixes the batch, so work that posts again cannot keep this
    // call going forever.
    batch.swap(queue_);
    running_on_ = std::this_thread::get_id();
  }
  for (auto& p : batch) {
    {
      std::lock_guard lock(mutex_);
      // Recorded before the work runs, so the label is there even if the work panics.
      ran_.push_back(p.label);
    }
    detail::run_post(p.label, p.work);
  }
  {
    std::lock_guard lock(mutex_);
    running_on_ = std::thread::id();
  }
  return batch.size();
}

std::vector<std::string> FakeMainThread::pending_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& p : queue_) labels.push_back(p.label);
  return labels;
}

std::size_t FakeMainThread::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::vector<std::string> FakeMainThread::ran_labels() const {
  std::lock_guard lock(mutex_);
  return ran_;
}

bool FakeMainThread::wait_for_pending(std::size_t n, std::chrono::steady_clock::duration real_bound) const {
  std::unique_lock lock(mutex_);
  return posted_.wait_for(lock, real_bound, [&] { return queue_.size() >= n; });
}

void FakeMainThread::stop_accepting() {
  std::lock_guard lock(mutex_);
  // Posts already queued stay and can still be run or discarded.
  accepting_ = false;
}

std::size_t FakeMainThread::discard_pending() {
  std::deque<Post> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
  }
  // The captures go outside the lock: destroying one may post again.
  return dropped.size();
}

}  // namespace support
