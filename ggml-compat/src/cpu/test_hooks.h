// Hooks the runtime's own tests and benchmarks use to steer and observe it; not part of the API.
#pragma once

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

// Caps the vector kernel family for this process (0 portable, 1 AVX2, 2 AVX-512); a negative
// value removes the cap. Returns the previous cap (negative when there was none).
GGML_API int ggml_compat_set_vec_level_limit(int level);

// The best vector kernel family this processor runs.
GGML_API int ggml_compat_vec_level_supported(void);

// Worker threads started by thread pools since the process began.
GGML_API uint64_t ggml_compat_threads_started(void);

// Has each worker of the pool that joins a compute call hook(data, ith) before it takes any of
// its work, so a test can hold one back as the system does with a thread it preempts; null
// removes it.
GGML_API void ggml_compat_threadpool_set_join_hook(struct ggml_threadpool* pool, void (*hook)(void* data, int ith),
                                                   void* data);

// Flash attention's soft-max steps in the active kernel family (FlashRowKernels::softmax_steps),
// whose exponentials must be the C library's expf bit for bit.
GGML_API void ggml_compat_flash_softmax_steps(const float* scores, const float* max_before, float* rescale,
                                              float* weight, int64_t n);

// Flash attention's running maximum in the active kernel family (FlashRowKernels::running_max_before),
// which must be the one-key loop's at every key.
GGML_API float ggml_compat_flash_running_max_before(const float* scores, float* max_before, float running_max,
                                                    int64_t n);

// erf of n floats as the active kernel family's gelu_erf takes it: the C library's erff bit for bit.
GGML_API void ggml_compat_erf_floats(const float* t, float* out, int64_t n);

#ifdef __cplusplus
}
#endif
