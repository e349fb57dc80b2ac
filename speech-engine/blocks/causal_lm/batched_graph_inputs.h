#pragma once
// The input tensors of the batched decoder graphs of the audio language-model families: the
// prefill of B prompts padded to t_max positions and the one-token step of B utterances. The
// prefill's host values are a BatchedPrefillInputs (audio_prompt_layout.h), field for field.

#include "speech-engine/blocks/causal_lm/audio_prompt_layout.h"

#include "ggml.h"

#include <cstdint>
#include <span>

namespace transcribe::causal_lm {

struct BatchedPrefillTensors {
  ggml_tensor* token_ids = nullptr;   // I32 [t_max, B]
  ggml_tensor* audio = nullptr;       // F32 [H, t_max x B]: audio rows at the placeholders, 0 elsewhere
  ggml_tensor* text_mask = nullptr;   // F32 [1, t_max x B]: 0 at the placeholders, 1 elsewhere
  ggml_tensor* positions = nullptr;   // I32 [t_max]
  ggml_tensor* mask = nullptr;        // F16 [t_max, t_max]
  ggml_tensor* cache_rows = nullptr;  // I64 [t_max, B]
  ggml_tensor* last = nullptr;        // I32 [1, B]: the row of each utterance's last prompt position
};

struct BatchedStepTensors {
  ggml_tensor* token_ids = nullptr;   // I32 [B]
  ggml_tensor* positions = nullptr;   // I32 [B]
  ggml_tensor* cache_rows = nullptr;  // I64 [1, B]
  ggml_tensor* masks = nullptr;       // F16 [n_kv, 1, 1, B]: one per utterance
};

// The prefill's inputs, unnamed, for a decoder of width `hidden`, created in the order of the
// fields: the order sets the graph's layout.
BatchedPrefillTensors make_batched_prefill_tensors(ggml_context* ctx, std::int32_t t_max, std::int32_t B,
                                                   std::int64_t hidden);

// Uploads the host values to the allocated tensors. `last` goes to tensors.last: values.last, or
// rows of the flattened [H, t_max x B] state for a graph that reads those.
void set_batched_prefill_inputs(const BatchedPrefillTensors& tensors, const BatchedPrefillInputs& values,
                                std::span<const std::int32_t> last);

// The step's inputs, unnamed, in the order of the fields.
BatchedStepTensors make_batched_step_tensors(ggml_context* ctx, std::int32_t n_kv, std::int32_t B);

}  // namespace transcribe::causal_lm
