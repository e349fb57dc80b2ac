#pragma once
// A job run over many items on threads that live for one call.

#include <functional>

#include "speech-engine/core/threads/detail/worker_group.h"

namespace transcribe {

// Calls job(i) exactly once for every i in [0, n), handing out indexes one at a time to
// min(max_threads, n) workers (the calling thread is one; max_threads below 1 means the CPU
// count). A false answer does not stop the loop; the result is true only when every call
// returned true. Jobs run concurrently and must write only their own index's outputs.
// Throws std::system_error when a thread cannot be started (the started ones are joined first),
// and rethrows an exception a job threw once every worker has finished.
bool transcribe_parallel_for(int n, int max_threads, const std::function<bool(int index)>& job);

namespace detail {

// transcribe_parallel_for with the CPU count and the thread starter given.
bool parallel_for_with(int n, int max_threads, int cpu_count, const std::function<bool(int index)>& job,
                       const ThreadStarter& start);

}  // namespace detail

}  // namespace transcribe
