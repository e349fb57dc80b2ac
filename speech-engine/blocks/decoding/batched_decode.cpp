/*
 * Greedy decoding of a batch of utterances in lockstep, one token position per graph computation.
 * The driver checks its arguments, feeds the shared prompt token by token, then feeds each
 * utterance its own last prediction until all have finished or a limit is reached. A step callback
 * builds the graph for a given capacity; when the position reaches that capacity, the loop doubles
 * it and asks for a new graph. The loop object holds the attention mask and per-utterance state
 * between steps, and it must be started successfully before the first step.
 */
#include "speech-engine/blocks/decoding/batched_decode.h"

#include "speech-engine/core/log/engine_log.h"

#include <algorithm>
#include <cmath>

namespace transcribe {

namespace {

// The element count is a minimum, so larger tensors pass. A buffer and contiguous layout are
// required because the step copies flat arrays in and out through the backend.
bool holds(const ggml_tensor* tensor, ggml_type type, std::int64_t elements) {
  return tensor != nullptr && tensor->type == type && tensor->buffer != nullptr && ggml_nelements(tensor) >= elements &&
         ggml_is_contiguous(tensor);
}

// Everything one call of the loop keeps between steps.
class BatchedDecode {
 public:
  // The session and callback are kept by reference and must outlive this object. Both mask values
  // are converted to half precision once, as the mask tensor is F16.
  BatchedDecode(transcribe_session& session, ggml_backend_sched_t sched, const EncDecStepCallback& step,
                std::int32_t max_capacity, std::int32_t B)
      : session_(session),
        sched_(sched),
        step_(step),
        max_capacity_(max_capacity),
        B_(B),
        masked_(ggml_fp32_to_fp16(-INFINITY)),
        open_(ggml_fp32_to_fp16(0.0f)) {}

  // Builds the first graph; false when the callback fails (nothing is logged).
  bool start(std::int32_t initial_capacity, std::span<const std::uint8_t> active) {
    if (!build(initial_capacity)) {
      return false;
    }
    capacity_ = initial_capacity;
    // Everything starts masked; each step opens its own column, so a position sees itself and the
    // ones before it.
    mask_.assign(static_cast<std::size_t>(capacity_) * B_, masked_);
    fed_.assign(B_, 0);
    positions_.assign(B_, 0);
    rows_.assign(B_, 0);
    predicted_.assign(B_, 0);
    current_.assign(B_, 0);
    finished_.assign(B_, 0);
    ended_.assign(B_, 0);
    for (std::int32_t b = 0; b < B_; ++b) {
      // An inactive utterance counts as finished from the start but never as ended. It still
      // occupies its row, since the graph has a fixed batch size.
      finished_[b] = active[b] == 0 ? 1 : 0;
    }
    return true;
  }

  // One graph computation at position p with fed(b) as the token of utterance b.
  template <typename Fed>
  transcribe_status step(std::int32_t p, Fed&& fed) {
    if (session_.check_abort()) {
      return TRANSCRIBE_ERR_ABORTED;
    }
    // Growth must come before the mask write below, because it changes the row stride and replaces
    // the graph's tensors.
    if (const transcribe_status grown = grow_for(p); grown != TRANSCRIBE_OK) {
      return grown;
    }
    for (std::int32_t b = 0; b < B_; ++b) {
      fed_[b] = fed(b);
      positions_[b] = p;
      rows_[b] = p;
      // With capacity 8, utterance 1 at position 3 opens element 11. The entry stays open for
      // later steps.
      mask_[static_cast<std::size_t>(b) * capacity_ + p] = open_;
    }
    // All four inputs are sent in full on each step, so a graph rebuilt by growth needs no extra
    // upload of the mask.
    ggml_backend_tensor_set(io_.token_ids, fed_.data(), 0, fed_.size() * sizeof(std::int32_t));
    ggml_backend_tensor_set(io_.pos_ids, positions_.data(), 0, positions_.size() * sizeof(std::int32_t));
    ggml_backend_tensor_set(io_.kv_idx, rows_.data(), 0, rows_.size() * sizeof(std::int64_t));
    ggml_backend_tensor_set(io_.self_mask, mask_.data(), 0, mask_.size() * sizeof(ggml_fp16_t));
    if (ggml_backend_sched_graph_compute(sched_, io_.graph) != GGML_STATUS_SUCCESS) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_get(io_.argmax, predicted_.data(), 0, predicted_.size() * sizeof(std::int32_t));
    ++step_count_;
    return TRANSCRIBE_OK;
  }

