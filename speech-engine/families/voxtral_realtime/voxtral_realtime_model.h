#pragma once
// The voxtral_realtime model (a causal convolution-plus-transformer audio encoder with a sliding
// window, a projector that stacks encoder frames into audio tokens, and a causal language model
// that advances one position per audio token, its feed-forward norms scaled by the delay) and a
// recognition session over it. The model is read-only after load; a session keeps its scheduler,
// caches and delay scale across runs.

#include "speech-engine/blocks/causal_lm/gate_up_packing.h"
#include "speech-engine/blocks/causal_lm/kv_cache.h"
#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/core/features/log_mel_features.h"
#include "speech-engine/core/model/model.h"
#include "speech-engine/core/model/session.h"
#include "speech-engine/core/tokenizer/tokenizer.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_hparams.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_stream_state.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_tensors.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace transcribe::voxtral_realtime {

// Tokens of silence a clip is framed with before its audio.
inline constexpr std::int32_t kLeftPadTokens = 32;
// Tokens of silence after it, beyond the delay.
inline constexpr std::int32_t kRightPadExtra = 11;
// The most draft tokens one verify pass checks.
inline constexpr std::int32_t kMaxDrafts = 8;

struct ControlTokens {
  std::int32_t bos = -1;
  std::int32_t streaming_pad = -1;
  std::int32_t eos = -1;
  std::int32_t left_pad_tokens = kLeftPadTokens;
};

class Model : public transcribe_model {
 public:
  Model() = default;
  ~Model() override;

  Tokenizer* tokenizer() override { return &tokenizer_; }
  transcribe_status session_init(const transcribe_session_params& params, transcribe_session** out) override;
  bool accepts_ext(std::int32_t context, std::uint32_t tag) const override;

  Tokenizer tokenizer_;
  HParams hparams;
  Weights weights;
  ggml_context* weights_ctx = nullptr;
  ModelWeights weights_buffer;
  causal_lm::PackedWeights packed;
  std::optional<MelFrontend> frontend;
  ControlTokens controls;
};

class Session : public transcribe_session {
 public:
  Session() = default;
  ~Session() override;

  transcribe_status run(const float* pcm, std::int32_t n_samples, const transcribe_run_params& params) override;
  transcribe_status run_batch(const float* const* pcm, const std::int32_t* n_samples, std::int32_t n_utterances,
                              const transcribe_run_params& params) override;
  transcribe_status stream_check(const transcribe_run_params& params, const void* ext) override;
  transcribe_status stream_begin(const transcribe_run_params& params, const void* ext) override;
  transcribe_status stream_feed(const float* pcm, std::int32_t n_samples, StreamUpdate* update) override;
  transcribe_status stream_finish(StreamUpdate* update) override;
  transcribe_status stream_reset() override;

  const Model& realtime() const { return static_cast<const Model&>(*model); }

  // Graphs are built in the base's graph context (graph_ctx), replaced for every graph.
  ggml_backend_sched_t sched = nullptr;
  causal_lm::KvCache kv;
  causal_lm::KvCache kv_batched;
  std::int32_t kv_batched_n = 0;    // clips kv_batched was built for
  std::int32_t kv_batched_ctx = 0;  // and its positions
  std::vector<float> mel;           // bin-major
  std::vector<float> audio;         // one decoder-width row per audio token
  ggml_context* ada_ctx = nullptr;
  ggml_backend_buffer_t ada_buffer = nullptr;
  ggml_tensor* ada_scale = nullptr;  // "ada.scale_all", F32 [hidden, layers]
  std::int32_t ada_delay = -1;
  bool enc_flash = true;
  bool dec_flash = true;
  StreamState stream;
};

// The registry's session slot: 1 for a model of another family, 7 when the first cache cannot be
// allocated.
transcribe_status init_context(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out);

// The key/value element type of a session's precision mode.
std::int32_t kv_type_for(std::int32_t precision);

// Creates the scheduler over the session's own back ends when the session has none.
bool ensure_sched(Session& session);

// The text of decoded tokens: control tokens dropped, white space trimmed at both ends.
std::string tokens_to_text(const Model& model, const std::vector<std::int32_t>& tokens);

}  // namespace transcribe::voxtral_realtime
