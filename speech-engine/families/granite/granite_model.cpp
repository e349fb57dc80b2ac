/*
 * Loads a granite_speech model file, prepares it for recognition and hands out sessions over it.
 * The load fills one GraniteModel step by step: capabilities, tokenizer, special ids,
 * hyper-parameters, limits, vocabulary check, mel front end, weights, and last the folded batch
 * norm and packed decoder matrices computed from those weights. Later steps read what earlier ones
 * stored, so their order matters. A failing step returns its status, and the model's destructor
 * releases whatever was already built. Sessions keep a plain pointer to the model and get their
 * scheduler on first use.
 */
#include "speech-engine/families/granite/granite_model.h"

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
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/log/env_switches.h"
#include "speech-engine/families/granite/granite_entries.h"
#include "speech-engine/families/granite/granite_hparams.h"

#include "ggml-alloc.h"
#include "gguf.h"

#include <memory>

namespace transcribe::granite {
namespace {

constexpr char kDefaultVariant[] = "granite-speech";
constexpr std::size_t kSchedulerNodes = 32768;

struct GgufFree {
  void operator()(gguf_context* ctx) const noexcept { gguf_free(ctx); }
};

// Copies the tokenizer's ids into the hyper-parameters before testing them, so it must run after
// the tokenizer load, lookup_special_tokens (which fills special.pad) and read_hparams. The greedy
// decode later stops on the eos_id stored here.
transcribe_status check_vocabulary(GraniteModel& model) {
  GraniteHParams& h = model.hparams;
  h.n_vocab = static_cast<std::int32_t>(model.tokenizer_.tokens.size());
  h.bos_id = model.tokenizer_.bos_id;
  h.eos_id = model.tokenizer_.eos_id;
  h.pad_id = model.special.pad;
  // The decoder picks an index among vocab_size logits and the tokenizer turns it into text, so
  // the two counts have to agree.
  if (h.n_vocab != h.vocab_size) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite: tokenizer vocab (%d) != decoder vocab_size (%d)", h.n_vocab,
                h.vocab_size);
  }
  if (h.eos_id < 0) return fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite: tokenizer has no eos_token_id");
  // Generation stops at the end id and prompts may begin with the start id; both index the
  // vocabulary.
  return transcribe_check_token_ids(kLabel, h.vocab_size,
                                    {{"eos_token_id", h.eos_id}, {"bos_token_id", h.bos_id, true}});
}

transcribe_status build_frontend(const ModelLoadContext& context, GraniteModel& model) {
  const GraniteHParams& h = model.hparams;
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
  // A real transform of n_fft points has n_fft / 2 + 1 bins, and the bank holds one weight per bin
  // and mel band: 512 points and 80 bands give 257 * 80 = 20560 floats.
  const std::size_t bank = (static_cast<std::size_t>(h.fe_n_fft) / 2 + 1) * static_cast<std::size_t>(h.fe_num_mels);
  // Both tensors are optional: the "absent" result passes, and only codes above it stop the load.
  if (transcribe_read_f32_tensor(context.gguf(), context.path.c_str(), "frontend.mel_filterbank", bank, kLabel,
                                 config.mel_filterbank) > TRANSCRIBE_F32_READ_ABSENT ||
      transcribe_read_f32_tensor(context.gguf(), context.path.c_str(), "frontend.window",
                                 static_cast<std::size_t>(h.fe_win_length), kLabel,
                                 config.window_samples) > TRANSCRIBE_F32_READ_ABSENT) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The settings are checked while config is still whole, because the front end takes it over by
  // move below.
  if (transcribe_status status = transcribe_check_frontend(transcribe_mel_frontend_settings(config), kLabel);
      status != TRANSCRIBE_OK) {
    return status;
  }
  model.frontend.reset();
  model.frontend.emplace(std::move(config));
  return TRANSCRIBE_OK;
}

