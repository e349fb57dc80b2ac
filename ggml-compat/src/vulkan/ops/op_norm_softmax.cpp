// The row operations: norm and rms_norm, and soft_max_ext with its optional F32 or F16 mask,
// ALiBi slopes and sinks.
// One workgroup per row, so the row counts of dimensions 1 to 3 must each fit a grid dimension.
#include "ggml-compat/src/vulkan/ops/op_common.h"
#include "ggml-compat/src/vulkan/ops/op_families.h"
#include "ggml-compat/src/vulkan/vk_recorder.h"

#include <bit>
#include <cmath>

namespace ggml_compat::vulkan {
namespace {

// Tests each dimension by itself, not their product, because each becomes one dimension of the
// dispatch grid. The row length ne[0] is not limited here.
bool row_grid(const ggml_tensor* t) {
  return t->ne[1] <= kMaxGroups && t->ne[2] <= kMaxGroups && t->ne[3] <= kMaxGroups;
}

bool rows_f32(const ggml_tensor* node) {
  const ggml_tensor* a = node->src[0];
  return is_type(node, GGML_TYPE_F32) && is_type(a, GGML_TYPE_F32) && ggml_are_same_shape(a, node) && row_grid(node);
}

// Dimensions 1 to 3 become the grid: a 512 x 10 x 4 x 1 node gives 10, 4 and 1 groups. The
// narrowing loses nothing once row_grid has passed.
void row_groups(const ggml_tensor* t, uint32_t (&groups)[3]) {
  for (int i = 0; i < 3; ++i) {
    groups[i] = static_cast<uint32_t>(t->ne[i + 1]);
  }
}

}  // namespace

bool norm_supported(const ggml_tensor* node) { return rows_f32(node); }

bool record_norm(Recorder& recorder, const ggml_tensor* node) {
  const ggml_tensor* a = node->src[0];
  OpParams params;
  shape_of(node, params.ne);
  // The epsilon that keeps the division from reaching zero.
  params.f0 = param_f32(node, 0);
  Binding ba, bd;
  if (!recorder.bind(a, 4, ba) || !recorder.bind(node, 4, bd) || !strides_of(a, params.a_nb) ||
      !strides_of(node, params.d_nb)) {
    return false;
  }
  uint32_t groups[3];
  row_groups(node, groups);
  // Any operation other than GGML_OP_NORM gets rms_norm, so only these two may be sent here.
  return recorder.dispatch(node->op == GGML_OP_NORM ? "norm" : "rms_norm", ba, Binding{}, Binding{}, bd, params,
                           groups);
}

bool soft_max_supported(const ggml_tensor* node) {
  const ggml_tensor* mask = node->src[1];
  const ggml_tensor* sinks = node->src[2];
  // Sinks need at least one value for each index of dimension 2, the heads.
  if (!rows_f32(node) || (sinks != nullptr && (!is_type(sinks, GGML_TYPE_F32) || sinks->ne[0] < node->ne[2]))) {
    return false;
  }
  return mask == nullptr || is_type(mask, GGML_TYPE_F32) || is_type(mask, GGML_TYPE_F16);
}

bool record_soft_max(Recorder& recorder, const ggml_tensor* node) {
  const ggml_tensor* a = node->src[0];
  const ggml_tensor* mask = node->src[1];
  const ggml_tensor* sinks = node->src[2];
  OpParams params;
  shape_of(node, params.ne);
  params.f0 = param_f32(node, 0);
  const float max_bias = param_f32(node, 1);
  params.f1 = max_bias;
  if (max_bias > 0.0f) {
    // The slopes' bases, as the CPU computes them.
    const uint32_t n_head_log2 = 1u << static_cast<int>(std::floor(std::log2(static_cast<double>(node->ne[2]))));
    // n_head_log2 is the largest power of two not above the head count, despite its name. With 12
    // heads it is 8, and a max_bias of 8 then gives m0 = 2^-1 = 0.5 and m1 = 2^-0.5, about 0.707.
    const float m0 = std::pow(2.0f, -max_bias / static_cast<float>(n_head_log2));
    const float m1 = std::pow(2.0f, -(max_bias / 2.0f) / static_cast<float>(n_head_log2));
    params.a_ne[0] = n_head_log2;
    // The slot is an integer, so the float's bits are stored unchanged; a numeric conversion would
    // turn 0.5 into 0.
    params.a_ne[1] = std::bit_cast<uint32_t>(m0);
    params.a_ne[2] = std::bit_cast<uint32_t>(m1);
  }
  Binding ba, bm, bs, bd;
  if (sinks != nullptr) {
    params.u1 = 1;
    // The step between sinks in 4-byte words, 1 when packed. The slopes use slots 0 to 2, so both
    // can be present together.
    params.a_ne[3] = static_cast<uint32_t>(sinks->nb[0] / 4);
    if (!recorder.bind(sinks, 4, bs)) {
      return false;
    }
  }
  if (!recorder.bind(a, 4, ba) || !recorder.bind(node, 4, bd) || !strides_of(a, params.a_nb) ||
      !strides_of(node, params.d_nb)) {
    return false;
  }
  if (mask != nullptr) {
    // Tells the shader that a mask is bound; its own shape and strides go along because they may
    // differ from the node's.
    params.u0 = 1;
    shape_of(mask, params.b_ne);
    if (!recorder.bind(mask, word_size(mask->type), bm) || !strides_of(mask, params.b_nb)) {
      return false;
    }
  }
  // is_type is false for null, so a node without a mask takes the F32 shader.
  const char* shader = is_type(mask, GGML_TYPE_F16) ? "soft_max_f16" : "soft_max_f32";
  uint32_t groups[3];
  row_groups(node, groups);
  return recorder.dispatch(shader, ba, bm, bs, bd, params, groups);
}

}  // namespace ggml_compat::vulkan