  // Moves each unfinished utterance to its predicted token.
  void take_predictions(std::int32_t end_token, std::vector<std::vector<std::int32_t>>& out_tokens) {
    // Finished rows are skipped, so whatever the graph predicts for them never reaches the output.
    for (std::int32_t b = 0; b < B_; ++b) {
      if (finished_[b] != 0) {
        continue;
      }
      current_[b] = predicted_[b];
      // The end token itself is not stored. Other tokens are appended to whatever the caller's
      // list already holds.
      if (current_[b] == end_token) {
        finished_[b] = 1;
        ended_[b] = 1;
      } else {
        out_tokens[b].push_back(current_[b]);
      }
    }
  }

  bool all_finished() const {
    return std::all_of(finished_.begin(), finished_.end(), [](std::uint8_t f) { return f != 0; });
  }

  bool finished(std::int32_t b) const { return finished_[b] != 0; }
  bool ended(std::int32_t b) const { return ended_[b] != 0; }
  std::int32_t current(std::int32_t b) const { return current_[b]; }
  std::int32_t step_count() const { return step_count_; }

 private:
  bool build(std::int32_t capacity) {
    if (!step_(capacity, io_)) {
      return false;
    }
    // The check uses the requested capacity, so a graph with too small a mask is refused before
    // anything is written to it.
    if (!step_io_complete(io_, capacity, B_)) {
      // A callback that claims success without a usable record would make the loop write
      // through null or short tensors.
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "batched decode: step callback left an incomplete step graph for capacity %d", capacity);
      return false;
    }
    return true;
  }

  // Raises the capacity above p by doubling (capped at the maximum) and rebuilds the graph.
  transcribe_status grow_for(std::int32_t p) {
    if (capacity_ > p) {
      return TRANSCRIBE_OK;
    }
    // Held in 64 bits so that doubling cannot overflow before the cap. With capacity 4, p = 4 and
    // a maximum of 10 the result is 8; at p = 8 doubling gives 16, which is cut to 10.
    std::int64_t d = capacity_;
    while (d < max_capacity_) {
      d *= 2;
      if (d > p) {
        break;
      }
    }
    const std::int32_t grown = static_cast<std::int32_t>(std::min<std::int64_t>(d, max_capacity_));
    // The driver keeps p below the maximum, so there the new capacity always exceeds p and this
    // exit is not taken.
    if (grown == capacity_) {
      return TRANSCRIBE_OK;
    }
    // Rows are laid out with the capacity as stride, so the old mask cannot simply be extended.
    // Columns 0 to p - 1 are reopened for all rows; step opens p itself. No cached rows are copied
    // here, so the rebuilt graph must still hold those of the earlier positions.
    std::vector<ggml_fp16_t> mask(static_cast<std::size_t>(grown) * B_, masked_);
    for (std::int32_t b = 0; b < B_; ++b) {
      std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(b) * grown, p, open_);
    }
    mask_ = std::move(mask);
    capacity_ = grown;
    // A failed rebuild is reported as out of memory whatever the cause, whereas the driver reports
    // a failed first build as a load error.
    if (!build(grown)) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s", kBatchedDecodeGrowthFailed);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_OK;
  }

  transcribe_session& session_;
  ggml_backend_sched_t sched_;
  const EncDecStepCallback& step_;
  const std::int32_t max_capacity_;
  const std::int32_t B_;
  const ggml_fp16_t masked_;
  const ggml_fp16_t open_;

  // Refilled by each build, so its tensors must not be kept across a growth.
  EncDecStepIO io_;
  std::int32_t capacity_ = 0;
  std::vector<ggml_fp16_t> mask_;  // row b = utterance b, stride capacity_
  std::vector<std::int32_t> fed_;
  std::vector<std::int32_t> positions_;
  std::vector<std::int64_t> rows_;
  std::vector<std::int32_t> predicted_;
  std::vector<std::int32_t> current_;
  std::vector<std::uint8_t> finished_;
  std::vector<std::uint8_t> ended_;  // finished by predicting the end token
  std::int32_t step_count_ = 0;
};

}  // namespace

