// Which family of vector kernels the CPU ops use, the matrix product included: one processor check
// and one test cap for all of them. Every family computes each output element in a fixed order, so the choice never
// makes a result depend on the thread count; the portable family is always present.
#pragma once

#include "ggml-compat/src/cpu/test_hooks.h"
#include "ggml.h"

namespace ggml_core {

enum VecLevel : int {
  kVecPortable = 0,  // plain C++
  kVecAvx2 = 1,      // AVX2 with FMA and F16C
  kVecAvx512 = 2,    // AVX-512 F/BW/VL/DQ on top of the AVX2 set
};

// The best family this processor runs.
VecLevel vec_level_supported();

// The family kernels use now: the supported one, lowered by ggml_compat_set_vec_level_limit (test_hooks.h).
VecLevel vec_level_active();

}  // namespace ggml_core

#if defined(__x86_64__) || defined(__i386__)
#define GGML_VEC_X86 1
#define GGML_TARGET_AVX2 __attribute__((target("avx2,fma,f16c")))
#define GGML_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c")))
#else
#define GGML_VEC_X86 0
#endif
