#pragma once
// The shell's side of the watchdog for tests: a settable dictation phase, and a record of the
// breadcrumbs and notification-task starts. Thread-safe.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/backend_client/watchdog.h"

namespace hesk::backend_client {

class FakeWatchdogHost final : public WatchdogHost {
 public:
  // None: the dictation state is not registered.
  void set_phase(std::optional<AppPhase> phase) {
    std::lock_guard lock(mutex_);
    phase_ = phase;
  }
  std::vector<std::string> breadcrumbs() const {
    std::lock_guard lock(mutex_);
    return breadcrumbs_;
  }
  std::vector<BackendEndpoint> notification_starts() const {
    std::lock_guard lock(mutex_);
    return notification_starts_;
  }

  std::optional<AppPhase> dictation_phase() override {
    std::lock_guard lock(mutex_);
    return phase_;
  }
  void push_breadcrumb(std::string_view text) override {
    std::lock_guard lock(mutex_);
    breadcrumbs_.emplace_back(text);
  }
  void start_notification_task(const BackendEndpoint& endpoint) override {
    std::lock_guard lock(mutex_);
    notification_starts_.push_back(endpoint);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<AppPhase> phase_ = AppPhase::Idle;
  std::vector<std::string> breadcrumbs_;
  std::vector<BackendEndpoint> notification_starts_;
};

}  // namespace hesk::backend_client
