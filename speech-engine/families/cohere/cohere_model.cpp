/*
 * Builds a cohere model from a model file, opens sessions on it and tears both down. Loading runs
 * from cheap checks to costly work: capabilities, languages, tokenizer and hyperparameters come
 * first, then the mel front end, the weights, and three rewrites of the loaded encoder weights.
 * The model owns the back ends, weight buffers and rewritten tensors. A session borrows the model
 * through a plain pointer and builds its scheduler over the model's back ends, so the model must
 * outlive its sessions.
 */
#include "speech-engine/families/cohere/cohere_model.h"

#include "speech-engine/blocks/conformer/load_rewrites.h"
#include "speech-engine/blocks/presets/capability_presets.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/contained_release.h"
#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/core/compute/session_backends.h"
#include "speech-engine/core/compute/tensor_data.h"
#include "speech-engine/core/features/frontend_check.h"
#include "speech-engine/core/loader/common_keys.h"
#include "speech-engine/core/loader/kv_readers.h"
#include "speech-engine/core/loader/model_load_context.h"
#include "speech-engine/core/loader/registry.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/log/env_switches.h"
#include "speech-engine/families/cohere/cohere_entries.h"
#include "speech-engine/families/cohere/cohere_hparams.h"

#include "ggml-alloc.h"
#include "gguf.h"

#include <cstring>
#include <memory>
#include <string>

