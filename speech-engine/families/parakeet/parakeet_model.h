#pragma once
// The parakeet model (FastConformer encoder with a TDT, RNN-T or CTC head and an optional
// language prompt) and a recognition session over it. The model is read-only after load; a
// session creates its scheduler and graph context on first use and serves one call at a time.

#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/core/features/log_mel_features.h"
#include "speech-engine/core/loader/model_load_context.h"
#include "speech-engine/core/model/model.h"
#include "speech-engine/core/model/session.h"
#include "speech-engine/core/tokenizer/tokenizer.h"
#include "speech-engine/families/parakeet/parakeet_decoder.h"
#include "speech-engine/families/parakeet/parakeet_hparams.h"
#include "speech-engine/families/parakeet/parakeet_stream_config.h"
#include "speech-engine/families/parakeet/parakeet_tensors.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace transcribe::parakeet {

// Extension records of the two stream kinds, as four characters read little-endian.
inline constexpr std::uint32_t kTagCacheAwareStream = 0x54534B50u;  // "PKST"
inline constexpr std::uint32_t kTagBufferedStream = 0x53424B50u;    // "PKBS"

class ParakeetModel : public transcribe_model {
 public:
  ParakeetModel() = default;
  ~ParakeetModel() override;

  Tokenizer* tokenizer() override { return &tokenizer_; }
  transcribe_status session_init(const transcribe_session_params& params, transcribe_session** out) override;
  // Stream records only: "PKST" on a chunked_limited model, "PKBS" on a chunked_limited_with_rc one.
  bool accepts_ext(std::int32_t context, std::uint32_t tag) const override;

  Tokenizer tokenizer_;
  ParakeetHParams hparams;
  ParakeetTensors tensors;
  ggml_context* weights_ctx = nullptr;
  ModelWeights weights_buffer;
  ggml_context* bn_ctx = nullptr;  // folded batch norm, batch_norm models only
  ggml_backend_buffer_t bn_buffer = nullptr;
  ggml_context* pw_ctx = nullptr;  // pointwise weights promoted to F32
  ggml_backend_buffer_t pw_buffer = nullptr;
  std::optional<MelFrontend> frontend;
  ParakeetDecoder decoder;
};

class ParakeetSession : public transcribe_session {
 public:
  ParakeetSession() = default;
  ~ParakeetSession() override;

  transcribe_status run(const float* pcm, std::int32_t n_samples, const transcribe_run_params& params) override;
  transcribe_status run_batch(const float* const* pcm, const std::int32_t* n_samples, std::int32_t n_utterances,
                              const transcribe_run_params& params) override;

  // Streams: cache-aware on a chunked_limited model, buffered on a chunked_limited_with_rc one.
  transcribe_status stream_check(const transcribe_run_params& params, const void* ext) override;
  transcribe_status stream_begin(const transcribe_run_params& params, const void* ext) override;
  transcribe_status stream_feed(const float* pcm, std::int32_t n_samples, StreamUpdate* update) override;
  transcribe_status stream_finish(StreamUpdate* update) override;
  transcribe_status stream_reset() override;

  const ParakeetModel& parakeet() const { return static_cast<const ParakeetModel&>(*model); }

  ggml_context* compute_ctx = nullptr;
  ggml_backend_sched_t sched = nullptr;
  ggml_tensor* enc_out = nullptr;
  std::vector<float> mel;  // bin-major
  std::vector<float> pos_buf;
  std::vector<float> inv_freq;
  std::vector<float> enc_host;  // one row of d_model per encoder frame
  std::vector<EmittedToken> emitted;

  // Streaming decoder state, kept ready for the stream operations.
  PredictorState stream_predictor;
  std::int32_t stream_last_token = -1;
  std::int32_t stream_frame_offset = 0;
  std::int64_t pos_proj_len = -1;
  bool first_chunk = true;

  // Both streams: the pending audio (its first sample is `samples_dropped` samples after the
  // stream's start), the run parameters copied at begin (their texts owned here), the mode.
  std::vector<float> audio;
  std::int64_t samples_dropped = 0;
  // Samples fed since begin: the fed time is worked out from their count, since pieces of odd
  // sizes rounded down one by one would lose a little time each.
  std::int64_t samples_fed = 0;
  // The last published result left out a character its last token cut: finish replaces it.
  bool stream_tail_left_out = false;
  transcribe_run_params stream_params{};
  std::string stream_language;
  std::string stream_target_language;
  bool buffered_mode = false;

  // Cache-aware stream: attention context, chunk sizes in log-mel frames, per-layer caches of
  // the attention inputs (or projected keys and values) and of the convolution's left context.
  std::int32_t att_left = 0;
  std::int32_t att_right = 0;
  ChunkGeometry geometry;
  std::int32_t chunk_counter = 0;
  ggml_context* cache_ctx = nullptr;
  ggml_backend_buffer_t cache_buffer = nullptr;
  std::vector<ggml_tensor*> last_channel;
  std::vector<ggml_tensor*> last_time;
  std::vector<ggml_tensor*> last_k;
  std::vector<ggml_tensor*> last_v;
  bool caches_ready = false;
  std::int32_t channel_len = 0;  // cache slots holding real frames
  ggml_context* pos_proj_ctx = nullptr;
  ggml_backend_buffer_t pos_proj_buffer = nullptr;
  std::vector<ggml_tensor*> pos_proj;
  std::int64_t frames_consumed = 0;  // log-mel frames since begin

  // Buffered stream: the window in encoder frames and samples, and the last window's layout.
  BufferedWindow window;
  std::int64_t left_samples = 0;
  std::int64_t chunk_samples = 0;
  std::int64_t right_samples = 0;
  std::int64_t samples_consumed = 0;
  WindowLayout last_window;
  bool first_window_done = false;
  std::int32_t window_counter = 0;
};

// The prompt index for a language (exact locale match), or for no language the automatic one;
// -1 when prompts are off or nothing matches.
std::int32_t prompt_id_for_language(const ParakeetHParams& h, const char* language);

// The K/V precision code of a session's precision mode.
std::int32_t kv_precision_code(std::int32_t precision);

}  // namespace transcribe::parakeet
