// Names of operations and sub-operations.
#include "ggml-compat/src/graph/tensor_impl.h"

namespace {

// Maps operation codes to printable text through constant tables indexed directly by enum value.
// Each lookup checks its range and returns a pointer to a string literal, which callers must not
// free. ggml_op_desc picks the table from the tensor's operation, so unary and GLU tensors are
// described by their sub-operation. Entries are positional: inserting, removing or moving one
// shifts every later name, so a table must change together with its enum. The RESERVED entries
// hold their places for this reason; RESERVED_57, for example, sits at index 57.
constexpr const char* kOpNames[GGML_OP_COUNT] = {
    "NONE",
    "DUP",
    "ADD",
    "ADD_ID",
    "ADD1",
    "ACC",
    "SUB",
    "MUL",
    "DIV",
    "SQR",
    "SQRT",
    "LOG",
    "SIN",
    "COS",
    "SUM",
    "SUM_ROWS",
    "CUMSUM",
    "MEAN",
    "ARGMAX",
    "COUNT_EQUAL",
    "REPEAT",
    "REPEAT_BACK",
    "CONCAT",
    "SILU_BACK",
    "NORM",
    "RMS_NORM",
    "RMS_NORM_BACK",
    "GROUP_NORM",
    "L2_NORM",
    "MUL_MAT",
    "MUL_MAT_ID",
    "OUT_PROD",
    "SCALE",
    "SET",
    "CPY",
    "CONT",
    "RESHAPE",
    "VIEW",
    "PERMUTE",
    "TRANSPOSE",
    "GET_ROWS",
    "GET_ROWS_BACK",
    "SET_ROWS",
    "DIAG",
    "DIAG_MASK_INF",
    "DIAG_MASK_ZERO",
    "SOFT_MAX",
    "SOFT_MAX_BACK",
    "ROPE",
    "ROPE_BACK",
    "CLAMP",
    "CONV_TRANSPOSE_1D",
    "IM2COL",
    "IM2COL_BACK",
    "IM2COL_3D",
    "CONV_2D",
    "CONV_3D",
    "RESERVED_57",
    "CONV_2D_DW",
    "CONV_TRANSPOSE_2D",
    "POOL_1D",
    "POOL_2D",
    "POOL_2D_BACK",
    "UPSCALE",
    "PAD",
    "PAD_REFLECT_1D",
    "ROLL",
    "ARANGE",
    "TIMESTEP_EMBEDDING",
    "ARGSORT",
    "TOP_K",
    "LEAKY_RELU",
    "TRI",
    "FILL",
    "FLASH_ATTN_EXT",
    "FLASH_ATTN_BACK",
    "SSM_CONV",
    "SSM_SCAN",
    "WIN_PART",
    "WIN_UNPART",
    "GET_REL_POS",
    "ADD_REL_POS",
    "RWKV_WKV6",
    "GATED_LINEAR_ATTN",
    "RWKV_WKV7",
    "SOLVE_TRI",
    "RESERVED_86",
    "RESERVED_87",
    "RESERVED_88",
    "RESERVED_89",
    "RESERVED_90",
    "UNARY",
    "MAP_CUSTOM1",
    "MAP_CUSTOM2",
    "MAP_CUSTOM3",
    "CUSTOM",
    "CROSS_ENTROPY_LOSS",
    "CROSS_ENTROPY_LOSS_BACK",
    "OPT_STEP_ADAMW",
    "OPT_STEP_SGD",
    "GLU",
};

// Runs parallel to kOpNames, entry for entry. The array bound makes surplus entries a compile
// error, but a missing one only leaves a null pointer at the end, so count both tables after an
// edit. Symbols are for display and do not identify an operation: indices 2 and 4 (ADD and ADD1)
// both give "x+y", while "x*y" and "X*Y" differ only in case.
constexpr const char* kOpSymbols[GGML_OP_COUNT] = {
    "none",
    "x",
    "x+y",
    "add_id(x)",
    "x+y",
    "acc(x)",
    "x-y",
    "x*y",
    "x/y",
    "x^2",
    "sqrt(x)",
    "log(x)",
    "sin(x)",
    "cos(x)",
    "sum(x)",
    "sum_rows(x)",
    "cumsum(x)",
    "mean(x)",
    "argmax(x)",
    "count_equal(x)",
    "repeat(x)",
    "repeat_back(x)",
    "concat(x)",
    "silu_back(x)",
    "norm(x)",
    "rms_norm(x)",
    "rms_norm_back(x)",
    "group_norm(x)",
    "l2_norm(x)",
    "X*Y",
    "mul_mat_id(x)",
    "out_prod(x)",
    "x*v",
    "set(x)",
    "x->y",
    "cont(x)",
    "reshape(x)",
    "view(x)",
    "permute(x)",
    "transpose(x)",
    "get_rows(x)",
    "get_rows_back(x)",
    "set_rows(x)",
    "diag(x)",
    "diag_mask_inf(x)",
    "diag_mask_zero(x)",
    "soft_max(x)",
    "soft_max_back(x)",
    "rope(x)",
    "rope_back(x)",
    "clamp(x)",
    "conv_transpose_1d(x)",
    "im2col(x)",
    "im2col_back(x)",
    "im2col_3d(x)",
    "conv_2d(x)",
    "conv_3d(x)",
    "reserved_57(x)",
    "conv_2d_dw(x)",
    "conv_transpose_2d(x)",
    "pool_1d(x)",
    "pool_2d(x)",
    "pool_2d_back(x)",
    "upscale(x)",
    "pad(x)",
    "pad_reflect_1d(x)",
    "roll(x)",
    "arange(x)",
    "timestep_embedding(x)",
    "argsort(x)",
    "top_k(x)",
    "leaky_relu(x)",
    "tri(x)",
    "fill(x)",
    "flash_attn_ext(x)",
    "flash_attn_back(x)",
    "ssm_conv(x)",
    "ssm_scan(x)",
    "win_part(x)",
    "win_unpart(x)",
    "get_rel_pos(x)",
    "add_rel_pos(x)",
    "rwkv_wkv6(x)",
    "gated_linear_attn(x)",
    "rwkv_wkv7(x)",
    "solve_tri(x)",
    "reserved_86(x)",
    "reserved_87(x)",
    "reserved_88(x)",
    "reserved_89(x)",
    "reserved_90(x)",
    "unary(x)",
    "map_custom1(x)",
    "map_custom2(x)",
    "map_custom3(x)",
    "custom(x)",
    "cross_entropy_loss(x)",
    "cross_entropy_loss_back(x)",
    "opt_step_adamw(x)",
    "opt_step_sgd(x)",
    "glu(x)",
};

// Indexed by the unary sub-operation, eight to a row, so GELU is 8 and GELU_ERF is 16.
constexpr const char* kUnaryNames[GGML_UNARY_OP_COUNT] = {
    "ABS",      "SGN",        "NEG",   "STEP",      "TANH",        "ELU",   "RELU",  "SIGMOID",
    "GELU",     "GELU_QUICK", "SILU",  "HARDSWISH", "HARDSIGMOID", "EXP",   "EXPM1", "SOFTPLUS",
    "GELU_ERF", "XIELU",      "FLOOR", "CEIL",      "ROUND",       "TRUNC",
};

// Indexed by the GLU variant, in a numbering separate from the unary one.
constexpr const char* kGluNames[GGML_GLU_OP_COUNT] = {
    "REGLU", "GEGLU", "SWIGLU", "SWIGLU_OAI", "GEGLU_ERF", "GEGLU_QUICK",
};

}  // namespace

extern "C" {

const char* ggml_op_name(enum ggml_op op) {
  // The enum parameter can hold a value outside the table, for instance after a cast from a stored
  // integer, and would then index past the array.
  GGML_ASSERT(op >= 0 && op < GGML_OP_COUNT);
  return kOpNames[op];
}

const char* ggml_op_symbol(enum ggml_op op) {
  GGML_ASSERT(op >= 0 && op < GGML_OP_COUNT);
  return kOpSymbols[op];
}

const char* ggml_unary_op_name(enum ggml_unary_op op) {
  GGML_ASSERT(op >= 0 && op < GGML_UNARY_OP_COUNT);
  return kUnaryNames[op];
}

const char* ggml_glu_op_name(enum ggml_glu_op op) {
  GGML_ASSERT(op >= 0 && op < GGML_GLU_OP_COUNT);
  return kGluNames[op];
}

const char* ggml_op_desc(const struct ggml_tensor* t) {
  // The operation alone would only read "UNARY"; the sub-operation kept with the tensor gives a
  // name such as "GELU".
  if (t->op == GGML_OP_UNARY) {
    return ggml_unary_op_name(ggml_get_unary_op(t));
  }
  // Handled the same way, giving for example "SWIGLU" instead of "GLU".
  if (t->op == GGML_OP_GLU) {
    return ggml_glu_op_name(ggml_get_glu_op(t));
  }
  // Other operations, the reserved codes included, use the main name table.
  return ggml_op_name(t->op);
}

}  // extern "C"
