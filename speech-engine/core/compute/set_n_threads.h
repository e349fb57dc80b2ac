#pragma once
// Handing a session's thread count to every compute back end of a scheduler.

#include "ggml-backend.h"

namespace transcribe {

// Below 1 means automatic: the CPU count, at most 8. Every back end whose registry offers
// "ggml_backend_set_n_threads" gets the count; the others keep their own setting. Answers the
// count applied. A null scheduler only resolves the count.
int transcribe_set_n_threads(ggml_backend_sched_t sched, int requested);

namespace detail {

// transcribe_set_n_threads with the CPU count given.
int set_n_threads_with(ggml_backend_sched_t sched, int requested, int cpu_count);

}  // namespace detail

}  // namespace transcribe
