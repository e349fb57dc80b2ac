/*
 * Loads a moonshine model, opens sessions over it and tears both down. Loading reads the metadata
 * from the caller's context, then opens the file again for the tensor layout, binds the weight
 * slots, starts the back ends and fills the weight buffer on the primary one. The model stays in a
 * unique_ptr until all of this has succeeded, so an early return runs its destructor, which must
 * cope with a half-built object. A session holds a plain pointer to its model, so the model has to
 * outlive it.
 */
#include "speech-engine/families/moonshine/moonshine_model.h"

#include "speech-engine/blocks/presets/capability_presets.h"
#include "speech-engine/core/compute/contained_release.h"
#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/core/loader/common_keys.h"
#include "speech-engine/core/loader/model_load_context.h"
#include "speech-engine/core/loader/registry.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/log/env_switches.h"
#include "speech-engine/families/moonshine/moonshine_entries.h"
#include "speech-engine/families/moonshine/moonshine_hparams.h"

#include "ggml-alloc.h"
#include "gguf.h"

#include <memory>
#include <string>

namespace transcribe::moonshine {
namespace {

// Closes the metadata on each return path of load_weights. The tensor context made by the same
// call is separate and stays with the model.
struct GgufFree {
  void operator()(gguf_context* ctx) const noexcept { gguf_free(ctx); }
};

transcribe_status load_weights(ModelLoadContext& context, const transcribe_model_params& params,
                               MoonshineModel& model) {
  // The true flag asks for tensor descriptions without their data. Their context goes straight
  // into the model, so its destructor frees it if a later step fails.
  std::unique_ptr<gguf_context, GgufFree> gguf(
      gguf_init_from_file(context.path.c_str(), gguf_init_params{true, &model.weights_ctx}));
  if (!gguf) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Binding comes before the back ends start, so a file whose tensors do not fit is turned away
  // without touching a device.
  if (transcribe_status status = bind_tensors(model.weights_ctx, model.hparams, model.weights);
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
                                      kLabel, model.weights_buf);
}

// The loader stamps each model with the record it came through.
bool is_moonshine(const transcribe_model& model) {
  // Both pointers are tested first, as building a std::string from null is undefined.
  return model.architecture != nullptr && model.architecture->name != nullptr &&
         std::string(model.architecture->name) == kLabel;
}

}  // namespace

// An unknown kind is grouped with the CPU ones, so the fixed-shape graph runs only on kinds known
// to be something else.
bool per_step_backend(const MoonshineModel& model) {
  const std::int32_t kind = model.backends.primary_kind;
  return kind == TRANSCRIBE_BACKEND_KIND_UNKNOWN || kind == TRANSCRIBE_BACKEND_KIND_CPU ||
         kind == TRANSCRIBE_BACKEND_KIND_ACCEL;
}

MoonshineModel::~MoonshineModel() {
  if (weights_ctx != nullptr) {
    ggml_free(weights_ctx);
    weights_ctx = nullptr;
  }
  // The weight buffer lives on a back end, so it must go before the back ends are freed below.
  weights_buf.reset();
  for (auto backend = backends.backends.rbegin(); backend != backends.backends.rend(); ++backend) {
    transcribe_free_backend(*backend);
  }
  backends.backends.clear();
  backends.primary = nullptr;
  primary_backend = nullptr;
}

transcribe_status MoonshineModel::session_init(const transcribe_session_params& params, transcribe_session** out) {
  if (out == nullptr || !is_moonshine(*this)) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto session = std::make_unique<MoonshineSession>();
  session->model = this;
  session->n_threads = params.n_threads;
  session->precision = params.precision;
  session->flash_enc = true;
  session->flash_dec = backends.primary_kind != TRANSCRIBE_BACKEND_KIND_METAL;
  // Comes after the defaults, which would otherwise overwrite whatever it sets.
  transcribe_apply_flash_env(&session->flash_enc, &session->flash_dec);
  *out = session.release();
  return TRANSCRIBE_OK;
}

MoonshineSession::~MoonshineSession() {
  kv_cache.release();
  transcribe_free_sched(sched);
  sched = nullptr;
  if (graph_ctx != nullptr) {
    ggml_free(graph_ctx);
    graph_ctx = nullptr;
  }
}

transcribe_status load(ModelLoadContext& context, const transcribe_model_params& params, transcribe_model** out) {
  if (out == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const std::int64_t start = ggml_time_us();
  auto model = std::make_unique<MoonshineModel>();
  model->load_time_us = 0;
  model->variant = context.variant.empty() ? kLabel : context.variant;
  model->backend_name.clear();
  // The preset comes before the file's own capabilities are read; the other way round it would
  // overwrite them.
  cohere::set_capabilities(*model);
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
  // 250 ms of audio per decoder position: the decoder never emits more tokens than positions.
  const std::int32_t positions = model->hparams.max_position_embeddings;
  // For 194 positions this gives 48500 ms. The 64-bit factor keeps the product from overflowing,
  // which 32 bits would do above 8589934 positions.
  model->capabilities.max_audio_ms = positions > 0 ? std::int64_t{250} * positions : 0;
  if (transcribe_status status = load_weights(context, params, *model); status != TRANSCRIBE_OK) {
    return status;
  }
  model->load_time_us = ggml_time_us() - start;
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine
