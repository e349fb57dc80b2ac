// Every op the Vulkan back end computes, against the CPU kernels on the same inputs: a table of
// shapes with odd sizes, non-contiguous views and broadcasts, each within its type's tolerance.
#include "ggml-backend.h"
#include "ggml.h"

#include <gtest/gtest.h>

#include "ggml-compat/tests/helpers/backend_op_harness.h"
#include "ggml-compat/tests/helpers/owned_handles.h"
#include "ggml-compat/tests/helpers/vulkan_device.h"

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

namespace {

using ggml_test::Layout;
using ggml_test::OpBuilder;
using ggml_test::OpInputs;

struct VulkanOpCase {
  std::string name;
  OpBuilder build;
  double abs_tol;
  double rel_tol;
  OpBuilder reference = nullptr;  // the CPU's way to the same result, when not the same graph
};

// Tolerances by result kind: exact conversions and gathers; element-wise F32 arithmetic (a fused
// multiply-add may round once where the CPU rounds twice); transcendental functions; row
// reductions and F32 / F16 products, summed in another order; products with quantised weights,
// whose activations the CPU quantises too (Q8_0 for Q8_0 weights, Q8_K for Q4_K).
constexpr double kExact = 0.0;
constexpr double kArithmeticTol = 1e-6;
constexpr double kTranscendentalTol = 1e-5;
constexpr double kHalfTol = 1e-3;  // results rounded to half precision: one unit in the last place
constexpr double kSumTol = 1e-4;
// The CPU quantises each activation to steps of about 1/127 of its block's largest value; over
// K products of weights in [-1, 1] that error grows as sqrt(K).
double quantised_activation_tol(int64_t k) { return 6e-3 * std::sqrt(static_cast<double>(k)); }

// Cases print as their names.
void PrintTo(const VulkanOpCase& c, std::ostream* os) { *os << c.name; }

std::vector<float> row_indices(size_t n, int rows) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = static_cast<float>((i * 5 + 3) % static_cast<size_t>(rows));
  }
  return v;
}

// Causal mask over n_kv columns for n_q rows: 0 where visible, -inf after the diagonal.
std::vector<float> causal_mask(int64_t n_kv, int64_t n_q) {
  std::vector<float> v;
  for (int64_t q = 0; q < n_q; ++q) {
    for (int64_t k = 0; k < n_kv; ++k) {
      v.push_back(k <= q + (n_kv - n_q) ? 0.0f : -INFINITY);
    }
  }
  return v;
}

