/*
 * Loads a whisper model from a GGUF file, and creates and tears down the sessions that decode with
 * it. The load runs in stages that feed each other: hyperparameters, tokenizer, front end, tensor
 * binding, back ends, weight data, then capabilities and language tables. The model is held by a
 * unique_ptr until the end, so any failing stage returns its status and the destructor releases
 * whatever was already built. Sessions start with little more than settings and a borrowed model
 * pointer, and so must not outlive the model.
 */
#include "speech-engine/families/whisper/whisper_model.h"

#include "speech-engine/core/compute/contained_release.h"
#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/core/compute/tensor_data.h"
#include "speech-engine/core/loader/common_keys.h"
#include "speech-engine/core/loader/kv_readers.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/log/env_switches.h"
#include "speech-engine/families/whisper/whisper_entries.h"
#include "speech-engine/families/whisper/whisper_hparams.h"

#include "ggml-alloc.h"
#include "gguf.h"

#include <memory>

namespace transcribe::whisper {
namespace {

// Lets a unique_ptr close the GGUF context on every return path of load_weights.
struct GgufFree {
  void operator()(gguf_context* ctx) const noexcept { gguf_free(ctx); }
};

// Steps 5 to 11 of the load: front end, weights and back ends.
transcribe_status load_weights(ModelLoadContext& context, const transcribe_model_params& params, WhisperModel& model) {
  const WhisperHParams& h = model.hparams;
  std::vector<float> filterbank;
  std::vector<float> window;
  // A real FFT of n_fft points has n_fft / 2 + 1 distinct bins, so 400 points give 201, and a bank
  // of 80 mels is expected to hold 201 * 80 = 16080 values.
  const std::size_t n_freq = static_cast<std::size_t>(h.fe_n_fft / 2 + 1);
  const std::int32_t bank_read =
      transcribe_read_f32_tensor(context.gguf(), context.path.c_str(), "frontend.mel_filterbank",
                                 n_freq * static_cast<std::size_t>(h.fe_num_mels), kLabel, filterbank);
  // A file without this tensor is accepted and the vector goes on to init_frontend as it is; any
  // other read result fails the load. The window below follows the same rule.
  if (bank_read != TRANSCRIBE_F32_READ_OK && bank_read != TRANSCRIBE_F32_READ_ABSENT) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const std::int32_t window_read = transcribe_read_f32_tensor(context.gguf(), context.path.c_str(), "frontend.window",
                                                              static_cast<std::size_t>(h.fe_n_fft), kLabel, window);
  if (window_read != TRANSCRIBE_F32_READ_OK && window_read != TRANSCRIBE_F32_READ_ABSENT) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (transcribe_status status = init_frontend(h, filterbank, window, model.frontend); status != TRANSCRIBE_OK) {
    return status;
  }

  // Opened with no_alloc set, so weights_ctx receives a header for every tensor but no data. The
  // model owns weights_ctx from here on, even if a later step fails, while the GGUF context is
  // closed when this function returns.
  std::unique_ptr<gguf_context, GgufFree> gguf(
      gguf_init_from_file(context.path.c_str(), gguf_init_params{true, &model.weights_ctx}));
  if (!gguf) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Binding needs only the tensor headers, so a file with unsuitable tensors is refused before a
  // back end is started or any weight data is read.
  if (transcribe_status status = bind_tensors(model.weights_ctx, h, model.tensors); status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = transcribe_init_backends(params.backend, params.gpu_device, kLabel, model.backends);
      status != TRANSCRIBE_OK) {
    return status;
  }
  model.primary_backend = model.backends.primary;
  model.backend_name = ggml_backend_name(model.primary_backend);

  return transcribe_load_gguf_weights(context.path.c_str(), gguf.get(), model.weights_ctx, model.primary_backend,
                                      kLabel, model.weights_buf);
}

}  // namespace

WhisperModel::~WhisperModel() {
  if (weights_ctx != nullptr) {
    ggml_free(weights_ctx);
    weights_ctx = nullptr;
  }
  // The buffer has to go while the back end that holds it still exists.
  weights_buf.reset();
  // The weights buffer lived on these; free them last to first.
  for (auto backend = backends.backends.rbegin(); backend != backends.backends.rend(); ++backend) {
    transcribe_free_backend(*backend);
  }
  backends.backends.clear();
  backends.primary = nullptr;
  backends.primary_kind = TRANSCRIBE_BACKEND_KIND_UNKNOWN;
  primary_backend = nullptr;
}

void WhisperModel::set_capabilities() {
  capabilities.sample_rate = 16000;
  capabilities.lang_detect = true;
  capabilities.translate = true;
  capabilities.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
  capabilities.features |= 0x0f;
}

// Frees the objects created during decoding. Each pointer is cleared after its release, and the
// scheduler goes before the context in which the graphs are built.
WhisperSession::~WhisperSession() {
  kv_cache_free(kv);
  transcribe_free_buffer(enc_out_buf);
  enc_out_buf = nullptr;
  if (enc_out_ctx != nullptr) {
    ggml_free(enc_out_ctx);
    enc_out_ctx = nullptr;
  }
  enc_out = nullptr;
  enc_out_ne0 = 0;
  enc_out_ne1 = 0;
  transcribe_free_sched(sched);
  sched = nullptr;
  if (compute_ctx != nullptr) {
    ggml_free(compute_ctx);
    compute_ctx = nullptr;
  }
  compute_ctx_size = 0;
}

// Builds the two tables that turn a requested language code into its decoder token. Without a
// language list both stay empty and the result is still OK. After an error they may be partly
// filled, and load then discards the model.
transcribe_status build_language_tables(WhisperModel& model) {
  model.language_codes.clear();
  model.language_token_ids.clear();
  const transcribe_capabilities& caps = model.capabilities;
  if (caps.languages == nullptr || caps.n_languages < 1) {
    return TRANSCRIBE_OK;
  }
  model.language_codes.reserve(static_cast<std::size_t>(caps.n_languages));
  if (caps.lang_detect) {
    model.language_token_ids.reserve(static_cast<std::size_t>(caps.n_languages));
  }
  for (std::int32_t i = 0; i < caps.n_languages; ++i) {
    const char* code = caps.languages[i];
    // Skipping a blank entry leaves both tables alone, so their indices stay aligned even though
    // they no longer match caps.languages.
    if (code == nullptr || code[0] == '\0') {
      continue;
    }
    model.language_codes.emplace_back(code);
    if (caps.lang_detect) {
      // The code "en" is looked up as "<|en|>".
      const std::string token = std::string("<|") + code + "|>";
      const std::int32_t id = model.tokenizer_.token_to_id(token);
      if (id < 0) {
        transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper: language '%s' has no '%s' token in tokenizer vocab", code,
                       token.c_str());
        return TRANSCRIBE_ERR_GGUF_LOAD;
      }
      model.language_token_ids.push_back(id);
    }
  }
  return TRANSCRIBE_OK;
}

