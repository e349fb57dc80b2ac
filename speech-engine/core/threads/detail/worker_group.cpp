/*
 * Runs one body on the calling thread and workers - 1 new threads, holding each exception in that
 * worker's slot until all threads are joined.
 */
#include "speech-engine/core/threads/detail/worker_group.h"

#include <exception>
#include <vector>

namespace transcribe::detail {

std::thread start_plain_thread(std::function<void()> body) { return std::thread(std::move(body)); }

void run_on_workers(int workers, const std::function<void(int worker)>& body, const ThreadStarter& start) {
  // A count of 1 or less needs no thread, so an exception from body(0) goes straight to the
  // caller.
  if (workers <= 1) {
    body(0);
    return;
  }
  // Sized before the first start, so each worker writes its own slot without a lock.
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(workers));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(workers - 1));
  const auto join_all = [&threads] {
    for (std::thread& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  };
  try {
    for (int w = 1; w < workers; ++w) {
      threads.push_back(start([&body, &errors, w] {
        try {
          body(w);
        } catch (...) {
          // An exception leaving a thread's function would end the process.
          errors[static_cast<std::size_t>(w)] = std::current_exception();
        }
      }));
    }
  } catch (...) {
    // A std::thread destroyed while joinable ends the process, so finish the started ones first.
    join_all();
    throw;
  }
  try {
    body(0);
  } catch (...) {
    errors[0] = std::current_exception();
  }
  join_all();
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace transcribe::detail
