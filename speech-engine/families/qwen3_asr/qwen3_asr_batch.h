#pragma once
// The phases of a batched recognition and the one-by-one path it falls back to.

#include "speech-engine/families/qwen3_asr/qwen3_asr_model.h"

#include <cstdint>
#include <vector>

namespace transcribe::qwen3_asr {

// Per-utterance working state of a batch.
struct BatchState {
  explicit BatchState(std::int32_t n)
      : valid(static_cast<std::size_t>(n), 0),
        t_enc(static_cast<std::size_t>(n), 0),
        enc_out(static_cast<std::size_t>(n)),
        prompts(static_cast<std::size_t>(n)) {}
  std::vector<std::uint8_t> valid;
  std::vector<std::int32_t> t_enc;
  std::vector<std::vector<float>> enc_out;
  std::vector<std::vector<std::int32_t>> prompts;
  std::vector<std::int32_t> first_token;
  std::int64_t mel_us = 0;
  std::int64_t enc_us = 0;
};

// Front ends in parallel, then one encoder graph for every utterance the front end accepted.
transcribe_status encode_batch(QwenAsrSession& session, const QwenAsrModel& model, const float* const* pcm,
                               const std::int32_t* n_samples, std::int32_t n, BatchState& state);

// One prefill of every valid prompt into the batched cache; fills state.first_token.
transcribe_status prefill_batch(QwenAsrSession& session, const QwenAsrModel& model, std::int32_t n,
                                std::int32_t prefix_len, BatchState& state);

// Each utterance through run(), one record each.
transcribe_status run_batch_fallback(QwenAsrSession& session, const float* const* pcm, const std::int32_t* n_samples,
                                     std::int32_t n, const transcribe_run_params& params);

}  // namespace transcribe::qwen3_asr
