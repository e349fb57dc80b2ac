#pragma once
// The pieces of the decoders that advance one position per audio token: every position's input
// is the embedding of the token fed there plus that position's audio token, and the feed-forward
// norms of the layers are scaled by a learned function of the delay (the "ada" scale), computed
// once from a sinusoidal embedding of the delay.

#include "ggml.h"

#include <cstdint>
#include <vector>

namespace transcribe::causal_lm {

// token_embd [d, vocab] rows of ids (I32 [n] or [n, B]) plus audio [d, n x B]: [d, n x B].
ggml_tensor* embed_with_audio(ggml_context* ctx, ggml_tensor* token_embd, ggml_tensor* ids, ggml_tensor* audio);

// The width-wide embedding of `delay`: cos(f_i x delay) at i and sin(f_i x delay) at i + n for
// the n = inv_freq.size() frequencies (computed in double precision); zeros past 2n.
std::vector<float> delay_embedding(const std::vector<float>& inv_freq, std::int32_t delay, std::int32_t width);

// Turns the layers' modulations a ([width, layers], layer-major) into their feed-forward norm
// weights in place: (1 + a_l) x norm_l. False when the sizes do not agree.
bool scale_norms(std::vector<float>& modulation, const std::vector<std::vector<float>>& norms);

// Column `layer` of a [width, layers] scale tensor: the feed-forward norm weight of that layer.
ggml_tensor* scale_column(ggml_context* ctx, ggml_tensor* scale_all, std::int32_t layer);

}  // namespace transcribe::causal_lm
