#include "desktop/shell/hotkey_threads.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "support/base/spawn_thread.h"

namespace hesk::shell {
namespace {

struct LiveCount {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t live = 0;
};

// Never destroyed: a detached thread may end after static destruction has begun.
LiveCount& live_count() {
  static auto* count = new LiveCount();
  return *count;
}

void adjust(bool up) {
  LiveCount& count = live_count();
  {
    std::lock_guard lock(count.mutex);
    if (up) {
      ++count.live;
    } else {
      --count.live;
    }
  }
  count.changed.notify_all();
}

// Ends the count of one thread on every way out of its body, a panic included.
struct CountedEnd {
  CountedEnd() = default;
  CountedEnd(const CountedEnd&) = delete;
  CountedEnd& operator=(const CountedEnd&) = delete;
  ~CountedEnd() { adjust(false); }
};

}  // namespace

void spawn_hotkey_thread(std::string name, std::function<void()> body) {
  adjust(true);
  try {
    // The handle is dropped at once: the thread runs on detached.
    (void)support::spawn_thread(std::move(name), [body = std::move(body)]() mutable {
      CountedEnd end;
      // Moved out so that what the body holds is let go before the thread counts as ended.
      std::function<void()> run = std::move(body);
      run();
    });
  } catch (...) {
    adjust(false);
    throw;
  }
}

std::size_t live_hotkey_threads() {
  LiveCount& count = live_count();
  std::lock_guard lock(count.mutex);
  return count.live;
}

bool wait_for_hotkey_threads(std::chrono::steady_clock::duration real_bound, std::size_t at_most) {
  LiveCount& count = live_count();
  std::unique_lock lock(count.mutex);
  return count.changed.wait_for(lock, real_bound, [&] { return count.live <= at_most; });
}

}  // namespace hesk::shell
