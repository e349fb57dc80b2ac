// Vector kernels of flash attention's row recipe (op_flash_attn.cpp drives them): a block of keys
// of one query row at a time. The driver picks the keys the mask leaves, and the online softmax
// turns their scores into one (rescale, weight) pair per key; these kernels score the keys and
// fold the value rows into the running output, key by key in order, each element rounded exactly
// as the one-key-at-a-time update rounds it. Keeping the running output in registers over a block
// removes the store and reload between keys that otherwise bounds the step.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ggml_core {

// Keys scored and folded per block.
inline constexpr int64_t kRowBlockKeys = 128;
// Query rows (the heads of one decoder step, mostly) a thread takes together, a block of keys at
// a time: the heads of a key sit side by side in one model row, so they are read while near
// rather than in one pass a model row apart per head.
inline constexpr int kRowGroupMax = 8;
// Rows of a group folded in one pass over the same keys, their running outputs in registers.
inline constexpr int kFoldRowsMax = 4;

// Rows of a group that fold the same keys: per row its running output, its V rows and its
// (rescale, weight) pair per key.
struct FoldRows {
  int count;
  void* out[kFoldRowsMax];  // uint16_t* (F16) or float* (F32)
  const char* v_base[kFoldRowsMax];
  const float* rescale[kFoldRowsMax];
  const float* weight[kFoldRowsMax];
};

// Spans of whole 16-column vectors of query rows' outputs that fold the same keys: per span its
// running output and its V rows (both at the span's first column), the (rescale, weight) pairs of
// its row, and where its row's running sum is kept (NULL: another span of the row runs it).
inline constexpr int kFoldSpansMax = 3;
inline constexpr int kFoldSpanVectors = 4;
inline constexpr int64_t kFoldVectorWidth = 16;

struct FoldSpans {
  int count;
  int vectors[kFoldSpansMax];  // 1..kFoldSpanVectors
  void* out[kFoldSpansMax];    // uint16_t* (F16) or float* (F32)
  const char* v[kFoldSpansMax];
  const float* rescale[kFoldSpansMax];
  const float* weight[kFoldSpansMax];
  float* sum[kFoldSpansMax];
};

struct FlashRowKernels {
  // The online soft-max step of each key t < n after the running maximum before it: where
  // scores[t] > max_before[t], rescale[t] = exp(max_before[t] - scores[t]) and weight[t] = 1, else
  // rescale[t] = 1 and weight[t] = exp(scores[t] - max_before[t]); exp is the C library's expf,
  // bit for bit. rescale may be max_before and weight may be scores.
  void (*softmax_steps)(const float* scores, const float* max_before, float* rescale, float* weight, int64_t n);
  // An F16 query widened to floats as scores_f16 would widen it for every key.
  void (*widen_query_f16)(const uint16_t* q, float* out, int64_t d_k);
  // out[t] = the family's vec_dot of K row keys[t] (at k_base + keys[t] * k_stride bytes) with
  // the query, d_k elements. query holds the query in K's activation format widened to floats.
  void (*scores_f16)(const char* k_base, size_t k_stride, const int32_t* keys, int64_t n, int64_t d_k,
                     const float* query, float* out);
  void (*scores_f32)(const char* k_base, size_t k_stride, const int32_t* keys, int64_t n, int64_t d_k,
                     const float* query, float* out);
  // For each t < n in order, over d_v elements, V row keys[t] at v_base + keys[t] * v_stride:
  //   F16: if rescale[t] != 1: o = half(o * rescale[t]);  o = half(o + v * weight[t])
  //   F32: if rescale[t] != 1: o = o * rescale[t];        o = o + v * weight[t]
  void (*accumulate_f16)(uint16_t* o, int64_t d_v, const char* v_base, size_t v_stride, const int32_t* keys,
                         const float* rescale, const float* weight, int64_t n);
  void (*accumulate_f32)(float* o, int64_t d_v, const char* v_base, size_t v_stride, const int32_t* keys,
                         const float* rescale, const float* weight, int64_t n);
  // accumulate_f16 / accumulate_f32 of every row of `rows` over the same keys, each row with the
  // bits it would get alone; NULL: the family folds one row at a time.
  void (*accumulate_rows_f16)(const FoldRows& rows, int64_t d_v, size_t v_stride, const int32_t* keys, int64_t n);
  void (*accumulate_rows_f32)(const FoldRows& rows, int64_t d_v, size_t v_stride, const int32_t* keys, int64_t n);
  // accumulate_f16 / accumulate_f32 of every span over the same keys, each column with the bits
  // it gets in a whole row, and for each span with a sum, sum = sum * rescale[t] + weight[t] for
  // each key in order; NULL: the family has none.
  void (*accumulate_spans_f16)(const FoldSpans& spans, size_t v_stride, const int32_t* keys, int64_t n);
  void (*accumulate_spans_f32)(const FoldSpans& spans, size_t v_stride, const int32_t* keys, int64_t n);
  // The running maximum of the one-key loop, started at `running_max` (never NaN): max_before[t] =
  // its value before key t (a score replaces it only when greater, so a NaN never does); returns
  // its value after the last key. max_before may not be scores.
  float (*running_max_before)(const float* scores, float* max_before, float running_max, int64_t n);
};

// NULL when the processor lacks the family (or for the portable one).
const FlashRowKernels* flash_row_kernels(int vec_level);

}  // namespace ggml_core
