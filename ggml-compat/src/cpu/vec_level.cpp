// Run-time choice of the vector kernel family.
#include "ggml-compat/src/cpu/vec_level.h"

#include <atomic>

namespace ggml_core {

namespace {

// Negative means no cap; otherwise the highest VecLevel value kernels may use.
std::atomic<int> g_limit{-1};

VecLevel detect() {
#if GGML_VEC_X86
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
  if (!avx2) {
    return kVecPortable;
  }
  // Tested only once the AVX2 set is present, since GGML_TARGET_AVX512 functions use those
  // instructions too.
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
  return avx512 ? kVecAvx512 : kVecAvx2;
#else
  return kVecPortable;
#endif
}

}  // namespace

VecLevel vec_level_supported() {
  static const VecLevel level = detect();
  return level;
}

VecLevel vec_level_active() {
  const VecLevel supported = vec_level_supported();
  const int limit = g_limit.load(std::memory_order_relaxed);
  // The cap can only lower the level: with AVX2 supported (1), a limit of 0 gives portable and a
  // limit of 2 still gives 1.
  return limit >= 0 && limit < supported ? static_cast<VecLevel>(limit) : supported;
}

}  // namespace ggml_core

extern "C" int ggml_compat_set_vec_level_limit(int level) {
  // The cap is stored unclamped, so passing the returned value back restores the earlier state.
  return ggml_core::g_limit.exchange(level < 0 ? -1 : level);
}

extern "C" int ggml_compat_vec_level_supported(void) { return ggml_core::vec_level_supported(); }
