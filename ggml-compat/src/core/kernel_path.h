// Which family of vector kernels the CPU code runs: chosen once from the processor's features,
// and forcible to a lower family so tests can hold every family against the portable one.
#pragma once

#include "ggml.h"

namespace ggml_core {

enum class KernelPath : int {
    Portable = 0, // plain C++, any x86-64 (or other) processor
    Avx2 = 1,     // AVX2 + FMA + F16C
    Avx512 = 2,   // the above plus AVX-512 F/BW/VL/VNNI
};

// The best family this processor can run.
KernelPath detected_kernel_path();

// The family in use: the detected one, or a lower one a test forced.
KernelPath active_kernel_path();

} // namespace ggml_core

extern "C" {
// Test hook: run kernels of family `path` (a KernelPath value) from now on, or the detected
// family again when path < 0. A family above the detected one is clamped to it. Returns the
// family now in use. Not thread-safe against computations running at the same moment.
GGML_API int ggml_compat_cpu_force_kernel_path(int path);
GGML_API int ggml_compat_cpu_detected_kernel_path(void);
}
