/*
 * Computes, from the hyperparameters and frame counts, the host arrays for the encoder's
 * positional, mask and prompt inputs.
 */
#include "speech-engine/families/parakeet/parakeet_inputs.h"

#include "speech-engine/blocks/conformer/relative_positions.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace transcribe::parakeet {

void relative_positions(const ParakeetHParams& h, std::int64_t n_positions, std::vector<float>& inv_freq,
                        std::vector<float>& out) {
  const bool centred = h.att_context_style == kStyleChunkedLimited || h.att_context_left < 0 || h.att_context_right < 0;
  // A centred table with P = 9 starts at 4 and runs down to -4; a limited one starts at
  // att_context_left.
  const std::int64_t first = centred ? (n_positions - 1) / 2 : h.att_context_left;
  conformer::relative_position_table(h.d_model, n_positions, first, inv_freq, out);
}

std::vector<float> chunked_attention_mask(const ParakeetHParams& h, std::int64_t n_frames) {
  const std::int64_t chunk = chunk_length(h);  // at least 1: the loader refuses other files
  // Whole chunks only: left 70 with chunk 14 gives 5.
  const std::int64_t left_chunks = h.att_context_left < 0 ? -1 : h.att_context_left / chunk;
  std::vector<float> mask(static_cast<std::size_t>(n_frames * n_frames), -std::numeric_limits<float>::infinity());
  for (std::int64_t i = 0; i < n_frames; ++i) {
    const std::int64_t m = i / chunk;
    // With left 4, chunk 2 and 7 frames, frame 6 is in chunk 3 and sees frames 2 to 6; min trims
    // the short last chunk.
    const std::int64_t begin = left_chunks < 0 ? 0 : std::max<std::int64_t>(m - left_chunks, 0) * chunk;
    const std::int64_t end = std::min(chunk * (m + 1), n_frames);
    for (std::int64_t j = begin; j < end; ++j) {
      mask[static_cast<std::size_t>(i * n_frames + j)] = 0.0f;
    }
  }
  return mask;
}

std::vector<float> prompt_one_hot(std::int32_t num_prompts, std::int64_t n_frames, std::int64_t batch,
                                  std::int32_t prompt_id) {
  std::vector<float> one_hot(static_cast<std::size_t>(num_prompts * n_frames * batch), 0.0f);
  for (std::int64_t column = 0; column < n_frames * batch; ++column) {
    // Prompts vary fastest, so a column is num_prompts consecutive values; prompt_id must lie in
    // [0, num_prompts).
    one_hot[static_cast<std::size_t>(column * num_prompts + prompt_id)] = 1.0f;
  }
  return one_hot;
}

}  // namespace transcribe::parakeet
