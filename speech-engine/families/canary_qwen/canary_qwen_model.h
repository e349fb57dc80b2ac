#pragma once
// The canary_qwen model (a conformer audio encoder and a linear projector feeding a causal
// language model through placeholder tokens of a fixed chat prompt) and a recognition session
// over it. The model is read-only after load; a session keeps its scheduler and key/value caches
// across runs.

#include "speech-engine/blocks/causal_lm/gate_up_packing.h"
#include "speech-engine/blocks/causal_lm/kv_cache.h"
#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/core/features/log_mel_features.h"
#include "speech-engine/core/model/model.h"
#include "speech-engine/core/model/session.h"
#include "speech-engine/core/tokenizer/tokenizer.h"
#include "speech-engine/families/canary_qwen/canary_qwen_hparams.h"
#include "speech-engine/families/canary_qwen/canary_qwen_tensors.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace transcribe::canary_qwen {

class CanaryQwenModel : public transcribe_model {
 public:
  CanaryQwenModel() = default;
  ~CanaryQwenModel() override;

  Tokenizer* tokenizer() override { return &tokenizer_; }
  transcribe_status session_init(const transcribe_session_params& params, transcribe_session** out) override;

  Tokenizer tokenizer_;
  CanaryQwenHParams hparams;
  CanaryQwenWeights weights;
  ggml_context* ctx_weights = nullptr;
  ModelWeights buf_weights;
  ggml_context* ctx_bn = nullptr;  // the folded batch norms
  ggml_backend_buffer_t buf_bn = nullptr;
  ggml_context* ctx_conv_f32 = nullptr;  // F32 copies of F16 convolution kernels
  ggml_backend_buffer_t buf_conv_f32 = nullptr;
  ggml_context* ctx_linear_f32 = nullptr;  // F32 copies of BF16 matrices (CPU only)
  ggml_backend_buffer_t buf_linear_f32 = nullptr;
  causal_lm::PackedWeights packed;
  std::optional<MelFrontend> frontend;
  std::vector<std::int32_t> prompt_prefix;  // before the audio placeholders
  std::vector<std::int32_t> prompt_suffix;  // after them
  std::int32_t id_im_start = -1;
  std::int32_t id_im_end = -1;
  std::int32_t id_user = -1;
  std::int32_t id_assistant = -1;
};

class CanaryQwenSession : public transcribe_session {
 public:
  CanaryQwenSession() = default;
  ~CanaryQwenSession() override;

  transcribe_status run(const float* pcm, std::int32_t n_samples, const transcribe_run_params& params) override;
  transcribe_status run_batch(const float* const* pcm, const std::int32_t* n_samples, std::int32_t n_utterances,
                              const transcribe_run_params& params) override;

  const CanaryQwenModel& canary() const { return static_cast<const CanaryQwenModel&>(*model); }

  // Graphs are built in the base's graph context (graph_ctx), replaced before every graph.
  ggml_backend_sched_t sched = nullptr;
  causal_lm::KvCache kv;
  causal_lm::KvCache kv_batched;
  std::int32_t kv_batched_n_utt = 0;  // utterances kv_batched was made for
  std::int32_t kv_batched_n_ctx = 0;  // and its positions
  std::vector<float> mel;             // bin-major
  std::vector<float> pos_table;
  std::vector<float> pos_freq;
  std::vector<float> enc_out;  // T_audio rows of the decoder width
  bool enc_flash = false;
  bool dec_flash = true;
};

// The registry's session slot: 1 for a model of another family, 7 when the first cache cannot be
// allocated.
transcribe_status init_context(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out);

// Fills prompt_prefix and prompt_suffix from the tokenizer. TRANSCRIBE_OK, or the failure of the
// encoder (TRANSCRIBE_ERR_GGUF_LOAD when the tokenizer cannot encode at all).
transcribe_status build_chat_template(CanaryQwenModel& model);

// The weight rewrites after the data is read: the batch norms folded into scale and shift on the
// CPU back end, F16 convolution kernels promoted to F32 on every back end, BF16 matrices promoted
// to F32 on a CPU primary back end. Each TRANSCRIBE_OK, or TRANSCRIBE_ERR_BACKEND.
transcribe_status fold_batch_norm(CanaryQwenModel& model);
transcribe_status promote_conv_f16(CanaryQwenModel& model);
transcribe_status promote_linear_bf16(CanaryQwenModel& model);

// The key/value element type of a session's precision mode.
std::int32_t kv_type_for(std::int32_t precision);

// Creates the scheduler over the session's own back ends when the session has none.
bool ensure_sched(CanaryQwenSession& session);

}  // namespace transcribe::canary_qwen
