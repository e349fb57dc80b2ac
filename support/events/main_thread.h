#pragma once
// Work that must run on the main thread (anything that touches windows) is posted here. The
// shell implements this on its event loop; before it exists, LoopMainThread runs posts on a
// thread of its own, and tests use FakeMainThread.

#include <functional>
#include <string>

namespace support {

class MainThread {
 public:
  virtual ~MainThread() = default;

  // Queues `work` to run on the main thread, after the work posted before it. `label` names the
  // work in panic reports. Returns false, dropping `work`, once the main thread no longer runs
  // posts. A panic in `work` is reported and the main thread goes on.
  virtual bool post(std::string label, std::function<void()> work) = 0;

  // True on the thread that runs the posts.
  virtual bool is_current() const = 0;
};

}  // namespace support
