#pragma once
// For tests: while alive, panics are recorded here instead of written to standard error.
// On destruction the default hook is back.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "support/base/panic.h"

namespace support::testing {

class ScopedPanicCapture {
 public:
  ScopedPanicCapture() : shared_(std::make_shared<Shared>()) {
    set_panic_hook([shared = shared_](const PanicInfo& info) {
      std::lock_guard lock(shared->mutex);
      shared->seen.push_back(info);
    });
  }
  ScopedPanicCapture(const ScopedPanicCapture&) = delete;
  ScopedPanicCapture& operator=(const ScopedPanicCapture&) = delete;
  ~ScopedPanicCapture() { reset_panic_hook_for_tests(); }

  std::vector<PanicInfo> seen() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->seen;
  }
  std::size_t count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->seen.size();
  }

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::vector<PanicInfo> seen;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace support::testing
