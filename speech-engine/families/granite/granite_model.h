#pragma once
// The granite_speech model (a conformer encoder with block attention over stacked mel frames, a
// windowed query-transformer projector, and a causal language model with four scalar multipliers
// that reads the projected audio through a gap in its prompt) and a recognition session over it.
// The model is read-only after load; a session keeps its scheduler and key/value caches.

#include "speech-engine/blocks/causal_lm/gate_up_packing.h"
#include "speech-engine/blocks/causal_lm/kv_cache.h"
#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/core/features/log_mel_features.h"
#include "speech-engine/core/model/model.h"
#include "speech-engine/core/model/session.h"
#include "speech-engine/core/tokenizer/tokenizer.h"
#include "speech-engine/families/granite/granite_hparams.h"
#include "speech-engine/families/granite/granite_tensors.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace transcribe::granite {

// The ids the prompt and the load look up; -1 when absent.
struct GraniteSpecialTokens {
  std::int32_t audio = -1;          // "<|audio|>"
  std::int32_t end_of_text = -1;    // "<|end_of_text|>"
  std::int32_t pad = -1;            // "<|pad|>"
  std::int32_t start_of_role = -1;  // "<|start_of_role|>"
  std::int32_t end_of_role = -1;    // "<|end_of_role|>"
};

// The tokens every run keeps for the prompt frame and the generation.
inline constexpr std::int32_t kPromptAllowance = 64;
inline constexpr std::int32_t kGenerationReserve = 256;

class GraniteModel : public transcribe_model {
 public:
  GraniteModel() = default;
  ~GraniteModel() override;

  Tokenizer* tokenizer() override { return &tokenizer_; }
  transcribe_status session_init(const transcribe_session_params& params, transcribe_session** out) override;

  Tokenizer tokenizer_;
  GraniteHParams hparams;
  GraniteWeights weights;
  ggml_context* weights_ctx = nullptr;
  ModelWeights weights_buffer;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  causal_lm::PackedWeights packed;
  std::optional<MelFrontend> frontend;
  std::string chat_template;
  GraniteSpecialTokens special;
};

class GraniteSession : public transcribe_session {
 public:
  GraniteSession() = default;
  ~GraniteSession() override;

  transcribe_status run(const float* pcm, std::int32_t n_samples, const transcribe_run_params& params) override;
  transcribe_status run_batch(const float* const* pcm, const std::int32_t* n_samples, std::int32_t n_utterances,
                              const transcribe_run_params& params) override;

  const GraniteModel& granite() const { return static_cast<const GraniteModel&>(*model); }

  // Graphs are built in the base's graph context (graph_ctx), replaced for every graph.
  ggml_backend_sched_t sched = nullptr;
  std::vector<float> features;  // stacked frames, 2 x mels per encoder frame
  std::vector<float> audio;     // one decoder-width row per audio token
  std::int32_t n_audio = 0;
  bool enc_flash = false;  // kept for the switch; the encoder has no flash path
  bool dec_flash = true;
  causal_lm::KvCache kv;
  causal_lm::KvCache kv_batched;
  std::int32_t kv_batched_n = 0;
  std::int32_t kv_batched_ctx = 0;
};

// Writes the family's capability defaults: 16 kHz, word timestamps, translation, bit 0x8.
void set_capabilities(transcribe_model& model);

// Binds the five special ids; TRANSCRIBE_ERR_GGUF_LOAD when one of the first three is missing.
transcribe_status lookup_special_tokens(const Tokenizer& tokenizer, GraniteSpecialTokens& special);

// The audio limits of the capability block, from the hyper-parameters.
void publish_audio_limits(const GraniteHParams& h, transcribe_capabilities& caps);

// Folds each encoder layer's batch norm into a per-channel scale and shift on the CPU back end.
transcribe_status fuse_batch_norm(GraniteModel& model);

// The key/value element type of a session's precision mode.
std::int32_t kv_type_for(std::int32_t precision);

// Creates the scheduler over the session's own back ends when the session has none.
bool ensure_sched(GraniteSession& session);

}  // namespace transcribe::granite
