/*
 * Loads a qwen3_asr model and creates and destroys the sessions that run on it. load fills a
 * QwenAsrModel in stages, from metadata and tokenizer through hyperparameters, front end and
 * weights to packed decoder tensors, and each stage uses what earlier ones stored. init_context
 * then builds a session whose cache lives on the model's primary backend, so sessions must be
 * destroyed before their model. Until the final release a unique_ptr owns the new object, so an
 * early return frees it and leaves the caller's pointer unwritten.
 */
#include "speech-engine/families/qwen3_asr/qwen3_asr_model.h"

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
#include "speech-engine/families/qwen3_asr/qwen3_asr_entries.h"
#include "speech-engine/families/qwen3_asr/qwen3_asr_hparams.h"

#include "ggml-alloc.h"
#include "gguf.h"

#include <limits>
#include <memory>

namespace transcribe::qwen3_asr {
namespace {

constexpr char kDefaultVariant[] = "qwen3-asr";
// The failure message in init_context spells this number out as n_ctx=2048; change both together.
constexpr std::int32_t kInitialKvPositions = 2048;
constexpr std::size_t kSchedulerNodes = 16384;
// The prompt frame and the generation budget that every run keeps free of audio.
constexpr std::int32_t kPromptReserve = 48;
// Equal to kGenerationBudget, which read_decoder uses for its minimum context, but defined
// separately, so the two have to be kept in step.
constexpr std::int32_t kGenerationReserve = 256;
// One audio token covers eight mel frames.
constexpr std::int64_t kFramesPerToken = 8;

// Lets a unique_ptr release the GGUF handle on each return path of load_weights.
struct GgufFree {
  void operator()(gguf_context* ctx) const noexcept { gguf_free(ctx); }
};

// Resolves the pieces of the chat prompt to ids once, at load. Each must exist as a single
// vocabulary entry; a negative id means it does not, and the load stops at the first one missing.
transcribe_status find_chat_ids(const Tokenizer& tokenizer, ChatIds& ids) {
  const std::pair<const char*, std::int32_t*> pieces[] = {
      {"<|im_start|>", &ids.im_start}, {"<|im_end|>", &ids.im_end}, {"\xC4\x8A", &ids.newline},
      {"system", &ids.system},         {"user", &ids.user},         {"assistant", &ids.assistant}};
  for (const auto& [text, id] : pieces) {
    *id = tokenizer.token_to_id(text);
    if (*id < 0) return fail(TRANSCRIBE_ERR_GGUF_LOAD, "qwen3_asr: chat-template piece \"%s\" not in tokenizer", text);
  }
  return TRANSCRIBE_OK;
}

// Derives the audio limit from the context length. With 4096 positions, 48 + 256 are reserved and
// 3792 remain for audio; at a hop of 160 and 16000 Hz a token covers 8 * 160 / 16000 s = 80 ms,
// which gives 303360 ms.
void publish_budget(QwenAsrModel& model) {
  const QwenAsrHParams& h = model.hparams;
  transcribe_capabilities& caps = model.capabilities;
  // Can be zero or negative: read_decoder accepts 257 positions, which leaves -47 here, and
  // max_audio_ms then stays 0.
  const std::int64_t room = std::int64_t{h.max_position_embeddings} - (kPromptReserve + kGenerationReserve);
  caps.max_audio_ms = 0;
  if (room >= 1 && h.fe_hop_length >= 1 && h.fe_sample_rate >= 1) {
    // Wide arithmetic: both factors may be near 2^31 in a hostile file.
    const __int128 ms = static_cast<__int128>(room) * h.fe_hop_length * kFramesPerToken * 1000 / h.fe_sample_rate;
    // Saturates, because the 128-bit product may not fit the 64-bit field.
    caps.max_audio_ms = ms > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max()
                                                                      : static_cast<std::int64_t>(ms);
  }
  // Does not depend on room, so these limits are published even when no audio fits.
  if (h.max_position_embeddings >= 1 && h.fe_hop_length >= 1 && h.fe_sample_rate >= 1) {
    caps.decoder_limit_flag_a = true;
    caps.max_decoder_positions = h.max_position_embeddings;
    caps.prompt_tokens = kPromptReserve;
    caps.generation_cap_tokens = kGenerationReserve;
    caps.ms_per_encoder_frame = h.fe_hop_length * 8.0 * 1000.0 / h.fe_sample_rate;
    // The factor 2 counts keys and values. With head_dim 128, 8 key/value heads and 28 layers a
    // position takes 57344 elements; their byte size depends on the cache type.
    caps.cache_elements_per_position = std::int64_t{h.dec_head_dim} * h.dec_n_kv_heads * h.dec_n_layers * 2;
  }
}

// Fills the three fields read_hparams leaves at their defaults, so both the tokenizer and the
// hyperparameters must be loaded first.
transcribe_status check_vocabulary(QwenAsrModel& model) {
  QwenAsrHParams& h = model.hparams;
  h.n_vocab = static_cast<std::int32_t>(model.tokenizer_.tokens.size());
  h.bos_id = model.tokenizer_.bos_id;
  h.eos_id = model.tokenizer_.eos_id;
  // Token ids index the decoder's embedding rows, so the tokenizer and the decoder must agree on
  // the exact count.
  if (h.n_vocab != h.vocab_size) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "qwen3_asr: tokenizer vocab (%d) != decoder vocab_size (%d)", h.n_vocab,
                h.vocab_size);
  }
  if (h.eos_id < 0) return fail(TRANSCRIBE_ERR_GGUF_LOAD, "qwen3_asr: GGUF tokenizer has no eos_token_id");
  // Generation stops at the end id and prompts may begin with the start id; both index the
  // vocabulary.
  return transcribe_check_token_ids(kLabel, h.vocab_size,
                                    {{"eos_token_id", h.eos_id}, {"bos_token_id", h.bos_id, true}});
}

