// Processor check for the vector kernels. Detection runs once; the forced family is a plain
// atomic read on every kernel selection, which is cheap next to a row of work.
#include "core/kernel_path.h"

#include <atomic>

namespace ggml_core {

namespace {

KernelPath detect() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                      __builtin_cpu_supports("f16c");
    if (!avx2) {
        return KernelPath::Portable;
    }
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
    return avx512 ? KernelPath::Avx512 : KernelPath::Avx2;
#else
    return KernelPath::Portable;
#endif
}

constexpr int kNotForced = -1;
std::atomic<int> forced_path{kNotForced};

} // namespace

KernelPath detected_kernel_path() {
    static const KernelPath detected = detect();
    return detected;
}

KernelPath active_kernel_path() {
    const int forced = forced_path.load(std::memory_order_relaxed);
    return forced == kNotForced ? detected_kernel_path() : static_cast<KernelPath>(forced);
}

} // namespace ggml_core

extern "C" {

int ggml_compat_cpu_force_kernel_path(int path) {
    using ggml_core::KernelPath;
    const int detected = static_cast<int>(ggml_core::detected_kernel_path());
    if (path < 0) {
        ggml_core::forced_path.store(ggml_core::kNotForced, std::memory_order_relaxed);
    } else {
        ggml_core::forced_path.store(path < detected ? path : detected, std::memory_order_relaxed);
    }
    return static_cast<int>(ggml_core::active_kernel_path());
}

int ggml_compat_cpu_detected_kernel_path(void) {
    return static_cast<int>(ggml_core::detected_kernel_path());
}

} // extern "C"
