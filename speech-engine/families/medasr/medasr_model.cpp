/*
 * Loads a medasr model file into a MedAsrModel and creates sessions that run on it. load fills a
 * model in dependent steps: capabilities, languages and tokenizer, then the hyperparameters, then
 * the weights bound against them, and last the front end, which copies its window and filterbank
 * out of the loaded weights. The model is handed out only when each step succeeded; until then a
 * unique_ptr owns it, so a failure destroys it through the same destructor that releases context,
 * buffer and backends. Sessions keep a plain pointer to their model, so it must outlive them.
 */
#include "speech-engine/families/medasr/medasr_model.h"

#include "speech-engine/blocks/presets/capability_presets.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/contained_release.h"
#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/core/features/frontend_check.h"
#include "speech-engine/core/loader/common_keys.h"
#include "speech-engine/core/loader/model_load_context.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/medasr/medasr_entries.h"
#include "speech-engine/families/medasr/medasr_hparams.h"

#include "ggml-alloc.h"
#include "gguf.h"

#include <limits>
#include <memory>
#include <string>

namespace transcribe::medasr {
namespace {

constexpr char kDefaultVariant[] = "medasr";

// gguf_free leaves alone the ggml context created along with the gguf one; that context belongs to
// the model.
struct GgufFree {
  void operator()(gguf_context* ctx) const noexcept { gguf_free(ctx); }
};

// The limit is the position count times the frame duration, 40 ms x 2048 = 81920 ms for instance.
// It is 0 when either factor is unusable and saturates instead of overflowing.
std::int64_t max_audio_ms(const MedAsrHParams& h) {
  const std::int64_t per_frame = ms_per_encoder_frame(h);
  if (per_frame < 1 || h.max_pos_emb < 1) {
    return 0;
  }
  if (per_frame > std::numeric_limits<std::int64_t>::max() / h.max_pos_emb) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return per_frame * h.max_pos_emb;
}

transcribe_status load_weights(ModelLoadContext& context, const transcribe_model_params& params, MedAsrModel& model) {
  // The true is no_alloc: weights_ctx receives tensor shapes and types without data, which
  // transcribe_load_gguf_weights supplies later.
  std::unique_ptr<gguf_context, GgufFree> gguf(
      gguf_init_from_file(context.path.c_str(), gguf_init_params{true, &model.weights_ctx}));
  if (!gguf) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  BatchNormCatalogue catalogue;
  // Binding needs just the descriptions, so a file with unsuitable tensors is refused before a
  // backend is started.
  if (transcribe_status status = bind_tensors(model.weights_ctx, model.hparams, model.tensors, catalogue);
      status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = transcribe_init_backends(params.backend, params.gpu_device, kLabel, model.backends);
      status != TRANSCRIBE_OK) {
    return status;
  }
  model.primary_backend = model.backends.primary;
  model.backend_name = ggml_backend_name(model.primary_backend);
  if (transcribe_status status = transcribe_load_gguf_weights(context.path.c_str(), gguf.get(), model.weights_ctx,
                                                              model.primary_backend, kLabel, model.weights_buffer);
      status != TRANSCRIBE_OK) {
    return status;
  }
  // Has to come last, since the bound tensors hold no data until the weights are loaded.
  return fuse_batch_norm(model.hparams, model.tensors, catalogue);
}

transcribe_status init_frontend(MedAsrModel& model) {
  const MedAsrTensors& t = model.tensors;
  std::vector<float> window(static_cast<std::size_t>(ggml_nelements(t.window)));
  // The weights may live in device memory, so they are copied through the backend; the byte counts
  // assume F32 tensors.
  ggml_backend_tensor_get(t.window, window.data(), 0, window.size() * sizeof(float));
  std::vector<float> bank(static_cast<std::size_t>(ggml_nelements(t.mel_filterbank)));
  ggml_backend_tensor_get(t.mel_filterbank, bank.data(), 0, bank.size() * sizeof(float));
  MelFrontendConfig config = frontend_config(model.hparams, window, bank);
  if (transcribe_status status = transcribe_check_frontend(transcribe_mel_frontend_settings(config), kLabel);
      status != TRANSCRIBE_OK) {
    return status;
  }
  model.frontend.emplace(std::move(config));
  // A file whose front-end keys break the front end's invariants would fail every run; it is
  // refused here instead (the front end has logged why).
  if (!model.frontend->usable()) {
    model.frontend.reset();
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "medasr: front end refused the file's frontend keys");
  }
  return TRANSCRIBE_OK;
}

}  // namespace

