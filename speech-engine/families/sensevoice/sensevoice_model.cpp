/*
 * Loads a sensevoice model from its file, and frees the model and its sessions again. Loading goes
 * from metadata to data: capabilities, languages, tokenizer and hyperparameters come first, then
 * the front-end check, then tensors and backends. The feature extractor is built last, because its
 * normalisation vectors are read back from the loaded weights. A failed step returns its status at
 * once, and the caller's pointer is written only when all steps have succeeded. Sessions point
 * back to the model that made them, so the model has to outlive their runs.
 */
#include "speech-engine/families/sensevoice/sensevoice_model.h"

#include "speech-engine/blocks/presets/capability_presets.h"
#include "speech-engine/core/compute/contained_release.h"
#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/core/features/frontend_check.h"
#include "speech-engine/core/loader/common_keys.h"
#include "speech-engine/core/loader/model_load_context.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/sensevoice/sensevoice_entries.h"
#include "speech-engine/families/sensevoice/sensevoice_hparams.h"

#include "ggml-alloc.h"
#include "gguf.h"

#include <string>

namespace transcribe::sensevoice {
namespace {

constexpr char kDefaultVariant[] = "sensevoice-small";

struct GgufFree {
  void operator()(gguf_context* ctx) const noexcept { gguf_free(ctx); }
};

transcribe_status load_weights(ModelLoadContext& context, const transcribe_model_params& params,
                               SenseVoiceModel& model) {
  // The first init field asks for tensor descriptions without data, so this creates weights_ctx
  // with shapes and types only. The context belongs to the model from here on, and its destructor
  // frees it when a later step fails. The gguf handle itself lives until this function returns.
  std::unique_ptr<gguf_context, GgufFree> gguf(
      gguf_init_from_file(context.path.c_str(), gguf_init_params{true, &model.weights_ctx}));
  if (!gguf) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (transcribe_status status = build_sensevoice_weights(model.weights_ctx, model.hparams, model.weights);
      status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = transcribe_init_backends(params.backend, params.gpu_device, kLabel, model.backends);
      status != TRANSCRIBE_OK) {
    return status;
  }
  model.primary_backend = model.backends.primary;
  model.backend_name = ggml_backend_name(model.primary_backend);
  return transcribe_load_gguf_weights(context.path.c_str(), gguf.get(), model.weights_ctx, model.primary_backend,
                                      kLabel, model.weights_buffer);
}

// Reads through the backend, because the weights may lie in device memory that the host cannot
// address. Bytes are copied unconverted, so the tensor must hold at least n 32-bit floats.
std::vector<float> host_copy(const ggml_tensor* tensor, std::int32_t n) {
  std::vector<float> values(static_cast<std::size_t>(n));
  ggml_backend_tensor_get(tensor, values.data(), 0, values.size() * sizeof(float));
  return values;
}

FrontendSettings frontend_settings(const SenseVoiceHParams& h) {
  FrontendSettings s;
  s.fft_from_window = true;
  s.sample_rate = h.sample_rate;
  s.num_mels = h.num_mels;
  s.win_length = h.win_length;
  s.hop_length = h.hop_length;
  s.lfr_m = h.lfr_m;
  s.lfr_n = h.lfr_n;
  return s;
}

// Call this only after load_weights: both normalisation vectors are copied out of the loaded
// tensors, d_input values each.
std::unique_ptr<FbankLfrFrontend> make_frontend(const SenseVoiceHParams& h, const SenseVoiceWeights& w) {
  FbankLfrConfig config;
  config.num_mels = h.num_mels;
  config.sample_rate = h.sample_rate;
  config.win_length = h.win_length;
  config.hop_length = h.hop_length;
  config.lfr_m = h.lfr_m;
  config.lfr_n = h.lfr_n;
  config.feature_dim = h.d_input;
  config.upscale_samples = h.upscale_samples;
  config.apply_cmvn = true;
  config.cmvn_shift = host_copy(w.cmvn_shift, h.d_input);
  config.cmvn_scale = host_copy(w.cmvn_scale, h.d_input);
  return std::make_unique<FbankLfrFrontend>(std::move(config));
}

}  // namespace

void set_capabilities(transcribe_model& model) {
  // The preset fills the record first, and the ITN bit is then or-ed in so that the preset's own
  // bits survive.
  qwen3_asr::set_capabilities(model);
  model.capabilities.features |= TRANSCRIBE_FEATURE_ITN;
}

SenseVoiceModel::~SenseVoiceModel() {
  // The context holds only tensor descriptions, while their data sits in weights_buffer. That
  // buffer has to go before the backends, since it was allocated on one of them.
  if (weights_ctx != nullptr) {
    ggml_free(weights_ctx);
    weights_ctx = nullptr;
  }
  weights_buffer.reset();
  for (auto backend = backends.backends.rbegin(); backend != backends.backends.rend(); ++backend) {
    transcribe_free_backend(*backend);
  }
  backends.backends.clear();
  backends.primary = nullptr;
  // A second copy of backends.primary, cleared with it so that neither is left pointing at a freed
  // backend.
  primary_backend = nullptr;
  frontend.reset();
}

transcribe_status SenseVoiceModel::session_init(const transcribe_session_params& params, transcribe_session** out) {
  if (out == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto session = std::make_unique<SenseVoiceSession>();
  session->model = this;
  session->n_threads = params.n_threads;
  session->precision = params.precision;
  *out = session.release();
  return TRANSCRIBE_OK;
}

SenseVoiceSession::~SenseVoiceSession() {
  transcribe_free_sched(sched);
  sched = nullptr;
  if (compute_ctx != nullptr) {
    ggml_free(compute_ctx);
    compute_ctx = nullptr;
  }
}

transcribe_status load(ModelLoadContext& context, const transcribe_model_params& params, transcribe_model** out) {
  if (out == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const std::int64_t start = ggml_time_us();
  // An early return below destroys a partly loaded model, so the destructor must cope with a null
  // context and an empty backend list.
  auto model = std::make_unique<SenseVoiceModel>();
  model->variant = context.variant.empty() ? kDefaultVariant : context.variant;
  model->backend_name.clear();
  set_capabilities(*model);
  std::vector<std::string> none;
  model->set_languages(none);
  if (transcribe_status status = transcribe_read_capabilities(context.gguf(), model->capabilities);
      status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = transcribe_read_languages(context.gguf(), *model); status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = model->tokenizer_.load(context.gguf()); status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = read_hparams(context.gguf(), model->hparams); status != TRANSCRIBE_OK) {
    return status;
  }
  // Set before load_weights, which hands these hyperparameters to the tensor builder. The runs
  // later size their output rows by it.
  model->hparams.vocab_size = static_cast<std::int32_t>(model->tokenizer_.tokens.size());
  // Written after the file's capabilities were read, so the family's own limit is the one that
  // stands.
  model->capabilities.max_audio_ms = kTrainedWindowMs;
  if (transcribe_status status = transcribe_check_frontend(frontend_settings(model->hparams), kLabel);
      status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = load_weights(context, params, *model); status != TRANSCRIBE_OK) {
    return status;
  }
  model->frontend = make_frontend(model->hparams, model->weights);
  model->load_time_us = ggml_time_us() - start;
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::sensevoice
