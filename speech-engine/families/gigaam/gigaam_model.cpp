/*
 * Loads a model file into a GigaamModel and manages the lifetime of models and sessions. load
 * takes capabilities, languages, tokenizer and hyperparameters from the metadata, and load_weights
 * then binds the tensors, starts the back ends and fills the weight buffer. copy_decoder_weights
 * and init_frontend read that buffer back into host memory, so they can only run afterwards. A
 * unique_ptr holds the model until the end, so an early return destroys it, and the destructor
 * must cope with a half-loaded one.
 */
#include "speech-engine/families/gigaam/gigaam_model.h"

#include "speech-engine/blocks/presets/capability_presets.h"
#include "speech-engine/core/compute/contained_release.h"
#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/core/features/frontend_check.h"
#include "speech-engine/core/loader/common_keys.h"
#include "speech-engine/core/loader/model_load_context.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/gigaam/gigaam_entries.h"
#include "speech-engine/families/gigaam/gigaam_hparams.h"

#include "ggml-alloc.h"
#include "gguf.h"

#include <memory>
#include <string>

namespace transcribe::gigaam {
namespace {

constexpr char kDefaultVariant[] = "gigaam-v3-e2e-rnnt";

// Lets a unique_ptr free the metadata on every return path of load_weights.
struct GgufFree {
  void operator()(gguf_context* ctx) const noexcept { gguf_free(ctx); }
};

transcribe_status load_weights(ModelLoadContext& context, const transcribe_model_params& params, GigaamModel& model) {
  // The `true` is no_alloc: the call creates weights_ctx with tensor descriptions but no data,
  // which the last step of this function loads. The model owns weights_ctx from here on, even if a
  // later step fails, while the gguf context ends with this function.
  std::unique_ptr<gguf_context, GgufFree> gguf(
      gguf_init_from_file(context.path.c_str(), gguf_init_params{true, &model.weights_ctx}));
  if (!gguf) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Binding needs only the descriptions, so a file with unsuitable tensors is refused before any
  // back end is started.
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

// Goes through ggml_backend_tensor_get because the data may sit in device memory that the host
// cannot read directly. F32 is copied straight into `out`; other types take a detour through their
// raw bytes.
bool tensor_to_host(const ggml_tensor* tensor, std::vector<float>& out) {
  out.assign(static_cast<std::size_t>(ggml_nelements(tensor)), 0.0f);
  if (tensor->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(tensor, out.data(), 0, out.size() * sizeof(float));
    return true;
  }
  const ggml_type_traits* traits = ggml_get_type_traits(tensor->type);
  if (traits == nullptr || traits->to_float == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "gigaam decoder: tensor \"%s\" type %s has no to_float", tensor->name,
                   ggml_type_name(tensor->type));
    out.clear();
    return false;
  }
  // Sized in stored bytes, not elements: 1000 F16 values take 2000 bytes here and expand to 4000
  // bytes of floats in `out`.
  std::vector<std::uint8_t> raw(ggml_nbytes(tensor));
  ggml_backend_tensor_get(tensor, raw.data(), 0, raw.size());
  traits->to_float(raw.data(), out.data(), static_cast<std::int64_t>(out.size()));
  return true;
}

transcribe_status copy_decoder_weights(const GigaamTensors& t, const GigaamHParams& h, GigaamHostDecoder& d) {
  // An empty host weight would be read as if it had the model's shape; a weight that cannot be
  // converted refuses the load instead.
  auto copy = [](const ggml_tensor* tensor, std::vector<float>& out) {
    // A null tensor counts as success and leaves its vector untouched; only a failed conversion
    // gives false.
    return tensor == nullptr || tensor_to_host(tensor, out);
  };
  bool ok = true;
  if (h.head_kind == kHeadCtc) {
    ok = copy(t.ctc_weight, d.ctc_weight) && copy(t.ctc_bias, d.ctc_bias);
  } else {
    ok = copy(t.pred_embed, d.embed);
    // Sized before the loop so that each layer has a slot to copy into. `ok` stops the copying at
    // the first failure, so just one tensor is reported.
    d.lstm.assign(t.lstm.size(), GigaamHostLstm{});
    for (std::size_t l = 0; ok && l < t.lstm.size(); ++l) {
      ok = copy(t.lstm[l].wx, d.lstm[l].wx) && copy(t.lstm[l].wh, d.lstm[l].wh) && copy(t.lstm[l].bias, d.lstm[l].bias);
    }
    ok = ok && copy(t.joint_enc_weight, d.joint_enc_weight) && copy(t.joint_enc_bias, d.joint_enc_bias) &&
         copy(t.joint_pred_weight, d.joint_pred_weight) && copy(t.joint_pred_bias, d.joint_pred_bias) &&
         copy(t.joint_out_weight, d.joint_out_weight) && copy(t.joint_out_bias, d.joint_out_bias);
  }
  return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

// Copies raw bytes without conversion, so both tensors must be F32 and hold at least as many
// values as the hyperparameters imply: n_fft 320 and 64 bands need 161 x 64 = 10304 filterbank
// weights. A null tensor leaves zeros of that size.
void init_frontend(GigaamFrontend& f, const GigaamHParams& h, const GigaamTensors& t) {
  f.num_mels = h.num_mels;
  f.n_fft = h.n_fft;
  f.win_length = h.win_length;
  f.hop_length = h.hop_length;
  f.n_freq = h.n_fft / 2 + 1;
  f.window.assign(static_cast<std::size_t>(h.win_length), 0.0f);
  if (t.window != nullptr) {
    ggml_backend_tensor_get(t.window, f.window.data(), 0, f.window.size() * sizeof(float));
  }
  f.filterbank.assign(static_cast<std::size_t>(f.n_freq) * static_cast<std::size_t>(h.num_mels), 0.0f);
  if (t.mel_filterbank != nullptr) {
    ggml_backend_tensor_get(t.mel_filterbank, f.filterbank.data(), 0, f.filterbank.size() * sizeof(float));
  }
}

// The weight buffer lives on a back end, so it is released before the back ends, which go in
// reverse order of their list. weights_ctx holds only tensor descriptions and can go first. The
// primary pointers are merely cleared, as the list does the freeing.
GigaamModel::~GigaamModel() {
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
  primary_backend = nullptr;
}

// The session keeps a plain pointer to this model, so the model must outlive it. The caller owns
// the session returned in `out`, which is written only on success.
transcribe_status GigaamModel::session_init(const transcribe_session_params& params, transcribe_session** out) {
  if (out == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto session = std::make_unique<GigaamSession>();
  session->model = this;
  session->n_threads = params.n_threads;
  session->precision = params.precision;
  *out = session.release();
  return TRANSCRIBE_OK;
}

// A session destroyed before its first run still has a null compute context, hence the check.
GigaamSession::~GigaamSession() {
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
  auto model = std::make_unique<GigaamModel>();
  model->variant = context.variant.empty() ? kDefaultVariant : context.variant;
  model->backend_name.clear();
  // The presets go in before the file's own capabilities and languages are read, so they cannot
  // overwrite what the file says.
  parakeet::set_capabilities(*model);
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
  FrontendSettings frontend;  // the filterbank comes from the file, so f_min and f_max place nothing
  frontend.sample_rate = model->hparams.sample_rate;
  frontend.num_mels = model->hparams.num_mels;
  frontend.n_fft = model->hparams.n_fft;
  frontend.win_length = model->hparams.win_length;
  frontend.hop_length = model->hparams.hop_length;
  if (transcribe_status status = transcribe_check_frontend(frontend, kLabel); status != TRANSCRIBE_OK) return status;
  // Set after the capabilities are read, so this 25-second window replaces any limit stored there
  // earlier.
  model->capabilities.max_audio_ms = kTrainedWindowMs;
  if (transcribe_status status = load_weights(context, params, *model); status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = copy_decoder_weights(model->tensors, model->hparams, model->decoder);
      status != TRANSCRIBE_OK) {
    return status;
  }
  init_frontend(model->frontend, model->hparams, model->tensors);
  // In microseconds, and covers everything from the metadata to the host copies of the weights.
  model->load_time_us = ggml_time_us() - start;
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::gigaam
