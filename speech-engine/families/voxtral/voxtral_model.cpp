/*
 * Loads a voxtral model from a GGUF file, opens sessions over it and releases both. Loading fills
 * one VoxtralModel step by step: capabilities, languages and tokenizer, then the hyperparameters
 * with the checks and limits derived from them, then the front end, and last the weights and their
 * gate/up packing. A step that fails returns its status, and the half-built model's destructor
 * releases what was acquired by then. The caller's out pointer is written on success alone. A
 * session keeps a plain pointer to its model and allocates its cache on the model's primary back
 * end, so the model must outlive it.
 */
#include "speech-engine/families/voxtral/voxtral_model.h"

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
#include "speech-engine/families/voxtral/voxtral_entries.h"
#include "speech-engine/families/voxtral/voxtral_hparams.h"
#include "speech-engine/families/voxtral/voxtral_inputs.h"

#include "ggml-alloc.h"
#include "gguf.h"

#include <limits>
#include <memory>

namespace transcribe::voxtral {
namespace {

constexpr char kDefaultVariant[] = "voxtral-mini-3b-2507";
// A session's first cache, whatever the requested context.
constexpr std::int32_t kInitialKvPositions = 4096;
constexpr std::size_t kSchedulerNodes = 16384;
// The prompt frame every run keeps free of audio, besides the generation reserve.
constexpr std::int32_t kPromptAllowance = 16;
constexpr std::uint64_t kFeatureBits = 0x1 | 0x8;

struct GgufFree {
  void operator()(gguf_context* ctx) const noexcept { gguf_free(ctx); }
};

void set_capabilities(VoxtralModel& model) {
  transcribe_capabilities& caps = model.capabilities;
  caps.sample_rate = 16000;
  caps.timestamps = 0;
  caps.translate = true;
  caps.features |= kFeatureBits;
}

// Clamps at the top end alone, which is enough because the one caller passes a product of
// non-negative factors.
std::int64_t saturate(__int128 value) {
  return value > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max()
                                                          : static_cast<std::int64_t>(value);
}

// Derives the audio limit and the decoder's per-position costs from the hyperparameters, so it
// must run after read_hparams. Zero or negative factors skip the divisions below.
void publish_budget(VoxtralModel& model) {
  const VoxtralHParams& h = model.hparams;
  transcribe_capabilities& caps = model.capabilities;
  // Audio embeddings per window, rounded down: 1500 positions with a factor of 4 give 375.
  const std::int64_t tokens_per_chunk =
      h.max_source_positions >= 1 && h.downsample_factor >= 1 ? h.max_source_positions / h.downsample_factor : 0;
  const std::int64_t frames = h.fe_nb_max_frames;
  const std::int64_t hop = h.fe_hop_length;
  const std::int64_t rate = h.fe_sample_rate;
  const std::int64_t positions = h.max_position_embeddings;
  // Discards whatever the capability reader left here. The limit stays 0 when the context has no
  // room beyond the 16 prompt and 448 generation positions.
  caps.max_audio_ms = 0;
  if (tokens_per_chunk >= 1 && frames >= 1 && hop >= 1 && rate >= 1 &&
      positions > kPromptAllowance + kGenerationReserve) {
    // Wide arithmetic: the factors of a hostile file may each be near 2^31.
    const __int128 window_ms = static_cast<__int128>(frames) * hop * 1000 / rate;
    // Positions left for audio, times the milliseconds each one covers. With 3000 frames, hop 160
    // and rate 16000 a window lasts 30000 ms; 131072 positions leave 130608, and 30000 x 130608 /
    // 375 = 10448640 ms. Multiplying before dividing keeps the fraction that 30000 / 375 could
    // lose with other values.
    caps.max_audio_ms = saturate(window_ms * (positions - (kPromptAllowance + kGenerationReserve)) / tokens_per_chunk);
  }
  // Unlike the limit above, these fields are published even when the context is too small to leave
  // room for audio.
  if (positions >= 1 && tokens_per_chunk >= 1 && frames >= 1 && hop >= 1 && rate >= 1) {
    caps.decoder_limit_flag_a = true;
    caps.max_decoder_positions = h.max_position_embeddings;
    caps.prompt_tokens = kPromptAllowance;
    caps.generation_cap_tokens = kGenerationReserve;
    // Despite the field's name this is the time covered by one audio embedding after downsampling:
    // 160 x 3000 x 1000 / 16000 / 375 = 80 ms.
    caps.ms_per_encoder_frame = static_cast<double>(hop) * static_cast<double>(frames) * 1000.0 /
                                static_cast<double>(rate) / static_cast<double>(tokens_per_chunk);
    // The final 2 counts a key and a value. The 64-bit first factor widens the whole product: 8
    // heads x 128 x 30 layers x 2 = 61440 elements.
    caps.cache_elements_per_position = std::int64_t{h.dec_n_kv_heads} * h.dec_head_dim * h.dec_n_layers * 2;
  }
}

// Needs both the tokenizer and the hyperparameters, and copies the tokenizer's ids into the
// latter, where prompt and result code read them. The vocabulary sizes must match exactly, since
// token ids index the decoder's embedding rows.
transcribe_status check_vocabulary(VoxtralModel& model) {
  VoxtralHParams& h = model.hparams;
  h.n_vocab = static_cast<std::int32_t>(model.tokenizer_.tokens.size());
  h.bos_id = model.tokenizer_.bos_id;
  h.eos_id = model.tokenizer_.eos_id;
  if (h.n_vocab != h.vocab_size) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral: tokenizer vocab (%d) != decoder vocab_size (%d)", h.n_vocab,
                h.vocab_size);
  }
  if (h.eos_id < 0) return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral: GGUF tokenizer has no eos_token_id");
  // The generation loop compares every sampled id with it; the bos id is checked with the
  // prompt's control tokens.
  return transcribe_check_token_ids(kLabel, h.vocab_size, {{"eos_token_id", h.eos_id}});
}

