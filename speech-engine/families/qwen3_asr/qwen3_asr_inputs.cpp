/*
 * Prepares the encoder and prefill inputs in host memory and uploads them into graph tensors. The
 * builders return plain float vectors, and set_values converts them to the tensor's type on
 * upload. The graph must already be allocated, with shapes that match the same frame count or
 * prompt length, because sizes are not compared here.
 */
#include "speech-engine/families/qwen3_asr/qwen3_asr_inputs.h"

#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/families/qwen3_asr/qwen3_asr_encoder_graph.h"

#include "ggml-backend.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace transcribe::qwen3_asr {

// Copies row by row, since both sides keep a bin's frames contiguous but with different strides:
// the whole utterance in the source, one chunk in the result. Frames beyond n_chunks_max chunks
// are not copied.
std::vector<float> chunked_mel(const QwenAsrHParams& h, const std::vector<MelView>& utterances,
                               std::int32_t n_chunks_max) {
  const std::size_t cf = static_cast<std::size_t>(2 * h.enc_n_window);
  const std::size_t bins = static_cast<std::size_t>(h.enc_num_mel_bins);
  const std::size_t chunks = static_cast<std::size_t>(n_chunks_max);
  std::vector<float> out(cf * bins * chunks * utterances.size(), 0.0f);
  for (std::size_t j = 0; j < utterances.size(); ++j) {
    const MelView& u = utterances[j];
    // An empty utterance keeps its slots in the batch, filled with zeros.
    if (u.mel == nullptr || u.n_frames < 1) continue;
    const std::size_t frames = static_cast<std::size_t>(u.n_frames);
    for (std::size_t k = 0; k < chunks && k * cf < frames; ++k) {
      const std::size_t first = k * cf;
      // The last chunk may be short: 250 frames in chunks of 100 copy 100, 100 and 50.
      const std::size_t count = std::min(cf, frames - first);
      for (std::size_t r = 0; r < bins; ++r) {
        const float* src = u.mel->data() + r * frames + first;
        // With 3 chunks per utterance, 128 bins and 100 frames, j = 1, k = 2, r = 5 starts at ((3
        // + 2) * 128 + 5) * 100 = 64500.
        float* dst = out.data() + ((j * chunks + k) * bins + r) * cf;
        std::copy(src, src + count, dst);
      }
    }
  }
  return out;
}

std::vector<float> padded_encoder_mask(std::int32_t padded, const std::vector<std::int32_t>& visible) {
  const std::size_t p = static_cast<std::size_t>(padded);
  std::vector<float> mask(p * p * visible.size(), -std::numeric_limits<float>::infinity());
  for (std::size_t j = 0; j < visible.size(); ++j) {
    // Clamped to [0, padded]; with padded = 4 and 3 visible, each row reads 0, 0, 0, -infinity.
    const std::size_t open = std::min(p, static_cast<std::size_t>(std::max(visible[j], 0)));
    for (std::size_t row = 0; row < p; ++row) {
      std::fill_n(mask.data() + (j * p + row) * p, open, 0.0f);
    }
  }
  return mask;
}

// Any type other than F16 is written as F32.
void set_values(ggml_tensor* tensor, const std::vector<float>& values) {
  if (tensor->type == GGML_TYPE_F16) {
    std::vector<ggml_fp16_t> half(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) half[i] = ggml_fp32_to_fp16(values[i]);
    ggml_backend_tensor_set(tensor, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
  } else {
    ggml_backend_tensor_set(tensor, values.data(), 0, values.size() * sizeof(float));
  }
}

void set_encoder_inputs(ggml_tensor* mel_in, ggml_tensor* pos_emb, ggml_tensor* attn_mask, const QwenAsrHParams& h,
                        const std::vector<float>& mel, std::int32_t n_frames) {
  // One layout sizes all three inputs, so they agree on chunks and tokens.
  const QwenAsrChunkLayout layout = chunk_layout(n_frames, h);
  set_values(mel_in, chunked_mel(h, {MelView{&mel, n_frames}}, layout.n_chunks));
  set_values(pos_emb, sinusoid_positions(h.enc_d_model, layout.tokens_per_chunk, 10000.0));
  set_values(attn_mask, encoder_mask(layout));
}

void set_prefill_inputs(const QwenAsrDecoderGraph& g, const std::vector<std::int32_t>& prompt,
                        const std::vector<float>& enc_out) {
  ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(std::int32_t));
  // The byte count comes from the tensor, so enc_out must hold at least that much.
  ggml_backend_tensor_set(g.enc_out, enc_out.data(), 0, ggml_nbytes(g.enc_out));
  std::vector<std::int32_t> positions(prompt.size());
  std::iota(positions.begin(), positions.end(), 0);
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(std::int32_t));
  // Already in half precision and uploaded as is, so the mask tensor must be F16.
  const std::vector<ggml_fp16_t> mask = causal_lm::causal_mask_f16(static_cast<std::int32_t>(prompt.size()));
  ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
}

}  // namespace transcribe::qwen3_asr
