/*
 * Loads a model from a gguf file, opens sessions on it and frees both. load takes a fresh Model
 * through tokenizer, hyperparameters, vocabulary check, front end, weights and packing in that
 * order, and hands it out only when all have passed. init_context then gives each session its own
 * decoder cache, while the scheduler waits for the first ensure_sched. A session holds a plain
 * pointer to its model and keeps its cache on the model's backend, so it must be destroyed before
 * the model.
 */
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_model.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/contained_release.h"
#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/core/compute/session_backends.h"
#include "speech-engine/core/compute/tensor_data.h"
#include "speech-engine/core/features/frontend_check.h"
#include "speech-engine/core/loader/common_keys.h"
#include "speech-engine/core/loader/kv_readers.h"
#include "speech-engine/core/loader/model_load_context.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/log/env_switches.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_entries.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_hparams.h"

#include "ggml-alloc.h"
#include "gguf.h"

#include <cctype>
#include <memory>

namespace transcribe::voxtral_realtime {
namespace {

constexpr char kDefaultVariant[] = "voxtral-mini-4b-realtime-2602";
// A session's first decoder cache.
constexpr std::int32_t kInitialKvPositions = 2048;
constexpr std::size_t kSchedulerNodes = 16384;
constexpr std::uint64_t kFeatureBits = 0x8;

// Deleter that closes the gguf context on every way out of load_weights. The tensor context made
// along with it is separate and stays with the Model.
struct GgufFree {
  void operator()(gguf_context* ctx) const noexcept { gguf_free(ctx); }
};

void set_capabilities(Model& model) {
  transcribe_capabilities& caps = model.capabilities;
  caps.sample_rate = 16000;
  caps.timestamps = 0;
  caps.translate = false;
  caps.streaming = true;
  caps.realtime_flag = true;
  caps.features |= kFeatureBits;
  caps.max_audio_ms = 0;
}

transcribe_status check_vocabulary(Model& model) {
  HParams& h = model.hparams;
  h.n_vocab = static_cast<std::int32_t>(model.tokenizer_.tokens.size());
  h.bos_id = model.tokenizer_.bos_id;
  h.eos_id = model.tokenizer_.eos_id;
  // Token ids come from the tokenizer but index the decoder's embedding, so the two sizes must
  // agree exactly. The test needs both the tokenizer and the hyperparameters to be loaded already.
  if (h.n_vocab != h.vocab_size) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: tokenizer vocab (%d) != decoder vocab_size (%d)",
                h.n_vocab, h.vocab_size);
  }
  model.controls = {h.bos_id, h.streaming_pad_id, h.eos_id, kLeftPadTokens};
  // The ids are fed to the embedding matrix, so each must be one of its rows.
  if (h.bos_id < 0 || h.eos_id < 0 || h.bos_id >= h.n_vocab || h.eos_id >= h.n_vocab) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: tokenizer missing bos/eos id");
  }
  return transcribe_check_token_ids(kLabel, h.n_vocab,
                                    {{"stt.voxtral_realtime.streaming_pad_token_id", h.streaming_pad_id}});
}

