#pragma once
// The sensevoice model (fbank front end, SAN-M encoder behind four query embeddings, CTC head) and
// a recognition session over it. The model is read-only after load; a session serves one call at
// a time.

#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/core/model/model.h"
#include "speech-engine/core/model/session.h"
#include "speech-engine/core/tokenizer/tokenizer.h"
#include "speech-engine/families/sensevoice/sanm/fbank_lfr_frontend.h"
#include "speech-engine/families/sensevoice/sensevoice_hparams.h"
#include "speech-engine/families/sensevoice/sensevoice_tensors.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace transcribe::sensevoice {

// The window the models were trained on; longer audio is decoded with a warning.
inline constexpr std::int64_t kTrainedWindowMs = 30000;

class SenseVoiceModel : public transcribe_model {
 public:
  SenseVoiceModel() = default;
  ~SenseVoiceModel() override;

  Tokenizer* tokenizer() override { return &tokenizer_; }
  transcribe_status session_init(const transcribe_session_params& params, transcribe_session** out) override;

  Tokenizer tokenizer_;
  SenseVoiceHParams hparams;
  SenseVoiceWeights weights;
  ggml_context* weights_ctx = nullptr;
  ModelWeights weights_buffer;
  std::unique_ptr<FbankLfrFrontend> frontend;  // set as the last step of a successful load
};

class SenseVoiceSession : public transcribe_session {
 public:
  SenseVoiceSession() = default;
  ~SenseVoiceSession() override;

  transcribe_status run(const float* pcm, std::int32_t n_samples, const transcribe_run_params& params) override;
  // Starts from an empty list of batch records, so each call's records are its own.
  transcribe_status run_batch(const float* const* pcm, const std::int32_t* n_samples, std::int32_t n_utterances,
                              const transcribe_run_params& params) override;

  // The single run with the caller's parameters or none.
  transcribe_status run_one(const float* pcm, std::int32_t n_samples, const transcribe_run_params* params);

  const SenseVoiceModel& sensevoice() const { return static_cast<const SenseVoiceModel&>(*model); }

  ggml_context* compute_ctx = nullptr;   // metadata only, replaced at every encode
  ggml_backend_sched_t sched = nullptr;  // created by the first encode
  std::vector<float> features;           // LFR rows of the last single run
  std::vector<float> positions;          // position table of the last encode
  std::vector<float> log_probs;          // CTC log-probabilities of the last encode
  std::vector<std::int32_t> token_ids;   // collapsed ids of the last decode
};

// 16 kHz input, no timestamps, no translation; feature bits 0x08 and ITN control added.
void set_capabilities(transcribe_model& model);

// Whether the run keeps control tokens in the result text. The C record has no field of its own for
// this flag; a family_option of 1 asks for it, as parakeet reads that field too.
bool keeps_special_tokens(const transcribe_run_params* params);

// Collapses n_frames rows of vocab_size log-probabilities (the four query frames first) with
// blank 0 and writes tokens, text, language and one segment into the session's result. `params`
// and `language` may be null. An all-blank output leaves the cleared result. TRANSCRIBE_OK.
transcribe_status ctc_decode_result(SenseVoiceSession& session, const SenseVoiceModel& model,
                                    const transcribe_run_params* params, const float* log_probs, std::int32_t n_frames,
                                    std::int32_t vocab_size, const char* language, std::int32_t n_samples);

}  // namespace transcribe::sensevoice