std::vector<VulkanOpCase> op_cases() {
  std::vector<VulkanOpCase> cases;
  auto add = [&](std::string name, OpBuilder build, double abs_tol, double rel_tol, OpBuilder reference = nullptr) {
    cases.push_back({std::move(name), std::move(build), abs_tol, rel_tol, std::move(reference)});
  };

  // add / mul: same shapes, broadcast rows and heads, and non-contiguous operands.
  for (ggml_op op : {GGML_OP_ADD, GGML_OP_SUB, GGML_OP_MUL, GGML_OP_DIV}) {
    const std::string tag = op == GGML_OP_ADD ? "add" : op == GGML_OP_SUB ? "sub" : op == GGML_OP_MUL ? "mul" : "div";
    auto binary = [op](ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
      switch (op) {
        case GGML_OP_ADD: return ggml_add(ctx, a, b);
        case GGML_OP_SUB: return ggml_sub(ctx, a, b);
        case GGML_OP_MUL: return ggml_mul(ctx, a, b);
        default: return ggml_div(ctx, a, b);
      }
    };
    add(
        tag + "_same_shape",
        [binary](ggml_context* ctx, OpInputs& in) {
          return binary(ctx, in.uniform(GGML_TYPE_F32, {33, 5, 3, 2}), in.uniform(GGML_TYPE_F32, {33, 5, 3, 2}));
        },
        kArithmeticTol, kArithmeticTol);
    add(
        tag + "_broadcast",
        [binary](ggml_context* ctx, OpInputs& in) {
          return binary(ctx, in.uniform(GGML_TYPE_F32, {33, 5, 3, 2}), in.uniform(GGML_TYPE_F32, {33, 1, 3, 1}));
        },
        kArithmeticTol, kArithmeticTol);
    add(
        tag + "_bias_row",
        [binary](ggml_context* ctx, OpInputs& in) {
          return binary(ctx, in.uniform(GGML_TYPE_F32, {7, 11, 1, 1}, Layout::Transposed),
                        in.uniform(GGML_TYPE_F32, {7, 1, 1, 1}));
        },
        kArithmeticTol, kArithmeticTol);
    add(
        tag + "_permuted",
        [binary](ggml_context* ctx, OpInputs& in) {
          return binary(ctx, in.uniform(GGML_TYPE_F32, {9, 4, 6, 1}, Layout::Permuted),
                        in.uniform(GGML_TYPE_F32, {9, 4, 6, 1}, Layout::Transposed));
        },
        kArithmeticTol, kArithmeticTol);
  }
  add(
      "add_large",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_add(ctx, in.uniform(GGML_TYPE_F32, {1031, 301, 1, 1}), in.uniform(GGML_TYPE_F32, {1031, 1, 1, 1}));
      },
      kArithmeticTol, kArithmeticTol);

  add(
      "scale",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_scale(ctx, in.uniform(GGML_TYPE_F32, {13, 7, 3, 1}, Layout::Permuted), -0.37f);
      },
      kArithmeticTol, kArithmeticTol);
  add(
      "gelu",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_gelu(ctx, in.uniform(GGML_TYPE_F32, {301, 9, 1, 1}, Layout::Contiguous, -12.0f, 12.0f));
      },
      kHalfTol, kHalfTol);
  add(
      "gelu_permuted",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_gelu(ctx, in.uniform(GGML_TYPE_F32, {5, 17, 2, 1}, Layout::Permuted, -4.0f, 4.0f));
      },
      kHalfTol, kHalfTol);
  add(
      "silu",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_silu(ctx, in.uniform(GGML_TYPE_F32, {257, 3, 2, 1}, Layout::Contiguous, -20.0f, 20.0f));
      },
      kTranscendentalTol, kTranscendentalTol);
  add(
      "gelu_erf",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_gelu_erf(ctx, in.uniform(GGML_TYPE_F32, {129, 5, 1, 1}, Layout::Permuted, -6.0f, 6.0f));
      },
      kTranscendentalTol, kTranscendentalTol);
  // The remaining functions of one element, each over a range where it is defined.
  struct Function {
    const char* tag;
    ggml_tensor* (*apply)(ggml_context*, ggml_tensor*);
    float lo, hi;
  };
  const Function functions[] = {
      {"sigmoid", ggml_sigmoid, -15.0f, 15.0f}, {"tanh", ggml_tanh, -5.0f, 5.0f}, {"sqr", ggml_sqr, -3.0f, 3.0f},
      {"sqrt", ggml_sqrt, 0.0f, 9.0f},          {"log", ggml_log, 0.01f, 20.0f},  {"exp", ggml_exp, -10.0f, 10.0f},
      {"neg", ggml_neg, -1.0f, 1.0f},           {"abs", ggml_abs, -1.0f, 1.0f},
  };
  for (const Function& f : functions) {
    add(
        f.tag,
        [f](ggml_context* ctx, OpInputs& in) {
          return f.apply(ctx, in.uniform(GGML_TYPE_F32, {45, 3, 2, 1}, Layout::Permuted, f.lo, f.hi));
        },
        kTranscendentalTol, kTranscendentalTol);
  }
  add(
      "relu",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_relu(ctx, in.uniform(GGML_TYPE_F32, {31, 6, 1, 3}, Layout::Permuted));
      },
      kExact, kExact);

  // cpy / dup / cont with type changes and strided sources and destinations.
  for (ggml_type from : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    for (ggml_type to : {GGML_TYPE_F32, GGML_TYPE_F16}) {
      const std::string tag = std::string("cpy_") + ggml_type_name(from) + "_" + ggml_type_name(to);
      add(
          tag + "_into_transposed",
          [from, to](ggml_context* ctx, OpInputs& in) {
            return ggml_cpy(ctx, in.uniform(from, {19, 6, 2, 1}, Layout::Permuted),
                            in.uniform(to, {19, 6, 2, 1}, Layout::Transposed));
          },
          kExact, kExact);
      add(
          tag + "_reshaped",
          [from, to](ggml_context* ctx, OpInputs& in) {
            return ggml_cpy(ctx, in.uniform(from, {12, 5, 3, 1}), in.uniform(to, {30, 6, 1, 1}));
          },
          kExact, kExact);
    }
  }
  add(
      "cont_permuted_f32",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_cont(ctx, ggml_permute(ctx, in.uniform(GGML_TYPE_F32, {7, 5, 3, 2}), 2, 0, 1, 3));
      },
      kExact, kExact);
  add(
      "cont_transposed_f16",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_cont(ctx, ggml_transpose(ctx, in.uniform(GGML_TYPE_F16, {33, 9, 1, 1})));
      },
      kExact, kExact);
  add(
      "dup_view_f32",
      [](ggml_context* ctx, OpInputs& in) {
        ggml_tensor* a = in.uniform(GGML_TYPE_F32, {10, 8, 1, 1});
        return ggml_dup(ctx, ggml_view_2d(ctx, a, 7, 5, a->nb[1], 3 * sizeof(float)));
      },
      kExact, kExact);

  // get_rows of every row type, with repeated indices and batches of index lists. Q4_K rows are
  // whole 256-element blocks; the CPU decodes d * sc * q - dmin * m in the same single-precision
  // steps, so these gathers are exact too.
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K}) {
    const int64_t width = type == GGML_TYPE_Q4_K ? 256 : 64;
    add(
        std::string("get_rows_") + ggml_type_name(type),
        [type, width](ggml_context* ctx, OpInputs& in) {
          return ggml_get_rows(ctx, in.uniform(type, {width, 11, 1, 1}),
                               in.values(GGML_TYPE_I32, {9, 1, 1, 1}, row_indices(9, 11)));
        },
        kExact, kExact);
    add(
        std::string("get_rows_batched_") + ggml_type_name(type),
        [type, width](ggml_context* ctx, OpInputs& in) {
          return ggml_get_rows(ctx, in.uniform(type, {2 * width, 7, 3, 1}),
                               in.values(GGML_TYPE_I32, {5, 3, 1, 1}, row_indices(15, 7)));
        },
        kExact, kExact);
  }

  // set_rows into a cache of another type, with I32 and I64 indices and repeated index lists.
  struct RowWrite {
    ggml_type from, to, index;
    int64_t batches;
  };
  const RowWrite writes[] = {
      {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_I64, 1},
      {GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_I32, 3},
      {GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_I32, 2},
      {GGML_TYPE_F16, GGML_TYPE_F32, GGML_TYPE_I64, 1},
  };
  for (const RowWrite& w : writes) {
    add(
        std::string("set_rows_") + ggml_type_name(w.from) + "_" + ggml_type_name(w.to) + "_" + ggml_type_name(w.index),
        [w](ggml_context* ctx, OpInputs& in) {
          ggml_tensor* cache = in.uniform(w.to, {33, 12, w.batches, 1});
          ggml_tensor* rows = in.uniform(w.from, {33, 4, w.batches, 1});
          return ggml_set_rows(ctx, cache, rows, in.values(w.index, {4, 1, 1, 1}, {7, 0, 11, 3}));
        },
        kExact, kExact);
  }

  // norm and rms_norm over odd rows, permuted input.
  add(
      "norm",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_norm(ctx, in.uniform(GGML_TYPE_F32, {385, 7, 3, 1}, Layout::Contiguous, -3.0f, 5.0f), 1e-5f);
      },
      kSumTol, kSumTol);
  add(
      "norm_permuted",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_norm(ctx, in.uniform(GGML_TYPE_F32, {17, 4, 5, 1}, Layout::Permuted), 1e-6f);
      },
      kSumTol, kSumTol);
  add(
      "rms_norm",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_rms_norm(ctx, in.uniform(GGML_TYPE_F32, {1001, 3, 1, 2}), 1e-6f);
      },
      kSumTol, kSumTol);
  add(
      "rms_norm_permuted",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_rms_norm(ctx, in.uniform(GGML_TYPE_F32, {6, 9, 4, 1}, Layout::Permuted), 1e-5f);
      },
      kSumTol, kSumTol);

  // soft_max_ext: no mask, F32 and F16 masks broadcast over heads, a causal mask with -inf.
  add(
      "soft_max",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_soft_max_ext(ctx, in.uniform(GGML_TYPE_F32, {67, 5, 3, 1}, Layout::Contiguous, -8.0f, 8.0f),
                                 nullptr, 0.7f, 0.0f);
      },
      kTranscendentalTol, kSumTol);
  for (ggml_type mask_type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    add(
        std::string("soft_max_mask_") + ggml_type_name(mask_type),
        [mask_type](ggml_context* ctx, OpInputs& in) {
          return ggml_soft_max_ext(ctx, in.uniform(GGML_TYPE_F32, {300, 6, 4, 1}, Layout::Contiguous, -5.0f, 5.0f),
                                   in.uniform(mask_type, {300, 6, 1, 1}, Layout::Contiguous, -2.0f, 0.0f), 0.125f,
                                   0.0f);
        },
        kTranscendentalTol, kSumTol);
  }
  add(
      "soft_max_causal",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_soft_max_ext(ctx, in.uniform(GGML_TYPE_F32, {12, 9, 2, 1}),
                                 in.values(GGML_TYPE_F16, {12, 9, 1, 1}, causal_mask(12, 9)), 0.5f, 0.0f);
      },
      kTranscendentalTol, kSumTol);
  add(
      "soft_max_alibi",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_soft_max_ext(ctx, in.uniform(GGML_TYPE_F32, {40, 3, 6, 1}, Layout::Contiguous, -4.0f, 4.0f),
                                 in.uniform(GGML_TYPE_F16, {40, 3, 1, 1}, Layout::Contiguous, -3.0f, 0.0f), 0.5f, 8.0f);
      },
      kTranscendentalTol, kSumTol);
  add(
      "soft_max_sinks",
      [](ggml_context* ctx, OpInputs& in) {
        ggml_tensor* out = ggml_soft_max_ext(
            ctx, in.uniform(GGML_TYPE_F32, {25, 4, 3, 1}, Layout::Contiguous, -4.0f, 4.0f), nullptr, 1.0f, 0.0f);
        ggml_soft_max_add_sinks(out, in.uniform(GGML_TYPE_F32, {3, 1, 1, 1}, Layout::Contiguous, -2.0f, 6.0f));
        return out;
      },
      kTranscendentalTol, kSumTol);

  // rope: both pair forms, all or part of each row rotated, F16 rows, frequency factors, YaRN.
  struct Rope {
    const char* tag;
    ggml_type type;
    int mode;
    int n_dims;
    bool factors;
    float ext_factor;
  };
  const Rope ropes[] = {
      {"normal", GGML_TYPE_F32, GGML_ROPE_TYPE_NORMAL, 64, false, 0.0f},
      {"neox", GGML_TYPE_F32, GGML_ROPE_TYPE_NEOX, 64, false, 0.0f},
      {"neox_partial", GGML_TYPE_F32, GGML_ROPE_TYPE_NEOX, 24, false, 0.0f},
      {"normal_factors", GGML_TYPE_F32, GGML_ROPE_TYPE_NORMAL, 32, true, 0.0f},
      {"neox_yarn", GGML_TYPE_F32, GGML_ROPE_TYPE_NEOX, 64, false, 1.0f},
      {"normal_f16", GGML_TYPE_F16, GGML_ROPE_TYPE_NORMAL, 64, false, 0.0f},
  };
  for (const Rope& r : ropes) {
    add(
        std::string("rope_") + r.tag,
        [r](ggml_context* ctx, OpInputs& in) {
          ggml_tensor* x = in.uniform(r.type, {64, 3, 5, 1});
          ggml_tensor* positions = in.values(GGML_TYPE_I32, {5, 1, 1, 1}, {0, 3, 17, 40, 2});
          ggml_tensor* factors =
              r.factors ? in.uniform(GGML_TYPE_F32, {16, 1, 1, 1}, Layout::Contiguous, 1.0f, 4.0f) : nullptr;
          return ggml_rope_ext(ctx, x, positions, factors, r.n_dims, r.mode, 4096, 10000.0f,
                               r.ext_factor != 0 ? 0.25f : 1.0f, r.ext_factor, 1.0f, 32.0f, 1.0f);
        },
        r.type == GGML_TYPE_F16 ? kHalfTol : kTranscendentalTol,
        r.type == GGML_TYPE_F16 ? kHalfTol : kTranscendentalTol);
  }

  // im2col in both forms and the convolutions built on it, pad and concat.
  add(
      "im2col_1d_f32_to_f16",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_im2col(ctx, in.uniform(GGML_TYPE_F16, {3, 4, 5, 1}), in.uniform(GGML_TYPE_F32, {17, 4, 2, 1}), 2, 0,
                           1, 0, 1, 0, false, GGML_TYPE_F16);
      },
      kExact, kExact);
  add(
      "im2col_2d_f32",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_im2col(ctx, in.uniform(GGML_TYPE_F32, {3, 3, 2, 3}), in.uniform(GGML_TYPE_F32, {11, 9, 2, 2}), 1, 2,
                           1, 1, 1, 2, true, GGML_TYPE_F32);
      },
      kExact, kExact);
  add(
      "im2col_2d_f16",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_im2col(ctx, in.uniform(GGML_TYPE_F16, {2, 3, 3, 1}), in.uniform(GGML_TYPE_F16, {7, 6, 3, 1}), 2, 1,
                           0, 1, 1, 1, true, GGML_TYPE_F16);
      },
      kExact, kExact);
  add(
      "conv_1d",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_conv_1d(ctx, in.uniform(GGML_TYPE_F16, {3, 4, 5, 1}), in.uniform(GGML_TYPE_F32, {17, 4, 2, 1}), 1,
                            1, 1);
      },
      kSumTol, kSumTol);
  add(
      "conv_1d_strided",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_conv_1d(ctx, in.uniform(GGML_TYPE_F16, {3, 6, 7, 1}), in.uniform(GGML_TYPE_F32, {40, 6, 1, 1}), 2,
                            1, 1);
      },
      kSumTol, kSumTol);
  add(
      "conv_2d",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_conv_2d(ctx, in.uniform(GGML_TYPE_F16, {3, 3, 2, 4}), in.uniform(GGML_TYPE_F32, {9, 8, 2, 2}), 2, 1,
                            1, 1, 1, 1);
      },
      kSumTol, kSumTol);
  add(
      "conv_2d_dw",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_conv_2d_dw_direct(ctx, in.uniform(GGML_TYPE_F16, {3, 3, 1, 4}),
                                      in.uniform(GGML_TYPE_F32, {10, 9, 4, 2}), 1, 1, 1, 1, 1, 1);
      },
      kSumTol, kSumTol);
  add(
      "conv_2d_dw_channels_innermost",
      [](ggml_context* ctx, OpInputs& in) {
        ggml_tensor* kernel = in.uniform(GGML_TYPE_F32, {5, 1, 1, 6});
        ggml_tensor* image = ggml_permute(ctx, in.uniform(GGML_TYPE_F32, {6, 17, 1, 1}), 2, 0, 1, 3);  // [W, H, C, N]
        return ggml_conv_2d_dw_direct(ctx, kernel, image, 2, 1, 2, 0, 2, 1);
      },
      kSumTol, kSumTol);
  add(
      "repeat_f32",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_repeat(ctx, in.uniform(GGML_TYPE_F32, {5, 1, 3, 1}), in.uniform(GGML_TYPE_F32, {5, 4, 3, 2}));
      },
      kExact, kExact);
  add(
      "repeat_f16",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_repeat(ctx, in.uniform(GGML_TYPE_F16, {1, 3, 1, 1}), in.uniform(GGML_TYPE_F16, {9, 6, 2, 1}));
      },
      kExact, kExact);
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    add(
        std::string("fill_") + ggml_type_name(type),
        [type](ggml_context* ctx, OpInputs& in) {
          return ggml_fill(ctx, in.uniform(type, {7, 3, 2, 1}), -2.375f);
        },
        kExact, kExact);
  }
  add(
      "swiglu",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_swiglu(ctx, in.uniform(GGML_TYPE_F32, {66, 5, 2, 1}, Layout::Contiguous, -6.0f, 6.0f));
      },
      kTranscendentalTol, kTranscendentalTol);
  add(
      "pad",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_pad_ext(ctx, in.uniform(GGML_TYPE_F32, {7, 5, 3, 1}, Layout::Permuted), 1, 2, 0, 3, 2, 0, 0, 1);
      },
      kExact, kExact);
  add(
      "pad_right",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_pad(ctx, in.uniform(GGML_TYPE_F32, {30, 4, 1, 1}), 3, 0, 1, 0);
      },
      kExact, kExact);
  for (int dim = 0; dim < 4; ++dim) {
    add(
        "concat_dim" + std::to_string(dim),
        [dim](ggml_context* ctx, OpInputs& in) {
          int64_t nb[4] = {5, 4, 3, 2};
          nb[dim] = 3;
          return ggml_concat(ctx, in.uniform(GGML_TYPE_F32, {5, 4, 3, 2}),
                             in.uniform(GGML_TYPE_F32, {nb[0], nb[1], nb[2], nb[3]}), dim);
        },
        kExact, kExact);
  }
  add(
      "concat_f16_permuted",
      [](ggml_context* ctx, OpInputs& in) {
        return ggml_concat(ctx, in.uniform(GGML_TYPE_F16, {6, 4, 3, 1}, Layout::Permuted),
                           in.uniform(GGML_TYPE_F16, {6, 2, 3, 1}, Layout::Transposed), 1);
      },
      kExact, kExact);

  // flash_attn_ext: one query and many, F32 and F16 keys and values, a padded causal mask, key
  // heads shared by query heads, the logit soft cap.
  struct Attention {
    const char* tag;
    int64_t d, n_q, n_kv, heads, kv_heads;
    ggml_type kv_type;
    bool mask;
    float softcap;
  };
  const Attention attentions[] = {
      {"decode_f16", 64, 1, 10, 6, 6, GGML_TYPE_F16, false, 0.0f},
      {"cross_f16_masked", 64, 7, 150, 4, 4, GGML_TYPE_F16, true, 0.0f},
      {"grouped_f32", 32, 5, 33, 8, 2, GGML_TYPE_F32, true, 0.0f},
      {"softcap_f32", 40, 3, 20, 2, 1, GGML_TYPE_F32, false, 30.0f},
  };
  for (const Attention& a : attentions) {
    // Half values meet the CPU's half accumulator, rounded after every step.
    const double tol = a.kv_type == GGML_TYPE_F16 ? 2e-3 : kSumTol;
    add(
        std::string("flash_attn_") + a.tag,
        [a](ggml_context* ctx, OpInputs& in) {
          ggml_tensor* q = in.uniform(GGML_TYPE_F32, {a.d, a.n_q, a.heads, 1});
          ggml_tensor* k = in.uniform(a.kv_type, {a.d, a.n_kv, a.kv_heads, 1});
          ggml_tensor* v = in.uniform(a.kv_type, {a.d, a.n_kv, a.kv_heads, 1});
          const int64_t padded = (a.n_q + 7) / 8 * 8;
          ggml_tensor* mask =
              a.mask ? in.values(GGML_TYPE_F16, {a.n_kv, padded, 1, 1}, causal_mask(a.n_kv, padded)) : nullptr;
          return ggml_flash_attn_ext(ctx, q, k, v, mask, 1.0f / std::sqrt(static_cast<float>(a.d)), 0.0f, a.softcap);
        },
        tol, tol);
  }

  // mul_mat: the vector form (one column) and the tiled form, odd sizes, batches with repeated
  // weights, a transposed activation, every weight type.
  struct Product {
    ggml_type type;
    int64_t k, m, n, a2, b2, b3;
    Layout b_layout;
    ggml_type b_type = GGML_TYPE_F32;
  };
  const Product products[] = {
      {GGML_TYPE_F32, 70, 37, 1, 1, 1, 1, Layout::Contiguous},
      {GGML_TYPE_F32, 70, 37, 19, 1, 1, 1, Layout::Contiguous},
      {GGML_TYPE_F32, 33, 17, 5, 2, 6, 1, Layout::Permuted},
      {GGML_TYPE_F32, 130, 3, 40, 1, 2, 3, Layout::Permuted},
      {GGML_TYPE_F16, 70, 37, 1, 1, 1, 1, Layout::Contiguous},
      {GGML_TYPE_F16, 96, 41, 23, 3, 6, 1, Layout::Contiguous},
      {GGML_TYPE_F16, 33, 5, 17, 1, 2, 2, Layout::Permuted},
      {GGML_TYPE_F16, 54, 9, 1, 1, 1, 1, Layout::Contiguous, GGML_TYPE_F16},
      {GGML_TYPE_F16, 54, 21, 30, 1, 1, 1, Layout::Contiguous, GGML_TYPE_F16},
      {GGML_TYPE_Q8_0, 64, 29, 1, 1, 1, 1, Layout::Contiguous},
      {GGML_TYPE_Q8_0, 96, 31, 13, 2, 4, 1, Layout::Contiguous},
      {GGML_TYPE_Q4_K, 256, 19, 1, 1, 1, 1, Layout::Contiguous},
      {GGML_TYPE_Q4_K, 512, 23, 9, 1, 2, 1, Layout::Contiguous},
  };
  for (const Product& p : products) {
    const std::string name = std::string("mul_mat_") + ggml_type_name(p.type) + "_k" + std::to_string(p.k) + "_m" +
                             std::to_string(p.m) + "_n" + std::to_string(p.n) + "_b" + std::to_string(p.b2) + "x" +
                             std::to_string(p.b3) + "_" + ggml_test::layout_name(p.b_layout) +
                             (p.b_type == GGML_TYPE_F16 ? "_f16_activations" : "");
    auto product = [p](ggml_context* ctx, OpInputs& in) {
      ggml_tensor* a = in.uniform(p.type, {p.k, p.m, p.a2, 1});
      ggml_tensor* b = in.uniform(p.b_type, {p.k, p.n, p.b2, p.b3}, p.b_layout);
      return ggml_mul_mat(ctx, a, b);
    };
    if (!ggml_is_quantized(p.type)) {
      add(name, product, kSumTol, kSumTol);
      continue;
    }
    // Against the CPU's own product, and, more tightly, against the F32 product over the
    // CPU's decoding of the same blocks.
    add(name, product, quantised_activation_tol(p.k), 1e-2);
    add(name + "_decoded", product, kSumTol, kSumTol, [p](ggml_context* ctx, OpInputs& in) {
      ggml_tensor* a = in.uniform(p.type, {p.k, p.m, p.a2, 1});
      ggml_tensor* b = in.uniform(GGML_TYPE_F32, {p.k, p.n, p.b2, p.b3}, p.b_layout);
      ggml_tensor* decoded = ggml_cpy(ctx, a, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, p.k, p.m, p.a2, 1));
      return ggml_mul_mat(ctx, decoded, b);
    });
  }
  return cases;
}

