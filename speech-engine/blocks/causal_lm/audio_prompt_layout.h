#pragma once
// The prompt shapes of the audio language-model families: the tokens before the audio, one
// placeholder per audio embedding and the tokens after it (where an instruction or a language
// tag goes), and the host inputs of a batched prefill that puts the audio embeddings in the
// placeholders' rows of every utterance.

#include "speech-engine/include/transcribe.h"

#include "ggml.h"

#include <cstdint>
#include <span>
#include <vector>

namespace transcribe::causal_lm {

struct AudioPrompt {
  std::vector<std::int32_t> tokens;
  std::int32_t prefix_len = 0;  // tokens before the first placeholder
  std::int32_t n_audio = 0;     // placeholders
  std::int32_t suffix_len = 0;  // tokens after the last placeholder
};

// `before`, n_audio copies of audio_id (none for a count below 1), then `after`.
AudioPrompt lay_out_audio_prompt(std::span<const std::int32_t> before, std::int32_t n_audio, std::int32_t audio_id,
                                 std::span<const std::int32_t> after);

// What one utterance brings to a batched prefill; inactive utterances keep the initial values.
struct PrefillUtterance {
  bool active = false;
  const AudioPrompt* prompt = nullptr;
  const float* audio = nullptr;  // prompt->n_audio rows of the decoder width
};

// Host values of a batched prefill over B utterances padded to t_max positions.
struct BatchedPrefillInputs {
  std::vector<std::int32_t> token_ids;   // [t_max, B]: the prompt at the start of each row, 0 after
  std::vector<float> audio;              // [H, t_max x B]: audio rows at the placeholders, 0 elsewhere
  std::vector<float> text_mask;          // [t_max x B]: 0 at the placeholders, 1 elsewhere
  std::vector<std::int32_t> positions;   // [t_max]: 0 .. t_max - 1
  std::vector<ggml_fp16_t> mask;         // F16 [t_max, t_max], causal
  std::vector<std::int64_t> cache_rows;  // [t_max, B]: 0 .. t_max - 1 in every row
  std::vector<std::int32_t> last;        // [B]: the last prompt position of an active utterance, else 0
};

// False (nothing filled) when a prompt is longer than t_max, a count is negative or an active
// utterance has no prompt or audio.
bool batched_prefill_inputs(std::span<const PrefillUtterance> utterances, std::int32_t t_max, std::int32_t hidden,
                            BatchedPrefillInputs& out);

}  // namespace transcribe::causal_lm