namespace transcribe::cohere {
namespace {

constexpr char kDefaultVariant[] = "cohere-asr";
constexpr std::int32_t kSchedulerNodes = 16384;

struct GgufFree {
  void operator()(gguf_context* ctx) const noexcept { gguf_free(ctx); }
};

// Takes the pointer by reference and nulls it, so a second call on the same context does nothing.
void free_ctx(ggml_context*& ctx) {
  if (ctx != nullptr) {
    ggml_free(ctx);
    ctx = nullptr;
  }
}

// Derives the published limits from the hyperparameters, so it must run after read_hparams. Each
// group is filled in only when the values it multiplies or divides by are positive, which also
// rules out a division by zero.
void set_decoder_limits(CohereModel& model) {
  const CohereHParams& h = model.hparams;
  transcribe_capabilities& caps = model.capabilities;
  // Zero stays in place when the model sets no limit on encoder frames.
  caps.max_audio_ms = 0;
  if (h.pos_emb_max_len > 0 && h.subsampling_factor > 0 && h.hop_length > 0 && h.sample_rate > 0) {
    // Frames times subsampling times hop gives samples, and samples times 1000 over the rate gives
    // milliseconds. With 5000 frames, subsampling 8, hop 160 and 16000 Hz that is 6,400,000,000 /
    // 16000 = 400,000 ms. The product before the division exceeds 32 bits, so the first factor is
    // widened and the rest of the chain follows in 64 bits.
    caps.max_audio_ms =
        static_cast<std::int64_t>(h.pos_emb_max_len) * h.subsampling_factor * h.hop_length * 1000 / h.sample_rate;
  }
  if (h.max_seq_len > 0 && h.subsampling_factor > 0 && h.hop_length > 0 && h.sample_rate > 0) {
    caps.decoder_limit_flag_a = true;
    caps.decoder_limit_flag_b = true;
    caps.max_decoder_positions = h.max_seq_len;
    caps.prompt_tokens = kPromptLength;
    caps.generation_cap_tokens = kMaxNewTokens;
    // Calculated in floating point because the result need not be whole; subsampling 8, hop 160
    // and 16000 Hz give 80 ms.
    caps.ms_per_encoder_frame = static_cast<double>(h.subsampling_factor) * h.hop_length * 1000.0 / h.sample_rate;
    // One key row and one value row of the hidden width per decoder layer: a width of 1024 and 8
    // layers give 2 * 1024 * 8 = 16384 elements for one position.
    caps.cache_elements_per_position = 2 * static_cast<std::int64_t>(h.hidden) * h.dec_layers;
  }
}

// The front end's settings come from the keys; the optional tensors replace its own filterbank
// and window. Read before the weights, so a bad tensor fails the load early.
transcribe_status build_frontend(const ModelLoadContext& context, CohereModel& model) {
  const CohereHParams& h = model.hparams;
  MelFrontendConfig config;
  config.sample_rate = h.sample_rate;
  config.num_mels = h.num_mels;
  config.n_fft = h.n_fft;
  config.win_length = h.win_length;
  config.hop_length = h.hop_length;
  config.pre_emphasis = h.pre_emphasis;
  config.f_min = h.f_min;
  config.f_max = h.f_max;
  config.pad_mode = h.pad_mode;
  // A real transform of n_fft samples has n_fft / 2 + 1 frequency bins, and the filterbank holds
  // one weight per bin and mel band. For n_fft 512 and 128 bands that is 257 * 128 = 32896 values.
  const std::size_t bank = static_cast<std::size_t>(h.n_fft / 2 + 1) * static_cast<std::size_t>(h.num_mels);
  const std::int32_t bank_read = transcribe_read_f32_tensor(
      context.gguf(), context.path.c_str(), "frontend.mel_filterbank", bank, kLabel, config.mel_filterbank);
  // An absent tensor is fine and leaves the front end to its own filterbank; any other result
  // fails the load. The window below follows the same rule.
  if (bank_read != TRANSCRIBE_F32_READ_OK && bank_read != TRANSCRIBE_F32_READ_ABSENT) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const std::int32_t window_read =
      transcribe_read_f32_tensor(context.gguf(), context.path.c_str(), "frontend.window",
                                 static_cast<std::size_t>(h.win_length), kLabel, config.window_samples);
  if (window_read != TRANSCRIBE_F32_READ_OK && window_read != TRANSCRIBE_F32_READ_ABSENT) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The settings are checked before the front end is built from them, and config is moved from
  // afterwards, so nothing may read it past that point.
  if (transcribe_status status = transcribe_check_frontend(transcribe_mel_frontend_settings(config), kLabel);
      status != TRANSCRIBE_OK) {
    return status;
  }
  model.frontend.reset();
  model.frontend.emplace(std::move(config));
  return TRANSCRIBE_OK;
}

// Reads the tensor descriptions, binds them to the model's slots, opens the back ends and then
// loads the data. Binding comes before the back ends, so a file with missing or misshapen tensors
// can fail without a device being opened.
transcribe_status load_weights(ModelLoadContext& context, const transcribe_model_params& params, CohereModel& model) {
  // The first parameter is no_alloc: the new context describes the tensors but holds no data,
  // which arrives with the last call. The model owns that context from here on, so its destructor
  // also cleans up after a failed load.
  std::unique_ptr<gguf_context, GgufFree> gguf(
      gguf_init_from_file(context.path.c_str(), gguf_init_params{true, &model.weights_ctx}));
  if (!gguf) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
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

// Mode 2 gives 1, mode 1 gives 0 and anything else gives 42. The runs in this family choose their
// cache type with cache_type instead, where every mode other than 1 means F16.
std::int32_t kv_precision_code(std::int32_t precision) {
  if (precision == 2) return 1;
  if (precision == 1) return 0;
  return 42;
}

// The context and buffer made for the folded tensors are stored in the model, which frees them in
// its destructor. The weights must already be loaded.
transcribe_status fold_batch_norm(CohereModel& model) {
  return conformer::fold_batch_norm(model.tensors.enc_layers, model.hparams.d_model, model.backends.backends.back(),
                                    &model.bn_ctx, &model.bn_buffer);
}

// Moves the query bias of the encoder's attention into its two position biases, which saves an
// addition when the graph runs. It reads and writes tensor data, so it must follow load_weights.
transcribe_status fuse_q_bias(CohereModel& model) {
  std::size_t fused = 0;
  std::vector<float> q_bias, u, v;
  for (CohereEncoderLayer& layer : model.tensors.enc_layers) {
    ggml_tensor* bias = layer[conformer::kSlotAttnQBias];
    if (!conformer::read_f32_values(bias, q_bias) || !conformer::read_f32_values(layer[conformer::kSlotPosBiasU], u) ||
        !conformer::read_f32_values(layer[conformer::kSlotPosBiasV], v) || u.size() != q_bias.size() ||
        v.size() != q_bias.size()) {
      // A block whose biases cannot be read or differ in length is left as it was, with its query
      // bias still in its slot; this is not an error.
      continue;
    }
    // The attention adds the query bias only inside q + u and q + v, so both sums can hold it.
    for (std::size_t i = 0; i < q_bias.size(); ++i) {
      // For instance, a query bias of 0.5 with u = 0.25 and v = -0.5 gives 0.75 and 0.0.
      u[i] += q_bias[i];
      v[i] += q_bias[i];
    }
    ggml_backend_tensor_set(layer[conformer::kSlotPosBiasU], u.data(), 0, u.size() * sizeof(float));
    ggml_backend_tensor_set(layer[conformer::kSlotPosBiasV], v.data(), 0, v.size() * sizeof(float));
    // With the bias now inside both sums, leaving it in its slot would have it counted twice.
    layer[conformer::kSlotAttnQBias] = nullptr;
    ++fused;
  }
  if (fused > 0) {
    transcribe_log(TRANSCRIBE_LOG_INFO, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", fused);
  }
  return TRANSCRIBE_OK;
}

transcribe_status promote_pointwise_weights(CohereModel& model) {
  return conformer::promote_pointwise_weights(model.tensors.enc_layers, model.backends, kLabel, &model.pw_ctx,
                                              &model.pw_buffer);
}

// Replaces the session's graph context. The old context is freed first, so tensor and graph
// pointers taken from it are dead after this call; enc_out is cleared for that reason. The new one
// is created with no_alloc, so its bytes hold only tensor and graph records, while the data memory
// comes from the scheduler.
bool new_compute_ctx(CohereSession& session, std::size_t bytes) {
  if (session.compute_ctx != nullptr) {
    ggml_free(session.compute_ctx);
    session.compute_ctx = nullptr;
  }
  session.enc_out = nullptr;
  session.compute_ctx = ggml_init(ggml_init_params{bytes, nullptr, true});
  return session.compute_ctx != nullptr;
}

// Creates the scheduler on first use and keeps it for later runs. On failure the pointer stays
// null, so the next call tries again.
bool ensure_sched(CohereSession& session) {
  if (session.sched != nullptr) return true;
  session.sched = transcribe_new_session_sched(session.compute_backends, session.cohere().backends, kSchedulerNodes);
  return session.sched != nullptr;
}

// Contexts and buffers go before the back ends, because a buffer must not outlive the back end it
// was allocated on. The back ends are released in reverse order of the list, and primary_backend
// is just another pointer to one of them, so it is cleared and not freed again.
CohereModel::~CohereModel() {
  free_ctx(bn_ctx);
  transcribe_free_buffer(bn_buffer);
  bn_buffer = nullptr;
  free_ctx(pw_ctx);
  transcribe_free_buffer(pw_buffer);
  pw_buffer = nullptr;
  free_ctx(weights_ctx);
  weights_buffer.reset();
  for (auto backend = backends.backends.rbegin(); backend != backends.backends.rend(); ++backend) {
    transcribe_free_backend(*backend);
  }
  backends.backends.clear();
  backends.primary = nullptr;
  backends.primary_kind = TRANSCRIBE_BACKEND_KIND_UNKNOWN;
  primary_backend = nullptr;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out) {
  // The cast gives null both for a null model and for a model of another family, so one test
  // covers the two.
  auto* cohere = dynamic_cast<CohereModel*>(model);
  if (cohere == nullptr || out == nullptr ||
      (model->architecture != nullptr && std::strcmp(model->architecture->name, "cohere_asr") != 0)) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto session = std::make_unique<CohereSession>();
  session->model = model;
  session->n_threads = params.n_threads;
  session->precision = params.precision;
  // A caller's struct under 20 bytes is taken not to carry n_ctx. Zero then means the model's own
  // maximum when the cache is sized.
  session->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
  session->enc_flash = cohere->backends.primary_kind != TRANSCRIBE_BACKEND_KIND_METAL;
  session->dec_flash = true;
  // Runs after the defaults are set, so that environment switches act on top of them.
  transcribe_apply_flash_env(&session->enc_flash, &session->dec_flash);
  *out = session.release();
  return TRANSCRIBE_OK;
}

transcribe_status CohereModel::session_init(const transcribe_session_params& params, transcribe_session** out) {
  return cohere::session_init(this, params, out);
}

// The caches and the scheduler use back ends that belong to the model, so a session has to be
// destroyed before its model.
CohereSession::~CohereSession() {
  kv_cache_free(kv_cache);
  transcribe_free_sched(sched);
  sched = nullptr;
  if (compute_ctx != nullptr) {
    ggml_free(compute_ctx);
    compute_ctx = nullptr;
  }
  enc_out = nullptr;
}

// Each step returns its own error at once, and the unique pointer then destroys the half-built
// model. The caller's pointer is written only on full success.
transcribe_status load(ModelLoadContext& context, const transcribe_model_params& params, transcribe_model** out) {
  if (out == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const std::int64_t start = ggml_time_us();
  auto model = std::make_unique<CohereModel>();
  model->load_time_us = 0;
  model->variant = context.variant.empty() ? kDefaultVariant : context.variant;
  model->backend_name.clear();
  // The family's preset comes first, so values read from the file afterwards take precedence.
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
  set_decoder_limits(*model);
  // The end token comes from the tokenizer, so this line must follow both the tokenizer load and
  // read_hparams. The decoding loops stop on this id.
  model->hparams.eos_token_id = model->tokenizer_.eos_id;
  if (model->hparams.eos_token_id < 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
  }
  // Both ids are checked against the vocabulary size here, before the costly weight load.
  if (transcribe_status status =
          transcribe_check_token_ids(kLabel, static_cast<std::int32_t>(model->tokenizer_.tokens.size()),
                                     {{"eos_token_id", model->hparams.eos_token_id},
                                      {"decoder_start_token_id", model->hparams.decoder_start_token_id}});
      status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = build_frontend(context, *model); status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = load_weights(context, params, *model); status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = fold_batch_norm(*model); status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = fuse_q_bias(*model); status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = promote_pointwise_weights(*model); status != TRANSCRIBE_OK) {
    return status;
  }
  model->load_time_us = ggml_time_us() - start;
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::cohere
