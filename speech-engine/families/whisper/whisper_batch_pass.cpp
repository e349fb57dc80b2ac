// One decoding attempt of the batched decoder: the prefix fed through the step graph one
// position at a time, then a token per step for every row still generating, with the key window
// widened (and the graph rebuilt) whenever a position needs it.

#include "speech-engine/families/whisper/whisper_batch_decode.h"
#include "speech-engine/families/whisper/whisper_batch_state.h"

#include "ggml-backend.h"

#include <algorithm>
#include <limits>

namespace transcribe::whisper {
namespace {

constexpr std::size_t kBatchStepCtxBytes = 32u << 20;
// The count includes the token chosen from the prefix logits, so the step loop starts at 1 and
// adds at most 255 more.
constexpr std::int32_t kMaxTokensPerAttempt = 256;

// The mask is added to the attention scores before the softmax, so minus infinity gives a key zero
// weight and 0 leaves its score unchanged.
ggml_fp16_t blocked_key() { return ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()); }
ggml_fp16_t open_key() { return ggml_fp32_to_fp16(0.0f); }

}  // namespace

// Every attempt rewrites the cache from position 0. Blocking the whole mask first hides keys left
// by the previous attempt until step() overwrites and reopens each one. The window keeps the width
// an earlier attempt reached, and the random generators are not reseeded, so a retry continues
// each utterance's stream.
transcribe_status BatchDecodeState::batched_decode_pass(float temperature, std::size_t schedule_index) {
  const TokenClasses& classes = plan_.classes;
  std::fill(self_mask_.begin(), self_mask_.end(), blocked_key());
  for (BatchUtterance& u : utterances_) {
    u.tokens.clear();
    u.text_tokens.clear();
    u.logprob_sum = 0.0;
    u.generated = 0;
    u.last_token = 0;
    u.ended_on_eot = false;
    // Accepted utterances are final; their rows only ride along.
    u.finished = !u.batched || u.accepted;
  }
  const auto rows = static_cast<std::size_t>(n_batch_);
  std::vector<std::int32_t> row_tokens(rows, classes.eot);
  // Only the first attempt measures the no-speech probability; later ones leave u.no_speech alone,
  // and judge_attempt keeps using the first value. The range check keeps the token id inside a row
  // of logits.
  const bool wants_no_speech = schedule_index == 0 && classes.no_speech >= 0 && classes.no_speech < classes.n_vocab;

  for (std::int32_t k = 0; k < prompt_len_; ++k) {
    if (session_.check_abort()) {
      return TRANSCRIBE_ERR_ABORTED;
    }
    if (!grow_kv_window(k)) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    for (std::size_t i = 0; i < rows; ++i) {
      const BatchUtterance& u = utterances_[i];
      // Rows outside the shared decoder have no usable prefix, so they are fed the end token as
      // filler. Indexing by k relies on each batched prefix being prompt_len_ ids long, a length
      // run() takes from the first batched utterance.
      row_tokens[i] = u.batched ? u.prefix[static_cast<std::size_t>(k)] : classes.eot;
    }
    const bool at_start_token = wants_no_speech && k == sot_index_;
    // Logits are copied back only where they are used: at the start token for the no-speech
    // probability, and at the last prefix position, whose logits choose the first generated token.
    if (const transcribe_status s = step(k, row_tokens, at_start_token || k == prompt_len_ - 1); s != TRANSCRIBE_OK) {
      return s;
    }
    if (at_start_token) {
      for (std::size_t i = 0; i < rows; ++i) {
        BatchUtterance& u = utterances_[i];
        if (u.batched) {
          const auto width = host_logits_.size() / rows;
          row_.assign(host_logits_.begin() + static_cast<std::ptrdiff_t>(i * width),
                      host_logits_.begin() + static_cast<std::ptrdiff_t>((i + 1) * width));
          u.no_speech = no_speech_probability(row_, classes.no_speech);
        }
      }
    }
  }

  // These choices use the logits of the last prefix step, so each unfinished row has one token
  // before the loop below feeds anything back.
  for (std::size_t i = 0; i < rows; ++i) {
    if (!utterances_[i].finished) {
      choose_next(static_cast<std::int32_t>(i), temperature, true);
    }
  }

  std::int32_t position = prompt_len_;
  // Each turn feeds the token chosen in the turn before at `position` and chooses the next from
  // the result. With a cap of 448 and a prefix of 300, positions 300 to 447 can be fed, so an
  // attempt ends after at most 149 tokens rather than 256.
  for (std::int32_t m = 1; m < kMaxTokensPerAttempt; ++m, ++position) {
    if (session_.check_abort()) {
      return TRANSCRIBE_ERR_ABORTED;
    }
    const bool all_finished =
        std::all_of(utterances_.begin(), utterances_.end(), [](const BatchUtterance& u) { return u.finished; });
    if (all_finished || cap_ < position + 1) {
      break;
    }
    if (!grow_kv_window(position)) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    for (std::size_t i = 0; i < rows; ++i) {
      const BatchUtterance& u = utterances_[i];
      row_tokens[i] = u.finished ? classes.eot : u.last_token;
    }
    if (const transcribe_status s = step(position, row_tokens, true); s != TRANSCRIBE_OK) {
      return s;
    }
    for (std::size_t i = 0; i < rows; ++i) {
      if (!utterances_[i].finished) {
        choose_next(static_cast<std::int32_t>(i), temperature, false);
      }
    }
  }
  return TRANSCRIBE_OK;
}

