// Rotary position embedding: pairs of the first n_dims elements of each row are rotated by an angle
// that falls geometrically with the pair index. NORMAL pairs adjacent elements, NEOX the two halves.
// The angle follows the CPU convention: theta_0 = position, theta_{i+1} = theta_i * base^(-2/n_dims)
// in float, then cos and sin from libm; F16 rows are widened and rounded back. The rotation itself
// runs in the vector families.
#include "ggml-compat/src/cpu/ops.h"
#include "ggml-compat/src/cpu/row_io.h"
#include "ggml-compat/src/cpu/vec_math.h"
#include "ggml-compat/src/graph/tensor_impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ggml_core {

namespace {

struct RopeParams {
  int n_dims;
  int mode;
  int n_ctx_orig;
  float freq_base;
  float freq_scale;
  float ext_factor;
  float attn_factor;
  float beta_fast;
  float beta_slow;
};

RopeParams read_params(const ggml_tensor* dst) {
  RopeParams r{};
  r.n_dims = get_op_param_i32(dst, 1);
  r.mode = get_op_param_i32(dst, 2);
  r.n_ctx_orig = get_op_param_i32(dst, 4);
  r.freq_base = get_op_param_f32(dst, 5);
  r.freq_scale = get_op_param_f32(dst, 6);
  r.ext_factor = get_op_param_f32(dst, 7);
  r.attn_factor = get_op_param_f32(dst, 8);
  r.beta_fast = get_op_param_f32(dst, 9);
  r.beta_slow = get_op_param_f32(dst, 10);
  return r;
}

// Pair index at which extrapolation gives way to interpolation for a given beta (YaRN).
float yarn_corr_dim(int n_dims, int n_ctx_orig, float beta, float base) {
  return static_cast<float>(n_dims) *
         std::log(static_cast<float>(n_ctx_orig) / (beta * 2.0f * static_cast<float>(M_PI))) / (2.0f * std::log(base));
}

struct YarnRange {
  float low;
  float high;
};

YarnRange yarn_range(const RopeParams& r) {
  const float low = std::floor(yarn_corr_dim(r.n_dims, r.n_ctx_orig, r.beta_fast, r.freq_base));
  const float high = std::ceil(yarn_corr_dim(r.n_dims, r.n_ctx_orig, r.beta_slow, r.freq_base));
  return {std::max(0.0f, low), std::min(static_cast<float>(r.n_dims - 1), high)};
}

float yarn_ramp(const YarnRange& range, int64_t pair) {
  const float y = (static_cast<float>(pair) - range.low) / std::max(0.001f, range.high - range.low);
  return 1.0f - std::min(1.0f, std::max(0.0f, y));
}

bool mode_supported(int mode) { return mode == GGML_ROPE_TYPE_NORMAL || mode == GGML_ROPE_TYPE_NEOX; }

// The rotation as out[e] = x[e] * c[e] + x[partner(e)] * s[e], where the partner is the other
// element of e's pair and s carries the sign: the first of a pair gets -sin. The angle depends only
// on the position, so heads sharing one reuse the factors. Written this way each element is one
// product plus one product, in the same order in every family, so all give the same bits.
void rotation_factors(const ggml_tensor* dst, const RopeParams& r, int32_t position, float* c, float* s) {
  const ggml_tensor* factors = dst->src[2];
  const int64_t n_pairs = r.n_dims / 2;
  const bool neox = r.mode == GGML_ROPE_TYPE_NEOX;
  const float theta_scale = std::pow(r.freq_base, -2.0f / static_cast<float>(r.n_dims));
  const YarnRange range = r.ext_factor != 0.0f ? yarn_range(r) : YarnRange{0.0f, 0.0f};
  float mscale = r.attn_factor;
  if (r.ext_factor != 0.0f) {
    mscale *= 1.0f + 0.1f * std::log(1.0f / r.freq_scale);
  }
  float theta = static_cast<float>(position);
  for (int64_t i = 0; i < n_pairs; ++i) {
    float factor = 1.0f;
    if (factors != nullptr) {
      std::memcpy(&factor, static_cast<const char*>(factors->data) + i * factors->nb[0], sizeof factor);
    }
    const float theta_extrap = theta / factor;
    const float theta_interp = r.freq_scale * theta_extrap;
    float angle = theta_interp;
    if (r.ext_factor != 0.0f) {
      const float mix = yarn_ramp(range, i) * r.ext_factor;
      angle = theta_interp * (1.0f - mix) + theta_extrap * mix;
    }
    const float cos_a = std::cos(angle) * mscale;
    const float sin_a = std::sin(angle) * mscale;
    const int64_t first = neox ? i : 2 * i;
    const int64_t second = neox ? i + n_pairs : 2 * i + 1;
    c[first] = cos_a;
    c[second] = cos_a;
    s[first] = -sin_a;
    s[second] = sin_a;
    theta *= theta_scale;
  }
}

using RowRotator = void (*)(float* w, const float* c, const float* s, int n_dims);

void rotate_adjacent(float* w, const float* c, const float* s, int n_dims) {
  for (int e = 0; e < n_dims; e += 2) {
    const float x0 = w[e];
    const float x1 = w[e + 1];
    w[e] = x0 * c[e] + x1 * s[e];
    w[e + 1] = x1 * c[e + 1] + x0 * s[e + 1];
  }
}

void rotate_halves(float* w, const float* c, const float* s, int n_dims) {
  const int half = n_dims / 2;
  for (int i = 0; i < half; ++i) {
    const float x0 = w[i];
    const float x1 = w[i + half];
    w[i] = x0 * c[i] + x1 * s[i];
    w[i + half] = x1 * c[i + half] + x0 * s[i + half];
  }
}

#if GGML_VEC_X86

// Plain multiplies and adds, never fused, to match the portable family bit for bit.
GGML_TARGET_AVX2 void rotate_adjacent_avx2(float* w, const float* c, const float* s, int n_dims) {
  int e = 0;
  for (; e + 8 <= n_dims; e += 8) {
    const __m256 x = _mm256_loadu_ps(w + e);
    const __m256 partner = _mm256_permute_ps(x, 0xB1);  // swap within each pair
    const __m256 out =
        _mm256_add_ps(_mm256_mul_ps(x, _mm256_loadu_ps(c + e)), _mm256_mul_ps(partner, _mm256_loadu_ps(s + e)));
    _mm256_storeu_ps(w + e, out);
  }
  rotate_adjacent(w + e, c + e, s + e, n_dims - e);
}

GGML_TARGET_AVX2 void rotate_halves_avx2(float* w, const float* c, const float* s, int n_dims) {
  const int half = n_dims / 2;
  float* hi = w + half;
  int i = 0;
  for (; i + 8 <= half; i += 8) {
    const __m256 x0 = _mm256_loadu_ps(w + i);
    const __m256 x1 = _mm256_loadu_ps(hi + i);
    _mm256_storeu_ps(
        w + i, _mm256_add_ps(_mm256_mul_ps(x0, _mm256_loadu_ps(c + i)), _mm256_mul_ps(x1, _mm256_loadu_ps(s + i))));
    _mm256_storeu_ps(hi + i, _mm256_add_ps(_mm256_mul_ps(x1, _mm256_loadu_ps(c + half + i)),
                                           _mm256_mul_ps(x0, _mm256_loadu_ps(s + half + i))));
  }
  for (; i < half; ++i) {
    const float x0 = w[i];
    const float x1 = hi[i];
    w[i] = x0 * c[i] + x1 * s[i];
    hi[i] = x1 * c[half + i] + x0 * s[half + i];
  }
}

GGML_TARGET_AVX512 void rotate_adjacent_avx512(float* w, const float* c, const float* s, int n_dims) {
  int e = 0;
  for (; e + 16 <= n_dims; e += 16) {
    const __m512 x = _mm512_loadu_ps(w + e);
    const __m512 partner = _mm512_permute_ps(x, 0xB1);
    const __m512 out =
        _mm512_add_ps(_mm512_mul_ps(x, _mm512_loadu_ps(c + e)), _mm512_mul_ps(partner, _mm512_loadu_ps(s + e)));
    _mm512_storeu_ps(w + e, out);
  }
  rotate_adjacent_avx2(w + e, c + e, s + e, n_dims - e);
}

GGML_TARGET_AVX512 void rotate_halves_avx512(float* w, const float* c, const float* s, int n_dims) {
  const int half = n_dims / 2;
  float* hi = w + half;
  int i = 0;
  for (; i + 16 <= half; i += 16) {
    const __m512 x0 = _mm512_loadu_ps(w + i);
    const __m512 x1 = _mm512_loadu_ps(hi + i);
    _mm512_storeu_ps(
        w + i, _mm512_add_ps(_mm512_mul_ps(x0, _mm512_loadu_ps(c + i)), _mm512_mul_ps(x1, _mm512_loadu_ps(s + i))));
    _mm512_storeu_ps(hi + i, _mm512_add_ps(_mm512_mul_ps(x1, _mm512_loadu_ps(c + half + i)),
                                           _mm512_mul_ps(x0, _mm512_loadu_ps(s + half + i))));
  }
  for (; i < half; ++i) {
    const float x0 = w[i];
    const float x1 = hi[i];
    w[i] = x0 * c[i] + x1 * s[i];
    hi[i] = x1 * c[half + i] + x0 * s[half + i];
  }
}

#endif

RowRotator pick_rotator(int vec_level, bool neox) {
#if GGML_VEC_X86
  if (vec_level >= kVecAvx512) {
    return neox ? rotate_halves_avx512 : rotate_adjacent_avx512;
  }
  if (vec_level >= kVecAvx2) {
    return neox ? rotate_halves_avx2 : rotate_adjacent_avx2;
  }
#else
  (void)vec_level;
#endif
  return neox ? rotate_halves : rotate_adjacent;
}

}  // namespace

bool rope_supported(const ggml_tensor* dst) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* positions = dst->src[1];
  const ggml_tensor* factors = dst->src[2];
  if (a == nullptr || positions == nullptr) {
    return false;
  }
  if ((a->type != GGML_TYPE_F32 && a->type != GGML_TYPE_F16) || dst->type != a->type || !ggml_are_same_shape(a, dst)) {
    return false;
  }
  if (a->nb[0] != ggml_type_size(a->type) || dst->nb[0] != ggml_type_size(dst->type)) {
    return false;
  }
  if (positions->type != GGML_TYPE_I32 || positions->ne[0] < a->ne[2]) {
    return false;
  }
  const RopeParams r = read_params(dst);
  if (!mode_supported(r.mode) || r.n_dims <= 0 || r.n_dims % 2 != 0 || r.n_dims > a->ne[0]) {
    return false;
  }
  return factors == nullptr || (factors->type == GGML_TYPE_F32 && factors->ne[0] >= r.n_dims / 2);
}

void compute_rope(const ComputeParams& p, ggml_tensor* dst) {
  GGML_ASSERT(rope_supported(dst));
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* positions = dst->src[1];
  const RopeParams r = read_params(dst);
  const int64_t ne0 = a->ne[0];
  const bool neox = r.mode == GGML_ROPE_TYPE_NEOX;
  const RowRotator rotate = pick_rotator(p.vec_level, neox);

  // the row, then the per-element factors of the position last seen
  float* w = static_cast<float*>(p.scratch);
  float* c = w + ne0;
  float* sf = c + r.n_dims;
  bool have_position = false;
  int32_t cached_position = 0;
  int64_t r0, r1;
  split_range(ggml_nrows(a), p.ith, p.nth, r0, r1);
  for (int64_t row = r0; row < r1; ++row) {
    int64_t i1, i2, i3;
    row_coords(row, a, i1, i2, i3);
    int32_t position;
    std::memcpy(&position, static_cast<const char*>(positions->data) + i2 * positions->nb[0], sizeof position);
    if (!have_position || position != cached_position) {
      rotation_factors(dst, r, position, c, sf);
      have_position = true;
      cached_position = position;
    }
    load_row(a, row_ptr(a, i1, i2, i3), ne0, w);
    rotate(w, c, sf, r.n_dims);
    store_row(dst, row_ptr(dst, i1, i2, i3), ne0, w);
  }
}

}  // namespace ggml_core