// Collects the settings and the optional tensors stored in the file, checks them together, then
// constructs the front end in the model.
transcribe_status build_frontend(const ModelLoadContext& context, QwenAsrModel& model) {
  const QwenAsrHParams& h = model.hparams;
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
  // One weight per mel band and spectrum bin; a real transform of n_fft samples has n_fft / 2 + 1
  // bins, so 400 samples and 128 bands need 201 * 128 = 25728 values.
  const std::size_t bank = (static_cast<std::size_t>(h.fe_n_fft) / 2 + 1) * static_cast<std::size_t>(h.fe_num_mels);
  // Results are compared by order: anything above ABSENT fails the load, while a file without the
  // filterbank or the window tensor is accepted.
  if (transcribe_read_f32_tensor(context.gguf(), context.path.c_str(), "frontend.mel_filterbank", bank, kLabel,
                                 config.mel_filterbank) > TRANSCRIBE_F32_READ_ABSENT ||
      transcribe_read_f32_tensor(context.gguf(), context.path.c_str(), "frontend.window",
                                 static_cast<std::size_t>(h.fe_win_length), kLabel,
                                 config.window_samples) > TRANSCRIBE_F32_READ_ABSENT) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Has to follow the tensor reads, since the settings are derived from the configuration
  // including whatever those reads stored.
  if (transcribe_status status = transcribe_check_frontend(transcribe_mel_frontend_settings(config), kLabel);
      status != TRANSCRIBE_OK) {
    return status;
  }
  model.frontend.reset();
  model.frontend.emplace(std::move(config));
  return TRANSCRIBE_OK;
}

// Opens the file a second time for its tensor descriptions, binds them, and only then starts the
// backends and loads the data.
transcribe_status load_weights(const ModelLoadContext& context, const transcribe_model_params& params,
                               QwenAsrModel& model) {
  // The true flag is no_alloc: weights_ctx receives tensor descriptions without data. The handle
  // is freed on return, but the context belongs to the model and is freed by its destructor.
  std::unique_ptr<gguf_context, GgufFree> gguf(
      gguf_init_from_file(context.path.c_str(), gguf_init_params{true, &model.weights_ctx}));
  if (!gguf) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Binding needs only the descriptions, so a file that does not bind fails before any backend is
  // started.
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

transcribe_status pack_weights(QwenAsrModel& model) {
  std::vector<causal_lm::GateUpEntry> entries;
  // Each entry keeps the address of the layer's gate_up, so the loop must take layers by reference
  // and dec_layers must not be resized before packing ends.
  for (QwenAsrDecLayer& layer : model.weights.dec_layers) entries.push_back({layer.gate, layer.up, &layer.gate_up});
  if (!causal_lm::pack_gate_up(model.primary_backend, model.hparams.dec_hidden_size,
                               model.hparams.dec_intermediate_size, entries, model.packed, kLabel)) {
    causal_lm::packed_free(model.packed);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// Only precision 1 selects F32; every other value, unknown ones included, gets F16.
std::int32_t kv_type_for(std::int32_t precision) {
  return precision == 1 ? causal_lm::kKvTypeF32 : causal_lm::kKvTypeF16;
}

// Creates the scheduler on first use and keeps it for the session's lifetime. After a failure the
// pointer is still null, so a later call tries again.
bool ensure_sched(QwenAsrSession& session) {
  if (session.sched != nullptr) return true;
  session.sched = transcribe_new_session_sched(session.compute_backends, session.qwen().backends, kSchedulerNodes);
  return session.sched != nullptr;
}

// Releases what was allocated on the backends, the weights buffer and the packed tensors, before
// the backends themselves, which go in reverse order of creation. The primary pointers are only
// cleared.
QwenAsrModel::~QwenAsrModel() {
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

transcribe_status QwenAsrModel::session_init(const transcribe_session_params& params, transcribe_session** out) {
  return init_context(this, params, out);
}

// Frees both caches whether or not a batched run ever used the second one.
QwenAsrSession::~QwenAsrSession() {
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
  // The cast gives null both for a null model and for a model of another family, so one test
  // covers the two.
  auto* qwen = dynamic_cast<QwenAsrModel*>(model);
  if (qwen == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<QwenAsrSession>();
  session->model = qwen;
  session->kv.n_seq = 1;
  session->kv_batched.n_seq = 1;
  session->n_threads = params.n_threads;
  session->precision = params.precision;
  // n_ctx is read only if the struct size the caller declares reaches 20 bytes; a smaller struct
  // may end before that field, and the session then gets 0.
  session->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
  // Defaults come first because the environment switches may overwrite them through the pointers.
  session->enc_flash = false;
  session->dec_flash = true;
  transcribe_apply_flash_env(&session->enc_flash, &session->dec_flash);
  const QwenAsrHParams& h = qwen->hparams;
  // Only the single-utterance cache is allocated here, at the fixed initial size whatever n_ctx
  // asks for.
  if (!causal_lm::kv_init(session->kv, qwen->primary_backend, kInitialKvPositions, h.dec_n_kv_heads, h.dec_head_dim,
                          h.dec_n_layers, kv_type_for(params.precision))) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "qwen3_asr init_context: KV cache allocation failed (n_ctx=2048, %d kv-heads x %d head-dim x %d "
                "layers) \xE2\x80\x94 out of memory.",
                h.dec_n_kv_heads, h.dec_head_dim, h.dec_n_layers);
  }
  *out = session.release();
  return TRANSCRIBE_OK;
}

// Stages run from cheap to costly, so a bad key or vocabulary is reported before weights are read.
// The order also carries dependencies: chat ids need the tokenizer, and the vocabulary check needs
// tokenizer and hyperparameters.
transcribe_status load(ModelLoadContext& context, const transcribe_model_params& params, transcribe_model** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const std::int64_t start = ggml_time_us();
  auto model = std::make_unique<QwenAsrModel>();
  model->load_time_us = 0;
  model->variant = context.variant.empty() ? kDefaultVariant : context.variant;
  model->backend_name.clear();
  // The preset goes in before the file's own capability keys are read into the same struct, so
  // those keys have the last word.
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
  if (transcribe_status status =
          transcribe_kv_opt_str(context.gguf(), "tokenizer.chat_template", kLabel, "", model->chat_template);
      status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = find_chat_ids(model->tokenizer_, model->chat); status != TRANSCRIBE_OK) return status;
  if (transcribe_status status = read_hparams(context.gguf(), model->hparams); status != TRANSCRIBE_OK) return status;
  // Runs after the capability keys, so the computed audio limit replaces any value already there.
  publish_budget(*model);
  if (transcribe_status status = check_vocabulary(*model); status != TRANSCRIBE_OK) return status;
  if (transcribe_status status = build_frontend(context, *model); status != TRANSCRIBE_OK) return status;
  if (transcribe_status status = load_weights(context, params, *model); status != TRANSCRIBE_OK) return status;
  // Needs the gate and up tensors to hold their data, so it must follow load_weights.
  if (transcribe_status status = pack_weights(*model); status != TRANSCRIBE_OK) return status;
  model->load_time_us = ggml_time_us() - start;
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::qwen3_asr
