/*
 * Turns a model file into a ready model and opens recognition sessions over it. Loading is one
 * chain that stops at the first failed step: metadata and tokenizer, consistency checks, prompt
 * and front end, then tensor binding, back ends and data, and last the weight rewrites, which need
 * the data in place. The model is built behind a unique_ptr and handed out on success alone, so a
 * failed load is cleaned up by the destructor. A session borrows the model by pointer, takes its
 * first key/value cache from the model's primary back end and gets its scheduler on demand.
 */
#include "speech-engine/families/canary_qwen/canary_qwen_model.h"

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
#include "speech-engine/core/log/env_switches.h"
#include "speech-engine/families/canary_qwen/canary_qwen_entries.h"
#include "speech-engine/families/canary_qwen/canary_qwen_hparams.h"

#include "ggml-alloc.h"
#include "gguf.h"

#include <limits>
#include <memory>
#include <string>

namespace transcribe::canary_qwen {
namespace {

constexpr char kDefaultVariant[] = "canary-qwen-2.5b";
// Positions of the cache a new session starts with; a run prepares its own length later. The
// failure message in init_context spells out 2048, so the two change together.
constexpr std::int32_t kInitialKvPositions = 2048;
// One scheduler serves the encoder, prefill and step graphs of a session, so this has to cover the
// largest of them.
constexpr std::size_t kSchedulerNodes = 16384;
// The prompt allowance and the generation reserve every run keeps free of audio.
constexpr std::int32_t kPromptReserve = 32;
// The published audio limit is computed with this reserve, while a run tests its prompt against
// kGenerationBudget. The limit matches what a run accepts as long as the two agree.
constexpr std::int32_t kGenerationReserve = 256;

struct GgufFree {
  void operator()(gguf_context* ctx) const noexcept { gguf_free(ctx); }
};

// Derives the audio and decoder limits from the hyperparameters. It runs after the file's
// capabilities are read, so the fields set here replace whatever was there before.
void publish_budget(CanaryQwenModel& model) {
  const CanaryQwenHParams& h = model.hparams;
  transcribe_capabilities& caps = model.capabilities;
  const bool positive = h.dec_max_position_embeddings >= 1 && h.enc_subsampling_factor >= 1 && h.fe_hop_length >= 1 &&
                        h.fe_sample_rate >= 1;
  caps.max_audio_ms = 0;
  // One encoder frame takes one decoder position. With 4096 positions, 4096 - (32 + 256) leaves
  // 3808 for audio; a decoder of 288 positions or fewer leaves none, and the limit stays 0.
  const std::int64_t room = std::int64_t{h.dec_max_position_embeddings} - (kPromptReserve + kGenerationReserve);
  // A frame spans subsampling times hop samples. With factor 8, hop 160, 16000 Hz and room for
  // 3808 frames, 8 * 160 * 3808 * 1000 / 16000 gives 304640 ms.
  if (positive && room >= 1) {
    // Wide arithmetic: the factors may each be near 2^31 in a hostile file.
    const __int128 ms =
        static_cast<__int128>(h.enc_subsampling_factor) * h.fe_hop_length * room * 1000 / h.fe_sample_rate;
    // Three factors below 2^31 times 1000 stay within 128 bits, but the quotient can still exceed
    // 64, so it saturates instead of wrapping to a negative limit.
    caps.max_audio_ms = ms > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max()
                                                                      : static_cast<std::int64_t>(ms);
  }
  // This does not depend on the room: a decoder too short for audio still reports its positions
  // and reserves beside a max_audio_ms of 0.
  if (positive) {
    caps.decoder_limit_flag_a = true;
    caps.max_decoder_positions = h.dec_max_position_embeddings;
    caps.prompt_tokens = kPromptReserve;
    caps.generation_cap_tokens = kGenerationReserve;
    // The cast makes the whole product floating point, so hop times factor cannot overflow an int.
    // Hop 160 and factor 8 at 16000 Hz give 80 ms.
    caps.ms_per_encoder_frame =
        h.fe_hop_length * static_cast<double>(h.enc_subsampling_factor) * 1000.0 / h.fe_sample_rate;
    // The final 2 counts keys and values. For example, 128 head elements * 8 key/value heads * 28
    // layers * 2 is 57344 elements per position.
    caps.cache_elements_per_position = std::int64_t{h.dec_head_dim} * h.dec_n_kv_heads * h.dec_n_layers * 2;
  }
}

// Copies the tokenizer's size and special ids into the hyperparameters, where decoding later reads
// them. It needs both the tokenizer and the hyperparameters loaded.
transcribe_status check_vocabulary(CanaryQwenModel& model) {
  CanaryQwenHParams& h = model.hparams;
  h.n_vocab = static_cast<std::int32_t>(model.tokenizer_.tokens.size());
  h.bos_id = model.tokenizer_.bos_id;
  h.eos_id = model.tokenizer_.eos_id;
  // Equal sizes let each token id address an embedding row, and let an argmax over dec_vocab_size
  // map back to a tokenizer piece.
  if (h.n_vocab != h.dec_vocab_size) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: tokenizer vocab (%d) != decoder vocab_size (%d)", kLabel, h.n_vocab,
                h.dec_vocab_size);
  }
  if (h.eos_id < 0) return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: GGUF tokenizer has no eos_token_id", kLabel);
  // Generation stops at the end id and prompts may begin with the start id; both index the
  // vocabulary.
  return transcribe_check_token_ids(kLabel, h.dec_vocab_size,
                                    {{"eos_token_id", h.eos_id}, {"bos_token_id", h.bos_id, true}});
}

