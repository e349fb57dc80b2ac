/*
 * Generates tokens greedily for a batch by running one fixed-shape step graph again and again.
 * Each pass uploads the last token, position, cache row and mask of every utterance, computes,
 * reads the argmax back and advances those still running. Finished utterances stay in the batch
 * but their results are ignored. The cache must already hold the prompts, because the loop feeds
 * only the first predicted token and what follows it.
 */
#include "speech-engine/blocks/causal_lm/generate_batched.h"

#include "speech-engine/core/log/engine_log.h"

#include "ggml.h"

#include <algorithm>
#include <cmath>

namespace transcribe::causal_lm {

namespace {

constexpr const char* kOp = "causal_lm generate_batched";

// True means refused, with the reason logged. The size checks come first because the loop at the
// end indexes the lists up to B.
bool refuse_arguments(transcribe_session* session, ggml_backend_sched_t sched, const EncDecStepIO& step, std::int32_t B,
                      std::int32_t n_kv, std::int32_t end_token, const GenerateInput& input,
                      const std::vector<std::vector<std::int32_t>>& out_tokens, const PerPositionInputs* per_position) {
  if (session == nullptr || sched == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: missing session or scheduler", kOp);
    return true;
  }
  // A negative B would become a huge size, so it is raised to 0 here and refused by B < 1.
  const auto n = static_cast<std::size_t>(std::max(B, 0));
  if (B < 1 || n_kv < 1 || input.active.size() < n || input.first_token.size() < n || input.next_position.size() < n ||
      out_tokens.size() < n) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: invalid args (B=%d n_kv=%d active=%zu first=%zu next=%zu lists=%zu)", kOp,
                   B, n_kv, input.active.size(), input.first_token.size(), input.next_position.size(),
                   out_tokens.size());
    return true;
  }
  if (per_position != nullptr && per_position->end_position.size() < n) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: invalid args (B=%d end positions=%zu)", kOp, B,
                   per_position->end_position.size());
    return true;
  }
  if (!step_io_complete(step, n_kv, B)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: step graph record incomplete for B=%d n_kv=%d", kOp, B, n_kv);
    return true;
  }
  // An utterance that will be fed must write a cache row the step graph holds.
  for (std::int32_t b = 0; b < B; ++b) {
    const bool fed = input.active[b] != 0 && input.first_token[b] != end_token;
    if (fed && (input.next_position[b] < 0 || input.next_position[b] >= n_kv)) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: next position %d of utterance %d outside [0, %d)", kOp,
                     input.next_position[b], b, n_kv);
      return true;
    }
  }
  return false;
}

}  // namespace

