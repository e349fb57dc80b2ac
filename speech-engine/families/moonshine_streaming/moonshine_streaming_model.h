#pragma once
// The moonshine_streaming model (a raw-audio embedder and a sliding-window transformer encoder,
// an adapter with learned frame positions, and a greedy transformer decoder with partial rotary
// positions and cross-attention) and a session over it. The model is read-only once loaded; a
// session creates its scheduler on first use and serves one call at a time.

#include "speech-engine/blocks/moonshine/kv_cache.h"
#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/core/model/model.h"
#include "speech-engine/core/model/session.h"
#include "speech-engine/core/tokenizer/tokenizer.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_hparams.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_weights.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace transcribe::moonshine_streaming {

class MoonshineStreamingModel : public transcribe_model {
 public:
  MoonshineStreamingModel() = default;
  ~MoonshineStreamingModel() override;

  Tokenizer* tokenizer() override { return &tokenizer_; }
  transcribe_status session_init(const transcribe_session_params& params, transcribe_session** out) override;
  // Only a stream extension tagged "MSST"; runs take none.
  bool accepts_ext(std::int32_t context, std::uint32_t tag) const override;

  Tokenizer tokenizer_;
  MoonshineStreamingHParams hparams;
  MoonshineStreamingWeights weights;
  ggml_context* weights_ctx = nullptr;
  ModelWeights weights_buffer;
};

class MoonshineStreamingSession : public transcribe_session {
 public:
  MoonshineStreamingSession() = default;
  ~MoonshineStreamingSession() override;

  // One utterance: 0, 18 (stopped at the budget or position cap, text kept), 1, 4, 7 or 13.
  transcribe_status run(const float* pcm, std::int32_t n_samples, const transcribe_run_params& params) override;
  // One batch record per utterance; a batched decoder on GPU kinds, one run after another otherwise.
  transcribe_status run_batch(const float* const* pcm, const std::int32_t* n_samples, std::int32_t n_utterances,
                              const transcribe_run_params& params) override;

  transcribe_status stream_check(const transcribe_run_params& params, const void* ext) override;
  transcribe_status stream_begin(const transcribe_run_params& params, const void* ext) override;
  transcribe_status stream_feed(const float* pcm, std::int32_t n_samples, StreamUpdate* update) override;
  transcribe_status stream_finish(StreamUpdate* update) override;
  transcribe_status stream_reset() override;

  const MoonshineStreamingModel& streaming_model() const { return static_cast<const MoonshineStreamingModel&>(*model); }
  // A model with its weights on a back end; every operation but stream_reset needs one.
  bool loaded() const;

  ggml_backend_sched_t sched = nullptr;
  moonshine::KvCache kv;
  bool flash_enc = true;
  bool flash_dec = true;

  // The stream. pcm holds the audio a later window may still need, from absolute sample
  // pcm_start on; the host rows hold every committed frame's cross keys and values per layer.
  // The base's stream_value is the agreement depth of the stable prefix (0 means 3).
  std::vector<float> pcm;
  std::int64_t pcm_start = 0;
  // Samples fed since begin: the fed time is worked out from their count, since a time summed
  // piece by piece, each rounded down, falls behind the audio over many pieces of odd sizes.
  std::int64_t samples_fed = 0;
  std::vector<std::vector<float>> host_cross_k;
  std::vector<std::vector<float>> host_cross_v;
  std::int32_t n_committed = 0;
  std::int32_t n_decoded = 0;
  std::deque<std::vector<std::int32_t>> history;
  std::int32_t left_context_frames = 0;
  std::int32_t lookahead_frames = 0;
  std::int32_t preroll_frames = 4;
  std::int32_t samples_per_frame = 0;  // 0 until a stream begins
  std::int32_t decode_interval_frames = 0;
  transcribe_run_params run_params{};
  // Audio past the adapter's position table arrived: the stream ends at the table.
  bool past_position_table = false;
};

}  // namespace transcribe::moonshine_streaming
