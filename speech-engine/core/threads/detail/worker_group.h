#pragma once
// Short-lived worker threads for one call: started, run, and all joined before the call returns.

#include <functional>
#include <thread>

namespace transcribe::detail {

// Starts one thread running `body`. Tests pass their own to make a start fail.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

std::thread start_plain_thread(std::function<void()> body);

// Runs body(1) ... body(workers - 1) on new threads and body(0) on the calling thread, then joins
// every thread in start order. When a thread cannot be started, the ones already running are
// joined and the start error is rethrown (body(0) is then skipped). Otherwise the exception of
// the lowest-numbered worker that threw, if any, is rethrown after all joins.
void run_on_workers(int workers, const std::function<void(int worker)>& body,
                    const ThreadStarter& start = start_plain_thread);

}  // namespace transcribe::detail
