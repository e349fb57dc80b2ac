#pragma once

#include <functional>
#include <string>

namespace support::detail {

// Runs one posted job under the main thread's panic guard: a panic or exception is reported
// through the hook chain (naming the job) and goes no further. Returns false when it panicked.
bool run_post(const std::string& label, const std::function<void()>& work);

}  // namespace support::detail
