#pragma once
// The batched greedy generation loop of the speech-language-model families: it drives a
// batched step graph (built once for n_kv positions per utterance) one token per utterance per
// step, until every utterance has produced its end token or reached a cap.

#include "speech-engine/blocks/decoding/batched_decode.h"
#include "speech-engine/core/model/session.h"
#include "speech-engine/include/transcribe.h"

#include "ggml-backend.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace transcribe::causal_lm {

// What a family's batched prefill leaves for generation, per utterance.
struct GenerateInput {
  std::vector<std::uint8_t> active;
  std::vector<std::int32_t> first_token;    // predicted by the prefill; not appended by the loop
  std::vector<std::int32_t> next_position;  // the prompt length
};

// What a decoder that moves one position per audio token adds: where each utterance runs out of
// audio tokens (it finishes once its next position reaches that), and the upload of its own
// inputs of the positions fed (the audio tokens) before each computation.
struct PerPositionInputs {
  std::vector<std::int32_t> end_position;                                       // one per utterance
  std::function<void(const std::vector<std::int32_t>& positions)> before_step;  // may be empty
};

struct GenerateStats {
  std::int32_t n_steps = 0;  // graph computations
  std::int64_t elapsed_us = 0;
};

// Runs the step graph described by `step` (token, position and cache-row inputs of B entries,
// an F16 mask of n_kv x B, the argmax output and the graph). Every produced token, the end token
// included, is appended to out_tokens[b]; an utterance stops at its end token, at max_tokens
// tokens in its list, or when its next position would pass n_kv. At least one step is computed.
//
// Answers TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT for refused arguments (nothing
// computed); TRANSCRIBE_ERR_GGUF_LOAD when a computation fails; TRANSCRIBE_ERR_ABORTED when the
// session's abort callback asks to stop (the aborted flag is set). stats and truncated (1 for an
// active utterance whose last token is not end_token) are written only on success. With
// per_position, an utterance also stops at its end position (a list shorter than B is refused).
transcribe_status generate_batched(transcribe_session* session, ggml_backend_sched_t sched, const EncDecStepIO& step,
                                   std::int32_t B, std::int32_t n_kv, std::int32_t end_token, std::int32_t max_tokens,
                                   const GenerateInput& input, std::vector<std::vector<std::int32_t>>& out_tokens,
                                   GenerateStats* stats, std::vector<std::uint8_t>* truncated,
                                   const PerPositionInputs* per_position = nullptr);

}  // namespace transcribe::causal_lm