// For capacity 16 and 3 utterances the mask needs at least 48 elements, the other tensors at least
// 3 each.
bool step_io_complete(const EncDecStepIO& io, std::int64_t capacity, std::int64_t B) {
  return io.graph != nullptr && holds(io.token_ids, GGML_TYPE_I32, B) && holds(io.pos_ids, GGML_TYPE_I32, B) &&
         holds(io.kv_idx, GGML_TYPE_I64, B) && holds(io.self_mask, GGML_TYPE_F16, capacity * B) &&
         holds(io.argmax, GGML_TYPE_I32, B);
}

transcribe_status transcribe_batched_decode(transcribe_session* session, ggml_backend_sched_t sched,
                                            const EncDecStepCallback& step, std::span<const std::int32_t> prompt,
                                            std::int32_t prompt_len, std::int32_t initial_capacity,
                                            std::int32_t max_new_tokens, std::int32_t max_capacity,
                                            std::int32_t end_token, std::int32_t B,
                                            std::span<const std::uint8_t> active,
                                            std::vector<std::vector<std::int32_t>>& out_tokens,
                                            std::int32_t* step_count, std::vector<std::uint8_t>* truncated) {
  if (session == nullptr || sched == nullptr || !step) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "batched decode: missing session, scheduler or step callback");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // B is tested first, so a negative value never reaches the unsigned casts, where it would turn
  // into a huge count. The prompt length check below relies on the same order.
  if (B < 1 || active.size() < static_cast<std::size_t>(B) || out_tokens.size() < static_cast<std::size_t>(B)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "batched decode: batch of %d with %zu active flags and %zu output lists", B,
                   active.size(), out_tokens.size());
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (prompt_len < 1 || prompt_len > max_capacity || static_cast<std::size_t>(prompt_len) > prompt.size()) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "batched decode: prompt length %d outside [1, %d] or beyond the %zu prompt tokens", prompt_len,
                   max_capacity, prompt.size());
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // Doubling a capacity of 0 would never reach a position.
  if (initial_capacity < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "batched decode: initial capacity %d must be at least 1", initial_capacity);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }

  BatchedDecode loop(*session, sched, step, max_capacity, B);
  if (!loop.start(initial_capacity, active)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  // The position runs on from the prompt into generation, so the first generated token is fed at
  // prompt_len.
  std::int32_t p = 0;
  for (; p < prompt_len; ++p) {
    const std::int32_t token = prompt[p];
    if (const transcribe_status s = loop.step(p, [token](std::int32_t) { return token; }); s != TRANSCRIBE_OK) {
      return s;
    }
  }
  // Only the prediction after the last prompt token counts; those of earlier prompt steps are
  // overwritten.
  loop.take_predictions(end_token, out_tokens);

  // Counting starts at 1 because the prompt already yielded one token. With a prompt of 3 and a
  // limit of 4, generation runs at positions 3, 4 and 5, at most 6 steps in all.
  for (std::int32_t generated = 1; generated < max_new_tokens; ++generated, ++p) {
    // Tested before the finish check, so an abort seen here is reported even if all utterances are
    // done.
    if (session->check_abort()) {
      return TRANSCRIBE_ERR_ABORTED;
    }
    // Position p needs a capacity of p + 1, so the last usable position is max_capacity - 1.
    if (loop.all_finished() || p + 1 > max_capacity) {
      break;
    }
    // Finished utterances are fed the end token merely to fill their row.
    const transcribe_status s =
        loop.step(p, [&](std::int32_t b) { return loop.finished(b) ? end_token : loop.current(b); });
    if (s != TRANSCRIBE_OK) {
      return s;
    }
    loop.take_predictions(end_token, out_tokens);
  }

  // These optional results are written only on success; after an error the token lists may hold a
  // partial transcript.
  if (step_count != nullptr) {
    *step_count = loop.step_count();
  }
  if (truncated != nullptr) {
    // If utterances 0 and 1 are active, 2 is not, and only 0 predicted the end token, the flags
    // are {0, 1, 0}.
    truncated->assign(B, 0);
    for (std::int32_t b = 0; b < B; ++b) {
      (*truncated)[b] = active[b] != 0 && !loop.ended(b) ? 1 : 0;
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
