#pragma once
// The canary model (FastConformer encoder, pre-norm transformer decoder with cross-attention,
// greedy decoding from a prompt of special tokens that selects the task and the languages) and a
// recognition session over it. The model is read-only after load; a session creates its
// scheduler, graph contexts and caches on first use and serves one call at a time.

#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/core/features/log_mel_features.h"
#include "speech-engine/core/model/model.h"
#include "speech-engine/core/model/session.h"
#include "speech-engine/core/tokenizer/tokenizer.h"
#include "speech-engine/families/canary/canary_hparams.h"
#include "speech-engine/families/canary/canary_kv_cache.h"
#include "speech-engine/families/canary/canary_tensors.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace transcribe::canary {

// The generation cap of one utterance, its first token included.
inline constexpr std::int32_t kMaxNewTokens = 512;

class CanaryModel : public transcribe_model {
 public:
  CanaryModel() = default;
  ~CanaryModel() override;

  Tokenizer* tokenizer() override { return &tokenizer_; }
  transcribe_status session_init(const transcribe_session_params& params, transcribe_session** out) override;

  Tokenizer tokenizer_;
  CanaryHParams hparams;
  CanaryTensors tensors;
  ggml_context* weights_ctx = nullptr;
  ModelWeights weights_buffer;
  ggml_context* bn_ctx = nullptr;  // folded batch norm
  ggml_backend_buffer_t bn_buffer = nullptr;
  ggml_context* pw_ctx = nullptr;  // pointwise weights promoted to F32
  ggml_backend_buffer_t pw_buffer = nullptr;
  std::optional<MelFrontend> frontend;
};

class CanarySession : public transcribe_session {
 public:
  CanarySession() = default;
  ~CanarySession() override;

  transcribe_status run(const float* pcm, std::int32_t n_samples, const transcribe_run_params& params) override;
  transcribe_status run_batch(const float* const* pcm, const std::int32_t* n_samples, std::int32_t n_utterances,
                              const transcribe_run_params& params) override;

  const CanaryModel& canary() const { return static_cast<const CanaryModel&>(*model); }

  ggml_context* compute_ctx = nullptr;
  ggml_backend_sched_t sched = nullptr;
  ggml_tensor* enc_out = nullptr;
  KvCache kv_cache;
  std::vector<float> mel;  // bin-major
  std::vector<float> pos_buf;
  std::vector<float> inv_freq;
  std::vector<float> enc_host;  // one row of the decoder width per encoder frame
  bool enc_flash = true;
  bool dec_flash = true;
};

// Opens a session on a canary model; TRANSCRIBE_ERR_INVALID_ARGUMENT for a model of another family.
transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out);

// Load-time rewrites, exposed for the tests.
transcribe_status fold_batch_norm(CanaryModel& model);
transcribe_status promote_conv_pointwise(CanaryModel& model);

// The K/V precision code of a session's precision mode: 2 gives 1 (F16), 1 gives 0 (F32),
// anything else 42 (automatic).
std::int32_t kv_precision_code(std::int32_t precision);

// Frees the session's graph context and makes a new metadata-only one of `bytes`.
bool new_compute_ctx(CanarySession& session, std::size_t bytes);

// A scheduler over the session's own back ends, made once per session.
bool ensure_sched(CanarySession& session);

}  // namespace transcribe::canary
