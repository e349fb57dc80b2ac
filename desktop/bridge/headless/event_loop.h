#pragma once
// The headless shell's event loop: posts run one after another on the thread that called run(),
// each under a panic guard that names it, until the loop is ended from one of them.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "support/events/main_thread.h"

namespace hesk::headless {

class EventLoop final : public support::MainThread {
 public:
  // Queues `work`; posts made before run() wait for it. False, dropping `work`, once the loop
  // has ended.
  bool post(std::string label, std::function<void()> work) override;
  // True on the thread inside run().
  bool is_current() const override;

  // Runs `first`, then the posts, on the calling thread until end(). Posts still queued then
  // are dropped unrun. Runs once: a second call returns at once.
  void run(const std::function<void()>& first);
  // The loop finishes the post it is running and ends. Any thread.
  void end();
  bool ended() const;

 private:
  struct Post {
    std::string label;
    std::function<void()> work;
  };

  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Post> queue_;
  bool started_ = false;
  bool ending_ = false;
  bool ended_ = false;
  std::thread::id loop_thread_;
};

}  // namespace hesk::headless
