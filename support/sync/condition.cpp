/*
 * Each notify advances the generation under the mutex, so a waiter can tell it from a spurious
 * wake.
 */
#include "support/sync/condition.h"

namespace support {

void Condition::notify_one() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  cv_.notify_one();
}

void Condition::notify_all() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  cv_.notify_all();
}

}  // namespace support