// Looks up the single-token pieces of the chat format. build_chat_template copies the two marker
// ids into the prompt, so this has to come first.
transcribe_status find_chat_ids(CanaryQwenModel& m) {
  const std::pair<const char*, std::int32_t*> pieces[] = {{"<|im_start|>", &m.id_im_start},
                                                          {"<|im_end|>", &m.id_im_end},
                                                          {"user", &m.id_user},
                                                          {"assistant", &m.id_assistant}};
  for (const auto& [text, id] : pieces) {
    *id = m.tokenizer_.token_to_id(text);
    if (*id < 0) return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: chat-template piece \"%s\" not in tokenizer", kLabel, text);
  }
  return TRANSCRIBE_OK;
}

// Gathers the mel settings and the optional stored tables, checks them together and creates the
// front end. A failure leaves the model's front end unset.
transcribe_status build_frontend(const ModelLoadContext& context, CanaryQwenModel& model) {
  const CanaryQwenHParams& h = model.hparams;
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
  // The window name, and the log-mel maximum and clamp below, are fixed here and not read from the
  // file.
  config.window = "hann_symmetric";
  config.normalize = h.fe_normalize;
  config.global_log_mel_max = 1.5f;
  config.log_clamp_min = 0.0f;
  // A real transform of n_fft samples has n_fft / 2 + 1 bins, and the bank holds one weight per
  // bin and mel band. With n_fft 512 and 128 bands that is 257 * 128 = 32896 floats.
  const std::size_t bank = (static_cast<std::size_t>(h.fe_n_fft) / 2 + 1) * static_cast<std::size_t>(h.fe_num_mels);
  // A missing tensor is accepted; a result ordered above TRANSCRIBE_F32_READ_ABSENT ends the load.
  // The test therefore depends on the order of the result codes.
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
  model.frontend.emplace(std::move(config));
  return TRANSCRIBE_OK;
}

// Binds the tensors before any back end is opened, so a file with wrong tensors fails before a
// device is initialised or weight memory is taken.
transcribe_status load_weights(const ModelLoadContext& context, const transcribe_model_params* params,
                               CanaryQwenModel& model) {
  // The true is no_alloc: ctx_weights receives tensor descriptions without data. The gguf context
  // lives to the end of this function because the data load still needs it, while ctx_weights
  // stays with the model.
  std::unique_ptr<gguf_context, GgufFree> gguf(
      gguf_init_from_file(context.path.c_str(), gguf_init_params{true, &model.ctx_weights}));
  if (!gguf) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status status = bind_tensors(model.ctx_weights, model.hparams, model.weights);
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
  return transcribe_load_gguf_weights(context.path.c_str(), gguf.get(), model.ctx_weights, model.primary_backend,
                                      kLabel, model.buf_weights);
}

