#pragma once
// The funasr_nano model (a SAN-M encoder over stacked fbank frames, an adaptor to the decoder's
// width and a causal language model that reads the audio through placeholder positions of a chat
// prompt) and a recognition session over it. The model is read-only after load; a session keeps
// its scheduler, key/value caches and host buffers across runs.

#include "speech-engine/blocks/causal_lm/gate_up_packing.h"
#include "speech-engine/blocks/causal_lm/kv_cache.h"
#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/core/model/model.h"
#include "speech-engine/core/model/session.h"
#include "speech-engine/core/tokenizer/tokenizer.h"
#include "speech-engine/families/funasr_nano/funasr_nano_hparams.h"
#include "speech-engine/families/funasr_nano/funasr_nano_tensors.h"
#include "speech-engine/families/sensevoice/sanm/fbank_lfr_frontend.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace transcribe::funasr_nano {

// The tokens at most generated per utterance, the prefill's first included; a prompt must leave
// them free inside the context.
inline constexpr std::int32_t kGenerationReserve = 256;
// Positions the prompt's text takes beside the audio, as the published context figures count.
inline constexpr std::int32_t kPromptReserve = 48;
// The smallest cache a run sizes for.
inline constexpr std::int32_t kKvFloor = 1024;

struct FunAsrNanoChatTokens {
  std::int32_t im_start = -1;  // "<|im_start|>"
  std::int32_t im_end = -1;    // "<|im_end|>"
  std::int32_t newline = -1;   // "Ċ"
  std::int32_t system = -1;
  std::int32_t user = -1;
  std::int32_t assistant = -1;
};

class FunAsrNanoModel : public transcribe_model {
 public:
  FunAsrNanoModel() = default;
  ~FunAsrNanoModel() override;

  Tokenizer* tokenizer() override { return &tokenizer_; }
  transcribe_status session_init(const transcribe_session_params& params, transcribe_session** out) override;

  Tokenizer tokenizer_;
  FunAsrNanoHParams hparams;
  FunAsrNanoWeights weights;
  ggml_context* weights_ctx = nullptr;
  ModelWeights weights_buffer;
  causal_lm::PackedWeights packed;
  std::unique_ptr<sensevoice::FbankLfrFrontend> frontend;  // set as the last step of a successful load
  std::string chat_template;
  FunAsrNanoChatTokens chat;
};

class FunAsrNanoSession : public transcribe_session {
 public:
  FunAsrNanoSession() = default;
  ~FunAsrNanoSession() override;

  transcribe_status run(const float* pcm, std::int32_t n_samples, const transcribe_run_params& params) override;
  transcribe_status run_batch(const float* const* pcm, const std::int32_t* n_samples, std::int32_t n_utterances,
                              const transcribe_run_params& params) override;

  const FunAsrNanoModel& funasr() const { return static_cast<const FunAsrNanoModel&>(*model); }

  // Graphs are built in the base's graph context (graph_ctx), replaced for every graph.
  ggml_backend_sched_t sched = nullptr;
  causal_lm::KvCache kv;
  causal_lm::KvCache kv_batched;
  std::int32_t kv_batched_n = 0;    // utterances kv_batched was built for
  std::int32_t kv_batched_ctx = 0;  // and its positions
  std::vector<float> features;      // [enc_d_input, T_lfr]
  std::vector<float> positions;     // [enc_d_input, T_lfr]
  std::vector<float> enc_out;       // [enc_d_model, T_lfr]
  std::vector<float> adaptor_out;   // [ad_llm_dim, T_lfr]
  bool enc_flash = true;            // not read: the encoder and adaptor always take the flash form
  bool dec_flash = true;
};

// The registry's session slot: 1 for a model of another family, 7 when the first cache cannot be
// allocated.
transcribe_status init_context(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out);

// The capability defaults of the family.
void set_capabilities(transcribe_model& model);

// The key/value element type of a session's precision mode.
std::int32_t kv_type_for(std::int32_t precision);

// Creates the scheduler over the session's own back ends when the session has none.
bool ensure_sched(FunAsrNanoSession& session);

}  // namespace transcribe::funasr_nano