// Position and cache slot are inputs of the graph, so one graph serves every position inside the
// window. The key is opened before computing because a token must also attend to itself, and it
// stays open for the later steps of the attempt.
transcribe_status BatchDecodeState::step(std::int32_t position, const std::vector<std::int32_t>& row_tokens,
                                         bool read_logits) {
  // grow_kv_window keeps every position below the window; a position past it would write
  // outside the mask and the cache.
  if (position < 0 || position >= kv_window_) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const auto rows = static_cast<std::size_t>(n_batch_);
  step_positions_.assign(rows, position);
  step_slots_.assign(rows, position);
  for (std::size_t i = 0; i < rows; ++i) {
    self_mask_[i * static_cast<std::size_t>(kv_window_) + static_cast<std::size_t>(position)] = open_key();
  }
  set_input(step_graph_.token_ids, row_tokens.data(), rows * sizeof(std::int32_t));
  set_input(step_graph_.pos_ids, step_positions_.data(), rows * sizeof(std::int32_t));
  set_input(step_graph_.kv_idx, step_slots_.data(), rows * sizeof(std::int64_t));
  set_input(step_graph_.self_mask, self_mask_.data(), self_mask_.size() * sizeof(ggml_fp16_t));
  if (!compute_graph(session_, step_graph_.graph)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (read_logits) {
    ggml_backend_tensor_get(step_graph_.logits, host_logits_.data(), 0, host_logits_.size() * sizeof(float));
  }
  return TRANSCRIBE_OK;
}

// Needs the logits of the latest step in host_logits_, where row r starts at r times the
// vocabulary width. Sampling draws from the utterance's own generator, so its draws do not depend
// on the other rows.
void BatchDecodeState::choose_next(std::int32_t row, float temperature, bool first) {
  BatchUtterance& u = utterances_[static_cast<std::size_t>(row)];
  const TokenClasses& classes = plan_.classes;
  const std::size_t width = host_logits_.size() / static_cast<std::size_t>(n_batch_);
  const auto begin = host_logits_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(row) * width);
  row_.assign(begin, begin + static_cast<std::ptrdiff_t>(width));

  const SelectionRules rules = selection_rules(plan_, model_.hparams);
  const std::int32_t token =
      choose_token(row_, u.tokens, rules, first, temperature, u.rng, session_.sample_scratch, nullptr, u.logprob_sum);
  // The end token is counted here but never stored in u.tokens. Nine stored tokens and an end
  // token make 10, the divisor judge_attempt uses for the average log probability.
  u.generated += 1;
  u.last_token = token;
  if (token == classes.eot) {
    u.finished = true;
    u.ended_on_eot = true;
    return;
  }
  u.tokens.push_back(token);
  if (is_text_token(token, classes.timestamp_begin, classes.n_vocab)) {
    u.text_tokens.push_back(token);
  }
}

bool BatchDecodeState::grow_kv_window(std::int32_t position) {
  if (kv_window_ >= position + 1) {
    return true;
  }
  // The result equals the current window when the cap allows no more; step() then refuses the
  // position.
  const std::int32_t width = grown_kv_window(kv_window_, position, cap_);
  if (width == kv_window_) {
    return true;
  }
  // Every row has written every position below this one.
  const auto rows = static_cast<std::size_t>(n_batch_);
  const auto columns = static_cast<std::size_t>(width);
  // Mask rows lie end to end, so a new width moves the start of each row and the mask has to be
  // laid out again. Going from 64 to 128 at position 64 opens columns 0 to 63 of each row and
  // blocks 64 to 127; step() then opens 64.
  std::vector<ggml_fp16_t> mask(rows * columns, blocked_key());
  for (std::size_t i = 0; i < rows; ++i) {
    std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(i * columns),
                std::min(columns, static_cast<std::size_t>(std::max(position, 0))), open_key());
  }
  self_mask_ = std::move(mask);
  kv_window_ = width;
  return build_batched_step(width);
}

// The new context replaces the one that held the previous graph, so earlier step_graph_ tensors
// must not be used after this call. The cross mask is uploaded here because the new graph has new
// input tensors, while step() fills the other inputs each time.
bool BatchDecodeState::build_batched_step(std::int32_t kv_window) {
  if (!recreate_compute_ctx(session_, kBatchStepCtxBytes)) {
    return false;
  }
  step_graph_ = build_step_batched(session_.compute_ctx, model_.tensors, model_.hparams, session_.kv, kv_window,
                                   n_enc_max_, n_batch_, session_.flash_dec);
  if (step_graph_.graph == nullptr || step_graph_.logits == nullptr || !allocate_graph(session_, step_graph_.graph)) {
    return false;
  }
  set_input(step_graph_.cross_mask, cross_mask_.data(), cross_mask_.size() * sizeof(ggml_fp16_t));
  host_logits_.resize(static_cast<std::size_t>(step_graph_.logits->ne[0]) * static_cast<std::size_t>(n_batch_));
  return true;
}

}  // namespace transcribe::whisper
