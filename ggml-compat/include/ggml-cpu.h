/* CPU computation: graph planning and execution, thread pools, the CPU back end, CPU type traits. */
#pragma once

#include "ggml-backend.h"
#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How a graph is computed. ggml_graph_plan fills it; when work_size > 0 the caller provides
 * work_data of at least work_size bytes before ggml_graph_compute. */
struct ggml_cplan {
  size_t work_size;
  uint8_t* work_data;

  int n_threads;
  struct ggml_threadpool* threadpool; /* NULL: borrows a shared pool that is kept and reused */

  /* asked between nodes; returning true stops with GGML_STATUS_ABORTED */
  ggml_abort_callback abort_callback;
  void* abort_callback_data;

  bool use_ref; /* portable kernels only, for every op including mul_mat */
};

enum ggml_numa_strategy {
  GGML_NUMA_STRATEGY_DISABLED = 0,
  GGML_NUMA_STRATEGY_DISTRIBUTE = 1,
  GGML_NUMA_STRATEGY_ISOLATE = 2,
  GGML_NUMA_STRATEGY_NUMACTL = 3,
  GGML_NUMA_STRATEGY_MIRROR = 4,
  GGML_NUMA_STRATEGY_COUNT
};

/* NUMA placement is not used here: init only records the request, is_numa is false. */
GGML_API void ggml_numa_init(enum ggml_numa_strategy numa);
GGML_API bool ggml_is_numa(void);

/* Element access on host tensors (F32, F16, BF16, I8, I16, I32 are converted as needed). */
GGML_API int32_t ggml_get_i32_1d(const struct ggml_tensor* tensor, int i);
GGML_API void ggml_set_i32_1d(const struct ggml_tensor* tensor, int i, int32_t value);
GGML_API int32_t ggml_get_i32_nd(const struct ggml_tensor* tensor, int i0, int i1, int i2, int i3);
GGML_API void ggml_set_i32_nd(const struct ggml_tensor* tensor, int i0, int i1, int i2, int i3, int32_t value);
GGML_API float ggml_get_f32_1d(const struct ggml_tensor* tensor, int i);
GGML_API void ggml_set_f32_1d(const struct ggml_tensor* tensor, int i, float value);
GGML_API float ggml_get_f32_nd(const struct ggml_tensor* tensor, int i0, int i1, int i2, int i3);
GGML_API void ggml_set_f32_nd(const struct ggml_tensor* tensor, int i0, int i1, int i2, int i3, float value);

/* Thread pools: workers are created once and sleep between computations. */
GGML_API struct ggml_threadpool* ggml_threadpool_new(struct ggml_threadpool_params* params);
GGML_API void ggml_threadpool_free(struct ggml_threadpool* threadpool);
GGML_API int ggml_threadpool_get_n_threads(const struct ggml_threadpool* threadpool);
GGML_API void ggml_threadpool_pause(struct ggml_threadpool* threadpool);
GGML_API void ggml_threadpool_resume(struct ggml_threadpool* threadpool);

/* n_threads <= 0 means GGML_DEFAULT_N_THREADS. With a pool, a larger thread count is clamped to
 * the pool's size. Every output element is reduced in the same order whatever the thread count. */
GGML_API struct ggml_cplan ggml_graph_plan(const struct ggml_cgraph* cgraph, int n_threads,
                                           struct ggml_threadpool* threadpool);
GGML_API enum ggml_status ggml_graph_compute(struct ggml_cgraph* cgraph, struct ggml_cplan* cplan);
/* Plans, places the work buffer in ctx and computes. */
GGML_API enum ggml_status ggml_graph_compute_with_ctx(struct ggml_context* ctx, struct ggml_cgraph* cgraph,
                                                      int n_threads);

/* Processor features seen at run time. */
GGML_API int ggml_cpu_has_sse3(void);
GGML_API int ggml_cpu_has_ssse3(void);
GGML_API int ggml_cpu_has_avx(void);
GGML_API int ggml_cpu_has_avx_vnni(void);
GGML_API int ggml_cpu_has_avx2(void);
GGML_API int ggml_cpu_has_bmi2(void);
GGML_API int ggml_cpu_has_f16c(void);
GGML_API int ggml_cpu_has_fma(void);
GGML_API int ggml_cpu_has_avx512(void);
GGML_API int ggml_cpu_has_avx512_vbmi(void);
GGML_API int ggml_cpu_has_avx512_vnni(void);
GGML_API int ggml_cpu_has_avx512_bf16(void);
GGML_API int ggml_cpu_has_amx_int8(void);
GGML_API int ggml_cpu_has_neon(void);
GGML_API int ggml_cpu_has_arm_fma(void);
GGML_API int ggml_cpu_has_fp16_va(void);
GGML_API int ggml_cpu_has_dotprod(void);
GGML_API int ggml_cpu_has_matmul_int8(void);
GGML_API int ggml_cpu_has_sve(void);
GGML_API int ggml_cpu_get_sve_cnt(void);
GGML_API int ggml_cpu_has_sme(void);
GGML_API int ggml_cpu_has_riscv_v(void);
GGML_API int ggml_cpu_has_vsx(void);
GGML_API int ggml_cpu_has_vxe(void);
GGML_API int ggml_cpu_has_wasm_simd(void);
GGML_API int ggml_cpu_has_llamafile(void);

/* Dot product of n elements of x (a weight type) and y (its vec_dot_type); nrc = 1. */
typedef void (*ggml_vec_dot_t)(int n, float* GGML_RESTRICT s, size_t bs, const void* GGML_RESTRICT x, size_t bx,
                               const void* GGML_RESTRICT y, size_t by, int nrc);

struct ggml_type_traits_cpu {
  ggml_from_float_t from_float; /* the CPU quantiser / converter */
  ggml_vec_dot_t vec_dot;
  enum ggml_type vec_dot_type; /* format activations are converted to in mul_mat */
  int64_t nrows;               /* rows per vec_dot call */
};

GGML_API const struct ggml_type_traits_cpu* ggml_get_type_traits_cpu(enum ggml_type type);

GGML_API void ggml_cpu_init(void);

/* CPU back end (implemented with the back-end layer) */

GGML_API ggml_backend_t ggml_backend_cpu_init(void);
GGML_API bool ggml_backend_is_cpu(ggml_backend_t backend);
GGML_API void ggml_backend_cpu_set_n_threads(ggml_backend_t backend_cpu, int n_threads);
GGML_API void ggml_backend_cpu_set_threadpool(ggml_backend_t backend_cpu, ggml_threadpool_t threadpool);
GGML_API void ggml_backend_cpu_set_abort_callback(ggml_backend_t backend_cpu, ggml_abort_callback abort_callback,
                                                  void* abort_callback_data);
GGML_API void ggml_backend_cpu_set_use_ref(ggml_backend_t backend_cpu, bool use_ref);
GGML_API ggml_backend_reg_t ggml_backend_cpu_reg(void);

GGML_API void ggml_cpu_fp32_to_fp16(const float* x, ggml_fp16_t* y, int64_t n);
GGML_API void ggml_cpu_fp16_to_fp32(const ggml_fp16_t* x, float* y, int64_t n);
GGML_API void ggml_cpu_fp32_to_bf16(const float* x, ggml_bf16_t* y, int64_t n);
GGML_API void ggml_cpu_bf16_to_fp32(const ggml_bf16_t* x, float* y, int64_t n);

#ifdef __cplusplus
}
#endif