transcribe_status load_weights(const ModelLoadContext& context, const transcribe_model_params& params,
                               GraniteModel& model) {
  // With no_alloc set, weights_ctx receives tensor descriptions without data. The model owns that
  // context, while the gguf handle lives only until return, long enough for the weight loader at
  // the end to use it.
  std::unique_ptr<gguf_context, GgufFree> gguf(
      gguf_init_from_file(context.path.c_str(), gguf_init_params{true, &model.weights_ctx}));
  if (!gguf) return TRANSCRIBE_ERR_GGUF_LOAD;
  // A failed binding returns before a back end is opened or weight data is read.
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

// Each entry carries the address of its layer's gate_up, through which packing hands back the
// combined tensor. Those addresses point into dec_layers, so the vector must not be resized while
// the entries are in use. The weights must already be loaded on the primary back end.
transcribe_status pack_weights(GraniteModel& model) {
  std::vector<causal_lm::GateUpEntry> entries;
  for (GraniteDecoderLayer& layer : model.weights.dec_layers) entries.push_back({layer.gate, layer.up, &layer.gate_up});
  if (!causal_lm::pack_gate_up(model.primary_backend, model.hparams.dec_hidden, model.hparams.dec_intermediate, entries,
                               model.packed, kLabel)) {
    causal_lm::packed_free(model.packed);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

}  // namespace

void set_capabilities(transcribe_model& model) {
  qwen3_asr::set_capabilities(model);
  // These two replace the shared defaults; load puts timestamps back to 0 unless the file declares
  // word timestamps.
  model.capabilities.timestamps = 3;
  model.capabilities.translate = true;
}

transcribe_status lookup_special_tokens(const Tokenizer& tokenizer, GraniteSpecialTokens& special) {
  const std::pair<const char*, std::int32_t*> required[] = {
      {"<|audio|>", &special.audio}, {"<|end_of_text|>", &special.end_of_text}, {"<|pad|>", &special.pad}};
  for (const auto& [text, id] : required) {
    *id = tokenizer.token_to_id(text);
    // A negative id means the vocabulary lacks the piece, and the first one missing ends the load.
    if (*id < 0) return fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite: tokenizer missing required piece \"%s\"", text);
  }
  // These two may stay negative; build_prompt then uses the plain prompt form instead of chat
  // roles.
  special.start_of_role = tokenizer.token_to_id("<|start_of_role|>");
  special.end_of_role = tokenizer.token_to_id("<|end_of_role|>");
  return TRANSCRIBE_OK;
}

void publish_audio_limits(const GraniteHParams& h, transcribe_capabilities& caps) {
  const std::int32_t q = tokens_per_window(h);
  const std::int64_t window = h.window_size;
  const std::int64_t hop = h.fe_hop_length;
  const std::int64_t rate = h.fe_sample_rate;
  const std::int32_t positions = h.max_position_embeddings;
  const std::int32_t reserved = kPromptAllowance + kGenerationReserve;
  caps.max_audio_ms = 0;
  // Whole projector windows that fit beside the 64 + 256 = 320 reserved positions, turned into
  // time. An encoder frame covers two hops, hence 2000 for milliseconds. With 4096 positions, q 3,
  // window 15, hop 160 and 16000 Hz: (4096 - 320) / 3 = 1258 windows of 300 ms, or 377400 ms.
  if (q >= 1 && window >= 1 && hop >= 1 && rate >= 1 && positions > reserved) {
    // Each factor is below 2^31 and the first is at most 2^31 / q, so the product stays in range.
    caps.max_audio_ms = std::int64_t{(positions - reserved) / q} * window * hop * 2000 / rate;
  }
  // Weaker than the test above: a context of 320 positions or fewer still publishes its decoder
  // limits, with max_audio_ms left at 0.
  if (q >= 1 && window >= 1 && hop >= 1 && rate >= 1 && positions >= 1) {
    caps.decoder_limit_flag_a = true;
    caps.max_decoder_positions = positions;
    caps.prompt_tokens = kPromptAllowance;
    caps.generation_cap_tokens = kGenerationReserve;
    // Milliseconds of audio behind one audio token: window 15, q 3, hop 160 and 16000 Hz give 15 /
    // 3 * 2 * 160 * 1000 / 16000 = 100.
    caps.ms_per_encoder_frame = static_cast<double>(window) / static_cast<double>(q) * 2.0 * static_cast<double>(hop) *
                                1000.0 / static_cast<double>(rate);
    // The final 2 counts keys and values: head size 128, 4 key/value heads and 40 layers give
    // 40960 elements per position.
    caps.cache_elements_per_position = std::int64_t{h.dec_head_dim} * h.dec_n_kv_heads * h.dec_n_layers * 2;
  }
}

// Runs after load_weights because it reads the loaded batch-norm tensors back to the host. On
// failure, the context and buffer made so far stay in the model for its destructor.
transcribe_status fuse_batch_norm(GraniteModel& model) {
  std::vector<GraniteEncoderLayer>& layers = model.weights.enc_layers;
  if (layers.empty()) return TRANSCRIBE_OK;
  // Channels inside the convolution module, for example 2 * 1024 = 2048; the length of both new
  // tensors.
  const std::int64_t I = std::int64_t{model.hparams.enc_conv_expansion} * model.hparams.enc_hidden;
  // Room for two tensor descriptors per layer and a small margin. No_alloc keeps the values out of
  // the context; they live in bn_buffer.
  model.bn_ctx = ggml_init(ggml_init_params{layers.size() * ggml_tensor_overhead() * 2 + 256, nullptr, true});
  if (model.bn_ctx == nullptr) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "granite: BatchNorm-fusion context allocation failed \xE2\x80\x94 out of memory.");
  }
  for (GraniteEncoderLayer& layer : layers) {
    layer.bn_scale = ggml_new_tensor_1d(model.bn_ctx, GGML_TYPE_F32, I);
    layer.bn_shift = ggml_new_tensor_1d(model.bn_ctx, GGML_TYPE_F32, I);
  }
  // One call allocates the tensors the context holds at that moment, so the loop above has to
  // create them first.
  model.bn_buffer = ggml_backend_alloc_ctx_tensors(model.bn_ctx, model.backends.backends.back());
  if (model.bn_buffer == nullptr) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "granite: BatchNorm-fusion buffer allocation failed \xE2\x80\x94 out of memory.");
  }
  std::vector<float> weight, bias, mean, var, scale, shift;
  for (GraniteEncoderLayer& layer : layers) {
    if (!conformer::read_f32_values(layer.bn_w, weight) || !conformer::read_f32_values(layer.bn_b, bias) ||
        !conformer::read_f32_values(layer.bn_mean, mean) || !conformer::read_f32_values(layer.bn_var, var)) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // With fixed statistics, batch norm is one multiplication and one addition per channel, so
    // mean, variance, weight and bias reduce to a scale and a shift.
    conformer::fold_batch_norm_values(weight, bias, mean, var, scale, shift);
    ggml_backend_tensor_set(layer.bn_scale, scale.data(), 0, scale.size() * sizeof(float));
    ggml_backend_tensor_set(layer.bn_shift, shift.data(), 0, shift.size() * sizeof(float));
  }
  return TRANSCRIBE_OK;
}

