#pragma once
// The whisper model and a decoding session over it. The model is built either from a GGUF file
// (load) or by the legacy-file importer; the graphs and decoders read only the members below and
// work the same whichever route built it. Sessions borrow the model and create their ggml objects
// lazily (scheduler, encoder output, caches), one caller at a time.

#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/core/loader/model_load_context.h"
#include "speech-engine/core/model/model.h"
#include "speech-engine/core/model/session.h"
#include "speech-engine/core/tokenizer/tokenizer.h"
#include "speech-engine/families/whisper/whisper_hparams.h"
#include "speech-engine/families/whisper/whisper_kv_cache.h"
#include "speech-engine/families/whisper/whisper_tensors.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace transcribe::whisper {

class WhisperModel : public transcribe_model {
 public:
  WhisperModel() = default;
  // Releases the weights context, then the weights buffer, then the back ends it lives on.
  ~WhisperModel() override;

  Tokenizer* tokenizer() override { return &tokenizer_; }
  // A WhisperSession over this model.
  transcribe_status session_init(const transcribe_session_params& params, transcribe_session** out) override;
  // Only a run extension tagged "WHRN".
  bool accepts_ext(std::int32_t context, std::uint32_t tag) const override;

  // The whisper capability defaults: 16 kHz, language detection and translation on, segment
  // timestamps, feature bits 0x0f. Streaming and the PNC/ITN bits are left as they are.
  void set_capabilities();

  Tokenizer tokenizer_;
  WhisperHParams hparams;
  WhisperTensors tensors;
  ggml_context* weights_ctx = nullptr;  // metadata of every weight, no data
  ModelWeights weights_buf;
  std::vector<std::string> language_codes;
  std::vector<std::int32_t> language_token_ids;  // index-aligned with language_codes when lang_detect is on
  std::optional<MelFrontend> frontend;
};

// Time and call count of one stage.
struct WhisperPerfSlot {
  std::int64_t total_us = 0;
  std::int32_t count = 0;
};

// Timing slots. The encoder pass fills the first three; the decoding loops the rest.
enum WhisperPerf : std::size_t {
  kPerfEncoderBuild = 0,
  kPerfEncoderAlloc = 1,
  kPerfEncoderCompute = 2,
  kPerfEncoderGet = 3,
  kPerfSlots = 25,
};

// What one decoded window came to: its span and the quality figures of the attempt kept.
struct WhisperWindowStats {
  std::uint64_t struct_size = 48;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  float temperature = 0.0f;
  float compression_ratio = 0.0f;
  float avg_logprob = 0.0f;
  float no_speech_prob = 0.0f;
  std::uint8_t skipped = 0;  // judged silent: contributed nothing
  std::int32_t fallback_index = 0;
};
static_assert(sizeof(WhisperWindowStats) == 48);

class WhisperSession : public transcribe_session {
 public:
  WhisperSession() = default;
  ~WhisperSession() override;

  transcribe_status run(const float* pcm, std::int32_t n_samples, const transcribe_run_params& params) override;
  transcribe_status run_batch(const float* const* pcm, const std::int32_t* n_samples, std::int32_t n_utterances,
                              const transcribe_run_params& params) override;
  // The "WHRN" record's size and tag.
  transcribe_status validate_run(const transcribe_run_params& params) override;

  ggml_context* compute_ctx = nullptr;  // metadata-only; graphs are built in it
  std::uint64_t compute_ctx_size = 0;
  ggml_backend_sched_t sched = nullptr;
  ggml_tensor* enc_out = nullptr;  // device copy of the last encoder output, F32 [D, T_enc]
  ggml_context* enc_out_ctx = nullptr;
  ggml_backend_buffer_t enc_out_buf = nullptr;
  std::int32_t enc_out_ne0 = 0;
  std::int32_t enc_out_ne1 = 0;
  std::vector<float> enc_host;
  std::int32_t n_enc_frames = 0;
  std::vector<float> mel_host;
  WhisperKVCache kv;
  bool flash_enc = true;
  bool flash_dec = true;
  std::array<WhisperPerfSlot, kPerfSlots> perf{};
  std::int32_t n_chunks = 0;
  std::vector<double> sample_scratch;
  std::vector<WhisperWindowStats> windows;  // one per window of the last run
};

// Fills language_codes (and, with lang_detect on, language_token_ids) from the model's language
// list. TRANSCRIBE_ERR_GGUF_LOAD when a code has no "<|code|>" token.
transcribe_status build_language_tables(WhisperModel& model);

}  // namespace transcribe::whisper
