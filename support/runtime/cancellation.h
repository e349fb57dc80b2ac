#pragma once
// Cooperative cancellation: a source cancels, tokens observe. Work checks its token at the points
// where stopping is safe; nothing is ever interrupted from outside.

#include <cstdint>
#include <functional>
#include <memory>

#include "support/time/clock.h"

namespace support {

namespace detail {
struct CancellationState;
}

// Keeps a callback registered; destroying it (or reset()) removes the callback. When the callback
// is running on another thread at that moment, removal waits for it to finish; from inside the
// callback itself it returns at once.
class CancellationRegistration {
 public:
  CancellationRegistration() = default;
  CancellationRegistration(std::shared_ptr<detail::CancellationState> state, std::uint64_t id);
  CancellationRegistration(CancellationRegistration&& other) noexcept;
  CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
  CancellationRegistration(const CancellationRegistration&) = delete;
  CancellationRegistration& operator=(const CancellationRegistration&) = delete;
  ~CancellationRegistration() { reset(); }

  void reset();

 private:
  std::shared_ptr<detail::CancellationState> state_;
  std::uint64_t id_ = 0;
};

class CancellationToken {
 public:
  // A token no source can cancel.
  CancellationToken() = default;
  explicit CancellationToken(std::shared_ptr<detail::CancellationState> state) : state_(std::move(state)) {}

  bool is_cancelled() const;
  bool can_be_cancelled() const { return state_ != nullptr; }

  // Blocks until cancelled or `deadline` passes on `clock`; returns is_cancelled().
  bool wait_until(Clock& clock, SteadyTime deadline) const;

  // Runs `on_cancel` once, on the thread that cancels; at once on this thread when already
  // cancelled. Callbacks run in the order they were registered. Keep the registration alive for
  // as long as the callback may run.
  [[nodiscard]] CancellationRegistration on_cancel(std::function<void()> on_cancel) const;

 private:
  std::shared_ptr<detail::CancellationState> state_;
};

class CancellationSource {
 public:
  CancellationSource();

  // A source that is also cancelled when `parent` is (but cancelling it leaves the parent alone).
  static CancellationSource linked_to(const CancellationToken& parent);

  CancellationToken token() const { return CancellationToken(state_); }
  // Idempotent. The first call runs the registered callbacks on its thread before returning.
  void cancel();
  bool is_cancelled() const;

 private:
  static void cancel_state(const std::shared_ptr<detail::CancellationState>& state);

  std::shared_ptr<detail::CancellationState> state_;
};

}  // namespace support
