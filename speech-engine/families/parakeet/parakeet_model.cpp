/*
 * Turns a GGUF file into a ready model, opens sessions on it and frees what both own. The loader
 * works in stages: metadata and hyperparameters, tensor binding and weight upload, the mel front
 * end, derived weight copies, then the decoder. Later stages read what earlier ones stored in the
 * model, so their order matters. The model is held by a unique_ptr until the end, so a failing
 * stage returns its status and the destructor cleans up a half-filled model. Sessions start almost
 * empty and point back to their model.
 */
#include "speech-engine/families/parakeet/parakeet_model.h"

#include "speech-engine/blocks/conformer/load_rewrites.h"
#include "speech-engine/blocks/presets/capability_presets.h"
#include "speech-engine/core/compute/contained_release.h"
#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/core/features/frontend_check.h"
#include "speech-engine/core/loader/common_keys.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/parakeet/parakeet_entries.h"
#include "speech-engine/families/parakeet/parakeet_hparams.h"
#include "speech-engine/families/parakeet/parakeet_networks.h"

#include "ggml-alloc.h"
#include "gguf.h"

#include <cmath>
#include <cstring>
#include <memory>

namespace transcribe::parakeet {
namespace {

// Used when the load context carries no variant name.
constexpr char kDefaultVariant[] = "tdt-0.6b-v2";

struct GgufFree {
  void operator()(gguf_context* ctx) const noexcept { gguf_free(ctx); }
};

MelFrontendConfig frontend_config(const ParakeetHParams& h) {
  MelFrontendConfig config;
  config.sample_rate = h.sample_rate;
  config.num_mels = h.num_mels;
  config.n_fft = h.n_fft;
  config.win_length = h.win_length;
  config.hop_length = h.hop_length;
  config.pre_emphasis = h.pre_emphasis;
  config.f_min = h.f_min;
  config.f_max = h.f_max;
  config.normalize = h.normalize;
  // The file's window name must be "hann"; these models were trained on the symmetric form,
  // zero-padded at the edges and without dither.
  config.pad_mode = "constant";
  // The analysis window is set here whatever h holds, while the sizes, frequencies and
  // normalization come from the hyperparameters.
  config.window = "hann_symmetric";
  return config;
}

// A chunked_limited model needs both context sides to be zero or more, so a left context of -1
// rules streaming out. The style with right context needs at least one choice for each of the
// window's three parts.
bool streaming_capable(const ParakeetHParams& h) {
  if (h.att_context_style == kStyleChunkedLimited) {
    return h.att_context_left >= 0 && h.att_context_right >= 0;
  }
  if (h.att_context_style == kStyleChunkedLimitedWithRc) {
    return !h.att_chunk_left_choices.empty() && !h.att_chunk_chunk_choices.empty() &&
           !h.att_chunk_right_choices.empty();
  }
  return false;
}

transcribe_status load_weights(ModelLoadContext& context, const transcribe_model_params& params, ParakeetModel& model) {
  // With no_alloc set, this reads only metadata: weights_ctx receives tensor shapes and types but
  // no data. The gguf handle ends with this function, while weights_ctx belongs to the model and
  // is freed by its destructor, also after a failure further down.
  std::unique_ptr<gguf_context, GgufFree> gguf(
      gguf_init_from_file(context.path.c_str(), gguf_init_params{true, &model.weights_ctx}));
  if (!gguf) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Binding needs only the metadata, so a file that fails it is turned away before a back end is
  // started.
  if (transcribe_status status = bind_tensors(model.weights_ctx, model.hparams, model.tensors);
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

}  // namespace

// A named language must match a locale exactly, so "en" does not find "en-US", and a miss gives -1
// rather than the automatic prompt. A null or empty name counts as no language. The paired lists
// are walked only to the end of the shorter one.
std::int32_t prompt_id_for_language(const ParakeetHParams& h, const char* language) {
  if (!h.prompt_enabled) {
    return -1;
  }
  if (language != nullptr && language[0] != '\0') {
    for (std::size_t i = 0; i < h.prompt_locales.size() && i < h.prompt_indices.size(); ++i) {
      if (h.prompt_locales[i] == language) {
        return h.prompt_indices[i];
      }
    }
    return -1;
  }
  // With no language given, the automatic prompt wins. Without one, the first listed index is
  // used, and only an empty list gives -1.
  if (h.prompt_auto_id >= 0) {
    return h.prompt_auto_id;
  }
  return h.prompt_indices.empty() ? -1 : h.prompt_indices.front();
}

std::int32_t kv_precision_code(std::int32_t precision) {
  if (precision == 2) return 1;
  if (precision == 1) return 0;
  return 42;
}

ParakeetModel::~ParakeetModel() {
  free_ctx(bn_ctx);
  transcribe_free_buffer(bn_buffer);
  bn_buffer = nullptr;
  free_ctx(pw_ctx);
  transcribe_free_buffer(pw_buffer);
  pw_buffer = nullptr;
  // The weights and decoder are released by hand because member destructors run after this body,
  // when the back ends are already gone.
  free_ctx(weights_ctx);
  weights_buffer.reset();
  decoder.predictor.release();
  decoder.joint.release();
  // Back ends go last, after the buffers above, and in the reverse of their list order.
  for (auto backend = backends.backends.rbegin(); backend != backends.backends.rend(); ++backend) {
    transcribe_free_backend(*backend);
  }
  backends.backends.clear();
  backends.primary = nullptr;
  primary_backend = nullptr;
}

bool ParakeetModel::accepts_ext(std::int32_t context, std::uint32_t tag) const {
  if (context != TRANSCRIBE_EXT_CONTEXT_STREAM) {
    return false;
  }
  return (tag == kTagCacheAwareStream && hparams.att_context_style == kStyleChunkedLimited) ||
         (tag == kTagBufferedStream && hparams.att_context_style == kStyleChunkedLimitedWithRc);
}

transcribe_status ParakeetModel::session_init(const transcribe_session_params& params, transcribe_session** out) {
  if (out == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto session = std::make_unique<ParakeetSession>();
  // The session keeps a bare pointer to this model, so the model must outlive it. Ownership of the
  // session itself passes to the caller through out.
  session->model = this;
  session->n_threads = params.n_threads;
  session->precision = params.precision;
  *out = session.release();
  return TRANSCRIBE_OK;
}

ParakeetSession::~ParakeetSession() {
  // The context holds the tensor descriptions and the buffer their bytes, so each pair needs two
  // frees.
  free_ctx(cache_ctx);
  transcribe_free_buffer(cache_buffer);
  cache_buffer = nullptr;
  free_ctx(pos_proj_ctx);
  transcribe_free_buffer(pos_proj_buffer);
  pos_proj_buffer = nullptr;
  transcribe_free_sched(sched);
  sched = nullptr;
  if (compute_ctx != nullptr) {
    ggml_free(compute_ctx);
    compute_ctx = nullptr;
  }
  enc_out = nullptr;
}

transcribe_status load(ModelLoadContext& context, const transcribe_model_params& params, transcribe_model** out) {
  if (out == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const std::int64_t start = ggml_time_us();
  auto model = std::make_unique<ParakeetModel>();
  model->variant = context.variant.empty() ? kDefaultVariant : context.variant;
  model->backend_name.clear();
  // This comes before the file's capabilities are read into the same field, so that what the file
  // says is written last.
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
  // Needs the hyperparameters just read. The flag is only ever raised here: a model that fails the
  // test keeps what was set before.
  if (streaming_capable(model->hparams)) {
    model->capabilities.streaming = true;
  }
  if (transcribe_status status = load_weights(context, params, *model); status != TRANSCRIBE_OK) {
    return status;
  }
  // Built once the weights have confirmed the mel count, so a file cannot make it precompute
  // tables of an absurd size.
  const MelFrontendConfig frontend = frontend_config(model->hparams);
  if (transcribe_status status = transcribe_check_frontend(transcribe_mel_frontend_settings(frontend), kLabel);
      status != TRANSCRIBE_OK) {
    return status;
  }
  model->frontend.emplace(frontend);
  // Runs after load_weights, since it needs the bound layers and takes the last entry of the back
  // end list, which must not be empty.
  if (!model->hparams.conv_norm_is_layer_norm) {
    // The convolution modules of batch_norm models multiply by a folded scale and add a shift.
    if (transcribe_status status =
            conformer::fold_batch_norm(model->tensors.layers, model->hparams.d_model, model->backends.backends.back(),
                                       &model->bn_ctx, &model->bn_buffer);
        status != TRANSCRIBE_OK) {
      return status;
    }
  }
  if (transcribe_status status = conformer::promote_pointwise_weights(model->tensors.layers, model->backends, kLabel,
                                                                      &model->pw_ctx, &model->pw_buffer);
      status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = init_decoder(*model, model->decoder); status != TRANSCRIBE_OK) {
    return status;
  }
  // Covers everything from the metadata to the decoder, and is set only when the load succeeds.
  model->load_time_us = ggml_time_us() - start;
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
