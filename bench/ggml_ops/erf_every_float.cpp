// Every float through the vector erf of each kernel family (ggml_compat_erf_floats) against the C
// library's erff, bit for bit; prints the count of differing floats per family and the first few.
// A check too long for the test suite (about half a minute per family on two threads).
// Arguments: [threads] (default 2).
#include "ggml-compat/src/cpu/test_hooks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

uint32_t bits_of(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

bool same(float got, float want) { return bits_of(got) == bits_of(want) || (std::isnan(got) && std::isnan(want)); }

// Checks the bit patterns [first, first + count) in blocks; returns the number that differ.
uint64_t check_range(uint64_t first, uint64_t count, std::mutex& report) {
  constexpr uint64_t kBlock = 1 << 16;
  std::vector<float> args(kBlock), got(kBlock);
  uint64_t wrong = 0;
  for (uint64_t start = first; start < first + count; start += kBlock) {
    const uint64_t n = std::min(kBlock, first + count - start);
    for (uint64_t i = 0; i < n; ++i) {
      const auto b = static_cast<uint32_t>(start + i);
      std::memcpy(&args[i], &b, sizeof b);
    }
    ggml_compat_erf_floats(args.data(), got.data(), static_cast<int64_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
      const float want = std::erf(args[i]);
      if (!same(got[i], want) && ++wrong <= 5) {
        const std::lock_guard<std::mutex> lock(report);
        std::printf("  erf(%.9g) = %.9g, erff %.9g\n", static_cast<double>(args[i]), static_cast<double>(got[i]),
                    static_cast<double>(want));
      }
    }
  }
  return wrong;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  const char* names[] = {"portable", "AVX2", "AVX-512"};
  int failed = 0;
  for (int level = ggml_compat_vec_level_supported(); level >= 1; --level) {
    ggml_compat_set_vec_level_limit(level);
    std::mutex report;
    std::vector<uint64_t> wrong(static_cast<size_t>(threads), 0);
    std::vector<std::thread> pool;
    const uint64_t total = uint64_t{1} << 32;
    const uint64_t share = total / static_cast<uint64_t>(threads);
    for (int t = 0; t < threads; ++t) {
      const uint64_t first = share * static_cast<uint64_t>(t);
      const uint64_t count = t == threads - 1 ? total - first : share;
      pool.emplace_back([&, t, first, count] { wrong[static_cast<size_t>(t)] = check_range(first, count, report); });
    }
    uint64_t sum = 0;
    for (int t = 0; t < threads; ++t) {
      pool[static_cast<size_t>(t)].join();
      sum += wrong[static_cast<size_t>(t)];
    }
    std::printf("%s: %llu of 4294967296 floats differ from erff\n", names[level], static_cast<unsigned long long>(sum));
    failed |= sum != 0;
  }
  ggml_compat_set_vec_level_limit(-1);
  return failed;
}
