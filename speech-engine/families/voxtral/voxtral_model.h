#pragma once
// The voxtral model (a convolution-plus-transformer audio encoder over fixed windows, a projector
// that stacks encoder positions into decoder embeddings, and a causal language model that reads
// them through placeholder tokens of an instruction prompt) and a recognition session over it. The
// model is read-only after load; a session keeps its scheduler and key/value caches across runs.

#include "speech-engine/blocks/causal_lm/gate_up_packing.h"
#include "speech-engine/blocks/causal_lm/kv_cache.h"
#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/core/features/log_mel_features.h"
#include "speech-engine/core/model/model.h"
#include "speech-engine/core/model/session.h"
#include "speech-engine/core/tokenizer/tokenizer.h"
#include "speech-engine/families/voxtral/voxtral_hparams.h"
#include "speech-engine/families/voxtral/voxtral_tensors.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace transcribe::voxtral {

// The ids of the instruction frame around the audio.
struct VoxtralControlTokens {
  std::int32_t bos = -1;
  std::int32_t inst = -1;         // "[INST]"
  std::int32_t begin_audio = -1;  // "[BEGIN_AUDIO]"
  std::int32_t inst_end = -1;     // "[/INST]"
  std::int32_t transcribe = -1;   // "[TRANSCRIBE]"
  std::int32_t eos = -1;
};

class VoxtralModel : public transcribe_model {
 public:
  VoxtralModel() = default;
  ~VoxtralModel() override;

  Tokenizer* tokenizer() override { return &tokenizer_; }
  transcribe_status session_init(const transcribe_session_params& params, transcribe_session** out) override;

  Tokenizer tokenizer_;
  VoxtralHParams hparams;
  VoxtralWeights weights;
  ggml_context* weights_ctx = nullptr;
  ModelWeights weights_buffer;
  causal_lm::PackedWeights packed;
  std::optional<MelFrontend> frontend;
  VoxtralControlTokens controls;
};

class VoxtralSession : public transcribe_session {
 public:
  VoxtralSession() = default;
  ~VoxtralSession() override;

  transcribe_status run(const float* pcm, std::int32_t n_samples, const transcribe_run_params& params) override;
  transcribe_status run_batch(const float* const* pcm, const std::int32_t* n_samples, std::int32_t n_utterances,
                              const transcribe_run_params& params) override;

  const VoxtralModel& voxtral() const { return static_cast<const VoxtralModel&>(*model); }

  // Graphs are built in the base's graph context (graph_ctx), replaced for every graph.
  ggml_backend_sched_t sched = nullptr;
  causal_lm::KvCache kv;
  causal_lm::KvCache kv_batched;
  std::int32_t kv_batched_n = 0;    // utterances kv_batched was built for
  std::int32_t kv_batched_ctx = 0;  // and its positions
  std::vector<float> mel;           // bin-major
  std::vector<float> audio;         // one decoder-width row per audio token
  bool enc_flash = true;
  bool dec_flash = true;
};

// The registry's session slot: 1 for a model of another family, 7 when the first cache cannot be
// allocated.
transcribe_status init_context(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out);

// The key/value element type of a session's precision mode.
std::int32_t kv_type_for(std::int32_t precision);

// Creates the scheduler over the session's own back ends when the session has none.
bool ensure_sched(VoxtralSession& session);

}  // namespace transcribe::voxtral