transcribe_status build_frontend(const ModelLoadContext& context, Model& model) {
  const HParams& h = model.hparams;
  MelFrontendConfig config;
  config.sample_rate = h.fe_sample_rate;
  config.num_mels = h.fe_num_mels;
  config.n_fft = h.fe_n_fft;
  config.win_length = h.fe_win_length;
  config.hop_length = h.fe_hop_length;
  config.pre_emphasis = h.fe_pre_emphasis;
  config.f_min = h.fe_f_min;
  config.f_max = h.fe_f_max;
  config.pad_mode = h.fe_pad_mode;
  config.window = h.fe_window;
  config.normalize = h.fe_normalize;
  config.global_log_mel_max = h.fe_global_log_mel_max;
  config.log_clamp_min = 0.0f;
  // One weight per frequency bin and mel row: n_fft 400 and 128 mels give (400 / 2 + 1) x 128 =
  // 25728 values. Both factors are widened before the product, and the hyperparameter checks have
  // already made them positive.
  const std::size_t bank = (static_cast<std::size_t>(h.fe_n_fft) / 2 + 1) * static_cast<std::size_t>(h.fe_num_mels);
  // A result up to ABSENT is accepted, so the file may leave out either tensor; any higher result
  // stops the load.
  if (transcribe_read_f32_tensor(context.gguf(), context.path.c_str(), "frontend.mel_filterbank", bank, kLabel,
                                 config.mel_filterbank) > TRANSCRIBE_F32_READ_ABSENT ||
      transcribe_read_f32_tensor(context.gguf(), context.path.c_str(), "frontend.window",
                                 static_cast<std::size_t>(h.fe_win_length), kLabel,
                                 config.window_samples) > TRANSCRIBE_F32_READ_ABSENT) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (transcribe_status status = transcribe_check_frontend(transcribe_mel_frontend_settings(config), kLabel);
      status != TRANSCRIBE_OK) {
    return status;
  }
  model.frontend.reset();
  // config is moved from here, so the settings check above has to come first.
  model.frontend.emplace(std::move(config));
  return TRANSCRIBE_OK;
}

transcribe_status load_weights(const ModelLoadContext& context, const transcribe_model_params& params, Model& model) {
  // The first parameter, no_alloc, makes gguf create tensor descriptions without data, so
  // bind_tensors can refuse a file before a backend is started or weight data is loaded.
  // weights_ctx belongs to the Model from this point, and its destructor frees it when a later
  // step fails.
  std::unique_ptr<gguf_context, GgufFree> gguf(
      gguf_init_from_file(context.path.c_str(), gguf_init_params{true, &model.weights_ctx}));
  if (!gguf) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (bind_tensors(model.weights_ctx, model.hparams, model.weights) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status status = transcribe_init_backends(params.backend, params.gpu_device, kLabel, model.backends);
      status != TRANSCRIBE_OK) {
    return status;
  }
  model.primary_backend = model.backends.primary;
  model.backend_name = ggml_backend_name(model.primary_backend);
  return transcribe_load_gguf_weights(context.path.c_str(), gguf.get(), model.weights_ctx, model.primary_backend,
                                      kLabel, model.weights_buffer);
}

transcribe_status pack_weights(Model& model) {
  std::vector<causal_lm::GateUpEntry> entries;
  // The loop goes by reference because each entry keeps the address of the layer's own gate_up; a
  // copied layer would leave that address dangling. load calls this after load_weights, which sets
  // the primary backend used here.
  for (DecoderLayer& layer : model.weights.dec_layers) entries.push_back({layer.gate, layer.up, &layer.gate_up});
  if (!causal_lm::pack_gate_up(model.primary_backend, model.hparams.dec_hidden, model.hparams.dec_intermediate, entries,
                               model.packed, kLabel)) {
    causal_lm::packed_free(model.packed);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// Only 1 selects F32; every other value, unknown ones included, falls to F16.
std::int32_t kv_type_for(std::int32_t precision) {
  return precision == 1 ? causal_lm::kKvTypeF32 : causal_lm::kKvTypeF16;
}

// Creates the scheduler on first use and keeps it for the session's life. After a failure sched
// stays null, so the next call tries again.
bool ensure_sched(Session& session) {
  if (session.sched != nullptr) return true;
  session.sched = transcribe_new_session_sched(session.compute_backends, session.realtime().backends, kSchedulerNodes);
  return session.sched != nullptr;
}

std::string tokens_to_text(const Model& model, const std::vector<std::int32_t>& tokens) {
  std::vector<std::int32_t> kept;
  kept.reserve(tokens.size());
  for (const std::int32_t id : tokens) {
    if (!model.tokenizer_.is_control_token(id)) kept.push_back(id);
  }
  std::string text = model.tokenizer_.decode(kept.data(), static_cast<std::int32_t>(kept.size()));
  // Trims white space at both ends: " hello \n" gets begin 1 and end 6, which leaves "hello", and
  // text of spaces alone becomes an empty string. The cast to unsigned char is needed because
  // isspace is undefined for most negative values, and UTF-8 bytes above 127 are negative where
  // char is signed.
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])) != 0) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])) != 0) --end;
  return text.substr(begin, end - begin);
}