transcribe_status lookup_control_tokens(VoxtralModel& model) {
  VoxtralControlTokens& c = model.controls;
  const std::pair<const char*, std::int32_t*> pieces[] = {{"[INST]", &c.inst},
                                                          {"[BEGIN_AUDIO]", &c.begin_audio},
                                                          {"[/INST]", &c.inst_end},
                                                          {"[TRANSCRIBE]", &c.transcribe}};
  // Each pair points into model.controls, so the ids land there directly. The first piece the
  // tokenizer lacks ends the load, because a prompt cannot be framed without it.
  for (const auto& [text, id] : pieces) {
    *id = model.tokenizer_.token_to_id(text);
    if (*id < 0) return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral: control token \"%s\" not in tokenizer", text);
  }
  c.bos = model.tokenizer_.bos_id;
  c.eos = model.tokenizer_.eos_id;
  // The eos id was checked with the vocabulary. The bos id starts every prompt, so it is looked
  // up as a row of the embedding matrix; the tokenizer reads an absent key as -1.
  return transcribe_check_token_ids(kLabel, model.hparams.n_vocab, {{"tokenizer.ggml.bos_token_id", c.bos}});
}

transcribe_status build_frontend(const ModelLoadContext& context, VoxtralModel& model) {
  const VoxtralHParams& h = model.hparams;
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
  // One weight per frequency bin and mel band. A real transform of n_fft samples has n_fft / 2 + 1
  // bins, so 400 samples and 128 bands need 201 x 128 = 25728 values.
  const std::size_t bank = (static_cast<std::size_t>(h.fe_n_fft) / 2 + 1) * static_cast<std::size_t>(h.fe_num_mels);
  // The comparison relies on the order of the result codes: an absent tensor is tolerated, and
  // just the codes above TRANSCRIBE_F32_READ_ABSENT end the load.
  if (transcribe_read_f32_tensor(context.gguf(), context.path.c_str(), "frontend.mel_filterbank", bank, kLabel,
                                 config.mel_filterbank) > TRANSCRIBE_F32_READ_ABSENT ||
      transcribe_read_f32_tensor(context.gguf(), context.path.c_str(), "frontend.window",
                                 static_cast<std::size_t>(h.fe_win_length), kLabel,
                                 config.window_samples) > TRANSCRIBE_F32_READ_ABSENT) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The settings are checked while config is still whole; the emplace below moves it away.
  if (transcribe_status status = transcribe_check_frontend(transcribe_mel_frontend_settings(config), kLabel);
      status != TRANSCRIBE_OK) {
    return status;
  }
  model.frontend.reset();
  model.frontend.emplace(std::move(config));
  return TRANSCRIBE_OK;
}

