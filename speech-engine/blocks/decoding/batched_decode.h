#pragma once
// The greedy decoding loop that the encoder-decoder families share for a batch of utterances:
// every step feeds one token per utterance through one batched step graph (built by the
// family), reads back one predicted token per utterance and stops once every utterance has
// produced its end token or a cap is reached. The loop owns the token bookkeeping, positions,
// the self-attention mask, the growth of the key/value capacity, the abort checks and the stop
// rules; the family owns the graph.

#include "speech-engine/core/model/session.h"
#include "speech-engine/include/transcribe.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace transcribe {

// What the step callback hands the loop: the graph's inputs and output and the graph itself.
// The families name the tensors "step.token_ids", "step.pos_ids", "step.kv_idx",
// "step.self_mask" and "step.argmax".
struct EncDecStepIO {
  ggml_tensor* token_ids = nullptr;  // I32 [B]: the token fed to each utterance
  ggml_tensor* pos_ids = nullptr;    // I32 [B]: the position of that token
  ggml_tensor* kv_idx = nullptr;     // I64 [1, B]: the cache row each utterance writes
  ggml_tensor* self_mask = nullptr;  // F16 [capacity, 1, 1, B]: additive self-attention mask
  ggml_tensor* argmax = nullptr;     // I32 [B]: the predicted next token of each utterance
  ggml_cgraph* graph = nullptr;
};

// Builds the batched step graph for a key/value capacity, allocates it on the scheduler, uploads
// its own constant inputs and fills the record; false when the graph cannot be allocated.
using EncDecStepCallback = std::function<bool(std::int32_t capacity, EncDecStepIO& io)>;

// The status sentence of a growth whose graph could not be built.
inline constexpr const char* kBatchedDecodeGrowthFailed =
    "batched decode: step graph allocation failed \xE2\x80\x94 out of memory. Lower "
    "transcribe_session_params.n_ctx or the batch size.";

// Decodes B utterances greedily. Every utterance is fed the first prompt_len tokens of `prompt`,
// then its own predictions; predictions other than end_token are appended to out_tokens[b].
// The step graph is first built for initial_capacity and rebuilt, doubling, whenever a position
// reaches the capacity, never beyond max_capacity (the last usable position is
// max_capacity - 1). max_new_tokens caps the tokens per utterance, the one predicted by the
// last prompt step included. active[b] == 0 leaves utterance b out from the start.
//
// Answers TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT for arguments it refuses (nothing
// touched); TRANSCRIBE_ERR_GGUF_LOAD when the first graph cannot be built or a computation fails;
// TRANSCRIBE_ERR_OUT_OF_MEMORY when a rebuilt graph cannot be allocated; TRANSCRIBE_ERR_ABORTED
// when the session's abort callback asks to stop (the aborted flag is then set). Tokens appended so far
// stay in out_tokens whatever the outcome; step_count and truncated (resized to B: 1 for an
// active utterance that never produced end_token) are written only on success.
transcribe_status transcribe_batched_decode(transcribe_session* session, ggml_backend_sched_t sched,
                                            const EncDecStepCallback& step, std::span<const std::int32_t> prompt,
                                            std::int32_t prompt_len, std::int32_t initial_capacity,
                                            std::int32_t max_new_tokens, std::int32_t max_capacity,
                                            std::int32_t end_token, std::int32_t B,
                                            std::span<const std::uint8_t> active,
                                            std::vector<std::vector<std::int32_t>>& out_tokens,
                                            std::int32_t* step_count, std::vector<std::uint8_t>* truncated);

// Whether the record holds every tensor a step needs, with room for B utterances and a mask of
// `capacity` positions. Shared with the causal generation loop, which drives the same record.
bool step_io_complete(const EncDecStepIO& io, std::int64_t capacity, std::int64_t B);

}  // namespace transcribe
