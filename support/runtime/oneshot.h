#pragma once
// A channel for exactly one value, typically a reply. A sender dropped without sending closes it:
// the receiver then gets RecvError::Closed instead of waiting for ever.

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/base/panic.h"
#include "support/runtime/channel_error.h"
#include "support/time/clock.h"

namespace support {

namespace detail {

template <class T>
struct OneshotState {
  explicit OneshotState(std::shared_ptr<Clock> c) : clock(std::move(c)) {}
  bool settled() const { return value.has_value() || sender_gone; }

  const std::shared_ptr<Clock> clock;
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Sends the one value. Gives it back when the receiver is gone (or this sender already sent).
  std::expected<void, T> send(T value) {
    if (!state_) return std::unexpected(std::move(value));
    auto state = std::move(state_);
    state_ = nullptr;
    {
      std::lock_guard lock(state->mutex);
      if (state->receiver_gone) return std::unexpected(std::move(value));
      state->value.emplace(std::move(value));
    }
    state->cv.notify_all();
    return {};
  }

  // True once the receiver is gone: a reply is no longer wanted.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->cv.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // Waits for the value; Closed when the sender went without sending (or it was received).
  std::expected<T, RecvError> recv() {
    check();
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->settled(); });
    return take(lock);
  }

  std::expected<T, RecvError> recv_until(SteadyTime deadline) {
    check();
    std::unique_lock lock(state_->mutex);
    if (!state_->clock->wait_until(lock, state_->cv, deadline, [&] { return state_->settled(); })) {
      return std::unexpected(RecvError::Timeout);
    }
    return take(lock);
  }

  std::expected<T, RecvError> try_recv() {
    check();
    std::unique_lock lock(state_->mutex);
    if (!state_->settled()) return std::unexpected(RecvError::Empty);
    return take(lock);
  }

 private:
  void check() const {
    if (!state_) panic("this oneshot receiver has no channel (moved from, or empty)");
  }

  std::expected<T, RecvError> take(std::unique_lock<std::mutex>&) {
    if (!state_->value) return std::unexpected(RecvError::Closed);
    T value = std::move(*state_->value);
    state_->value.reset();
    // The one value is out: whatever asks again finds the channel closed.
    state_->sender_gone = true;
    return value;
  }

  void release() {
    if (!state_) return;
    std::optional<T> unclaimed;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      unclaimed = std::move(state_->value);
      state_->value.reset();
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
struct Oneshot {
  OneshotSender<T> sender;
  OneshotReceiver<T> receiver;
};

template <class T>
Oneshot<T> oneshot(std::shared_ptr<Clock> clock = real_clock()) {
  auto state = std::make_shared<detail::OneshotState<T>>(std::move(clock));
  return Oneshot<T>{OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace support
