#pragma once
// The working state of one batched whisper call: per-utterance flags, features, encoder outputs,
// prefixes and attempts, and the batch-wide cache geometry, masks, step inputs and timers. It
// lives for one call and frees everything it owns when the call returns; the session keeps the
// batched cache and the graph context for a later call of the same shape.

#include "speech-engine/core/model/session.h"
#include "speech-engine/families/whisper/selection/token_choice.h"
#include "speech-engine/families/whisper/selection/token_classes.h"
#include "speech-engine/families/whisper/whisper_decode_support.h"
#include "speech-engine/families/whisper/whisper_graphs.h"
#include "speech-engine/families/whisper/whisper_model.h"
#include "speech-engine/families/whisper/whisper_run_plan.h"

#include "ggml.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::whisper {

// One utterance of the call.
struct BatchUtterance {
  const float* pcm = nullptr;
  std::int32_t n_samples = 0;

  bool done = false;      // its record is final
  bool batched = false;   // takes the shared decoder
  bool serial = false;    // takes the single-utterance run
  bool accepted = false;  // an attempt was judged final

  std::vector<float> mel;  // nb_max_frames × n_mels, frame-major
  std::int32_t n_enc = 0;
  std::vector<float> enc_host;  // n_enc × D
  std::vector<std::int32_t> prefix;
  std::string language;  // detected code, empty otherwise

  // The attempt in progress.
  std::vector<std::int32_t> tokens;
  std::vector<std::int32_t> text_tokens;
  double logprob_sum = 0.0;
  std::int32_t generated = 0;
  std::int32_t last_token = 0;
  bool ended_on_eot = false;
  bool finished = false;

  float no_speech = 0.0f;                   // from the first attempt
  std::vector<std::int32_t> latest_tokens;  // the last attempt, kept for the fallback result
  std::vector<std::int32_t> latest_text_tokens;
  SamplingRng rng;
  transcribe_batch_record record;
};

// One utterance through the single run: a copy of the session's result with TRANSCRIBE_OK, or an
// empty record with the failure status (TRANSCRIBE_ERR_INVALID_ARGUMENT without running for a
// missing or empty buffer).
transcribe_batch_record run_one_serially(WhisperSession& session, const float* pcm, std::int32_t n_samples,
                                         const transcribe_run_params& params);

class BatchDecodeState {
 public:
  BatchDecodeState(WhisperSession& session, const WhisperModel& model, RunPlan plan, const float* const* pcm,
                   const std::int32_t* n_samples, std::int32_t n_utterances);

  // The call from the classification of the utterances to the appended records.
  transcribe_status run(const transcribe_run_params& params);

  // Features of utterance i, on a worker thread; clears its batched flag when they cannot be made.
  bool batch_mel_job(std::int32_t index);
  // One decoding attempt of every batched utterance not yet accepted.
  transcribe_status batched_decode_pass(float temperature, std::size_t schedule_index);
  // Widens the key window so that `position` can be written; false when the graph cannot be rebuilt.
  bool grow_kv_window(std::int32_t position);
  // The step graph over `kv_window` key positions, with the cross mask uploaded.
  bool build_batched_step(std::int32_t kv_window);
  // Makes utterance i's record from an attempt; it is then done and accepted.
  void finish_batch_item(std::int32_t index, const std::vector<std::int32_t>& tokens,
                         const std::vector<std::int32_t>& text_tokens);

 private:
  transcribe_status encode_and_prefix();
  transcribe_status run_remaining_serially(const transcribe_run_params& params);
  transcribe_status prepare_cache();
  transcribe_status compute_cross();
  transcribe_status decode_batched();
  // Runs `position` through the step graph for every row; `read_logits` copies all rows back.
  transcribe_status step(std::int32_t position, const std::vector<std::int32_t>& row_tokens, bool read_logits);
  void choose_next(std::int32_t row, float temperature, bool first);
  void judge_attempt(std::int32_t index);
  void report() const;
  void append_records();
  void make_serial_record(std::int32_t index, const transcribe_run_params& params);
  std::int32_t batched_count() const;
  // A batch-wide time split evenly over the batched utterances.
  std::int64_t per_batched(std::int64_t total_us) const;

  WhisperSession& session_;
  const WhisperModel& model_;
  RunPlan plan_;
  std::vector<std::int32_t> prompt_part_;  // previous-text token and prompt ids, or nothing
  std::int32_t sot_index_ = 0;             // where the start token sits in every prefix
  std::vector<BatchUtterance> utterances_;
  std::int32_t n_batch_ = 0;  // rows of the cache and of every step input, one per utterance

  std::int32_t n_enc_max_ = 0;
  std::int32_t prompt_len_ = 0;
  std::int32_t cap_ = 0;
  std::int32_t kv_window_ = 0;
  std::vector<ggml_fp16_t> self_mask_;   // n_batch rows of kv_window
  std::vector<ggml_fp16_t> cross_mask_;  // n_batch rows of n_enc_max
  std::vector<std::int32_t> step_tokens_;
  std::vector<std::int32_t> step_positions_;
  std::vector<std::int64_t> step_slots_;
  std::vector<float> host_logits_;  // n_batch × n_vocab
  std::vector<float> row_;          // one row being chosen from
  WhisperStepGraph step_graph_;

  std::int64_t frontend_us_ = 0;
  std::int64_t encode_us_ = 0;
  std::int64_t decode_us_ = 0;
};

}  // namespace transcribe::whisper
