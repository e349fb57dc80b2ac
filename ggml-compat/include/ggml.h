/* Tensor library: contexts, tensors, element types, operation builders and graphs.
 * Plain C so that C11 and C++ programs can both use it. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifndef GGML_API
#ifdef GGML_BUILD
#define GGML_API __attribute__((visibility("default")))
#else
#define GGML_API
#endif
#endif

#ifdef __cplusplus
#define GGML_RESTRICT __restrict__
#else
#define GGML_RESTRICT restrict
#endif

#define GGML_NORETURN __attribute__((noreturn))
#define GGML_ATTRIBUTE_FORMAT(fmt_index, args_index) __attribute__((format(printf, fmt_index, args_index)))

#define GGML_FILE_MAGIC 0x67676d6c /* "ggml" */
#define GGML_FILE_VERSION 2

#define GGML_QNT_VERSION 2
#define GGML_QNT_VERSION_FACTOR 1000

#define GGML_MAX_DIMS 4
#define GGML_MAX_PARAMS 2048
#define GGML_MAX_SRC 10
#define GGML_MAX_N_THREADS 512
#define GGML_MAX_OP_PARAMS 64
#define GGML_MAX_NAME 64
#define GGML_DEFAULT_N_THREADS 4
#define GGML_DEFAULT_GRAPH_SIZE 2048
#define GGML_MEM_ALIGN 16
#define GGML_MROPE_SECTIONS 4

#define GGML_EXIT_SUCCESS 0
#define GGML_EXIT_ABORTED 1

/* Rotary embedding modes; bit 0 must stay clear. */
#define GGML_ROPE_TYPE_NORMAL 0
#define GGML_ROPE_TYPE_NEOX 2
#define GGML_ROPE_TYPE_MROPE 8
#define GGML_ROPE_TYPE_VISION 24
#define GGML_ROPE_TYPE_IMROPE 40

#define GGML_UNUSED(x) (void)(x)

/* Round x up to a multiple of n (n a power of two). */
#define GGML_PAD(x, n) (((x) + (n)-1) & ~((n)-1))

