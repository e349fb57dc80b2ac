#pragma once
// The gigaam model (conformer encoder with rotary attention and an RNN-T or CTC head) and a
// recognition session over it. The model is read-only after load, apart from the thread count a
// batched run gives its back ends; a session serves one call at a time.

#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/core/model/model.h"
#include "speech-engine/core/model/session.h"
#include "speech-engine/core/tokenizer/tokenizer.h"
#include "speech-engine/families/gigaam/gigaam_decoder.h"
#include "speech-engine/families/gigaam/gigaam_frontend.h"
#include "speech-engine/families/gigaam/gigaam_hparams.h"
#include "speech-engine/families/gigaam/gigaam_tensors.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>
#include <vector>

namespace transcribe::gigaam {

// The window the models were trained on; longer audio is decoded with a warning.
inline constexpr std::int64_t kTrainedWindowMs = 25000;

class GigaamModel : public transcribe_model {
 public:
  GigaamModel() = default;
  ~GigaamModel() override;

  Tokenizer* tokenizer() override { return &tokenizer_; }
  transcribe_status session_init(const transcribe_session_params& params, transcribe_session** out) override;

  Tokenizer tokenizer_;
  GigaamHParams hparams;
  GigaamTensors tensors;
  ggml_context* weights_ctx = nullptr;
  ModelWeights weights_buffer;
  GigaamFrontend frontend;
  GigaamHostDecoder decoder;
};

class GigaamSession : public transcribe_session {
 public:
  GigaamSession() = default;
  ~GigaamSession() override;

  transcribe_status run(const float* pcm, std::int32_t n_samples, const transcribe_run_params& params) override;
  transcribe_status run_batch(const float* const* pcm, const std::int32_t* n_samples, std::int32_t n_utterances,
                              const transcribe_run_params& params) override;

  const GigaamModel& gigaam() const { return static_cast<const GigaamModel&>(*model); }

  ggml_context* compute_ctx = nullptr;
  ggml_backend_sched_t sched = nullptr;
  std::vector<float> mel;      // band-major features, or the packed batch
  std::vector<float> encoded;  // host copy of the encoder frames, D floats each
};

// Fills `out` with the tensor's values in element order. False (after a message) for a type
// without a float conversion, which leaves `out` empty.
bool tensor_to_host(const ggml_tensor* tensor, std::vector<float>& out);

// Host copies of the head weights of the model's head kind. TRANSCRIBE_OK, or
// TRANSCRIBE_ERR_GGUF_LOAD when a weight cannot be converted.
transcribe_status copy_decoder_weights(const GigaamTensors& t, const GigaamHParams& h, GigaamHostDecoder& d);

// The front-end record from the hyperparameters and the window and filterbank tensors.
void init_frontend(GigaamFrontend& f, const GigaamHParams& h, const GigaamTensors& t);

// Decodes T frames of D floats with the model's head and writes text and tokens into the session.
// batch_index -1 outside batches.
transcribe_status decode_and_emit(GigaamSession& session, const GigaamModel& model, const float* frames,
                                  std::int32_t n_frames, std::int32_t d_model, std::int32_t batch_index);

}  // namespace transcribe::gigaam
