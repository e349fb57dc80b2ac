/*
 * Builds a canary model from a GGUF file and opens sessions on it. load works from cheap to
 * costly: capabilities, languages and tokenizer, then hyperparameters, token-id checks and the
 * front end, and only then tensors, back ends and weights, followed by two rewrites of the encoder
 * layers that need the weights in place. The half-built model sits in a unique_ptr throughout, so
 * a failed step is cleaned up by the model's destructor. Sessions refer to the model and create
 * their graph context and scheduler later, through new_compute_ctx and ensure_sched.
 */
#include "speech-engine/families/canary/canary_model.h"

#include "speech-engine/blocks/conformer/load_rewrites.h"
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
#include "speech-engine/families/canary/canary_entries.h"
#include "speech-engine/families/canary/canary_hparams.h"

#include "ggml-alloc.h"
#include "gguf.h"

#include <cstring>
#include <memory>
#include <string>

namespace transcribe::canary {
namespace {

constexpr std::int32_t kSchedulerNodes = 16384;
// Feature bit 0x8 and punctuation control; normalisation control is not offered.
constexpr std::uint64_t kFeatureBits = 0x18;

struct GgufFree {
  void operator()(gguf_context* ctx) const noexcept { gguf_free(ctx); }
};

// Nulls the caller's pointer, so a second call does nothing.
void free_ctx(ggml_context*& ctx) {
  if (ctx != nullptr) {
    ggml_free(ctx);
    ctx = nullptr;
  }
}

// load runs this before transcribe_read_capabilities, which gets the same struct and so starts
// from these values.
void set_capability_defaults(CanaryModel& model) {
  transcribe_capabilities& caps = model.capabilities;
  caps.sample_rate = 16000;
  caps.translate = true;
  caps.timestamps = 0;
  caps.features |= kFeatureBits;
}

// Runs after read_hparams, when the factors are known. max_audio_ms is reset first, so a value
// left by the capability reader does not survive when one of them is zero.
void set_limits(CanaryModel& model) {
  const CanaryHParams& h = model.hparams;
  transcribe_capabilities& caps = model.capabilities;
  caps.max_audio_ms = 0;
  if (h.pos_emb_max_len > 0 && h.subsampling_factor > 0 && h.hop_length > 0 && h.sample_rate > 0) {
    // With 5000 positions, subsampling 8, hop 160 and 16000 Hz this is 6,400,000,000 / 16000 =
    // 400,000 ms. The product passes the 32-bit range, hence the cast of the first factor.
    caps.max_audio_ms =
        static_cast<std::int64_t>(h.pos_emb_max_len) * h.subsampling_factor * h.hop_length * 1000 / h.sample_rate;
  }
  if (h.max_position > 0) {
    caps.decoder_limit_flag_a = true;
    caps.decoder_limit_flag_b = true;
    caps.max_decoder_positions = h.max_position;
    caps.generation_cap_tokens = kMaxNewTokens;
    // One key row and one value row of dec_d_model elements per layer: 2 * 1024 * 24 = 49,152 for
    // width 1024 and 24 layers.
    caps.cache_elements_per_position = 2 * static_cast<std::int64_t>(h.dec_d_model) * h.dec_layers;
  }
}

// The front end's settings come from the keys; the optional tensors replace its own filterbank
// and window. Read before the weights, so a bad tensor fails the load early.
transcribe_status build_frontend(const ModelLoadContext& context, CanaryModel& model) {
  const CanaryHParams& h = model.hparams;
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
  // check has already refused any window but "hann" and any normalisation but "per_feature", so
  // both settings can be fixed here.
  config.window = "hann_symmetric";
  config.normalize = "per_feature";
  // A real transform of n_fft samples has n_fft / 2 + 1 bins, and the bank holds one weight per
  // bin and mel band: 512 points and 128 bands need 257 * 128 = 32,896 floats.
  const std::size_t bank = static_cast<std::size_t>(h.n_fft / 2 + 1) * static_cast<std::size_t>(h.num_mels);
  const std::int32_t bank_read = transcribe_read_f32_tensor(
      context.gguf(), context.path.c_str(), "frontend.mel_filterbank", bank, kLabel, config.mel_filterbank);
  // Absence is a normal result; any other failure ends the load, so an unusable tensor does not
  // silently give way to the computed table.
  if (bank_read != TRANSCRIBE_F32_READ_OK && bank_read != TRANSCRIBE_F32_READ_ABSENT) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const std::int32_t window_read =
      transcribe_read_f32_tensor(context.gguf(), context.path.c_str(), "frontend.window",
                                 static_cast<std::size_t>(h.win_length), kLabel, config.window_samples);
  if (window_read != TRANSCRIBE_F32_READ_OK && window_read != TRANSCRIBE_F32_READ_ABSENT) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Settings refused here never reach the MelFrontend constructor. config is moved from below and
  // must not be read after that.
  if (transcribe_status status = transcribe_check_frontend(transcribe_mel_frontend_settings(config), kLabel);
      status != TRANSCRIBE_OK) {
    return status;
  }
  model.frontend.reset();
  model.frontend.emplace(std::move(config));
  return TRANSCRIBE_OK;
}

transcribe_status load_weights(ModelLoadContext& context, const transcribe_model_params* params, CanaryModel& model) {
  // The true flag asks for tensor metadata without data, and weights_ctx receives the context that
  // describes the tensors. The model owns that context even when a later step fails; the GGUF
  // context lives only until this function returns.
  std::unique_ptr<gguf_context, GgufFree> gguf(
      gguf_init_from_file(context.path.c_str(), gguf_init_params{true, &model.weights_ctx}));
  if (!gguf) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Binding needs only the metadata, so tensors that do not fit are refused before a back end is
  // opened.
  if (transcribe_status status = bind_tensors(model.weights_ctx, model.hparams, model.tensors);
      status != TRANSCRIBE_OK) {
    return status;
  }
  const std::int32_t request = params != nullptr ? params->backend : 0;
  const std::int32_t device = params != nullptr ? params->gpu_device : 0;
  if (transcribe_status status = transcribe_init_backends(request, device, kLabel, model.backends);
      status != TRANSCRIBE_OK) {
    return status;
  }
  model.primary_backend = model.backends.primary;
  model.backend_name = ggml_backend_name(model.primary_backend);
  return transcribe_load_gguf_weights(context.path.c_str(), gguf.get(), model.weights_ctx, model.primary_backend,
                                      kLabel, model.weights_buffer);
}

// Needs both the tokenizer and the hyperparameters. The tokenizer's own eos id wins; a negative
// one falls back to the endoftext id.
transcribe_status resolve_eos(CanaryModel& model) {
  CanaryHParams& h = model.hparams;
  const std::int32_t n_tokens = static_cast<std::int32_t>(model.tokenizer_.tokens.size());
  // An empty tokenizer skips the comparison; a filled one must match the decoder's vocabulary size
  // exactly.
  if (n_tokens > 0 && n_tokens != h.vocab_size) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)",
                n_tokens, h.vocab_size);
  }
  h.eos_id = model.tokenizer_.eos_id >= 0 ? model.tokenizer_.eos_id : h.special.endoftext;
  if (h.eos_id < 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id \xE2\x80\x94 "
                "regenerate GGUF");
  }
  // Every id the prompt or the decoding loop feeds to the embedding or compares with its output.
  // The eos id is named for the key it came from.
  const char* eos_key = model.tokenizer_.eos_id >= 0 ? "eos_token_id" : "endoftext_id";
  const CanarySpecialIds& s = h.special;
  // The entries marked true are the ones special_id reads as optional and may leave at -1; the two
  // tables have to stay in step.
  if (transcribe_status status = transcribe_check_token_ids(kLabel, h.vocab_size,
                                                            {{eos_key, h.eos_id},
                                                             {"startoftranscript_id", s.startoftranscript},
                                                             {"endoftext_id", s.endoftext},
                                                             {"pad_id", s.pad},
                                                             {"startofcontext_id", s.startofcontext, true},
                                                             {"nospeech_id", s.nospeech, true},
                                                             {"pnc_id", s.pnc, true},
                                                             {"nopnc_id", s.nopnc, true},
                                                             {"itn_id", s.itn, true},
                                                             {"noitn_id", s.noitn, true},
                                                             {"timestamp_id", s.timestamp, true},
                                                             {"notimestamp_id", s.notimestamp, true},
                                                             {"diarize_id", s.diarize, true},
                                                             {"nodiarize_id", s.nodiarize, true},
                                                             {"spkchange_id", s.spkchange, true},
                                                             {"audioseparator_id", s.audioseparator, true},
                                                             {"transcribe_id", s.transcribe, true},
                                                             {"translate_id", s.translate, true}});
      status != TRANSCRIBE_OK) {
    return status;
  }
  // Not marked optional, because read_languages keeps only codes whose id key was found. One call
  // per language lets each id carry its own name.
  for (std::size_t i = 0; i < h.language_ids.size(); ++i) {
    const std::string name = "lang." + h.languages[i] + "_id";
    if (transcribe_status status =
            transcribe_check_token_ids(kLabel, h.vocab_size, {{name.c_str(), h.language_ids[i]}});
        status != TRANSCRIBE_OK) {
      return status;
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// cache_type draws the line differently: it has no automatic case and gives F16 for everything but
// 1.
std::int32_t kv_precision_code(std::int32_t precision) {
  if (precision == 2) return 1;
  if (precision == 1) return 0;
  return 42;
}

// Has to follow load_weights, which fills backends, since back() on an empty list is undefined.
// The results live in bn_ctx and bn_buffer until the model's destructor, and any failure becomes
// TRANSCRIBE_ERR_BACKEND.
transcribe_status fold_batch_norm(CanaryModel& model) {
  if (model.tensors.enc_layers.empty()) return TRANSCRIBE_OK;
  const transcribe_status status =
      conformer::fold_batch_norm(model.tensors.enc_layers, model.hparams.enc_d_model, model.backends.backends.back(),
                                 &model.bn_ctx, &model.bn_buffer);
  return status == TRANSCRIBE_OK ? TRANSCRIBE_OK : TRANSCRIBE_ERR_BACKEND;
}

transcribe_status promote_conv_pointwise(CanaryModel& model) {
  return conformer::promote_pointwise_weights(model.tensors.enc_layers, model.backends, kLabel, &model.pw_ctx,
                                              &model.pw_buffer);
}

// Freeing the context kills the tensors described in it, so enc_out is cleared too, and tensor
// pointers a caller kept from the old graph must not be used again.
bool new_compute_ctx(CanarySession& session, std::size_t bytes) {
  if (session.compute_ctx != nullptr) {
    ggml_free(session.compute_ctx);
    session.compute_ctx = nullptr;
  }
  session.enc_out = nullptr;
  session.compute_ctx = ggml_init(ggml_init_params{bytes, nullptr, true});
  return session.compute_ctx != nullptr;
}

// A failed attempt leaves sched null, so the next call tries again.
bool ensure_sched(CanarySession& session) {
  if (session.sched != nullptr) return true;
  session.sched = transcribe_new_session_sched(session.compute_backends, session.canary().backends, kSchedulerNodes);
  return session.sched != nullptr;
}

// Buffers were allocated from the back ends, so the back ends go last, in reverse list order.
// weights_buffer is reset by hand because members are destroyed after this body, when the back
// ends are already gone.
CanaryModel::~CanaryModel() {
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
  auto* canary = dynamic_cast<CanaryModel*>(model);
  // dynamic_cast turns a null model into null, and testing that first keeps model->architecture
  // from being read through it. A model with no architecture set is accepted on its type alone.
  if (canary == nullptr || out == nullptr ||
      (model->architecture != nullptr && std::strcmp(model->architecture->name, "canary") != 0)) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto session = std::make_unique<CanarySession>();
  // canary() dereferences this pointer, so the model has to outlive the session.
  session->model = model;
  session->n_threads = params.n_threads;
  session->precision = params.precision;
  // A struct reported as shorter than 20 bytes may not contain n_ctx, so the field is not read and
  // 0 stands in.
  session->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
  // The encoder's switch starts off on Metal and on elsewhere; transcribe_apply_flash_env comes
  // after both defaults so that it can change them.
  session->enc_flash = canary->backends.primary_kind != TRANSCRIBE_BACKEND_KIND_METAL;
  session->dec_flash = true;
  transcribe_apply_flash_env(&session->enc_flash, &session->dec_flash);
  *out = session.release();
  return TRANSCRIBE_OK;
}

transcribe_status CanaryModel::session_init(const transcribe_session_params& params, transcribe_session** out) {
  // Qualified because the member's own name hides the namespace function.
  return canary::session_init(this, params, out);
}

// The cache and the scheduler are freed while the inherited compute_backends still exist, since
// base members are destroyed only after this body.
CanarySession::~CanarySession() {
  kv_cache_free(kv_cache);
  transcribe_free_sched(sched);
  sched = nullptr;
  if (compute_ctx != nullptr) {
    ggml_free(compute_ctx);
    compute_ctx = nullptr;
  }
  enc_out = nullptr;
  mel.clear();
  pos_buf.clear();
  inv_freq.clear();
  enc_host.clear();
}

// *out is written only on success; after a failure it keeps its old value.
transcribe_status load(ModelLoadContext& context, const transcribe_model_params& params, transcribe_model** out) {
  if (out == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const std::int64_t start = ggml_time_us();
  auto model = std::make_unique<CanaryModel>();
  model->load_time_us = 0;
  model->variant = context.variant.empty() ? kLabel : context.variant;
  model->backend_name.clear();
  set_capability_defaults(*model);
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
  set_limits(*model);
  if (transcribe_status status = resolve_eos(*model); status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = build_frontend(context, *model); status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = load_weights(context, &params, *model); status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = fold_batch_norm(*model); status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = promote_conv_pointwise(*model); status != TRANSCRIBE_OK) {
    return status;
  }
  model->load_time_us = ggml_time_us() - start;
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::canary
