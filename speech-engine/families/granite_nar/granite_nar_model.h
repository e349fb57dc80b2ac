#pragma once
// The granite_speech_nar model (a conformer encoder over stacked mel frames with a self-
// conditioning character CTC head in its middle and a BPE CTC head at its end, a windowed query
// projector over captured layers, and a bidirectional decoder that corrects the CTC hypothesis in
// one pass) and a recognition session over it. The model is read-only after load.

#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/core/features/log_mel_features.h"
#include "speech-engine/core/model/model.h"
#include "speech-engine/core/model/session.h"
#include "speech-engine/core/tokenizer/tokenizer.h"
#include "speech-engine/families/granite_nar/granite_nar_hparams.h"
#include "speech-engine/families/granite_nar/granite_nar_tensors.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace transcribe::granite_nar {

// Positions the capability limits keep free of audio.
inline constexpr std::int32_t kTextReserve = 256;

class GraniteNarModel : public transcribe_model {
 public:
  GraniteNarModel() = default;
  ~GraniteNarModel() override;

  Tokenizer* tokenizer() override { return &tokenizer_; }
  transcribe_status session_init(const transcribe_session_params& params, transcribe_session** out) override;

  Tokenizer tokenizer_;
  GraniteNarHParams hparams;
  GraniteNarWeights weights;
  ggml_context* ctx_w = nullptr;
  ModelWeights buf_w;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buf = nullptr;
  std::optional<MelFrontend> frontend;
};

class GraniteNarSession : public transcribe_session {
 public:
  GraniteNarSession() = default;
  ~GraniteNarSession() override;

  transcribe_status run(const float* pcm, std::int32_t n_samples, const transcribe_run_params& params) override;

  const GraniteNarModel& nar() const { return static_cast<const GraniteNarModel&>(*model); }

  ggml_context* enc_ctx = nullptr;  // the last encoder graph's metadata
  ggml_backend_sched_t sched = nullptr;
  std::vector<float> features;      // T x 2 x mels, frame after frame
  std::vector<float> enc_out;       // captured layers, T x (hidden x captures)
  std::vector<float> ctc_logits;    // T x character classes
  std::vector<float> bpe_logits;    // T x BPE classes
  std::vector<float> audio_embeds;  // n_audio x decoder width
  std::int32_t n_frames = 0;
  std::int32_t n_audio = 0;
  bool flash_a = false;  // kept for the switch; no graph of the family has a flash path
  bool flash_b = false;
};

// The capability limits of the projector windows and the decoder positions.
void publish_limits(const GraniteNarHParams& h, transcribe_capabilities& caps);

// Folds each encoder layer's batch norm into a per-channel scale and shift on the CPU back end.
transcribe_status fuse_batch_norm(GraniteNarModel& model);

// Creates the scheduler over the session's own back ends when the session has none.
bool ensure_sched(GraniteNarSession& session);

}  // namespace transcribe::granite_nar