// Mode 1 selects F32; any other value, unknown ones included, gives F16.
std::int32_t kv_type_for(std::int32_t precision) {
  return precision == 1 ? causal_lm::kKvTypeF32 : causal_lm::kKvTypeF16;
}

// The scheduler is built once and kept for the session's life. GraniteSession::run uses it
// directly for the decoder graphs, relying on encode_one having called this first.
bool ensure_sched(GraniteSession& session) {
  if (session.sched != nullptr) return true;
  session.sched = transcribe_new_session_sched(session.compute_backends, session.granite().backends, kSchedulerNodes);
  return session.sched != nullptr;
}

// Buffers and packed weights go before the back ends that they were allocated on. Null checks and
// resets let this also clean up a model whose load stopped halfway.
GraniteModel::~GraniteModel() {
  if (bn_ctx != nullptr) {
    ggml_free(bn_ctx);
    bn_ctx = nullptr;
  }
  transcribe_free_buffer(bn_buffer);
  bn_buffer = nullptr;
  causal_lm::packed_free(packed);
  if (weights_ctx != nullptr) {
    ggml_free(weights_ctx);
    weights_ctx = nullptr;
  }
  weights_buffer.reset();
  // Back ends are released in reverse of their list order; the primary pointers are only cleared,
  // not freed a second time.
  for (auto backend = backends.backends.rbegin(); backend != backends.backends.rend(); ++backend) {
    transcribe_free_backend(*backend);
  }
  backends.backends.clear();
  backends.primary = nullptr;
  primary_backend = nullptr;
}

