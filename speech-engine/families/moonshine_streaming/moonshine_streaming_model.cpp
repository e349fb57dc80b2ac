/*
 * Loads a model of this family from a GGUF file, opens sessions over it and tears both down. load
 * takes the capabilities, languages, tokenizer and hyperparameters from the context's already open
 * GGUF, then load_weights opens the file by path for the tensors and starts the back ends. The
 * half-built model stays in a unique_ptr until the last step succeeds, so an early return runs the
 * destructor, which therefore has to cope with members that were never filled. A session points
 * back at its model and uses its back ends, so the model must outlive it.
 */
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_model.h"

#include "speech-engine/core/compute/contained_release.h"
#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/core/loader/common_keys.h"
#include "speech-engine/core/loader/model_load_context.h"
#include "speech-engine/core/loader/registry.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/log/env_switches.h"
#include "speech-engine/core/model/extension.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_entries.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_hparams.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_stream_ext.h"

#include "ggml-alloc.h"
#include "gguf.h"

#include <memory>
#include <string>

namespace transcribe::moonshine_streaming {
namespace {

constexpr std::uint64_t kFeatureBit = 8;

struct GgufFree {
  void operator()(gguf_context* ctx) const noexcept { gguf_free(ctx); }
};

// 16 kHz input, no timestamps, no translation, streaming; the file's capability keys follow.
void set_capabilities(transcribe_model& model) {
  model.capabilities = transcribe_capabilities{};
  model.capabilities.sample_rate = 16000;
  model.capabilities.timestamps = 0;
  model.capabilities.translate = false;
  model.capabilities.streaming = true;
  model.capabilities.features |= kFeatureBit;
}

transcribe_status load_weights(ModelLoadContext& context, const transcribe_model_params& params,
                               MoonshineStreamingModel& model) {
  // With the first parameter true, ggml creates the tensor descriptions in weights_ctx without
  // reading their data. The gguf handle is freed when this function returns, while weights_ctx
  // stays with the model and is freed by its destructor, on failure as well.
  std::unique_ptr<gguf_context, GgufFree> gguf(
      gguf_init_from_file(context.path.c_str(), gguf_init_params{true, &model.weights_ctx}));
  if (!gguf) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Binding comes before the back ends start, so a file that fails it costs no device
  // initialisation.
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
                                      kLabel, model.weights_buffer);
}

// The loader stamps each model with the record it came through.
bool is_moonshine_streaming(const transcribe_model& model) {
  // The null checks must come first, since building a std::string from a null pointer is
  // undefined. The comparison is by text, not by address.
  return model.architecture != nullptr && model.architecture->name != nullptr &&
         std::string(model.architecture->name) == kLabel;
}

}  // namespace

MoonshineStreamingModel::~MoonshineStreamingModel() {
  if (weights_ctx != nullptr) {
    ggml_free(weights_ctx);
    weights_ctx = nullptr;
  }
  // The weights live in memory obtained from a back end, so the buffer goes before the loop below
  // frees the back ends, last one first.
  weights_buffer.reset();
  for (auto backend = backends.backends.rbegin(); backend != backends.backends.rend(); ++backend) {
    transcribe_free_backend(*backend);
  }
  backends.backends.clear();
  backends.primary = nullptr;
  primary_backend = nullptr;
}

transcribe_status MoonshineStreamingModel::session_init(const transcribe_session_params& params,
                                                        transcribe_session** out) {
  if (out == nullptr || !is_moonshine_streaming(*this)) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // The scheduler stays null here, and out is written only after the session is complete.
  auto session = std::make_unique<MoonshineStreamingSession>();
  session->model = this;
  session->n_threads = params.n_threads;
  session->precision = params.precision;
  session->flash_enc = true;
  session->flash_dec = true;
  transcribe_apply_flash_env(&session->flash_enc, &session->flash_dec);
  *out = session.release();
  return TRANSCRIBE_OK;
}

bool MoonshineStreamingModel::accepts_ext(std::int32_t context, std::uint32_t tag) const {
  return context == TRANSCRIBE_EXT_CONTEXT_STREAM && tag == ext_tag(kStreamExtTag);
}

MoonshineStreamingSession::~MoonshineStreamingSession() {
  // The cache was allocated on the model's back end, which must still be alive at this point.
  kv.release();
  transcribe_free_sched(sched);
  sched = nullptr;
  if (graph_ctx != nullptr) {
    ggml_free(graph_ctx);
    graph_ctx = nullptr;
  }
}

bool MoonshineStreamingSession::loaded() const { return model != nullptr && !model->backends.backends.empty(); }

transcribe_status load(ModelLoadContext& context, const transcribe_model_params& params, transcribe_model** out) {
  if (out == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const std::int64_t start = ggml_time_us();
  auto model = std::make_unique<MoonshineStreamingModel>();
  model->load_time_us = 0;
  model->variant = context.variant.empty() ? "moonshine-streaming" : context.variant;
  model->backend_name.clear();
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
  // The hyperparameters must be in place before the audio limit is computed from them and before
  // load_weights passes them to the tensor binding.
  if (transcribe_status status = read_hparams(context.gguf(), model->hparams); status != TRANSCRIBE_OK) {
    return status;
  }
  // 250 ms of audio per decoder position and per adapter position row.
  model->capabilities.max_audio_ms = std::int64_t{250} * model->hparams.max_position_embeddings;
  if (transcribe_status status = load_weights(context, params, *model); status != TRANSCRIBE_OK) {
    return status;
  }
  // The time spans everything from the capability keys to the weights on the back end.
  model->load_time_us = ggml_time_us() - start;
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine_streaming