Model::~Model() {
  if (weights_ctx != nullptr) {
    ggml_free(weights_ctx);
    weights_ctx = nullptr;
  }
  // Released by hand because members are destroyed only after this body has run, by which time the
  // backends that hold the memory would be gone. The packed weights go before the backends for the
  // same reason.
  weights_buffer.reset();
  causal_lm::packed_free(packed);
  for (auto backend = backends.backends.rbegin(); backend != backends.backends.rend(); ++backend) {
    transcribe_free_backend(*backend);
  }
  backends.backends.clear();
  backends.primary = nullptr;
  primary_backend = nullptr;
}

transcribe_status Model::session_init(const transcribe_session_params& params, transcribe_session** out) {
  return init_context(this, params, out);
}

bool Model::accepts_ext(std::int32_t context, std::uint32_t tag) const {
  return context == TRANSCRIBE_EXT_CONTEXT_STREAM && tag == ext_tag(kStreamExtTag);
}

// All backend memory has to go while the model's backends still exist. The stream and batched
// caches and the scheduler may never have been set up, as init_context allocates only kv, so each
// release call must cope with an empty one.
Session::~Session() {
  causal_lm::kv_free(kv);
  causal_lm::kv_free(stream.enc_kv);
  causal_lm::kv_free(kv_batched);
  transcribe_free_buffer(ada_buffer);
  ada_buffer = nullptr;
  if (ada_ctx != nullptr) {
    ggml_free(ada_ctx);
    ada_ctx = nullptr;
  }
  transcribe_free_sched(sched);
  sched = nullptr;
  if (graph_ctx != nullptr) {
    ggml_free(graph_ctx);
    graph_ctx = nullptr;
  }
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out) {
  // The cast yields null for a null model and for a model of another family, so one test covers
  // both.
  auto* realtime = dynamic_cast<Model*>(model);
  if (realtime == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<Session>();
  session->model = realtime;
  session->kv.n_seq = 1;
  session->kv_batched.n_seq = 1;
  session->n_threads = params.n_threads;
  session->precision = params.precision;
  // n_ctx is read only if the caller's declared struct_size is at least 20; a shorter struct gets
  // 0 instead of a read past its end.
  session->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
  session->enc_flash = true;
  session->dec_flash = true;
  transcribe_apply_flash_env(&session->enc_flash, &session->dec_flash);
  const HParams& h = realtime->hparams;
  if (!causal_lm::kv_init(session->kv, realtime->primary_backend, kInitialKvPositions, h.dec_n_kv_heads, h.dec_head_dim,
                          h.dec_n_layers, kv_type_for(params.precision))) {
    // The unique_ptr destroys the half-built session on this return, and *out is left untouched.
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "voxtral_realtime init_context: KV cache allocation failed \xE2\x80\x94 out of memory.");
  }
  *out = session.release();
  return TRANSCRIBE_OK;
}

// *out is written only on success; until then the unique_ptr owns the model, so each early return
// frees whatever has been built.
transcribe_status load(ModelLoadContext& context, const transcribe_model_params& params, transcribe_model** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const std::int64_t start = ggml_time_us();
  auto model = std::make_unique<Model>();
  model->load_time_us = 0;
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
  if (transcribe_status status = model->tokenizer_.load(context.gguf()); status != TRANSCRIBE_OK) return status;
  if (transcribe_status status = read_hparams(context.gguf(), model->hparams); status != TRANSCRIBE_OK) return status;
  if (transcribe_status status = check_vocabulary(*model); status != TRANSCRIBE_OK) return status;
  if (transcribe_status status = build_frontend(context, *model); status != TRANSCRIBE_OK) return status;
  if (transcribe_status status = load_weights(context, params, *model); status != TRANSCRIBE_OK) return status;
  if (transcribe_status status = pack_weights(*model); status != TRANSCRIBE_OK) return status;
  model->load_time_us = ggml_time_us() - start;
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime
