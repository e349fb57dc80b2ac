#pragma once
// The moonshine model (a convolution stem over raw 16 kHz audio, a rotary transformer encoder and
// a greedy transformer decoder with tied output projection) and a recognition session over it.
// The model is read-only once loaded; a session creates its scheduler on first use and serves one
// call at a time.

#include "speech-engine/blocks/moonshine/kv_cache.h"
#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/core/model/model.h"
#include "speech-engine/core/model/session.h"
#include "speech-engine/core/tokenizer/tokenizer.h"
#include "speech-engine/families/moonshine/moonshine_hparams.h"
#include "speech-engine/families/moonshine/moonshine_weights.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>
#include <vector>

namespace transcribe::moonshine {

class MoonshineModel : public transcribe_model {
 public:
  MoonshineModel() = default;
  ~MoonshineModel() override;

  Tokenizer* tokenizer() override { return &tokenizer_; }
  transcribe_status session_init(const transcribe_session_params& params, transcribe_session** out) override;

  Tokenizer tokenizer_;
  MoonshineHParams hparams;
  MoonshineWeights weights;
  ggml_context* weights_ctx = nullptr;
  ModelWeights weights_buf;
};

class MoonshineSession : public transcribe_session {
 public:
  MoonshineSession() = default;
  ~MoonshineSession() override;

  // One utterance: 0, 18 (stopped at the position cap, text kept), 1, 4, 7 or 13.
  transcribe_status run(const float* pcm, std::int32_t n_samples, const transcribe_run_params& params) override;
  // One batch record per utterance; a batched decoder on GPU kinds, one run after another otherwise.
  transcribe_status run_batch(const float* const* pcm, const std::int32_t* n_samples, std::int32_t n_utterances,
                              const transcribe_run_params& params) override;

  const MoonshineModel& moonshine() const { return static_cast<const MoonshineModel&>(*model); }

  ggml_backend_sched_t sched = nullptr;
  std::vector<float> enc_out;  // n_enc frames of d_model values, frame-major
  std::int32_t n_enc = 0;
  KvCache kv_cache;
  bool flash_enc = true;
  bool flash_dec = true;
};

// Whether the model's primary back end runs the graph-per-step decoder (CPU-like kinds) rather
// than the fixed-shape step graph.
bool per_step_backend(const MoonshineModel& model);

}  // namespace transcribe::moonshine
