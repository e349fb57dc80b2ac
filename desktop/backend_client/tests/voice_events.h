#pragma once
// For tests: voice stream events collected and written out readably.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/backend_client/voice_stream.h"

namespace hesk::backend_client::testing {

// One line per event, every field shown, so a failed comparison says what differs.
std::string describe(const VoiceStreamEvent& event);
std::string describe(const std::vector<VoiceStreamEvent>& events);

// An observer that keeps every event. Thread-safe.
class EventLog {
 public:
  VoiceObserver observer() {
    return [this](VoiceStreamEvent event) {
      {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
      }
      added_.notify_all();
    };
  }
  // Waits in real time, at most `bound`, until `n` events have come.
  bool wait_for(std::size_t n, std::chrono::steady_clock::duration bound) const {
    std::unique_lock lock(mutex_);
    return added_.wait_for(lock, bound, [&] { return events_.size() >= n; });
  }
  std::vector<VoiceStreamEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<VoiceStreamEvent> events_;
};

}  // namespace hesk::backend_client::testing