// Hands over the gate and up matrices of each decoder layer, with the address that receives the
// packed result. This has to follow promote_linear_bf16, which works on the same gate and up
// slots; packing earlier would take the tensors from before the promotion.
transcribe_status pack_weights(CanaryQwenModel& model) {
  std::vector<causal_lm::GateUpEntry> entries;
  for (CanaryQwenDecLayer& layer : model.weights.dec_layers) entries.push_back({layer.gate, layer.up, &layer.gate_up});
  if (!causal_lm::pack_gate_up(model.primary_backend, model.hparams.dec_hidden_size,
                               model.hparams.dec_intermediate_size, entries, model.packed, kLabel)) {
    causal_lm::packed_free(model.packed);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

// Both handles come in by reference and leave null, so calling it again releases nothing twice.
void free_pair(ggml_context*& ctx, ggml_backend_buffer_t& buffer) {
  transcribe_free_buffer(buffer);
  buffer = nullptr;
  if (ctx != nullptr) ggml_free(ctx);
  ctx = nullptr;
}

}  // namespace

// 1 selects F32, and any other value falls back to F16. Session creation and each run both ask
// here, so their caches share one element type.
std::int32_t kv_type_for(std::int32_t precision) {
  return precision == 1 ? causal_lm::kKvTypeF32 : causal_lm::kKvTypeF16;
}

// A failed creation leaves the pointer null, so the next call tries again.
bool ensure_sched(CanaryQwenSession& session) {
  if (session.sched != nullptr) return true;
  session.sched = transcribe_new_session_sched(session.compute_backends, session.canary().backends, kSchedulerNodes);
  return session.sched != nullptr;
}

// Buffers are released before the back ends they were allocated on. primary_backend is a copy of a
// handle held by backends, so it is cleared and not freed.
CanaryQwenModel::~CanaryQwenModel() {
  if (ctx_weights != nullptr) ggml_free(ctx_weights);
  ctx_weights = nullptr;
  buf_weights.reset();
  free_pair(ctx_bn, buf_bn);
  free_pair(ctx_conv_f32, buf_conv_f32);
  free_pair(ctx_linear_f32, buf_linear_f32);
  causal_lm::packed_free(packed);
  backends.release();
  primary_backend = nullptr;
}

transcribe_status CanaryQwenModel::session_init(const transcribe_session_params& params, transcribe_session** out) {
  return init_context(this, params, out);
}

CanaryQwenSession::~CanaryQwenSession() {
  causal_lm::kv_free(kv);
  causal_lm::kv_free(kv_batched);
  transcribe_free_sched(sched);
  sched = nullptr;
  // graph_ctx belongs to the base class, whose destructor runs after this one, so it must not be
  // left dangling.
  if (graph_ctx != nullptr) {
    ggml_free(graph_ctx);
    graph_ctx = nullptr;
  }
}

// The cast yields null for a null model as well as for one of another family, so one test covers
// both. *out is written on success alone.
transcribe_status init_context(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out) {
  auto* canary = dynamic_cast<CanaryQwenModel*>(model);
  if (canary == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<CanaryQwenSession>();
  session->model = canary;
  session->kv.n_seq = 1;
  session->kv_batched.n_seq = 1;
  session->n_threads = params.n_threads;
  session->precision = params.precision;
  // n_ctx is read only if the caller's struct reports at least 20 bytes, so a shorter struct is
  // not read past its end.
  session->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
  // The defaults are set first because the call below receives their addresses and may override
  // them.
  session->enc_flash = false;
  session->dec_flash = true;
  transcribe_apply_flash_env(&session->enc_flash, &session->dec_flash);
  const CanaryQwenHParams& h = canary->hparams;
  // Allocating now makes a lack of memory show when the session is created and not in the middle
  // of the first run.
  if (!causal_lm::kv_init(session->kv, canary->primary_backend, kInitialKvPositions, h.dec_n_kv_heads, h.dec_head_dim,
                          h.dec_n_layers, kv_type_for(params.precision))) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "canary_qwen init_context: KV cache allocation failed (n_ctx=2048, %d kv-heads x %d head-dim x %d "
                "layers) \xE2\x80\x94 out of memory.",
                h.dec_n_kv_heads, h.dec_head_dim, h.dec_n_layers);
  }
  *out = session.release();
  return TRANSCRIBE_OK;
}

transcribe_status load(ModelLoadContext& context, const transcribe_model_params& params, transcribe_model** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const std::int64_t start = ggml_time_us();
  auto model = std::make_unique<CanaryQwenModel>();
  model->load_time_us = 0;
  model->variant = context.variant.empty() ? kDefaultVariant : context.variant;
  model->backend_name.clear();
  // Defaults shared with qwen3_asr go in first and the language list starts empty; the two reads
  // below then apply what the file says.
  qwen3_asr::set_capabilities(*model);
  std::vector<std::string> none;
  model->set_languages(none);
  const gguf_context* gguf = context.gguf();
  if (transcribe_status status = transcribe_read_capabilities(gguf, model->capabilities); status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = transcribe_read_languages(gguf, *model); status != TRANSCRIBE_OK) return status;
  if (transcribe_status status = model->tokenizer_.load(gguf); status != TRANSCRIBE_OK) return status;
  if (transcribe_status status = read_hparams(gguf, model->hparams); status != TRANSCRIBE_OK) return status;
  publish_budget(*model);
  if (transcribe_status status = check_vocabulary(*model); status != TRANSCRIBE_OK) return status;
  if (transcribe_status status = find_chat_ids(*model); status != TRANSCRIBE_OK) return status;
  if (transcribe_status status = build_chat_template(*model); status != TRANSCRIBE_OK) return status;
  if (transcribe_status status = build_frontend(context, *model); status != TRANSCRIBE_OK) return status;
  if (transcribe_status status = load_weights(context, &params, *model); status != TRANSCRIBE_OK) return status;
  // These rewrites work on the tensor slots the graphs later read, so they run once the data is
  // loaded and before pack_weights.
  for (auto step : {&fold_batch_norm, &promote_conv_f16, &promote_linear_bf16}) {
    if (transcribe_status status = step(*model); status != TRANSCRIBE_OK) return status;
  }
  if (transcribe_status status = pack_weights(*model); status != TRANSCRIBE_OK) return status;
  model->load_time_us = ggml_time_us() - start;
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::canary_qwen
