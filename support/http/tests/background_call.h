#pragma once
// For tests: runs one request on its own thread, so the test can move the clock or release the
// server meanwhile.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "support/base/spawn_thread.h"
#include "support/http/client.h"
#include "testing/http_server/gate.h"

namespace support::http::testing_support {

// Runs a request on its own thread so the test can move the clock meanwhile.
class BackgroundCall {
 public:
  explicit BackgroundCall(std::function<StreamResult()> call) {
    thread_ = spawn_thread("http-call", [this, call = std::move(call)] {
      StreamResult result = call();
      std::lock_guard lock(mutex_);
      result_ = std::move(result);
      done_.notify_all();
    });
  }
  ~BackgroundCall() {
    if (thread_.joinable()) (void)thread_.join();
  }

  bool finished() {
    std::lock_guard lock(mutex_);
    return result_.has_value();
  }
  // Waits (bounded) for the call to end and returns its result.
  StreamResult result() {
    std::unique_lock lock(mutex_);
    if (!done_.wait_for(lock, test_http::kRealWaitBound, [&] { return result_.has_value(); })) {
      ADD_FAILURE() << "the call did not end";
      return std::unexpected(HttpError::other("", "did not end"));
    }
    return *result_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<StreamResult> result_;
  ThreadHandle thread_;
};

}  // namespace support::http::testing_support
