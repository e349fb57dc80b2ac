// rope on F32 or F16 rows, the adjacent-pair and the two-halves forms, with optional frequency
// factors and the YaRN ramp. The per-row constants are computed here as the CPU computes them.
#include "ggml-compat/src/vulkan/ops/op_common.h"
#include "ggml-compat/src/vulkan/ops/op_families.h"
#include "ggml-compat/src/vulkan/vk_recorder.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace ggml_compat::vulkan {
namespace {

int32_t param_i32(const ggml_tensor* t, int i) { return t->op_params[i]; }

// The pair index at which extrapolation gives way to interpolation, for one beta.
float corr_dim(int n_dims, int n_ctx_orig, float beta, float base) {
  // Pair i turns by base^(-2i/n_dims) per position; this solves for the i that makes beta full
  // turns over n_ctx_orig positions. With 128 dimensions, a context of 4096 and base 10000, beta
  // 32 gives about 20.9 and beta 1 about 45.0.
  return static_cast<float>(n_dims) *
         std::log(static_cast<float>(n_ctx_orig) / (beta * 2.0f * static_cast<float>(M_PI))) / (2.0f * std::log(base));
}

}  // namespace

bool rope_supported(const ggml_tensor* node) {
  const ggml_tensor* a = node->src[0];
  const ggml_tensor* positions = node->src[1];
  const ggml_tensor* factors = node->src[2];
  const bool plain = is_type(a, GGML_TYPE_F32) || is_type(a, GGML_TYPE_F16);
  if (!plain || node->type != a->type || !ggml_are_same_shape(a, node) || !is_type(positions, GGML_TYPE_I32)) {
    return false;
  }
  // Elements must be packed within a row, and there must be a position for each index of dimension
  // 2. The positions themselves may be strided, as record_rope passes their stride.
  if (a->nb[0] != ggml_type_size(a->type) || node->nb[0] != ggml_type_size(node->type) || positions->ne[0] < a->ne[2]) {
    return false;
  }
  const int n_dims = param_i32(node, 1);
  const int mode = param_i32(node, 2);
  // Dimensions are rotated in pairs, so n_dims must be even and no longer than the row.
  if ((mode != GGML_ROPE_TYPE_NORMAL && mode != GGML_ROPE_TYPE_NEOX) || n_dims <= 0 || n_dims % 2 != 0 ||
      n_dims > a->ne[0]) {
    return false;
  }
  // Factors are optional, one per pair: 128 rotated dimensions need at least 64.
  return factors == nullptr || (is_type(factors, GGML_TYPE_F32) && factors->ne[0] >= n_dims / 2);
}

bool record_rope(Recorder& recorder, const ggml_tensor* node) {
  const ggml_tensor* a = node->src[0];
  const ggml_tensor* positions = node->src[1];
  const ggml_tensor* factors = node->src[2];
  const int n_dims = param_i32(node, 1);
  const int n_ctx_orig = param_i32(node, 4);
  const float freq_base = param_f32(node, 5);
  const float freq_scale = param_f32(node, 6);
  const float ext_factor = param_f32(node, 7);
  const float attn_factor = param_f32(node, 8);
  const float beta_fast = param_f32(node, 9);
  const float beta_slow = param_f32(node, 10);

  OpParams params;
  shape_of(node, params.ne);
  // The ratio between the frequencies of neighbouring pairs: base 10000 with 4 dimensions gives
  // 0.01.
  params.f0 = std::pow(freq_base, -2.0f / static_cast<float>(n_dims));
  params.f1 = freq_scale;
  params.u0 = static_cast<uint32_t>(n_dims);
  // Bit 0 selects the two-halves form and bit 1 says factors are bound, so both together give 3.
  params.u1 = (param_i32(node, 2) == GGML_ROPE_TYPE_NEOX ? 1u : 0u) | (factors != nullptr ? 2u : 0u);
  float mscale = attn_factor;
  float low = 0.0f;
  float high = 0.0f;
  // Without extrapolation the ramp bounds stay 0 and the magnitude is attn_factor alone. Otherwise
  // a freq_scale of 0.25 multiplies it by about 1.139.
  if (ext_factor != 0.0f) {
    mscale *= 1.0f + 0.1f * std::log(1.0f / freq_scale);
    // The larger beta gives the lower bound. Rounding outwards turns 20.9 and 45.0 (45.03 before
    // rounding) into 20 and 46, and the clamps keep both within 0 and n_dims - 1.
    low = std::max(0.0f, std::floor(corr_dim(n_dims, n_ctx_orig, beta_fast, freq_base)));
    high = std::min(static_cast<float>(n_dims - 1), std::ceil(corr_dim(n_dims, n_ctx_orig, beta_slow, freq_base)));
  }
  // These slots are integers, so the floats go in bit for bit; a value cast would cut 0.5 to 0.
  // They are free because the positions' shape isn't sent.
  params.b_ne[0] = std::bit_cast<uint32_t>(ext_factor);
  params.b_ne[1] = std::bit_cast<uint32_t>(mscale);
  params.b_ne[2] = std::bit_cast<uint32_t>(low);
  params.b_ne[3] = std::bit_cast<uint32_t>(high);
  params.b_nb[0] = static_cast<uint32_t>(positions->nb[0] / 4);

  const uint32_t word = word_size(a->type);
  Binding ba, bb, bc, bd;
  if (!recorder.bind(a, word, ba) || !recorder.bind(positions, 4, bb) || !recorder.bind(node, word, bd) ||
      !strides_of(a, params.a_nb) || !strides_of(node, params.d_nb)) {
    return false;
  }
  if (factors != nullptr) {
    // a has the destination's shape, so a_ne is free to carry the factors' stride in 32-bit words.
    // Without factors, bc stays empty and bit 1 of u1 is clear.
    params.a_ne[0] = static_cast<uint32_t>(factors->nb[0] / 4);
    if (!recorder.bind(factors, 4, bc)) {
      return false;
    }
  }
  uint32_t groups[3];
  if (!grid_for(static_cast<uint64_t>(ggml_nelements(node)), 256, groups)) {
    return false;
  }
  return recorder.dispatch(a->type == GGML_TYPE_F32 ? "rope_f32" : "rope_f16", ba, bb, bc, bd, params, groups);
}

}  // namespace ggml_compat::vulkan
