#pragma once

namespace transcribe {

// How many threads a computation uses. A requested count below 1 means "choose automatically".

// More automatic threads than this stop paying off for the engine's graph sizes: they cost more
// to start than they save.
inline constexpr int kMaxAutoThreads = 8;

// The most threads a computation is given: the compute library's thread-pool limit
// (GGML_MAX_N_THREADS), which it enforces by aborting the process. A larger request is cut to it.
inline constexpr int kMaxThreads = 512;

// Logical processors this process may run on: the set bits of its affinity mask, else the
// standard library's hardware concurrency, else 1. Always at least 1.
int available_cpu_count();

// The rule behind available_cpu_count, for given query results: `affinity_cpus` is the mask's
// bit count (0 or less when the query failed or the mask was empty).
int available_cpu_count_from(int affinity_cpus, unsigned hardware_concurrency);

// `requested` when it is above 0 and below the CPU count, else the CPU count (no cap of 8).
int transcribe_clamp_n_threads(int requested);
int transcribe_clamp_n_threads(int requested, int cpu_count);

// The count handed to the compute back ends: `requested` when it is 1 or more (even above the
// CPU count) up to kMaxThreads, else the CPU count capped at 8.
int resolve_n_threads(int requested);
int resolve_n_threads(int requested, int cpu_count);

}  // namespace transcribe