#define GGML_ABORT(...) ggml_abort(__FILE__, __LINE__, __VA_ARGS__)
#define GGML_ASSERT(x)                                              \
  do {                                                              \
    if (!(x)) {                                                     \
      ggml_abort(__FILE__, __LINE__, "GGML_ASSERT(%s) failed", #x); \
    }                                                               \
  } while (0)
#define GGML_UNREACHABLE() GGML_ABORT("unreachable code")

#ifdef __cplusplus
extern "C" {
#endif

/* Prints "file:line: message" and a back-trace (or hands the message to the abort callback),
 * then aborts the process. */
GGML_NORETURN GGML_ATTRIBUTE_FORMAT(3, 4) GGML_API void ggml_abort(const char* file, int line, const char* fmt, ...);

/* Receives the message of a failed assertion instead of stderr; the process still aborts. */
typedef void (*ggml_abort_callback_t)(const char* error_message);
/* Returns the previous callback; NULL restores the default. */
GGML_API ggml_abort_callback_t ggml_set_abort_callback(ggml_abort_callback_t callback);

enum ggml_status {
  GGML_STATUS_ALLOC_FAILED = -2,
  GGML_STATUS_FAILED = -1,
  GGML_STATUS_SUCCESS = 0,
  GGML_STATUS_ABORTED = 1,
};

GGML_API const char* ggml_status_to_string(enum ggml_status status);

typedef uint16_t ggml_fp16_t;
typedef struct {
  uint16_t bits;
} ggml_bf16_t;

GGML_API float ggml_fp16_to_fp32(ggml_fp16_t x);
GGML_API ggml_fp16_t ggml_fp32_to_fp16(float x);
GGML_API void ggml_fp16_to_fp32_row(const ggml_fp16_t* x, float* y, int64_t n);
GGML_API void ggml_fp32_to_fp16_row(const float* x, ggml_fp16_t* y, int64_t n);

GGML_API ggml_bf16_t ggml_fp32_to_bf16(float x);
GGML_API float ggml_bf16_to_fp32(ggml_bf16_t x);
GGML_API void ggml_bf16_to_fp32_row(const ggml_bf16_t* x, float* y, int64_t n);
GGML_API void ggml_fp32_to_bf16_row_ref(const float* x, ggml_bf16_t* y, int64_t n);
GGML_API void ggml_fp32_to_bf16_row(const float* x, ggml_bf16_t* y, int64_t n);

struct ggml_object;
struct ggml_context;
struct ggml_cgraph;
struct ggml_backend_buffer;

/* Element types. The values are stored in files; gaps are removed types. */
enum ggml_type {
  GGML_TYPE_F32 = 0,
  GGML_TYPE_F16 = 1,
  GGML_TYPE_Q4_0 = 2,
  GGML_TYPE_Q4_1 = 3,
  /* 4 and 5 were removed */
  GGML_TYPE_Q5_0 = 6,
  GGML_TYPE_Q5_1 = 7,
  GGML_TYPE_Q8_0 = 8,
  GGML_TYPE_Q8_1 = 9,
  GGML_TYPE_Q2_K = 10,
  GGML_TYPE_Q3_K = 11,
  GGML_TYPE_Q4_K = 12,
  GGML_TYPE_Q5_K = 13,
  GGML_TYPE_Q6_K = 14,
  GGML_TYPE_Q8_K = 15,
  GGML_TYPE_IQ2_XXS = 16,
  GGML_TYPE_IQ2_XS = 17,
  GGML_TYPE_IQ3_XXS = 18,
  GGML_TYPE_IQ1_S = 19,
  GGML_TYPE_IQ4_NL = 20,
  GGML_TYPE_IQ3_S = 21,
  GGML_TYPE_IQ2_S = 22,
  GGML_TYPE_IQ4_XS = 23,
  GGML_TYPE_I8 = 24,
  GGML_TYPE_I16 = 25,
  GGML_TYPE_I32 = 26,
  GGML_TYPE_I64 = 27,
  GGML_TYPE_F64 = 28,
  GGML_TYPE_IQ1_M = 29,
  GGML_TYPE_BF16 = 30,
  /* 31-33 were removed */
  GGML_TYPE_TQ1_0 = 34,
  GGML_TYPE_TQ2_0 = 35,
  /* 36-38 were removed */
  GGML_TYPE_MXFP4 = 39,
  GGML_TYPE_NVFP4 = 40,
  GGML_TYPE_Q1_0 = 41,
  GGML_TYPE_Q2_0 = 42,
  GGML_TYPE_COUNT = 43,
};

enum ggml_prec {
  GGML_PREC_DEFAULT = 0,
  GGML_PREC_F32 = 10,
};

/* Operations. Only the names are stable across releases; the values of this revision are kept.
 * Reserved slots hold operations this library does not name. */
enum ggml_op {
  GGML_OP_NONE = 0,

  GGML_OP_DUP,
  GGML_OP_ADD,
  GGML_OP_ADD_ID,
  GGML_OP_ADD1,
  GGML_OP_ACC,
  GGML_OP_SUB,
  GGML_OP_MUL,
  GGML_OP_DIV,
  GGML_OP_SQR,
  GGML_OP_SQRT,
  GGML_OP_LOG,
  GGML_OP_SIN,
  GGML_OP_COS,
  GGML_OP_SUM,
  GGML_OP_SUM_ROWS,
  GGML_OP_CUMSUM,
  GGML_OP_MEAN,
  GGML_OP_ARGMAX,
  GGML_OP_COUNT_EQUAL,
  GGML_OP_REPEAT,
  GGML_OP_REPEAT_BACK,
  GGML_OP_CONCAT,
  GGML_OP_SILU_BACK,
  GGML_OP_NORM,
  GGML_OP_RMS_NORM,
  GGML_OP_RMS_NORM_BACK,
  GGML_OP_GROUP_NORM,
  GGML_OP_L2_NORM,

  GGML_OP_MUL_MAT,
  GGML_OP_MUL_MAT_ID,
  GGML_OP_OUT_PROD,

  GGML_OP_SCALE,
  GGML_OP_SET,
  GGML_OP_CPY,
  GGML_OP_CONT,
  GGML_OP_RESHAPE,
  GGML_OP_VIEW,
  GGML_OP_PERMUTE,
  GGML_OP_TRANSPOSE,
  GGML_OP_GET_ROWS,
  GGML_OP_GET_ROWS_BACK,
  GGML_OP_SET_ROWS,
  GGML_OP_DIAG,
  GGML_OP_DIAG_MASK_INF,
  GGML_OP_DIAG_MASK_ZERO,
  GGML_OP_SOFT_MAX,
  GGML_OP_SOFT_MAX_BACK,
  GGML_OP_ROPE,
  GGML_OP_ROPE_BACK,
  GGML_OP_CLAMP,
  GGML_OP_CONV_TRANSPOSE_1D,
  GGML_OP_IM2COL,
  GGML_OP_IM2COL_BACK,
  GGML_OP_IM2COL_3D,
  GGML_OP_CONV_2D,
  GGML_OP_CONV_3D,
  GGML_OP_RESERVED_57,
  GGML_OP_CONV_2D_DW,
  GGML_OP_CONV_TRANSPOSE_2D,
  GGML_OP_POOL_1D,
  GGML_OP_POOL_2D,
  GGML_OP_POOL_2D_BACK,
  GGML_OP_UPSCALE,
  GGML_OP_PAD,
  GGML_OP_PAD_REFLECT_1D,
  GGML_OP_ROLL,
  GGML_OP_ARANGE,
  GGML_OP_TIMESTEP_EMBEDDING,
  GGML_OP_ARGSORT,
  GGML_OP_TOP_K,
  GGML_OP_LEAKY_RELU,
  GGML_OP_TRI,
  GGML_OP_FILL,

  GGML_OP_FLASH_ATTN_EXT,
  GGML_OP_FLASH_ATTN_BACK,
  GGML_OP_SSM_CONV,
  GGML_OP_SSM_SCAN,
  GGML_OP_WIN_PART,
  GGML_OP_WIN_UNPART,
  GGML_OP_GET_REL_POS,
  GGML_OP_ADD_REL_POS,
  GGML_OP_RWKV_WKV6,
  GGML_OP_GATED_LINEAR_ATTN,
  GGML_OP_RWKV_WKV7,
  GGML_OP_SOLVE_TRI,
  GGML_OP_RESERVED_86,
  GGML_OP_RESERVED_87,
  GGML_OP_RESERVED_88,
  GGML_OP_RESERVED_89,
  GGML_OP_RESERVED_90,

  GGML_OP_UNARY,

  GGML_OP_MAP_CUSTOM1,
  GGML_OP_MAP_CUSTOM2,
  GGML_OP_MAP_CUSTOM3,
  GGML_OP_CUSTOM,
  GGML_OP_CROSS_ENTROPY_LOSS,
  GGML_OP_CROSS_ENTROPY_LOSS_BACK,
  GGML_OP_OPT_STEP_ADAMW,
  GGML_OP_OPT_STEP_SGD,

  GGML_OP_GLU,

  GGML_OP_COUNT,
};

/* Sub-operation of GGML_OP_UNARY nodes, stored in op_params[0]. */
enum ggml_unary_op {
  GGML_UNARY_OP_ABS = 0,
  GGML_UNARY_OP_SGN = 1,
  GGML_UNARY_OP_NEG = 2,
  GGML_UNARY_OP_STEP = 3,
  GGML_UNARY_OP_TANH = 4,
  GGML_UNARY_OP_ELU = 5,
  GGML_UNARY_OP_RELU = 6,
  GGML_UNARY_OP_SIGMOID = 7,
  GGML_UNARY_OP_GELU = 8,
  GGML_UNARY_OP_GELU_QUICK = 9,
  GGML_UNARY_OP_SILU = 10,
  GGML_UNARY_OP_HARDSWISH = 11,
  GGML_UNARY_OP_HARDSIGMOID = 12,
  GGML_UNARY_OP_EXP = 13,
  GGML_UNARY_OP_EXPM1 = 14,
  GGML_UNARY_OP_SOFTPLUS = 15,
  GGML_UNARY_OP_GELU_ERF = 16,
  GGML_UNARY_OP_XIELU = 17,
  GGML_UNARY_OP_FLOOR = 18,
  GGML_UNARY_OP_CEIL = 19,
  GGML_UNARY_OP_ROUND = 20,
  GGML_UNARY_OP_TRUNC = 21,
  GGML_UNARY_OP_COUNT = 22,
};

/* Sub-operation of GGML_OP_GLU nodes, stored in op_params[0]. */
enum ggml_glu_op {
  GGML_GLU_OP_REGLU = 0,
  GGML_GLU_OP_GEGLU = 1,
  GGML_GLU_OP_SWIGLU = 2,
  GGML_GLU_OP_SWIGLU_OAI = 3,
  GGML_GLU_OP_GEGLU_ERF = 4,
  GGML_GLU_OP_GEGLU_QUICK = 5,
  GGML_GLU_OP_COUNT = 6,
};

enum ggml_log_level {
  GGML_LOG_LEVEL_NONE = 0,
  GGML_LOG_LEVEL_DEBUG = 1,
  GGML_LOG_LEVEL_INFO = 2,
  GGML_LOG_LEVEL_WARN = 3,
  GGML_LOG_LEVEL_ERROR = 4,
  GGML_LOG_LEVEL_CONT = 5, /* continues the previous message */
};

/* Bits of ggml_tensor.flags. */
enum ggml_tensor_flag {
  GGML_TENSOR_FLAG_INPUT = 1,
  GGML_TENSOR_FLAG_OUTPUT = 2,
  GGML_TENSOR_FLAG_PARAM = 4,
  GGML_TENSOR_FLAG_LOSS = 8,
  GGML_TENSOR_FLAG_COMPUTE = 16, /* set while building a graph */
};

enum ggml_op_pool {
  GGML_OP_POOL_MAX = 0,
  GGML_OP_POOL_AVG = 1,
  GGML_OP_POOL_COUNT = 2,
};

enum ggml_scale_mode {
  GGML_SCALE_MODE_NEAREST = 0,
  GGML_SCALE_MODE_BILINEAR = 1,
  GGML_SCALE_MODE_BICUBIC = 2,
  GGML_SCALE_MODE_COUNT = 3,
};

enum ggml_scale_flag {
  GGML_SCALE_FLAG_ALIGN_CORNERS = 256,
  GGML_SCALE_FLAG_ANTIALIAS = 512,
};

struct ggml_init_params {
  size_t mem_size;  /* bytes */
  void* mem_buffer; /* NULL: the context allocates and owns its buffer */
  bool no_alloc;    /* true: tensors get no data memory */
};

/* n-dimensional tensor. The field order and sizes are part of the binary interface. */
struct ggml_tensor {
  enum ggml_type type;

  struct ggml_backend_buffer* buffer;

  int64_t ne[GGML_MAX_DIMS]; /* elements per dimension */
  size_t nb[GGML_MAX_DIMS];  /* stride in bytes per dimension */

  enum ggml_op op;

  /* op parameters; floats and 64-bit values are stored bit-wise */
  int32_t op_params[GGML_MAX_OP_PARAMS / sizeof(int32_t)];

  int32_t flags;

  struct ggml_tensor* src[GGML_MAX_SRC];

  /* for views: the base tensor that owns the memory, and the byte offset inside it */
  struct ggml_tensor* view_src;
  size_t view_offs;

  void* data;

  char name[GGML_MAX_NAME];

  void* extra; /* back-end private */

  char padding[8];
};

static const size_t GGML_TENSOR_SIZE = sizeof(struct ggml_tensor);

/* Asked between graph nodes; returning true stops the computation. */
typedef bool (*ggml_abort_callback)(void* data);

typedef uint8_t ggml_guid[16];
typedef ggml_guid* ggml_guid_t;

GGML_API bool ggml_guid_matches(ggml_guid_t guid_a, ggml_guid_t guid_b);

/* Monotonic clock. */
GGML_API void ggml_time_init(void);
GGML_API int64_t ggml_time_ms(void);
GGML_API int64_t ggml_time_us(void);
GGML_API int64_t ggml_cycles(void);
GGML_API int64_t ggml_cycles_per_ms(void);

/* Opens a file named by a UTF-8 path. */
GGML_API FILE* ggml_fopen(const char* fname, const char* mode);

GGML_API int64_t ggml_nelements(const struct ggml_tensor* tensor);
GGML_API int64_t ggml_nrows(const struct ggml_tensor* tensor);
GGML_API size_t ggml_nbytes(const struct ggml_tensor* tensor);
GGML_API size_t ggml_nbytes_pad(const struct ggml_tensor* tensor); /* padded to GGML_MEM_ALIGN */

GGML_API int64_t ggml_blck_size(enum ggml_type type);
GGML_API size_t ggml_type_size(enum ggml_type type);            /* bytes per block */
GGML_API size_t ggml_row_size(enum ggml_type type, int64_t ne); /* bytes of ne elements */

GGML_API const char* ggml_type_name(enum ggml_type type);
GGML_API const char* ggml_op_name(enum ggml_op op);
GGML_API const char* ggml_op_symbol(enum ggml_op op);
GGML_API const char* ggml_unary_op_name(enum ggml_unary_op op);
GGML_API const char* ggml_glu_op_name(enum ggml_glu_op op);
GGML_API const char* ggml_op_desc(const struct ggml_tensor* t); /* unary/GLU sub-op name, else op name */

GGML_API size_t ggml_element_size(const struct ggml_tensor* tensor);

GGML_API bool ggml_is_quantized(enum ggml_type type);

GGML_API bool ggml_is_transposed(const struct ggml_tensor* tensor);
GGML_API bool ggml_is_permuted(const struct ggml_tensor* tensor);
GGML_API bool ggml_is_empty(const struct ggml_tensor* tensor);
GGML_API bool ggml_is_scalar(const struct ggml_tensor* tensor);
GGML_API bool ggml_is_vector(const struct ggml_tensor* tensor);
GGML_API bool ggml_is_matrix(const struct ggml_tensor* tensor);
GGML_API bool ggml_is_3d(const struct ggml_tensor* tensor);
GGML_API int ggml_n_dims(const struct ggml_tensor* tensor); /* 1..4 */

GGML_API bool ggml_is_contiguous(const struct ggml_tensor* tensor);
GGML_API bool ggml_is_contiguous_0(const struct ggml_tensor* tensor); /* same as ggml_is_contiguous */
/* rows packed; dimension 1 (for _2 also dimension 2) may be strided, the dimensions above follow it */
GGML_API bool ggml_is_contiguous_1(const struct ggml_tensor* tensor);
GGML_API bool ggml_is_contiguous_2(const struct ggml_tensor* tensor);
GGML_API bool ggml_is_contiguously_allocated(const struct ggml_tensor* tensor);
GGML_API bool ggml_is_contiguous_channels(const struct ggml_tensor* tensor);
GGML_API bool ggml_is_contiguous_rows(const struct ggml_tensor* tensor);

GGML_API bool ggml_are_same_shape(const struct ggml_tensor* t0, const struct ggml_tensor* t1);
GGML_API bool ggml_are_same_stride(const struct ggml_tensor* t0, const struct ggml_tensor* t1);
GGML_API bool ggml_can_repeat(const struct ggml_tensor* t0, const struct ggml_tensor* t1);

/* Bytes a context needs per tensor object, without its data. */
GGML_API size_t ggml_tensor_overhead(void);

/* Contexts */

GGML_API struct ggml_context* ggml_init(struct ggml_init_params params);
GGML_API void ggml_reset(struct ggml_context* ctx);
GGML_API void ggml_free(struct ggml_context* ctx);

GGML_API size_t ggml_used_mem(const struct ggml_context* ctx);

GGML_API bool ggml_get_no_alloc(struct ggml_context* ctx);
GGML_API void ggml_set_no_alloc(struct ggml_context* ctx, bool no_alloc);

GGML_API void* ggml_get_mem_buffer(const struct ggml_context* ctx);
GGML_API size_t ggml_get_mem_size(const struct ggml_context* ctx);
GGML_API size_t ggml_get_max_tensor_size(const struct ggml_context* ctx);

/* Tensors */

GGML_API struct ggml_tensor* ggml_new_tensor(struct ggml_context* ctx, enum ggml_type type, int n_dims,
                                             const int64_t* ne);
GGML_API struct ggml_tensor* ggml_new_tensor_1d(struct ggml_context* ctx, enum ggml_type type, int64_t ne0);
GGML_API struct ggml_tensor* ggml_new_tensor_2d(struct ggml_context* ctx, enum ggml_type type, int64_t ne0,
                                                int64_t ne1);
GGML_API struct ggml_tensor* ggml_new_tensor_3d(struct ggml_context* ctx, enum ggml_type type, int64_t ne0, int64_t ne1,
                                                int64_t ne2);
GGML_API struct ggml_tensor* ggml_new_tensor_4d(struct ggml_context* ctx, enum ggml_type type, int64_t ne0, int64_t ne1,
                                                int64_t ne2, int64_t ne3);

/* Raw bytes inside the context's memory (not a tensor). */
GGML_API void* ggml_new_buffer(struct ggml_context* ctx, size_t nbytes);

GGML_API struct ggml_tensor* ggml_dup_tensor(struct ggml_context* ctx, const struct ggml_tensor* src);
GGML_API struct ggml_tensor* ggml_view_tensor(struct ggml_context* ctx, struct ggml_tensor* src);

/* Tensors of a context in creation order. */
GGML_API struct ggml_tensor* ggml_get_first_tensor(const struct ggml_context* ctx);
GGML_API struct ggml_tensor* ggml_get_next_tensor(const struct ggml_context* ctx, struct ggml_tensor* tensor);
GGML_API struct ggml_tensor* ggml_get_tensor(struct ggml_context* ctx, const char* name);

/* Splits a flat element index into the four coordinates. */
GGML_API void ggml_unravel_index(const struct ggml_tensor* tensor, int64_t i, int64_t* i0, int64_t* i1, int64_t* i2,
                                 int64_t* i3);

GGML_API enum ggml_unary_op ggml_get_unary_op(const struct ggml_tensor* tensor);
GGML_API enum ggml_glu_op ggml_get_glu_op(const struct ggml_tensor* tensor);

GGML_API void* ggml_get_data(const struct ggml_tensor* tensor);
GGML_API float* ggml_get_data_f32(const struct ggml_tensor* tensor);

GGML_API const char* ggml_get_name(const struct ggml_tensor* tensor);
GGML_API struct ggml_tensor* ggml_set_name(struct ggml_tensor* tensor, const char* name);
GGML_ATTRIBUTE_FORMAT(2, 3)
GGML_API struct ggml_tensor* ggml_format_name(struct ggml_tensor* tensor, const char* fmt, ...);

/* Graph-allocator hints: inputs get their own memory; outputs (and their view bases) are kept. */
GGML_API void ggml_set_input(struct ggml_tensor* tensor);
GGML_API void ggml_set_output(struct ggml_tensor* tensor);
GGML_API void ggml_set_param(struct ggml_tensor* tensor);

/* Fills the tensor's bytes with zero (it must have data in host memory). */
GGML_API struct ggml_tensor* ggml_set_zero(struct ggml_tensor* tensor);

/* Operations. Each returns a new node; "_inplace" variants return a view of a that the
 * computation writes into. */

GGML_API struct ggml_tensor* ggml_dup(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_dup_inplace(struct ggml_context* ctx, struct ggml_tensor* a);

/* a op b with b tiled over a (b.ne[i] must divide a.ne[i]); result has a's shape and type. */
GGML_API struct ggml_tensor* ggml_add(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_add_inplace(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_sub(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_sub_inplace(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_mul(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_mul_inplace(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_div(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_div_inplace(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b);

GGML_API struct ggml_tensor* ggml_sqr(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_sqr_inplace(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_sqrt(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_sqrt_inplace(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_log(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_log_inplace(struct ggml_context* ctx, struct ggml_tensor* a);

/* Sum of all elements: F32 [1]. */
GGML_API struct ggml_tensor* ggml_sum(struct ggml_context* ctx, struct ggml_tensor* a);
/* Sum / mean along dimension 0: F32 [1, ne1, ne2, ne3]. */
GGML_API struct ggml_tensor* ggml_sum_rows(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_mean(struct ggml_context* ctx, struct ggml_tensor* a);
/* Index of each row's maximum (the last one on ties): I32 [ne1]; a must be 2-D. */
GGML_API struct ggml_tensor* ggml_argmax(struct ggml_context* ctx, struct ggml_tensor* a);

/* Tiles a to the shape of b. */
GGML_API struct ggml_tensor* ggml_repeat(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_repeat_4d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, int64_t ne1,
                                            int64_t ne2, int64_t ne3);

GGML_API struct ggml_tensor* ggml_unary(struct ggml_context* ctx, struct ggml_tensor* a, enum ggml_unary_op op);
GGML_API struct ggml_tensor* ggml_unary_inplace(struct ggml_context* ctx, struct ggml_tensor* a, enum ggml_unary_op op);

GGML_API struct ggml_tensor* ggml_abs(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_abs_inplace(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_sgn(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_sgn_inplace(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_neg(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_neg_inplace(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_step(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_step_inplace(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_exp(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_exp_inplace(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_tanh(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_tanh_inplace(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_relu(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_relu_inplace(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_sigmoid(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_sigmoid_inplace(struct ggml_context* ctx, struct ggml_tensor* a);
/* tanh-form GELU */
GGML_API struct ggml_tensor* ggml_gelu(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_gelu_inplace(struct ggml_context* ctx, struct ggml_tensor* a);
/* erf-form GELU */
GGML_API struct ggml_tensor* ggml_gelu_erf(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_gelu_erf_inplace(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_silu(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_silu_inplace(struct ggml_context* ctx, struct ggml_tensor* a);

/* Gated linear unit: silu of the first half of each row times the second half; [ne0/2, ...]. */
GGML_API struct ggml_tensor* ggml_swiglu(struct ggml_context* ctx, struct ggml_tensor* a);

/* Per row: (x - mean) / sqrt(var + eps), and x / sqrt(mean(x^2) + eps). */
GGML_API struct ggml_tensor* ggml_norm(struct ggml_context* ctx, struct ggml_tensor* a, float eps);
GGML_API struct ggml_tensor* ggml_norm_inplace(struct ggml_context* ctx, struct ggml_tensor* a, float eps);
GGML_API struct ggml_tensor* ggml_rms_norm(struct ggml_context* ctx, struct ggml_tensor* a, float eps);
GGML_API struct ggml_tensor* ggml_rms_norm_inplace(struct ggml_context* ctx, struct ggml_tensor* a, float eps);

/* Rows of a dotted with rows of b: F32 [a.ne1, b.ne1, b.ne2, b.ne3]; a broadcast over dims 2-3. */
GGML_API struct ggml_tensor* ggml_mul_mat(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b);
GGML_API void ggml_mul_mat_set_prec(struct ggml_tensor* a, enum ggml_prec prec);

GGML_API struct ggml_tensor* ggml_scale(struct ggml_context* ctx, struct ggml_tensor* a, float s);
GGML_API struct ggml_tensor* ggml_scale_inplace(struct ggml_context* ctx, struct ggml_tensor* a, float s);

/* Writes a's elements into b (converted to b's type); returns a view of b. */
GGML_API struct ggml_tensor* ggml_cpy(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_cast(struct ggml_context* ctx, struct ggml_tensor* a, enum ggml_type type);

/* Contiguous copy, optionally with a new shape of the same element count. */
GGML_API struct ggml_tensor* ggml_cont(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_cont_1d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0);
GGML_API struct ggml_tensor* ggml_cont_2d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, int64_t ne1);
GGML_API struct ggml_tensor* ggml_cont_3d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, int64_t ne1,
                                          int64_t ne2);
GGML_API struct ggml_tensor* ggml_cont_4d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, int64_t ne1,
                                          int64_t ne2, int64_t ne3);

/* Views with fresh contiguous strides; a must be contiguous. */
GGML_API struct ggml_tensor* ggml_reshape(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_reshape_1d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0);
GGML_API struct ggml_tensor* ggml_reshape_2d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, int64_t ne1);
GGML_API struct ggml_tensor* ggml_reshape_3d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, int64_t ne1,
                                             int64_t ne2);
GGML_API struct ggml_tensor* ggml_reshape_4d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, int64_t ne1,
                                             int64_t ne2, int64_t ne3);

/* Views at a byte offset from a's data. */
GGML_API struct ggml_tensor* ggml_view_1d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, size_t offset);
GGML_API struct ggml_tensor* ggml_view_2d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, int64_t ne1,
                                          size_t nb1, size_t offset);
GGML_API struct ggml_tensor* ggml_view_3d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, int64_t ne1,
                                          int64_t ne2, size_t nb1, size_t nb2, size_t offset);
GGML_API struct ggml_tensor* ggml_view_4d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, int64_t ne1,
                                          int64_t ne2, int64_t ne3, size_t nb1, size_t nb2, size_t nb3, size_t offset);

/* Source dimension k goes to position axis_k. */
GGML_API struct ggml_tensor* ggml_permute(struct ggml_context* ctx, struct ggml_tensor* a, int axis0, int axis1,
                                          int axis2, int axis3);
GGML_API struct ggml_tensor* ggml_transpose(struct ggml_context* ctx, struct ggml_tensor* a);

/* Rows of a picked by the I32 indices in b, as F32 (I32 when a is I32). */
GGML_API struct ggml_tensor* ggml_get_rows(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b);

/* softmax over dimension 0 of (scale * a + slope * mask); ggml_soft_max = ext(a, NULL, 1, 0). */
GGML_API struct ggml_tensor* ggml_soft_max(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_soft_max_inplace(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_soft_max_ext(struct ggml_context* ctx, struct ggml_tensor* a,
                                               struct ggml_tensor* mask, float scale, float max_bias);

/* attention, rotary embedding, row writes, concat, fill */

/* Attaches F32 sinks [n_head] to a SOFT_MAX node: one extra logit per head that takes part in the
 * normalisation but contributes no output. NULL detaches them. */
GGML_API void ggml_soft_max_add_sinks(struct ggml_tensor* a, struct ggml_tensor* sinks);

/* Rotates the first n_dims elements of each row of a [head_dim, n_head, n_tokens, ne3] by the
 * positions in b (I32 [n_tokens]); c: optional F32 frequency factors (>= n_dims/2 entries).
 * mode GGML_ROPE_TYPE_NORMAL pairs adjacent elements, GGML_ROPE_TYPE_NEOX the two halves. */
GGML_API struct ggml_tensor* ggml_rope_ext(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b,
                                           struct ggml_tensor* c, int n_dims, int mode, int n_ctx_orig, float freq_base,
                                           float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                           float beta_slow);

/* softmax(scale * q·k + slope * mask)·v per head: q [D_k, n_q, n_head, B] F32, k [D_k, n_kv, n_head_kv, B],
 * v [D_v, n_kv, n_head_kv, B] (one row per key), mask F16 [n_kv, >= n_q, m2, m3] or NULL. Query head h
 * reads key/value head h / (n_head / n_head_kv). Result F32 [D_v, n_head, n_q, B]. */
GGML_API struct ggml_tensor* ggml_flash_attn_ext(struct ggml_context* ctx, struct ggml_tensor* q, struct ggml_tensor* k,
                                                 struct ggml_tensor* v, struct ggml_tensor* mask, float scale,
                                                 float max_bias, float logit_softcap);
GGML_API void ggml_flash_attn_ext_set_prec(struct ggml_tensor* a, enum ggml_prec prec);
GGML_API enum ggml_prec ggml_flash_attn_ext_get_prec(const struct ggml_tensor* a);
/* Attaches F32 sinks [n_head] to a FLASH_ATTN_EXT node (as for soft_max); NULL detaches them. */
GGML_API void ggml_flash_attn_ext_add_sinks(struct ggml_tensor* a, struct ggml_tensor* sinks);

/* Writes the rows of b (F32 or F16 [E, n, d2, d3]) into a [E, R, d2, d3] at the rows given by c
 * (I64 or I32 [n, c1, c2, 1], tiled over dims 2 and 3), converted to a's type. Returns a view of a;
 * the write happens only when the result is computed. */
GGML_API struct ggml_tensor* ggml_set_rows(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b,
                                           struct ggml_tensor* c);

/* a followed by b along dim (0..3); every other dimension must match. */
GGML_API struct ggml_tensor* ggml_concat(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b,
                                         int dim);

/* A new tensor of a's shape and type (F32 or F16) with every element c; a is never read. */
GGML_API struct ggml_tensor* ggml_fill(struct ggml_context* ctx, struct ggml_tensor* a, float c);

/* padding, im2col, convolutions, group norm */

/* a placed at offset (lp0, lp1, lp2, lp3) of a tensor grown by lp_i + rp_i along each dimension;
 * every other element is 0. ggml_pad pads on the right only. CPU: F32. */
GGML_API struct ggml_tensor* ggml_pad(struct ggml_context* ctx, struct ggml_tensor* a, int p0, int p1, int p2, int p3);
GGML_API struct ggml_tensor* ggml_pad_ext(struct ggml_context* ctx, struct ggml_tensor* a, int lp0, int rp0, int lp1,
                                          int rp1, int lp2, int rp2, int lp3, int rp3);

/* Windows of the data b gathered into rows, for the kernel shape a (a's data is not read).
 * 2-D: a [KW, KH, IC, OC], b [IW, IH, IC, N] -> [IC*KH*KW, OW, OH, N]; 1-D: a [K, IC, OC],
 * b [IW, IC, N] -> [IC*K, OW, N] (s1, p1, d1 unused). O = (I + 2p - d*(K-1) - 1)/s + 1, zeros outside
 * the input. CPU: dst F32 from F32 data, dst F16 from F16 or F32 data. */
GGML_API struct ggml_tensor* ggml_im2col(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b, int s0,
                                         int s1, int p0, int p1, int d0, int d1, bool is_2D, enum ggml_type dst_type);

/* Kernel a [K, IC, OC] over b [IW, IC, N]: F32 [OW, OC, N] (im2col in F16, F32 for a BF16 kernel). */
GGML_API struct ggml_tensor* ggml_conv_1d(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b,
                                          int s0, int p0, int d0);

/* Kernel a [KW, KH, IC, OC] over b [IW, IH, IC, N]: F32 [OW, OH, OC, N], contiguous (im2col in F16,
 * F32 for a BF16 kernel). */
GGML_API struct ggml_tensor* ggml_conv_2d(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b,
                                          int s0, int s1, int p0, int p1, int d0, int d1);

/* Depthwise: channel c of b [W, H, C, N] convolved with kernel slice c of a [KW, KH, 1, C] (or any shape of
 * KW*KH*C elements with a.ne2*a.ne3 == C), through im2col in a's type and a matrix product. F32 [OW, OH, C, N]. */
GGML_API struct ggml_tensor* ggml_conv_2d_dw(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b,
                                             int s0, int s1, int p0, int p1, int d0, int d1);

/* Depthwise, computed directly: a [KW, KH, 1, C], b [W, H, C, N] -> b's type [OW, OH, C, N]. A channel-major
 * b (C, W, H, N in memory) gives a channel-major result. CPU: F32 data, F32 or F16 kernel. */
GGML_API struct ggml_tensor* ggml_conv_2d_dw_direct(struct ggml_context* ctx, struct ggml_tensor* a,
                                                    struct ggml_tensor* b, int stride0, int stride1, int pad0, int pad1,
                                                    int dilation0, int dilation1);

/* Dimension 2 split into n_groups groups of ceil(ne2 / n_groups) channels; each group (per ne3 slice)
 * normalised as (x - mean) / sqrt(var + eps) over all its elements. CPU: F32. */
GGML_API struct ggml_tensor* ggml_group_norm(struct ggml_context* ctx, struct ggml_tensor* a, int n_groups, float eps);
GGML_API struct ggml_tensor* ggml_group_norm_inplace(struct ggml_context* ctx, struct ggml_tensor* a, int n_groups,
                                                     float eps);

/* Graphs */

GGML_API struct ggml_cgraph* ggml_new_graph(struct ggml_context* ctx); /* GGML_DEFAULT_GRAPH_SIZE nodes */
GGML_API struct ggml_cgraph* ggml_new_graph_custom(struct ggml_context* ctx, size_t size, bool grads);

GGML_API int ggml_graph_size(struct ggml_cgraph* cgraph);
GGML_API struct ggml_tensor* ggml_graph_node(struct ggml_cgraph* cgraph, int i); /* i < 0 counts from the end */
GGML_API struct ggml_tensor** ggml_graph_nodes(struct ggml_cgraph* cgraph);
GGML_API int ggml_graph_n_nodes(struct ggml_cgraph* cgraph);
GGML_API void ggml_graph_add_node(struct ggml_cgraph* cgraph, struct ggml_tensor* tensor);

GGML_API size_t ggml_graph_overhead(void);
GGML_API size_t ggml_graph_overhead_custom(size_t size, bool grads);

/* Searches the leaves, then the nodes. */
GGML_API struct ggml_tensor* ggml_graph_get_tensor(const struct ggml_cgraph* cgraph, const char* name);

/* Appends tensor and every source not yet in the graph, sources first. */
GGML_API void ggml_build_forward_expand(struct ggml_cgraph* cgraph, struct ggml_tensor* tensor);

/* Quantisation */

typedef void (*ggml_to_float_t)(const void* GGML_RESTRICT x, float* GGML_RESTRICT y, int64_t k);
typedef void (*ggml_from_float_t)(const float* GGML_RESTRICT x, void* GGML_RESTRICT y, int64_t k);

struct ggml_type_traits {
  const char* type_name;
  int64_t blck_size;
  int64_t blck_size_interleave; /* 0 for every ordinary type */
  size_t type_size;
  bool is_quantized;
  ggml_to_float_t to_float;         /* k elements, k a multiple of blck_size */
  ggml_from_float_t from_float_ref; /* reference quantiser */
};

GGML_API const struct ggml_type_traits* ggml_get_type_traits(enum ggml_type type);

/* Kept for callers that bracket quantisation; nothing needs preparing. */
GGML_API void ggml_quantize_init(enum ggml_type type);
GGML_API void ggml_quantize_free(void);
GGML_API bool ggml_quantize_requires_imatrix(enum ggml_type type);

/* Quantises nrows rows of n_per_row floats starting at element `start` (a whole row) of src, into dst
 * at the matching row; imatrix is accepted and ignored. Returns the bytes written. */
GGML_API size_t ggml_quantize_chunk(enum ggml_type type, const float* src, void* dst, int64_t start, int64_t nrows,
                                    int64_t n_per_row, const float* imatrix);

/* Logging */

typedef void (*ggml_log_callback)(enum ggml_log_level level, const char* text, void* user_data);
/* NULL restores the default (stderr). */
GGML_API void ggml_log_set(ggml_log_callback log_callback, void* user_data);
GGML_API void ggml_log_get(ggml_log_callback* log_callback, void** user_data);

/* Thread pools (created with ggml_threadpool_new, see ggml-cpu.h) */

enum ggml_sched_priority {
  GGML_SCHED_PRIO_LOW = -1,
  GGML_SCHED_PRIO_NORMAL = 0,
  GGML_SCHED_PRIO_MEDIUM = 1,
  GGML_SCHED_PRIO_HIGH = 2,
  GGML_SCHED_PRIO_REALTIME = 3,
};

struct ggml_threadpool_params {
  bool cpumask[GGML_MAX_N_THREADS]; /* all false: inherit the process affinity */
  int n_threads;
  enum ggml_sched_priority prio;
  uint32_t poll; /* polling level 0..100 before a worker sleeps */
  bool strict_cpu;
  bool paused; /* start paused */
};

struct ggml_threadpool;
typedef struct ggml_threadpool* ggml_threadpool_t;

GGML_API struct ggml_threadpool_params ggml_threadpool_params_default(int n_threads);
GGML_API void ggml_threadpool_params_init(struct ggml_threadpool_params* p, int n_threads);
GGML_API bool ggml_threadpool_params_match(const struct ggml_threadpool_params* p0,
                                           const struct ggml_threadpool_params* p1);

#ifdef __cplusplus
}
#endif
