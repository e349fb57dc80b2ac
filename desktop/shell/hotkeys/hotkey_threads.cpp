#include "desktop/shell/hotkeys/hotkey_threads.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "support/base/spawn_thread.h"

namespace hesk::shell {
namespace {

struct LiveCount {
  // Raised on the hook's thread without a lock; the mutex only pairs the end of a thread with a
  // test's wait for it.
  std::atomic<std::size_t> live{0};
  std::mutex mutex;
  std::condition_variable changed;
};

// Never destroyed: a detached thread may end after static destruction has begun.
LiveCount& live_count() {
  static auto* count = new LiveCount();
  return *count;
}

void count_start() { live_count().live.fetch_add(1); }

void count_end() {
  LiveCount& count = live_count();
  count.live.fetch_sub(1);
  // Taken and let go so that a waiter between its test and its sleep cannot miss the wake.
  { std::lock_guard lock(count.mutex); }
  count.changed.notify_all();
}

// Ends the count of one thread on every way out of its body, a panic included.
struct CountedEnd {
  CountedEnd() = default;
  CountedEnd(const CountedEnd&) = delete;
  CountedEnd& operator=(const CountedEnd&) = delete;
  ~CountedEnd() { count_end(); }
};

}  // namespace

void spawn_hotkey_thread(std::string name, std::function<void()> body) {
  count_start();
  try {
    // The handle is dropped at once: the thread runs on detached.
    (void)support::spawn_thread(std::move(name), [body = std::move(body)]() mutable {
      CountedEnd end;
      // Moved out so that what the body holds is let go before the thread counts as ended.
      std::function<void()> run = std::move(body);
      run();
    });
  } catch (...) {
    count_end();
    throw;
  }
}

std::size_t live_hotkey_threads() { return live_count().live.load(); }

bool wait_for_hotkey_threads(std::chrono::steady_clock::duration real_bound, std::size_t at_most) {
  LiveCount& count = live_count();
  std::unique_lock lock(count.mutex);
  return count.changed.wait_for(lock, real_bound, [&] { return count.live.load() <= at_most; });
}

}  // namespace hesk::shell
