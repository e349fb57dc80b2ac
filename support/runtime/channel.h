#pragma once
// Multi-producer, multi-consumer channels, bounded or unbounded. Senders and receivers are cheap
// to copy; the channel closes for receivers when every sender is gone (after what was queued has
// been received), for senders when every receiver is gone, and for both on close().
// Every wait with a deadline is measured on the channel's clock.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "support/base/panic.h"
#include "support/runtime/channel_error.h"
#include "support/time/clock.h"

namespace support {

namespace detail {

template <class T>
struct ChannelState {
  ChannelState(std::size_t cap, std::shared_ptr<Clock> c) : capacity(cap), clock(std::move(c)) {}

  bool receivers_done() const { return closed || receivers == 0; }
  bool senders_done() const { return closed || senders == 0; }

  const std::size_t capacity;
  const std::shared_ptr<Clock> clock;
  std::mutex mutex;
  std::condition_variable not_empty;  // a value arrived, or the channel closed
  std::condition_variable not_full;   // room appeared, or the channel closed
  std::deque<T> queue;
  std::size_t senders = 1;
  std::size_t receivers = 1;
  bool closed = false;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits while a bounded channel is full. The wait ends when room appears or the channel closes.
  std::expected<void, SendError<T>> send(T value) {
    check();
    std::unique_lock lock(state_->mutex);
    state_->not_full.wait(lock, [&] { return has_room() || state_->receivers_done(); });
    return push(lock, std::move(value));
  }

  // As send(), but gives up at `deadline`.
  std::expected<void, SendError<T>> send_until(T value, SteadyTime deadline) {
    check();
    std::unique_lock lock(state_->mutex);
    if (!state_->clock->wait_until(lock, state_->not_full, deadline,
                                   [&] { return has_room() || state_->receivers_done(); })) {
      return std::unexpected(SendError<T>{SendErrorKind::Timeout, std::move(value)});
    }
    return push(lock, std::move(value));
  }

  // Never waits: Full when a bounded channel has no room, Closed when it is closed.
  std::expected<void, SendError<T>> try_send(T value) {
    check();
    std::unique_lock lock(state_->mutex);
    if (!state_->receivers_done() && !has_room()) {
      return std::unexpected(SendError<T>{SendErrorKind::Full, std::move(value)});
    }
    return push(lock, std::move(value));
  }

  // Closes the channel for everyone: no more sends; receivers get what is queued, then Closed.
  void close() {
    check();
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->not_empty.notify_all();
    state_->not_full.notify_all();
  }

  bool is_closed() const {
    check();
    std::lock_guard lock(state_->mutex);
    return state_->receivers_done();
  }

 private:
  void check() const {
    if (!state_) panic("this sender has no channel (moved from, or empty)");
  }
  bool has_room() const { return state_->queue.size() < state_->capacity; }

  std::expected<void, SendError<T>> push(std::unique_lock<std::mutex>& lock, T value) {
    if (state_->receivers_done()) {
      return std::unexpected(SendError<T>{SendErrorKind::Closed, std::move(value)});
    }
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->not_empty.notify_one();
    return {};
  }

  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->not_empty.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(const Receiver& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->receivers;
    }
  }
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() { release(); }

  // Waits for a value; Closed once nothing is queued and nothing more can come.
  std::expected<T, RecvError> recv() {
    check();
    std::unique_lock lock(state_->mutex);
    state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->senders_done(); });
    return pop(lock);
  }

  // As recv(), but gives up at `deadline` with Timeout.
  std::expected<T, RecvError> recv_until(SteadyTime deadline) {
    check();
    std::unique_lock lock(state_->mutex);
    if (!state_->clock->wait_until(lock, state_->not_empty, deadline,
                                   [&] { return !state_->queue.empty() || state_->senders_done(); })) {
      return std::unexpected(RecvError::Timeout);
    }
    return pop(lock);
  }

  // Never waits: Empty when nothing is queued but senders remain.
  std::expected<T, RecvError> try_recv() {
    check();
    std::unique_lock lock(state_->mutex);
    if (state_->queue.empty() && !state_->senders_done()) return std::unexpected(RecvError::Empty);
    return pop(lock);
  }

  // Closes the channel for everyone; what is queued can still be received.
  void close() {
    check();
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->not_empty.notify_all();
    state_->not_full.notify_all();
  }

  std::size_t queued() const {
    check();
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  void check() const {
    if (!state_) panic("this receiver has no channel (moved from, or empty)");
  }
  std::expected<T, RecvError> pop(std::unique_lock<std::mutex>& lock) {
    if (state_->queue.empty()) return std::unexpected(RecvError::Closed);
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    state_->not_full.notify_one();
    return value;
  }

  void release() {
    if (!state_) return;
    bool last = false;
    std::deque<T> left;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->receivers == 0;
      // Nobody can receive what is left; drop it now (outside the lock) rather than with the
      // last sender.
      if (last) left.swap(state_->queue);
    }
    if (last) state_->not_full.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

// A channel holding at most `capacity` values; panics when `capacity` is zero.
template <class T>
Channel<T> bounded_channel(std::size_t capacity, std::shared_ptr<Clock> clock = real_clock()) {
  if (capacity == 0) panic("a bounded channel needs a capacity of at least one");
  auto state = std::make_shared<detail::ChannelState<T>>(capacity, std::move(clock));
  return Channel<T>{Sender<T>(state), Receiver<T>(state)};
}

template <class T>
Channel<T> unbounded_channel(std::shared_ptr<Clock> clock = real_clock()) {
  auto state = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max(), std::move(clock));
  return Channel<T>{Sender<T>(state), Receiver<T>(state)};
}

}  // namespace support
