#pragma once
// What the engine families' benchmarks share: the plain read of a model file that a load is
// measured against, and the runtime's rate on a large F16 matrix product that an encoder's rate is
// measured against, both in the same run as the family's own rows.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace engine_bench {

// The path of the benchmark's model file, written on first use; empty when it could not be.
using ModelPath = const std::string& (*)();

// Reads the whole file at `path()` per iteration, as a baseline for loading it.
void plain_file_read(benchmark::State& state, ModelPath path);

// An F16 [k, m] weight times n F32 frames on the CPU back end with state.range(0) threads; reports
// "threads" and "GFLOPS" (2·k·m·n per iteration).
void f16_matmul_rate(benchmark::State& state, std::int64_t k, std::int64_t m, std::int64_t n);

}  // namespace engine_bench