transcribe_status load_weights(const ModelLoadContext& context, const transcribe_model_params& params,
                               VoxtralModel& model) {
  // With no_alloc set to true this creates tensor descriptions in weights_ctx without reading
  // their data. The gguf context is released on return, while weights_ctx belongs to the model
  // from here on, also when a later step fails.
  std::unique_ptr<gguf_context, GgufFree> gguf(
      gguf_init_from_file(context.path.c_str(), gguf_init_params{true, &model.weights_ctx}));
  if (!gguf) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Binding needs the descriptions alone, so a file with unsuitable tensors is turned down before
  // a back end is started or weight data is read.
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

transcribe_status pack_weights(VoxtralModel& model) {
  std::vector<causal_lm::GateUpEntry> entries;
  // The entries hold the address of each layer's gate_up, so dec_layers must not be resized while
  // they are in use.
  for (VoxtralDecoderLayer& layer : model.weights.dec_layers) entries.push_back({layer.gate, layer.up, &layer.gate_up});
  if (!causal_lm::pack_gate_up(model.primary_backend, model.hparams.dec_hidden_size,
                               model.hparams.dec_intermediate_size, entries, model.packed, kLabel)) {
    causal_lm::packed_free(model.packed);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// Precision 1 selects 32-bit floats; any other value falls back to 16-bit.
std::int32_t kv_type_for(std::int32_t precision) {
  return precision == 1 ? causal_lm::kKvTypeF32 : causal_lm::kKvTypeF16;
}

// Cheap to call before each graph, since an existing scheduler is kept. After a failed creation
// sched stays null, so the next call tries again.
bool ensure_sched(VoxtralSession& session) {
  if (session.sched != nullptr) return true;
  session.sched = transcribe_new_session_sched(session.compute_backends, session.voxtral().backends, kSchedulerNodes);
  return session.sched != nullptr;
}

// Buffers go before the back ends that allocated them, and the back ends go in reverse order of
// creation. It also runs for a model whose load stopped halfway, so members may still be null or
// empty.
VoxtralModel::~VoxtralModel() {
  if (weights_ctx != nullptr) {
    ggml_free(weights_ctx);
    weights_ctx = nullptr;
  }
  weights_buffer.reset();
  causal_lm::packed_free(packed);
  for (auto backend = backends.backends.rbegin(); backend != backends.backends.rend(); ++backend) {
    transcribe_free_backend(*backend);
  }
  backends.backends.clear();
  backends.primary = nullptr;
  primary_backend = nullptr;
}

transcribe_status VoxtralModel::session_init(const transcribe_session_params& params, transcribe_session** out) {
  return init_context(this, params, out);
}

// Caches and scheduler are released here while the base's compute_backends still exists; base
// members are destroyed after this body.
VoxtralSession::~VoxtralSession() {
  causal_lm::kv_free(kv);
  causal_lm::kv_free(kv_batched);
  transcribe_free_sched(sched);
  sched = nullptr;
  if (graph_ctx != nullptr) {
    ggml_free(graph_ctx);
    graph_ctx = nullptr;
  }
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out) {
  // The cast yields null both for a null model and for one of another family, so one test covers
  // both.
  auto* voxtral = dynamic_cast<VoxtralModel*>(model);
  if (voxtral == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<VoxtralSession>();
  session->model = voxtral;
  session->kv.n_seq = 1;
  session->kv_batched.n_seq = 1;
  session->n_threads = params.n_threads;
  session->precision = params.precision;
  // n_ctx is read only if the caller's struct is large enough to contain it; a shorter one counts
  // as 0.
  session->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
  session->enc_flash = true;
  session->dec_flash = true;
  // Both flags start on and are then handed to the environment switches, so this call must follow
  // the assignments.
  transcribe_apply_flash_env(&session->enc_flash, &session->dec_flash);
  const VoxtralHParams& h = voxtral->hparams;
  if (!causal_lm::kv_init(session->kv, voxtral->primary_backend, kInitialKvPositions, h.dec_n_kv_heads, h.dec_head_dim,
                          h.dec_n_layers, kv_type_for(params.precision))) {
    // The text spells out 4096, so it has to change together with kInitialKvPositions.
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "voxtral init_context: KV cache allocation failed (n_ctx=4096, %d kv-heads x %d head-dim x %d "
                "layers) \xE2\x80\x94 out of memory.",
                h.dec_n_kv_heads, h.dec_head_dim, h.dec_n_layers);
  }
  *out = session.release();
  return TRANSCRIBE_OK;
}

transcribe_status load(ModelLoadContext& context, const transcribe_model_params& params, transcribe_model** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const std::int64_t start = ggml_time_us();
  auto model = std::make_unique<VoxtralModel>();
  model->load_time_us = 0;
  model->variant = context.variant.empty() ? kDefaultVariant : context.variant;
  model->backend_name.clear();
  // Family defaults go in first, so that the capability keys read from the file below can replace
  // them.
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
  // Runs after both the capability keys and the hyperparameters are read, so the computed audio
  // limit wins over one from the file.
  publish_budget(*model);
  if (transcribe_status status = check_vocabulary(*model); status != TRANSCRIBE_OK) return status;
  if (transcribe_status status = lookup_control_tokens(*model); status != TRANSCRIBE_OK) return status;
  if (transcribe_status status = build_frontend(context, *model); status != TRANSCRIBE_OK) return status;
  if (transcribe_status status = load_weights(context, params, *model); status != TRANSCRIBE_OK) return status;
  // Needs the weight data on the primary back end, hence its place after load_weights.
  if (transcribe_status status = pack_weights(*model); status != TRANSCRIBE_OK) return status;
  model->load_time_us = ggml_time_us() - start;
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral
