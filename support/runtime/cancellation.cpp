/*
 * Implements cancellation on one state shared by sources, tokens and registrations and guarded by
 * its mutex. Cancelling sets the flag, wakes waiters, then takes callbacks out one at a time and
 * runs them with the mutex released. running_id and running_thread mark the callback in progress,
 * so that removing a registration can wait for it.
 */
#include "support/runtime/cancellation.h"

#include <utility>

#include "support/base/panic.h"
#include "support/runtime/detail/cancellation_state.h"

namespace support {

namespace {

// Nothing may escape: cancel_state() must get to clear running_id afterwards, or a reset() waiting
// for this callback would never return.
void run_reporting_panics(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    // One broken callback must not keep the others from hearing of the cancel.
    try {
      (void)panic_info_from_current_exception();
    } catch (...) {
    }
  }
}

}  // namespace

CancellationRegistration::CancellationRegistration(std::shared_ptr<detail::CancellationState> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& other) noexcept {
  if (this != &other) {
    // Removes the callback held so far, waiting for it if it is running on another thread, before
    // taking over the new one.
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancellationRegistration::reset() {
  // Taking the pointer out makes a second reset() a no-op, and the local copy keeps the mutex
  // alive during the wait.
  auto state = std::move(state_);
  state_ = nullptr;
  if (!state) return;
  std::function<void()> dropped;  // destroyed outside the lock
  std::unique_lock lock(state->mutex);
  // Still in the map means not started, because cancel_state() erases an entry before running it.
  if (auto it = state->callbacks.find(id_); it != state->callbacks.end()) {
    dropped = std::move(it->second);
    state->callbacks.erase(it);
    lock.unlock();
    return;
  }
  auto self = std::this_thread::get_id();
  // Bounded by the callback, which runs once.
  state->cv.wait(lock, [&] { return state->running_id != id_ || state->running_thread == self; });
}

bool CancellationToken::is_cancelled() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

bool CancellationToken::wait_until(Clock& clock, SteadyTime deadline) const {
  if (!state_) {
    clock.sleep_until(deadline);
    return false;
  }
  std::unique_lock lock(state_->mutex);
  return clock.wait_until(lock, state_->cv, deadline, [&] { return state_->cancelled; });
}

CancellationRegistration CancellationToken::on_cancel(std::function<void()> on_cancel) const {
  if (!state_) return {};
  std::unique_lock lock(state_->mutex);
  if (state_->cancelled) {
    lock.unlock();
    // Runs unlocked, so the callback may itself use this token.
    run_reporting_panics(on_cancel);
    return {};
  }
  std::uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(on_cancel));
  return CancellationRegistration(state_, id);
}

CancellationSource::CancellationSource() : state_(std::make_shared<detail::CancellationState>()) {}

CancellationSource CancellationSource::linked_to(const CancellationToken& parent) {
  CancellationSource child;
  // A strong pointer would let the parent's callback list keep the child state alive after its
  // source and tokens are gone.
  std::weak_ptr<detail::CancellationState> weak = child.state_;
  auto link = parent.on_cancel([weak] {
    if (auto state = weak.lock()) CancellationSource::cancel_state(state);
  });
  // Locked only after on_cancel() returns: with a parent already cancelled, the callback runs
  // inside that call and takes this same mutex.
  std::lock_guard lock(child.state_->mutex);
  child.state_->parent_link = std::move(link);
  return child;
}

void CancellationSource::cancel() { cancel_state(state_); }

void CancellationSource::cancel_state(const std::shared_ptr<detail::CancellationState>& state) {
  std::unique_lock lock(state->mutex);
  if (state->cancelled) return;
  state->cancelled = true;
  state->cv.notify_all();
  // The map is looked at afresh each turn, since other callbacks may be removed while the lock is
  // released.
  while (!state->callbacks.empty()) {
    auto it = state->callbacks.begin();
    std::uint64_t id = it->first;
    std::function<void()> fn = std::move(it->second);
    state->callbacks.erase(it);
    state->running_id = id;
    state->running_thread = std::this_thread::get_id();
    lock.unlock();
    run_reporting_panics(fn);
    // Destroys the captures unlocked and before running_id is cleared, so a reset() that waited
    // returns only once they are gone.
    fn = nullptr;
    lock.lock();
    state->running_id.reset();
    state->cv.notify_all();
  }
}

bool CancellationSource::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

}  // namespace support
