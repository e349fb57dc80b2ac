#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "support/runtime/cancellation.h"

namespace support::detail {

struct CancellationState {
  std::mutex mutex;
  std::condition_variable cv;  // cancelled, or a callback finished
  bool cancelled = false;
  std::map<std::uint64_t, std::function<void()>> callbacks;  // ids rise: registration order
  std::uint64_t next_id = 1;
  std::optional<std::uint64_t> running_id;
  std::thread::id running_thread;
  // A linked source's hook in its parent; lives as long as this state.
  CancellationRegistration parent_link;
};

}  // namespace support::detail
