/*
 * Keeps pending timers by id and, in parallel, ordered by deadline, and runs them one at a time
 * for whoever drives the clock. A timer moves from pending to firing under the mutex, and its
 * callback then runs unlocked. Cancelling either removes a pending timer or waits for a firing
 * one; additions, removals and firings raise a version that sleepers watch.
 */
#include "support/time/detail/timer_queue.h"

#include "support/base/panic.h"

namespace support::detail {

TimerHandle TimerQueue::add(SteadyTime deadline, std::function<void()> fire) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    entries_.emplace(id, Entry{deadline, std::move(fire)});
    order_.emplace(deadline, id);
    changed_locked();
  }
  // The handle holds the queue weakly, so one that outlives the queue cancels nothing.
  std::weak_ptr<TimerQueue> weak = weak_from_this();
  return TimerHandle([weak, id] {
    if (auto queue = weak.lock()) queue->cancel(id);
  });
}

void TimerQueue::cancel(std::uint64_t id) {
  std::function<void()> dropped;  // destroyed outside the lock: its captures may take locks too
  std::unique_lock lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) {
    order_.erase({it->second.deadline, id});
    dropped = std::move(it->second.fire);
    entries_.erase(it);
    changed_locked();
    lock.unlock();
    return;
  }
  // A callback may cancel its own timer; waiting for itself would then never end, so the firing
  // thread is let through.
  auto self = std::this_thread::get_id();
  // Bounded by the callback itself, which clocks require to be short.
  fire_done_.wait(lock, [&] {
    auto f = firing_.find(id);
    return f == firing_.end() || f->second == self;
  });
}

bool TimerQueue::fire_next_due(SteadyTime limit, const std::function<void(SteadyTime)>& before_fire) {
  std::uint64_t id = 0;
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    // The limit is inclusive: a timer due exactly at it fires.
    if (order_.empty() || order_.begin()->first > limit) return false;
    id = order_.begin()->second;
    order_.erase(order_.begin());
    auto it = entries_.find(id);
    entry = std::move(it->second);
    entries_.erase(it);
    // Recorded in the same locked section that removes the entry, so cancel() finds the timer
    // either pending or firing, never in between.
    firing_.emplace(id, std::this_thread::get_id());
    changed_locked();
  }
  try {
    if (before_fire) before_fire(entry.deadline);
    entry.fire();
  } catch (...) {
    // A broken callback must not stop every other timer of the clock; the hook chain reports it.
    try {
      (void)panic_info_from_current_exception();
    } catch (...) {
    }
  }
  entry.fire = nullptr;  // release the captures before a cancel is told the callback is over
  {
    std::lock_guard lock(mutex_);
    firing_.erase(id);
  }
  fire_done_.notify_all();
  return true;
}

std::optional<SteadyTime> TimerQueue::earliest() const {
  std::lock_guard lock(mutex_);
  if (order_.empty()) return std::nullopt;
  return order_.begin()->first;
}

std::size_t TimerQueue::pending() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::uint64_t TimerQueue::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

// Pass a version read before inspecting the queue: if it changed meanwhile, the predicate already
// holds and the call returns without sleeping.
void TimerQueue::wait_for_change(std::uint64_t seen, std::chrono::steady_clock::time_point real_limit) const {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, real_limit, [&] { return version_ != seen; });
}

bool TimerQueue::wait_for_pending(std::size_t n, std::chrono::steady_clock::duration real_bound) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, real_bound, [&] { return entries_.size() >= n; });
}

void TimerQueue::changed_locked() {
  ++version_;
  changed_.notify_all();
}

}  // namespace support::detail
