// The Vulkan device's element-wise, copy, row, normalisation, softmax, rope and layout ops
// against the CPU kernels on the same inputs: odd sizes, non-contiguous views and broadcasts,
// each within its kind's tolerance. Also the one test every op table runs.
#include "ggml.h"

#include <gtest/gtest.h>

#include "ggml-compat/tests/helpers/vulkan_op_table.h"

#include <string>
#include <vector>

namespace {

using namespace ggml_test;

// Builds one table of cases, each a name, a closure that creates its inputs through OpInputs and
// returns the result tensor, and an absolute and a relative tolerance. Nothing is computed here:
// the closures are stored, the table is handed over at the end, and the parameterised test below
// passes each case to expect_matches_cpu. Because a closure runs long after this function has
// returned, it has to capture loop variables and table entries by value. Operations that merely
// move or select values ask for kExact; those that round, sum or call transcendental functions get
// a wider kind of tolerance.
std::vector<VulkanOpCase> element_cases() {
  VulkanOpTable table;
  auto add = [&table](std::string name, OpBuilder build, double abs_tol, double rel_tol) {
    table.add(std::move(name), std::move(build), abs_tol, rel_tol);
  };

  // add / mul: same shapes, broadcast rows and heads, and non-contiguous operands.
  for (ggml_op op : {GGML_OP_ADD, GGML_OP_SUB, GGML_OP_MUL, GGML_OP_DIV}) {
    const std::string tag = op == GGML_OP_ADD ? "add" : op == GGML_OP_SUB ? "sub" : op == GGML_OP_MUL ? "mul" : "div";
    // Captures op by value, and the cases below copy this lambda in turn, since the loop variable
    // is gone by the time a builder runs.
    auto binary = [op](ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
      switch (op) {
        case GGML_OP_ADD: return ggml_add(ctx, a, b);
        case GGML_OP_SUB: return ggml_sub(ctx, a, b);
        case GGML_OP_MUL: return ggml_mul(ctx, a, b);
        // GGML_OP_DIV is what reaches the default, and the chain that picks the tag ends the same
        // way. A further op in the loop needs a branch in both places, or it would be built and
        // named as a division.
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
          // The second operand has size 1 in dimensions 1 and 3, so its rows are reused 5 times
          // and its outer blocks twice, while dimension 2 still advances. This catches a shader
          // that wraps the wrong index.
          return binary(ctx, in.uniform(GGML_TYPE_F32, {33, 5, 3, 2}), in.uniform(GGML_TYPE_F32, {33, 1, 3, 1}));
        },
        kArithmeticTol, kArithmeticTol);
    add(
        tag + "_bias_row",
        [binary](ggml_context* ctx, OpInputs& in) {
          // One row of 7 is applied to all 11 rows of an operand whose own elements are not
          // contiguous, so the two sides step through memory differently.
          return binary(ctx, in.uniform(GGML_TYPE_F32, {7, 11, 1, 1}, Layout::Transposed),
                        in.uniform(GGML_TYPE_F32, {7, 1, 1, 1}));
        },
        kArithmeticTol, kArithmeticTol);
    add(
        tag + "_permuted",
        [binary](ggml_context* ctx, OpInputs& in) {
          // Both operands are strided, each in its own way, so neither side can be walked with the
          // strides of the other.
          return binary(ctx, in.uniform(GGML_TYPE_F32, {9, 4, 6, 1}, Layout::Permuted),
                        in.uniform(GGML_TYPE_F32, {9, 4, 6, 1}, Layout::Transposed));
        },
        kArithmeticTol, kArithmeticTol);
  }
  add(
      "add_large",
      [](ggml_context* ctx, OpInputs& in) {
        // 1031 x 301 is 310331 elements, and 1031 is prime, so no power-of-two workgroup divides
        // the row evenly and the last group is part full.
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
        // The range reaches well into both tails, where gelu is practically 0 on the left and x
        // itself on the right, as well as the curved middle.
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
    // Bounds handed to in.uniform for the input values.
    float lo, hi;
  };
  // log starts at 0.01 to stay off its pole at zero, while sqrt may include 0. exp over -10 to 10
  // yields results from about 4.5e-5 to 22026, so it exercises both small and large magnitudes.
  const Function functions[] = {
      {"sigmoid", ggml_sigmoid, -15.0f, 15.0f}, {"tanh", ggml_tanh, -5.0f, 5.0f}, {"sqr", ggml_sqr, -3.0f, 3.0f},
      {"sqrt", ggml_sqrt, 0.0f, 9.0f},          {"log", ggml_log, 0.01f, 20.0f},  {"exp", ggml_exp, -10.0f, 10.0f},
      {"neg", ggml_neg, -1.0f, 1.0f},           {"abs", ggml_abs, -1.0f, 1.0f},
  };
  for (const Function& f : functions) {
    add(
        f.tag,
        [f](ggml_context* ctx, OpInputs& in) {
          // f is a copy: the functions array is local and no longer exists when the builder runs.
          return f.apply(ctx, in.uniform(GGML_TYPE_F32, {45, 3, 2, 1}, Layout::Permuted, f.lo, f.hi));
        },
        kTranscendentalTol, kTranscendentalTol);
  }
  add(
      "relu",
      [](ggml_context* ctx, OpInputs& in) {
        // relu returns either its input or zero, so no rounding can excuse a difference.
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
            // The shapes agree but the strides differ on the two sides, so the copy has to go by
            // logical index and not by memory order. When the types differ, an exact match also
            // requires both backends to convert in the same way.
            return ggml_cpy(ctx, in.uniform(from, {19, 6, 2, 1}, Layout::Permuted),
                            in.uniform(to, {19, 6, 2, 1}, Layout::Transposed));
          },
          kExact, kExact);
      add(
          tag + "_reshaped",
          [from, to](ggml_context* ctx, OpInputs& in) {
            // ggml_cpy needs equal element counts, not equal shapes: 12 x 5 x 3 and 30 x 6 are
            // both 180. Elements pair up in logical order, so destination row 1 begins with source
            // element 30, which is column 6 of source row 2, and rows split across each other.
            return ggml_cpy(ctx, in.uniform(from, {12, 5, 3, 1}), in.uniform(to, {30, 6, 1, 1}));
          },
          kExact, kExact);
    }
  }
  add(
      "cont_permuted_f32",
      [](ggml_context* ctx, OpInputs& in) {
        // The arguments say where each axis goes: 7 moves to position 2, 5 to 0 and 3 to 1, giving
        // a {5, 3, 7, 2} view that ggml_cont then packs.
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
        // Takes columns 3 to 9 of the first five rows, so the view starts 12 bytes in and its rows
        // stay 40 bytes apart although each holds 28 bytes. The offset and the row stride both
        // have to be honoured.
        return ggml_dup(ctx, ggml_view_2d(ctx, a, 7, 5, a->nb[1], 3 * sizeof(float)));
      },
      kExact, kExact);

  // get_rows of every row type, with repeated indices and batches of index lists. Q4_K rows are
  // whole 256-element blocks; the CPU decodes d * sc * q - dmin * m in the same single-precision
  // steps, so these gathers are exact too.
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K}) {
    // Quantised rows must be whole blocks: 64 is two Q8_0 blocks of 32.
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
          // Dimension 1 of the indices pairs with dimension 2 of the data: index list i reads from
          // layer i. Five indices for each of three layers make the 15 values, and the result is
          // {2 * width, 5, 3}.
          return ggml_get_rows(ctx, in.uniform(type, {2 * width, 7, 3, 1}),
                               in.values(GGML_TYPE_I32, {5, 3, 1, 1}, row_indices(15, 7)));
        },
        kExact, kExact);
  }

  // set_rows into a cache of another type, with I32 and I64 indices and repeated index lists.
  struct RowWrite {
    ggml_type from, to, index;
    // Layers in both the cache and the rows written to it.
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
          // The result of ggml_set_rows is a view of this whole cache, so the eight rows that are
          // not written have to keep their values too.
          ggml_tensor* cache = in.uniform(w.to, {33, 12, w.batches, 1});
          ggml_tensor* rows = in.uniform(w.from, {33, 4, w.batches, 1});
          // The indices are out of order and include the first and last of the 12 rows. They are
          // distinct, so the result does not depend on which write lands last. The single list
          // serves every batch.
          return ggml_set_rows(ctx, cache, rows, in.values(w.index, {4, 1, 1, 1}, {7, 0, 11, 3}));
        },
        kExact, kExact);
  }

  // norm and rms_norm over odd rows, permuted input.
  add(
      "norm",
      [](ggml_context* ctx, OpInputs& in) {
        // The values centre near 1 rather than 0, so leaving out the mean subtraction would show.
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
        // The last two arguments are the scale on the logits and the largest ALiBi bias; 0 turns
        // the bias off.
        return ggml_soft_max_ext(ctx, in.uniform(GGML_TYPE_F32, {67, 5, 3, 1}, Layout::Contiguous, -8.0f, 8.0f),
                                 nullptr, 0.7f, 0.0f);
      },
      kTranscendentalTol, kSumTol);
  for (ggml_type mask_type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    add(
        std::string("soft_max_mask_") + ggml_type_name(mask_type),
        [mask_type](ggml_context* ctx, OpInputs& in) {
          // The scale applies to the logits before the mask is added: -5 to 5 shrinks to about
          // -0.625 to 0.625, while the mask keeps its full -2 to 0. Scaling the mask as well would
          // give a clearly different result. One mask layer serves all four heads.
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
        // A bias of 8 multiplies the mask by a slope per head. Six heads is not a power of two, so
        // the slopes come in two runs: heads 0 to 3 get 1/4, 1/16, 1/64 and 1/256, and heads 4 and
        // 5 get 1/2 and 1/8.
        return ggml_soft_max_ext(ctx, in.uniform(GGML_TYPE_F32, {40, 3, 6, 1}, Layout::Contiguous, -4.0f, 4.0f),
                                 in.uniform(GGML_TYPE_F16, {40, 3, 1, 1}, Layout::Contiguous, -3.0f, 0.0f), 0.5f, 8.0f);
      },
      kTranscendentalTol, kSumTol);
  add(
      "soft_max_sinks",
      [](ggml_context* ctx, OpInputs& in) {
        ggml_tensor* out = ggml_soft_max_ext(
            ctx, in.uniform(GGML_TYPE_F32, {25, 4, 3, 1}, Layout::Contiguous, -4.0f, 4.0f), nullptr, 1.0f, 0.0f);
        // Attaches one sink logit per head, hence 3 values for the 3 in dimension 2, and has to
        // happen before the graph is computed. A sink joins the maximum and the sum but has no
        // output column, so rows add up to less than 1. Values up to 6 can outweigh logits that
        // stop at 4.
        ggml_soft_max_add_sinks(out, in.uniform(GGML_TYPE_F32, {3, 1, 1, 1}, Layout::Contiguous, -2.0f, 6.0f));
        return out;
      },
      kTranscendentalTol, kSumTol);

  // rope: both pair forms, all or part of each row rotated, F16 rows, frequency factors, YaRN.
  struct Rope {
    const char* tag;
    ggml_type type;
    int mode;
    // Leading elements of each row that are rotated; the rest pass through unchanged.
    int n_dims;
    // Whether to pass frequency factors. The builder makes 16 of them, one per rotated pair, so
    // this goes with n_dims of 32.
    bool factors;
    // Non-zero turns on the YaRN mix, and the builder then also lowers the frequency scale to
    // 0.25.
    float ext_factor;
  };
  // The normal form rotates neighbours such as elements 0 and 1, while neox pairs element i with i
  // + n_dims / 2: 0 with 32 at 64 dims, 0 with 12 at 24.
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
          // One position for each of the 5 entries in dimension 2. They are not in order, so a
          // shader that used the index in place of the stored position would fail.
          ggml_tensor* positions = in.values(GGML_TYPE_I32, {5, 1, 1, 1}, {0, 3, 17, 40, 2});
          // Factors divide the rotation frequencies, so the range stays clear of zero.
          ggml_tensor* factors =
              r.factors ? in.uniform(GGML_TYPE_F32, {16, 1, 1, 1}, Layout::Contiguous, 1.0f, 4.0f) : nullptr;
          return ggml_rope_ext(ctx, x, positions, factors, r.n_dims, r.mode, 4096, 10000.0f,
                               r.ext_factor != 0 ? 0.25f : 1.0f, r.ext_factor, 1.0f, 32.0f, 1.0f);
        },
        r.type == GGML_TYPE_F16 ? kHalfTol : kTranscendentalTol,
        r.type == GGML_TYPE_F16 ? kHalfTol : kTranscendentalTol);
  }

  // repeat, fill, swiglu, pad and concat.
  add(
      "repeat_f32",
      [](ggml_context* ctx, OpInputs& in) {
        // The second tensor supplies the target shape alone; its values are not read.
        return ggml_repeat(ctx, in.uniform(GGML_TYPE_F32, {5, 1, 3, 1}), in.uniform(GGML_TYPE_F32, {5, 4, 3, 2}));
      },
      kExact, kExact);
  add(
      "repeat_f16",
      [](ggml_context* ctx, OpInputs& in) {
        // Each one-element row is stretched to 9, and the three rows are repeated twice in each of
        // two layers.
        return ggml_repeat(ctx, in.uniform(GGML_TYPE_F16, {1, 3, 1, 1}), in.uniform(GGML_TYPE_F16, {9, 6, 2, 1}));
      },
      kExact, kExact);
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    add(
        std::string("fill_") + ggml_type_name(type),
        [type](ggml_context* ctx, OpInputs& in) {
          // -2.375 is exactly representable in F16 as well as F32, so both types can be held to an
          // exact match.
          return ggml_fill(ctx, in.uniform(type, {7, 3, 2, 1}), -2.375f);
        },
        kExact, kExact);
  }
  add(
      "swiglu",
      [](ggml_context* ctx, OpInputs& in) {
        // The row is split in two, silu of the first 33 elements times the other 33, so the output
        // rows are half as wide as the input.
        return ggml_swiglu(ctx, in.uniform(GGML_TYPE_F32, {66, 5, 2, 1}, Layout::Contiguous, -6.0f, 6.0f));
      },
      kTranscendentalTol, kTranscendentalTol);
  add(
      "pad",
      [](ggml_context* ctx, OpInputs& in) {
        // The amounts are left and right pairs per dimension: {7, 5, 3, 1} grows to {10, 8, 5, 2}.
        // Left padding in dimensions 0 and 2 shifts the data, which padding on the right alone
        // would not test.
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
          // These are element counts, not byte strides as in a tensor's nb. The second operand
          // must match the first except along dim, where it has 3: for dim 0 it is {3, 4, 3, 2}
          // and the result {8, 4, 3, 2}.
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
        // Joins 4 rows and 2 rows into 6, with each source laid out differently in memory.
        return ggml_concat(ctx, in.uniform(GGML_TYPE_F16, {6, 4, 3, 1}, Layout::Permuted),
                           in.uniform(GGML_TYPE_F16, {6, 2, 3, 1}, Layout::Transposed), 1);
      },
      kExact, kExact);

  return table.take();
}

}  // namespace

namespace ggml_test {

// Defined once for the VulkanOps suite. Another source linked into the same test binary adds its
// cases by instantiating the suite, as the products table does, and must not define this test
// again.
TEST_P(VulkanOps, MatchesTheCpu) { expect_matches_cpu(backend_.get(), GetParam()); }

// gtest calls element_cases() while registering tests, before a fixture has set up a backend, so
// building the table must not need a device. The names vulkan_case_name yields have to be unique
// within this instantiation.
INSTANTIATE_TEST_SUITE_P(Elements, VulkanOps, ::testing::ValuesIn(element_cases()), vulkan_case_name);

}  // namespace ggml_test
