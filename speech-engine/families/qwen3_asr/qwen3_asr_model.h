#pragma once
// The qwen3_asr model (a convolution-plus-transformer audio encoder feeding a causal language
// model through placeholder tokens of a chat prompt) and a recognition session over it. The model
// is read-only after load; a session keeps its scheduler and key/value caches across runs.

#include "speech-engine/blocks/causal_lm/gate_up_packing.h"
#include "speech-engine/blocks/causal_lm/kv_cache.h"
#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/core/features/log_mel_features.h"
#include "speech-engine/core/model/model.h"
#include "speech-engine/core/model/session.h"
#include "speech-engine/core/tokenizer/tokenizer.h"
#include "speech-engine/families/qwen3_asr/qwen3_asr_hparams.h"
#include "speech-engine/families/qwen3_asr/qwen3_asr_tensors.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace transcribe::qwen3_asr {

// The token ids of the chat frame around the audio.
struct ChatIds {
  std::int32_t im_start = -1;   // "<|im_start|>"
  std::int32_t im_end = -1;     // "<|im_end|>"
  std::int32_t newline = -1;    // the byte-level newline piece, U+010A
  std::int32_t system = -1;     // "system"
  std::int32_t user = -1;       // "user"
  std::int32_t assistant = -1;  // "assistant"
};

class QwenAsrModel : public transcribe_model {
 public:
  QwenAsrModel() = default;
  ~QwenAsrModel() override;

  Tokenizer* tokenizer() override { return &tokenizer_; }
  transcribe_status session_init(const transcribe_session_params& params, transcribe_session** out) override;

  Tokenizer tokenizer_;
  QwenAsrHParams hparams;
  QwenAsrWeights weights;
  ggml_context* weights_ctx = nullptr;
  ModelWeights weights_buffer;
  causal_lm::PackedWeights packed;
  std::optional<MelFrontend> frontend;
  std::string chat_template;  // kept from the file, never used to build prompts
  ChatIds chat;
};

class QwenAsrSession : public transcribe_session {
 public:
  QwenAsrSession() = default;
  ~QwenAsrSession() override;

  transcribe_status run(const float* pcm, std::int32_t n_samples, const transcribe_run_params& params) override;
  transcribe_status run_batch(const float* const* pcm, const std::int32_t* n_samples, std::int32_t n_utterances,
                              const transcribe_run_params& params) override;

  const QwenAsrModel& qwen() const { return static_cast<const QwenAsrModel&>(*model); }

  // Graphs are built in the base's graph context (graph_ctx), replaced for every phase.
  ggml_backend_sched_t sched = nullptr;
  causal_lm::KvCache kv;
  causal_lm::KvCache kv_batched;
  std::int32_t kv_batched_n = 0;    // utterances kv_batched was built for
  std::int32_t kv_batched_ctx = 0;  // and its positions
  std::vector<float> mel;           // bin-major
  std::vector<float> enc_out;       // T_enc rows of enc_output_dim
  bool enc_flash = false;
  bool dec_flash = true;
};

// The registry's session slot: 1 for a model of another family, 7 when the first cache cannot be
// allocated.
transcribe_status init_context(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out);

// The key/value element type of a session's precision mode.
std::int32_t kv_type_for(std::int32_t precision);

// Creates the scheduler over the session's own back ends when the session has none.
bool ensure_sched(QwenAsrSession& session);

}  // namespace transcribe::qwen3_asr