transcribe_status generate_batched(transcribe_session* session, ggml_backend_sched_t sched, const EncDecStepIO& step,
                                   std::int32_t B, std::int32_t n_kv, std::int32_t end_token, std::int32_t max_tokens,
                                   const GenerateInput& input, std::vector<std::vector<std::int32_t>>& out_tokens,
                                   GenerateStats* stats, std::vector<std::uint8_t>* truncated,
                                   const PerPositionInputs* per_position) {
  if (refuse_arguments(session, sched, step, B, n_kv, end_token, input, out_tokens, per_position)) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  std::vector<std::int32_t> current(input.first_token.begin(), input.first_token.begin() + B);
  std::vector<std::int32_t> position(input.next_position.begin(), input.next_position.begin() + B);
  // Reads the live position, so the same test serves before the loop and after each step.
  const auto at_end = [&](std::int32_t b) {
    return per_position != nullptr && position[b] >= per_position->end_position[b];
  };
  std::vector<std::uint8_t> finished(B);
  for (std::int32_t b = 0; b < B; ++b) {
    finished[b] = input.active[b] == 0 || current[b] == end_token || at_end(b) ? 1 : 0;
  }

  // The mask is added to the attention scores: minus infinity removes a cache row, 0 leaves it
  // readable.
  const ggml_fp16_t masked = ggml_fp32_to_fp16(-INFINITY);
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  std::vector<ggml_fp16_t> mask(static_cast<std::size_t>(n_kv) * B, masked);
  for (std::int32_t b = 0; b < B; ++b) {
    if (input.active[b] != 0) {
      // The row at the position itself is open too, as the step writes its own key and value
      // there. A prompt of 5 fills rows 0 to 4 and the first step reads 0 to 5.
      const std::int32_t last = std::min(position[b], n_kv - 1);
      for (std::int32_t j = 0; j <= last; ++j) {
        mask[static_cast<std::size_t>(b) * n_kv + j] = open;
      }
    }
  }

  const std::int64_t started_us = ggml_time_us();
  std::int32_t steps = 0;
  std::vector<std::int32_t> fed_tokens(B);
  std::vector<std::int32_t> fed_positions(B);
  std::vector<std::int64_t> fed_rows(B);
  std::vector<std::int32_t> predicted(B);
  bool going_on = true;
  // Tested at the bottom, so a batch that is finished from the start still computes one step and
  // appends nothing.
  do {
    // Tokens appended before an abort or a failed computation stay in out_tokens.
    if (session->check_abort()) {
      return TRANSCRIBE_ERR_ABORTED;
    }
    for (std::int32_t b = 0; b < B; ++b) {
      fed_tokens[b] = current[b];
      // A finished utterance may stand at n_kv (or, inactive, anywhere); it keeps being fed
      // only so the batch keeps its shape, so its write goes to a row the cache has.
      fed_positions[b] = finished[b] != 0 ? std::clamp(position[b], 0, n_kv - 1) : position[b];
      fed_rows[b] = fed_positions[b];
    }
    ggml_backend_tensor_set(step.token_ids, fed_tokens.data(), 0, fed_tokens.size() * sizeof(std::int32_t));
    ggml_backend_tensor_set(step.pos_ids, fed_positions.data(), 0, fed_positions.size() * sizeof(std::int32_t));
    ggml_backend_tensor_set(step.kv_idx, fed_rows.data(), 0, fed_rows.size() * sizeof(std::int64_t));
    ggml_backend_tensor_set(step.self_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    // Runs after the uploads above and gets the clamped positions, so each lies in [0, n_kv) even
    // for a finished utterance.
    if (per_position != nullptr && per_position->before_step) per_position->before_step(fed_positions);
    if (ggml_backend_sched_graph_compute(sched, step.graph) != GGML_STATUS_SUCCESS) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_get(step.argmax, predicted.data(), 0, predicted.size() * sizeof(std::int32_t));
    ++steps;

    going_on = false;
    for (std::int32_t b = 0; b < B; ++b) {
      if (finished[b] != 0) {
        continue;
      }
      current[b] = predicted[b];
      out_tokens[b].push_back(current[b]);
      // Opens the row the next step will write. With n_kv 8 and a next position of 6, the first
      // step writes row 6 and opens 7, the second writes 7 and reaches 8, where nothing is opened
      // and the utterance finishes after two tokens.
      ++position[b];
      if (position[b] < n_kv) {
        mask[static_cast<std::size_t>(b) * n_kv + position[b]] = open;
      }
      // Counts the whole list, including tokens the caller left in it. The test follows the
      // append, so a max_tokens of 0 still yields one token for a running utterance.
      const bool capped = out_tokens[b].size() >= static_cast<std::size_t>(std::max(max_tokens, 0));
      if (current[b] == end_token || capped || position[b] + 1 > n_kv || at_end(b)) {
        finished[b] = 1;
      } else {
        going_on = true;
      }
    }
  } while (going_on);

  if (stats != nullptr) {
    stats->n_steps = steps;
    stats->elapsed_us = ggml_time_us() - started_us;
  }
  // For an utterance that never ran, `current` is still its first token: an end token there gives
  // 0, while an active one that began at its end position gives 1.
  if (truncated != nullptr) {
    truncated->assign(B, 0);
    for (std::int32_t b = 0; b < B; ++b) {
      (*truncated)[b] = input.active[b] != 0 && current[b] != end_token ? 1 : 0;
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::causal_lm