// Sets `out` only on success; on any error the caller's pointer keeps its old value. The order
// matters: load_weights reads the hyperparameters, and the language tables need the tokenizer, the
// capabilities and the language list.
transcribe_status load(ModelLoadContext& context, const transcribe_model_params& params, transcribe_model** out) {
  if (out == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const std::int64_t start = ggml_time_us();
  auto model = std::make_unique<WhisperModel>();
  model->load_time_us = 0;
  model->variant = context.variant.empty() ? "whisper" : context.variant;
  model->backend_name.clear();

  if (transcribe_status status = read_hparams(context.gguf(), model->hparams); status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = model->tokenizer_.load(context.gguf()); status != TRANSCRIBE_OK) {
    return status;
  }
  // The end-of-text id marks a class of the decoding rules' logits.
  if (transcribe_status status = transcribe_check_token_ids(kLabel, model->hparams.dec_vocab_size,
                                                            {{"eos_token_id", model->tokenizer_.eos_id, true}});
      status != TRANSCRIBE_OK) {
    return status;
  }
  // Whisper vocabularies split text by the gpt2 rules whatever the file names.
  if (model->tokenizer_.pre_name != "gpt2") {
    model->tokenizer_.pre_name = "gpt2";
  }
  if (transcribe_status status = load_weights(context, params, *model); status != TRANSCRIBE_OK) {
    return status;
  }
  // The family defaults go in before the file's own capability keys are read, so that the file has
  // the last word.
  model->set_capabilities();
  std::vector<std::string> none;
  model->set_languages(none);
  if (transcribe_status status = transcribe_read_capabilities(context.gguf(), model->capabilities);
      status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = transcribe_read_languages(context.gguf(), *model); status != TRANSCRIBE_OK) {
    return status;
  }
  // Runs after the capabilities are final, because lang_detect decides whether token ids are
  // looked up at all.
  if (transcribe_status status = build_language_tables(*model); status != TRANSCRIBE_OK) {
    return status;
  }
  model->load_time_us = ggml_time_us() - start;
  *out = model.release();
  return TRANSCRIBE_OK;
}

transcribe_status WhisperModel::session_init(const transcribe_session_params& params, transcribe_session** out) {
  if (out == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto session = std::make_unique<WhisperSession>();
  session->model = this;
  session->n_threads = params.n_threads;
  session->precision = params.precision;
  // Flash attention starts on for both halves, and the environment switches are applied afterwards
  // so that they can override it.
  session->flash_enc = true;
  session->flash_dec = true;
  transcribe_apply_flash_env(&session->flash_enc, &session->flash_dec);
  *out = session.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper
