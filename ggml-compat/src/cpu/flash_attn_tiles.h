// Vector kernels of the tiled flash-attention recipe (op_flash_attn.cpp drives them). A tile holds
// up to kTileQueries queries and kTileKeys keys; keys are laid out transposed, [d_k][kTileKeys],
// so a vector of scores is a run of keys. Every score is one fused multiply-add chain over d_k
// from zero, whichever kernel variant computed it, so the grouping of queries into tiles (which
// changes with the thread count) never changes a bit of the result.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ggml_core {

inline constexpr int64_t kTileQueries = 48;
inline constexpr int64_t kTileKeys = 64;

struct FlashTileKernels {
  // s[i * kTileKeys + j] = q_i . k_j for i < n_q and all kTileKeys keys of kt (zero-padded).
  void (*scores)(const float* q, int64_t n_q, int64_t d_k, const float* kt, float* s);
  // row[j] = scale * row[j] + slope * mask[j] for j < n (mask F16, or NULL); returns the maximum.
  float (*finish_scores)(float* row, int64_t n, float scale, const uint16_t* mask, float slope);
  // row[j] = exp(row[j] - max) for j < n; returns their sum.
  float (*exp_row)(float* row, int64_t n, float max);
  // For each tile row r listed in rows[0..n_rows): o_r = o_r * alpha[r] + sum_j p_r[j] * v_j, in
  // key order j < n, one multiply then one fused multiply-add per key for every element; o_r is row r
  // of o (stride d_v, a multiple of 8), p_r row r of p (stride kTileKeys), v_j at v + j * v_stride.
  // Several rows share each value row loaded, which changes no row's operations.
  void (*accumulate_rows)(float* o, int64_t d_v, const int32_t* rows, int64_t n_rows, const float* alpha,
                          const float* p, int64_t n, const float* v, size_t v_stride);
};

// NULL when the processor lacks the family.
const FlashTileKernels* flash_tile_kernels(int vec_level);

}  // namespace ggml_core
