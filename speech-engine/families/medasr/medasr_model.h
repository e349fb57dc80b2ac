#pragma once
// The medasr model (a conformer encoder with rotary attention and a CTC head) and a recognition
// session over it. The model is read-only after load, apart from the thread count a batched run
// gives its back ends; a session serves one call at a time.

#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/core/features/log_mel_features.h"
#include "speech-engine/core/model/model.h"
#include "speech-engine/core/model/session.h"
#include "speech-engine/core/tokenizer/tokenizer.h"
#include "speech-engine/families/medasr/medasr_hparams.h"
#include "speech-engine/families/medasr/medasr_tensors.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace transcribe::medasr {

class MedAsrModel : public transcribe_model {
 public:
  MedAsrModel() = default;
  ~MedAsrModel() override;

  Tokenizer* tokenizer() override { return &tokenizer_; }
  transcribe_status session_init(const transcribe_session_params& params, transcribe_session** out) override;

  Tokenizer tokenizer_;
  MedAsrHParams hparams;
  MedAsrTensors tensors;
  ggml_context* weights_ctx = nullptr;
  ModelWeights weights_buffer;
  std::optional<MelFrontend> frontend;  // present after a successful load
};

class MedAsrSession : public transcribe_session {
 public:
  MedAsrSession() = default;
  ~MedAsrSession() override;

  transcribe_status run(const float* pcm, std::int32_t n_samples, const transcribe_run_params& params) override;
  transcribe_status run_batch(const float* const* pcm, const std::int32_t* n_samples, std::int32_t n_utterances,
                              const transcribe_run_params& params) override;

  const MedAsrModel& medasr() const { return static_cast<const MedAsrModel&>(*model); }

  ggml_context* compute_ctx = nullptr;
  ggml_backend_sched_t sched = nullptr;
  ggml_tensor* last_logits = nullptr;  // the last run's raw logits, valid until the next run
  std::vector<float> mel;              // frames x mels (mel fastest), one block per utterance
  std::vector<float> encoder_out;      // host copy of the output norm, for dumps only
  std::vector<float> logits;           // host copy of the raw logits
};

// Capability defaults: 16 kHz, token timestamps, no language detection, translation or
// streaming, feature bit 0x8.
void set_capabilities(transcribe_model& model);

// The front end's configuration from the hyperparameters and the file's window and filterbank
// (the filterbank transposed to num_mels rows).
MelFrontendConfig frontend_config(const MedAsrHParams& h, const std::vector<float>& window,
                                  const std::vector<float>& file_filterbank);

}  // namespace transcribe::medasr
