#pragma once
// The edit watcher's waits and reads: a sleep that a cancellation cuts short, and accessibility
// reads run on the blocking pool and raced against a deadline, so a hung application never holds
// the watcher longer than the limit. The developer problem mode reads the foreground process the
// same way.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/shell/app_handle.h"
#include "support/base/panic.h"
#include "support/runtime/cancellation.h"
#include "support/time/clock.h"

namespace hesk::vocabulary {

// How long one blocking read may take before the caller goes on without it.
inline constexpr std::chrono::milliseconds kBlockingAxLimit{500};

// Waits `duration` on `clock`. True when the whole time passed, false when `token` was cancelled
// first (a cancellation that arrives together with the deadline counts as cancelled: the watcher
// should rather stop than read once more).
bool sleep_or_cancel(support::Clock& clock, support::Duration duration, const support::CancellationToken& token);

// Keeps one watcher's reads to one in flight. A read that hangs keeps its pool thread until the
// application answers; without this every poll tick would start another and the pool would grow
// for as long as the application hangs. A read asked for while the previous one still runs is
// absent at once (logged once per slot).
class BlockingReadSlot {
 public:
  BlockingReadSlot() : busy_(std::make_shared<std::atomic<bool>>(false)) {}

  // True when this caller may start a read; the read's job hands the slot back when it ends.
  bool try_take(std::string_view label);
  const std::shared_ptr<std::atomic<bool>>& busy() const { return busy_; }

 private:
  std::shared_ptr<std::atomic<bool>> busy_;
  bool skip_logged_ = false;
};

namespace detail {
void log_blocking_timeout(std::string_view label);
void log_blocking_failure(std::string_view label, std::string_view failure);
std::string describe_caught_exception();
bool submit_blocking(const shell::AppHandle& app, std::move_only_function<void()> job);
}  // namespace detail

// Runs `read` as one job on the application's blocking pool and waits for it at most
// kBlockingAxLimit on the application's clock, counted from this call. Absent when the read gives
// nothing, fails (logged at warning level as "failed: ..."), outlasts the limit (logged as "timed
// out"; the job finishes on the pool and its answer is dropped), or when `slot` is given and its
// previous read still runs.
template <class T>
std::optional<T> run_blocking_read(const shell::AppHandle& app, std::string_view label,
                                   std::function<std::optional<T>()> read, BlockingReadSlot* slot = nullptr) {
  struct Pending {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> value;
    std::optional<std::string> failure;
  };
  support::Clock& clock = app.clock();
  const support::SteadyTime deadline = clock.now() + kBlockingAxLimit;
  if (slot && !slot->try_take(label)) return std::nullopt;
  auto pending = std::make_shared<Pending>();
  std::shared_ptr<std::atomic<bool>> busy = slot ? slot->busy() : nullptr;
  const bool submitted = detail::submit_blocking(app, [pending, busy, read = std::move(read)]() mutable {
    std::optional<T> value;
    std::optional<std::string> failure;
    try {
      value = read();
    } catch (...) {
      failure = detail::describe_caught_exception();
    }
    // The slot is free before the caller can see the answer, so its next read never finds it busy.
    if (busy) busy->store(false);
    {
      std::lock_guard lock(pending->mutex);
      pending->value = std::move(value);
      pending->failure = std::move(failure);
      pending->done = true;
    }
    pending->cv.notify_all();
  });
  if (!submitted) {
    if (busy) busy->store(false);
    detail::log_blocking_failure(label, "the blocking pool is shut down");
    return std::nullopt;
  }
  std::unique_lock lock(pending->mutex);
  if (!clock.wait_until(lock, pending->cv, deadline, [&] { return pending->done; })) {
    detail::log_blocking_timeout(label);
    return std::nullopt;
  }
  if (pending->failure) {
    detail::log_blocking_failure(label, *pending->failure);
    return std::nullopt;
  }
  return std::move(pending->value);
}

// The foreground window's process through run_blocking_read; a process id of 0 (no foreground
// window) is absent without a warning.
std::optional<std::uint32_t> run_blocking_ax(const shell::AppHandle& app, std::string_view label,
                                             std::function<std::optional<std::uint32_t>()> foreground_pid,
                                             BlockingReadSlot* slot = nullptr);

}  // namespace hesk::vocabulary
