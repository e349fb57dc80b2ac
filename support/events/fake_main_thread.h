#pragma once
// A MainThread for tests: posts queue up until the test runs them, on the test's thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/events/main_thread.h"

namespace support {

class FakeMainThread final : public MainThread {
 public:
  bool post(std::string label, std::function<void()> work) override;
  // True on the thread running run_pending(), as on the real main thread.
  bool is_current() const override;

  // Runs, in order, the posts queued when it is called (posts they make wait for the next call)
  // and returns how many ran. A panicking post is reported and counted among those that ran.
  std::size_t run_pending();
  std::vector<std::string> pending_labels() const;
  std::size_t pending() const;
  // Labels of the posts run so far, in order.
  std::vector<std::string> ran_labels() const;

  // Waits in real time, at most `real_bound`, until `n` posts are pending (for posts made from
  // other threads).
  bool wait_for_pending(std::size_t n, std::chrono::steady_clock::duration real_bound) const;

  // From now on post() refuses work, as the real main thread does once it has stopped.
  void stop_accepting();
  // Drops the queued posts without running them, as a main loop that has ended does, and returns
  // how many there were. A post keeps what it captured (often the application, whose shell holds
  // this queue) until it runs or is dropped.
  std::size_t discard_pending();

 private:
  struct Post {
    std::string label;
    std::function<void()> work;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable posted_;
  std::deque<Post> queue_;
  std::vector<std::string> ran_;
  bool accepting_ = true;
  std::thread::id running_on_;
};

}  // namespace support
