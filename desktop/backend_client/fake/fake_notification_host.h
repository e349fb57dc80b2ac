#pragma once
// The shell's side of the notification channel for tests: records every status-bar request and
// event in the order they came, and can be told to fail either. Thread-safe.

#include <mutex>
#include <string>
#include <vector>

#include "desktop/backend_client/runtime_notifications.h"

namespace hesk::backend_client {

class FakeNotificationHost final : public NotificationHost {
 public:
  struct Call {
    std::string what;     // "present" or "emit"
    std::string name;     // the reason or the event
    std::string payload;  // emit: the payload as compact JSON

    friend bool operator==(const Call&, const Call&) = default;
  };

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void fail_present(bool fail) {
    std::lock_guard lock(mutex_);
    fail_present_ = fail;
  }
  void fail_emit(bool fail) {
    std::lock_guard lock(mutex_);
    fail_emit_ = fail;
  }

  support::Result<> present_status_bar(std::string_view reason) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({"present", std::string(reason), {}});
    if (fail_present_) return std::unexpected(std::string("status-bar window not available"));
    return {};
  }
  support::Result<> emit(std::string_view event, const support::json::Value& payload) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({"emit", std::string(event), payload.dump()});
    if (fail_emit_) return std::unexpected(std::string("no window"));
    return {};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  bool fail_present_ = false;
  bool fail_emit_ = false;
};

}  // namespace hesk::backend_client