void set_capabilities(transcribe_model& model) {
  // The preset comes first because the two assignments correct it. load calls this before reading
  // the file's capabilities, which would otherwise be overwritten.
  parakeet::set_capabilities(model);
  model.capabilities.lang_detect = false;
  model.capabilities.streaming = false;
}

MelFrontendConfig frontend_config(const MedAsrHParams& h, const std::vector<float>& window,
                                  const std::vector<float>& file_filterbank) {
  MelFrontendConfig c;
  c.sample_rate = h.sample_rate;
  c.num_mels = h.num_mels;
  c.n_fft = h.n_fft;
  c.win_length = h.win_length;
  c.hop_length = h.hop_length;
  c.pre_emphasis = 0.0f;
  c.f_min = h.mel_lower_hz;
  c.f_max = h.mel_upper_hz;
  // pad_mode, window and normalize are fixed here; the matching strings read from the file are
  // stored but not consulted.
  c.pad_mode = "none";
  c.window = "hann_symmetric";
  c.window_samples = window;
  c.normalize = "none";
  c.log_clamp_min = h.log_clamp_min;
  // The file holds n_freq rows of num_mels weights; the front end wants num_mels rows of n_freq.
  const std::size_t mels = h.num_mels > 0 ? static_cast<std::size_t>(h.num_mels) : 0;
  const std::size_t n_freq = mels > 0 ? file_filterbank.size() / mels : 0;
  c.mel_filterbank.assign(mels * n_freq, 0.0f);
  for (std::size_t f = 0; f < n_freq; ++f) {
    // With 2 mels and 3 frequencies, the weight for f = 2, m = 0 moves from index 4 to index 2.
    // Rounding n_freq down keeps the reads inside the vector.
    for (std::size_t m = 0; m < mels; ++m) c.mel_filterbank[m * n_freq + f] = file_filterbank[f * mels + m];
  }
  return c;
}

MedAsrModel::~MedAsrModel() {
  if (weights_ctx != nullptr) {
    ggml_free(weights_ctx);
    weights_ctx = nullptr;
  }
  // The buffer goes before the backend that allocated it, and the backends go in reverse order;
  // the primary pointers are then cleared, not freed again.
  weights_buffer.reset();
  for (auto backend = backends.backends.rbegin(); backend != backends.backends.rend(); ++backend) {
    transcribe_free_backend(*backend);
  }
  backends.backends.clear();
  backends.primary = nullptr;
  primary_backend = nullptr;
}

transcribe_status MedAsrModel::session_init(const transcribe_session_params& params, transcribe_session** out) {
  if (out == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto session = std::make_unique<MedAsrSession>();
  session->model = this;
  session->n_threads = params.n_threads;
  session->precision = params.precision;  // stored; this family computes in F32 throughout
  *out = session.release();
  return TRANSCRIBE_OK;
}

MedAsrSession::~MedAsrSession() {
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
  auto model = std::make_unique<MedAsrModel>();
  model->variant = context.variant.empty() ? kDefaultVariant : context.variant;
  set_capabilities(*model);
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
  // Set after the file's capabilities are read, so the derived limit replaces any value found
  // there.
  model->capabilities.max_audio_ms = max_audio_ms(model->hparams);
  if (transcribe_status status = load_weights(context, params, *model); status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = init_frontend(*model); status != TRANSCRIBE_OK) {
    return status;
  }
  model->load_time_us = ggml_time_us() - start;
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::medasr