std::string first_values(const std::vector<double>& values) {
  std::string text;
  for (size_t i = 0; i < values.size() && i < 4; ++i) {
    text += (i > 0 ? ", " : "") + std::to_string(values[i]);
  }
  return text;
}

class VulkanOps : public ::testing::TestWithParam<VulkanOpCase> {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_VULKAN_DEVICE();
    backend_.reset(ggml_backend_dev_init(ggml_test::first_vulkan_device(), nullptr));
    ASSERT_NE(backend_, nullptr);
  }

  ggml_test::BackendPtr backend_;
};

TEST_P(VulkanOps, MatchesTheCpu) {
  const VulkanOpCase& c = GetParam();
  const ggml_test::OpRun run = ggml_test::run_against_cpu(backend_.get(), c.build, 1234, c.reference);
  ASSERT_TRUE(run.supported) << "the device refuses " << run.nodes;
  ASSERT_EQ(run.status, GGML_STATUS_SUCCESS) << run.nodes;
  // An exact case still allows nothing: the ratio is then infinite for any difference.
  const double abs_tol = c.abs_tol > 0 ? c.abs_tol : 1e-30;
  const double ratio = ggml_test::worst_error_ratio(run.actual, run.expected, abs_tol, c.rel_tol);
  EXPECT_LE(ratio, 1.0) << run.nodes << "; first elements " << first_values(run.actual) << " against the CPU's "
                        << first_values(run.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, VulkanOps, ::testing::ValuesIn(op_cases()),
                         [](const ::testing::TestParamInfo<VulkanOpCase>& info) { return info.param.name; });

}  // namespace
