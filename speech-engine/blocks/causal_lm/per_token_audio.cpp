/*
 * Prepares the summed input embeddings and the delay-scaled norm weights for decoders fed one
 * audio token per position. embed_with_audio and scale_column add graph nodes and return null for
 * arguments they refuse, while delay_embedding and scale_norms work on host vectors.
 */
#include "speech-engine/blocks/causal_lm/per_token_audio.h"

#include <cmath>

namespace transcribe::causal_lm {

ggml_tensor* embed_with_audio(ggml_context* ctx, ggml_tensor* token_embd, ggml_tensor* ids, ggml_tensor* audio) {
  if (ctx == nullptr || token_embd == nullptr || ids == nullptr || audio == nullptr ||
      audio->ne[0] != token_embd->ne[0] || audio->ne[1] * audio->ne[2] != ggml_nelements(ids)) {
    return nullptr;
  }
  // ggml_get_rows takes a second index dimension as a batch of the source tensor, so [n, B] ids
  // are flattened before the lookup.
  ggml_tensor* flat = ggml_is_vector(ids) ? ids : ggml_reshape_1d(ctx, ids, ggml_nelements(ids));
  ggml_tensor* rows = ggml_get_rows(ctx, token_embd, flat);
  return ggml_add(ctx, rows, ggml_reshape_2d(ctx, audio, audio->ne[0], ggml_nelements(ids)));
}

std::vector<float> delay_embedding(const std::vector<float>& inv_freq, std::int32_t delay, std::int32_t width) {
  std::vector<float> t(static_cast<std::size_t>(width > 0 ? width : 0), 0.0f);
  const std::size_t n = inv_freq.size();
  for (std::size_t i = 0; i < n; ++i) {
    const double angle = static_cast<double>(inv_freq[i]) * static_cast<double>(delay);
    if (i < t.size()) t[i] = static_cast<float>(std::cos(angle));
    // Both halves are bounded separately: 2 frequencies in a width of 3 give cos, cos and only the
    // first sin.
    if (n + i < t.size()) t[n + i] = static_cast<float>(std::sin(angle));
  }
  return t;
}

bool scale_norms(std::vector<float>& modulation, const std::vector<std::vector<float>>& norms) {
  if (norms.empty()) return modulation.empty();
  const std::size_t width = norms.front().size();
  if (width == 0 || modulation.size() != width * norms.size()) return false;
  for (std::size_t l = 0; l < norms.size(); ++l) {
    if (norms[l].size() != width) return false;
    for (std::size_t i = 0; i < width; ++i) {
      float& value = modulation[l * width + i];
      // A modulation of 0 leaves the norm as it is; 0.5 on a norm of 2 gives 3.
      value = (1.0f + value) * norms[l][i];
    }
  }
  return true;
}

ggml_tensor* scale_column(ggml_context* ctx, ggml_tensor* scale_all, std::int32_t layer) {
  if (ctx == nullptr || scale_all == nullptr || layer < 0 || layer >= scale_all->ne[1]) return nullptr;
  return ggml_view_1d(ctx, scale_all, scale_all->ne[0], scale_all->nb[1] * static_cast<std::size_t>(layer));
}

}  // namespace transcribe::causal_lm