transcribe_status GraniteModel::session_init(const transcribe_session_params& params, transcribe_session** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<GraniteSession>();
  // A plain pointer without ownership: the model has to outlive the session.
  session->model = this;
  session->kv.n_seq = 1;
  session->kv_batched.n_seq = 1;
  session->n_threads = params.n_threads;
  session->precision = params.precision;
  // Reads n_ctx only when the caller's struct is large enough to contain it; a shorter struct
  // counts as 0.
  session->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
  // The defaults are set before the environment switches are applied, so that those can change
  // them.
  session->enc_flash = false;
  session->dec_flash = true;
  transcribe_apply_flash_env(&session->enc_flash, &session->dec_flash);
  *out = session.release();
  return TRANSCRIBE_OK;
}

// The key/value cache was allocated on the model's primary back end, so a session must be
// destroyed before its model.
GraniteSession::~GraniteSession() {
  causal_lm::kv_free(kv);
  causal_lm::kv_free(kv_batched);
  transcribe_free_sched(sched);
  sched = nullptr;
  if (graph_ctx != nullptr) {
    ggml_free(graph_ctx);
    graph_ctx = nullptr;
  }
}

transcribe_status load(ModelLoadContext& context, const transcribe_model_params& params, transcribe_model** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const std::int64_t start = ggml_time_us();
  auto model = std::make_unique<GraniteModel>();
  model->load_time_us = 0;
  // This is the published name with a fallback. The prompt reads hparams.variant instead, which
  // stays empty when the file names none.
  model->variant = context.variant.empty() ? kDefaultVariant : context.variant;
  model->backend_name.clear();
  // Family defaults go in first, followed by the capability keys of the file.
  set_capabilities(*model);
  std::vector<std::string> none;
  model->set_languages(none);
  if (transcribe_status status = transcribe_read_capabilities(context.gguf(), model->capabilities);
      status != TRANSCRIBE_OK) {
    return status;
  }
  bool word_timestamps = false;
  if (transcribe_status status =
          transcribe_kv_opt_bool(context.gguf(), "stt.capability.word_timestamps", kLabel, false, word_timestamps);
      status != TRANSCRIBE_OK) {
    return status;
  }
  // Without a true key, word timestamps are withdrawn whatever the capability step stored.
  if (!word_timestamps) model->capabilities.timestamps = 0;
  if (transcribe_status status = transcribe_read_languages(context.gguf(), *model); status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = model->tokenizer_.load(context.gguf()); status != TRANSCRIBE_OK) return status;
  // A template of another type is reported by the reader and then treated as absent.
  if (transcribe_kv_opt_str(context.gguf(), "tokenizer.chat_template", kLabel, "", model->chat_template) !=
      TRANSCRIBE_OK) {
    model->chat_template.clear();
  }
  if (transcribe_status status = lookup_special_tokens(model->tokenizer_, model->special); status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = read_hparams(context.gguf(), model->hparams); status != TRANSCRIBE_OK) return status;
  publish_audio_limits(model->hparams, model->capabilities);
  if (transcribe_status status = check_vocabulary(*model); status != TRANSCRIBE_OK) return status;
  if (transcribe_status status = build_frontend(context, *model); status != TRANSCRIBE_OK) return status;
  if (transcribe_status status = load_weights(context, params, *model); status != TRANSCRIBE_OK) return status;
  if (transcribe_status status = fuse_batch_norm(*model); status != TRANSCRIBE_OK) return status;
  if (transcribe_status status = pack_weights(*model); status != TRANSCRIBE_OK) return status;
  // Covers the whole load, including the weight folding and packing; it is set only on success.
  model->load_time_us = ggml_time_us() - start;
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite
