#pragma once
// The graph pieces every attention builder shares: projections, per-head views of a cache slice
// and the attention with its output projection.

#include "ggml.h"

#include <cstdint>

namespace transcribe::encdec::detail {

struct Projection {
  ggml_tensor* weight;
  ggml_tensor* bias;  // may be null
};

// weight · x, plus the bias when there is one.
ggml_tensor* project(ggml_context* ctx, const Projection& projection, ggml_tensor* x);

// The first n_positions positions of a cache slice, split into heads: [head_dim, n_positions,
// n_head] (n_batch 1) or [head_dim, n_positions, n_head, n_batch] whose utterances lie
// `utterance_stride` elements apart. `start` is the element offset of the first value.
ggml_tensor* head_view(ggml_context* ctx, ggml_tensor* cache, int head_dim, int n_head, int d_model,
                       std::int64_t n_positions, std::int64_t n_batch, std::int64_t utterance_stride,
                       std::int64_t start);

// Attention of split queries over key and value head views, merged back to [d_model, n_queries
// or utterances] and put through the output projection. The soft-max path serves single
// sequences (n_batch 1) only.
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, bool flash,
                    const Projection& output);

// Bytes from the start of a cache tensor to element `elements`.
std::size_t byte_offset(const ggml_tensor* cache, std::int64_t elements);

}  // namespace transcribe::encdec::detail
