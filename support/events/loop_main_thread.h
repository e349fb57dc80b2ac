#pragma once
// A MainThread that runs posts, one after another, on a thread of its own ("main-loop"). It
// stands in for the shell's event loop until the shell exists.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "support/base/spawn_thread.h"
#include "support/events/main_thread.h"

namespace support {

class LoopMainThread final : public MainThread {
 public:
  LoopMainThread();
  // Stops (see stop()).
  ~LoopMainThread() override;
  LoopMainThread(const LoopMainThread&) = delete;
  LoopMainThread& operator=(const LoopMainThread&) = delete;

  bool post(std::string label, std::function<void()> work) override;
  bool is_current() const override;

  // Refuses new posts, runs those already queued, then joins the loop thread. Idempotent; from a
  // post itself it only refuses new posts (the loop ends after the queue drains). The object
  // must not be destroyed from one of its own posts.
  void stop();

 private:
  struct Post {
    std::string label;
    std::function<void()> work;
  };

  void run();

  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Post> queue_;
  bool stopping_ = false;
  std::mutex join_mutex_;  // two threads stopping at once join the loop thread once
  ThreadHandle thread_;
};

}  // namespace support
