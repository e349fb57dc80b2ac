/*
 * Fills the encoder's mel buffer one window at a time and uploads the four prefill inputs of the
 * decoder graph with blocking tensor writes, so the host vectors may die on return.
 */
#include "speech-engine/families/voxtral/voxtral_inputs.h"

#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"

#include "ggml-backend.h"

#include <numeric>

namespace transcribe::voxtral {

void pack_window(const std::vector<float>& mel, std::int32_t bins, std::int32_t frames, std::int32_t window,
                 std::int32_t window_frames, float* out) {
  // The first column of the window within each bin's row: window 2 of 3000 frames starts at 6000.
  // The matrix must reach (window + 1) x window_frames columns, or the reads run into the next
  // bin's row.
  const std::size_t first = static_cast<std::size_t>(window) * static_cast<std::size_t>(window_frames);
  const std::size_t n_bins = static_cast<std::size_t>(bins);
  const std::size_t stride = static_cast<std::size_t>(frames);
  for (std::size_t j = 0; j < static_cast<std::size_t>(window_frames); ++j) {
    for (std::size_t b = 0; b < n_bins; ++b) out[j * n_bins + b] = mel[b * stride + first + j];
  }
}

void set_prefill_inputs(const VoxtralDecoderGraph& g, const std::vector<std::int32_t>& prompt,
                        const std::vector<float>& audio) {
  ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(std::int32_t));
  // The byte count comes from the tensor, not the vector, so audio must hold at least as many
  // floats as enc_out has.
  ggml_backend_tensor_set(g.enc_out, audio.data(), 0, ggml_nbytes(g.enc_out));
  std::vector<std::int32_t> positions(prompt.size());
  std::iota(positions.begin(), positions.end(), 0);
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(std::int32_t));
  const std::vector<ggml_fp16_t> mask = causal_lm::causal_mask_f16(static_cast<std::int32_t>(prompt.size()));
  ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
}

}  // namespace transcribe::voxtral
