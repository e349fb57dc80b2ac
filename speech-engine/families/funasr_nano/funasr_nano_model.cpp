/*
 * Builds a ready model from a GGUF file and opens recognition sessions over it. Loading goes from
 * cheap to costly: metadata, tokenizer and hyperparameters are read and checked against each other
 * before tensors are bound, back ends opened and weights uploaded and packed. The stages share one
 * model object and depend on what earlier ones stored in it, so their order matters. A failed
 * stage returns through the owning unique_ptr, so the model's destructor also has to handle a
 * half-built model. A session borrows the model and its primary back end, which must therefore
 * outlive it.
 */
#include "speech-engine/families/funasr_nano/funasr_nano_model.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/contained_release.h"
#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/core/compute/session_backends.h"
#include "speech-engine/core/features/frontend_check.h"
#include "speech-engine/core/loader/common_keys.h"
#include "speech-engine/core/loader/kv_readers.h"
#include "speech-engine/core/loader/model_load_context.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/log/env_switches.h"
#include "speech-engine/families/funasr_nano/funasr_nano_entries.h"
#include "speech-engine/families/funasr_nano/funasr_nano_hparams.h"

#include "ggml-alloc.h"
#include "gguf.h"

#include <limits>
#include <memory>
#include <utility>

namespace transcribe::funasr_nano {
namespace {

constexpr char kDefaultVariant[] = "fun-asr-nano-2512";
// A session's first cache, whatever the requested context.
constexpr std::int32_t kInitialKvPositions = 2048;
// One scheduler per session runs the encoder, adaptor, prefill and step graphs in turn, so this
// has to cover the largest of them.
constexpr std::size_t kSchedulerNodes = 16384;
constexpr std::uint64_t kFeatureBits = 0x08 | 0x20;
// Stacked frames that one audio position stands for when the adaptor runs at the low frame rate.
constexpr std::int64_t kLowFrameRateStack = 8;

// Closes the GGUF metadata on every return path of load_weights. The tensor context opened with it
// is separate and stays with the model.
struct GgufFree {
  void operator()(gguf_context* ctx) const noexcept { gguf_free(ctx); }
};

// Turns the decoder's position budget into audio time: the positions left after the two reserves
// (256 + 48 = 304), times the audio one position covers. With 4096 positions, hop 160, rate 16000,
// lfr_n 6 and no low frame rate, 3792 positions of 60 ms give 227520 ms; the low frame rate makes
// that eight times as long.
void publish_budget(FunAsrNanoModel& model) {
  const FunAsrNanoHParams& h = model.hparams;
  transcribe_capabilities& caps = model.capabilities;
  const std::int64_t positions = h.dec_max_positions;
  const std::int64_t hop = h.fe_hop_length;
  const std::int64_t rate = h.fe_sample_rate;
  const std::int64_t lfr_n = h.fe_lfr_n;
  const std::int64_t stack = h.ad_use_low_frame_rate ? kLowFrameRateStack : 1;
  caps.max_audio_ms = 0;
  // Keeps a zero rate out of the divisions below. On this path max_audio_ms is 0 and the other
  // budget fields keep their previous values.
  if (positions < 1 || hop < 1 || rate < 1 || lfr_n < 1) return;
  const std::int64_t room = positions - (kGenerationReserve + kPromptReserve);
  // When the reserves use up all positions, max_audio_ms stays 0 but the figures below are still
  // published.
  if (room > 0) {
    // Wide arithmetic: the factors of a hostile file may each be near 2^31.
    const __int128 ms = static_cast<__int128>(stack) * 1000 * room * hop * lfr_n / rate;
    // Three factors below 2^31 times at most 8000 stay under 2^106, which fits the wide type but
    // not the 64-bit field, so the quotient is clamped before it is narrowed.
    caps.max_audio_ms = ms > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max()
                                                                      : static_cast<std::int64_t>(ms);
  }
  caps.decoder_limit_flag_a = true;
  caps.max_decoder_positions = h.dec_max_positions;
  caps.prompt_tokens = kPromptReserve;
  caps.generation_cap_tokens = kGenerationReserve;
  // The same ratio in floating point, so a fractional number of milliseconds survives; 6 * 160 *
  // 1000 / 16000 is 60.
  caps.ms_per_encoder_frame = static_cast<double>(stack) * static_cast<double>(lfr_n) * static_cast<double>(hop) *
                              1000.0 / static_cast<double>(rate);
  // The final 2 counts keys and values. The result is in elements, not bytes, because the element
  // type depends on the session's precision. Widening the first factor makes the whole product
  // 64-bit.
  caps.cache_elements_per_position = std::int64_t{h.dec_head_dim} * h.dec_n_kv_heads * h.dec_n_layers * 2;
}

// Resolves each chat piece to a single vocabulary id, so the tokenizer must be loaded first. The
// prompt builder inserts the two marker ids directly, without encoding them, so a missing piece
// has to fail the load here.
transcribe_status lookup_chat_tokens(FunAsrNanoModel& model) {
  FunAsrNanoChatTokens& c = model.chat;
  // The escaped bytes are "Ċ", the form in which byte-level BPE vocabularies spell a newline.
  const std::pair<const char*, std::int32_t*> pieces[] = {
      {"<|im_start|>", &c.im_start}, {"<|im_end|>", &c.im_end}, {"\xC4\x8A", &c.newline},
      {"system", &c.system},         {"user", &c.user},         {"assistant", &c.assistant}};
  for (const auto& [text, id] : pieces) {
    *id = model.tokenizer_.token_to_id(text);
    if (*id < 0)
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "funasr_nano: chat-template piece \"%s\" not in tokenizer", text);
  }
  return TRANSCRIBE_OK;
}

// Copies the tokenizer's size and special ids into the hyperparameters, which is why it runs after
// both have been read. Decoding later takes eos_id from there.
transcribe_status check_vocabulary(FunAsrNanoModel& model) {
  FunAsrNanoHParams& h = model.hparams;
  h.tokenizer_vocab = static_cast<std::int32_t>(model.tokenizer_.tokens.size());
  h.bos_id = model.tokenizer_.bos_id;
  h.eos_id = model.tokenizer_.eos_id;
  // Generated ids are picked from dec_vocab_size scores and then decoded by the tokenizer, so the
  // two tables must have the same length.
  if (h.tokenizer_vocab != h.dec_vocab_size) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "funasr_nano: tokenizer vocab (%d) != decoder vocab_size (%d)",
                h.tokenizer_vocab, h.dec_vocab_size);
  }
  // Without an end id no generated token could match it, and each decode would run to its full
  // budget.
  if (h.eos_id < 0) return fail(TRANSCRIBE_ERR_GGUF_LOAD, "funasr_nano: GGUF tokenizer has no eos_token_id");
  // Generation stops at the end id and prompts may begin with the start id; both index the
  // vocabulary.
  return transcribe_check_token_ids(kLabel, h.dec_vocab_size,
                                    {{"eos_token_id", h.eos_id}, {"bos_token_id", h.bos_id, true}});
}

transcribe_status load_weights(const ModelLoadContext& context, const transcribe_model_params& params,
                               FunAsrNanoModel& model) {
  // The true flag asks for tensor descriptors without data, so weights_ctx holds names, shapes and
  // types until the weights are uploaded.
  std::unique_ptr<gguf_context, GgufFree> gguf(
      gguf_init_from_file(context.path.c_str(), gguf_init_params{true, &model.weights_ctx}));
  if (!gguf) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Binding needs only descriptors, so a file with unsuitable tensors is refused before a back end
  // is opened.
  if (transcribe_status status = bind_tensors(model.weights_ctx, model.hparams, model.weights);
      status != TRANSCRIBE_OK) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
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

// Gives the packer each decoder layer's gate and up tensors and the address of the field that
// receives the packed one. The loop must go by reference, since those addresses have to point into
// the model. It runs after load_weights, which sets the primary back end and loads the data.
transcribe_status pack_weights(FunAsrNanoModel& model) {
  std::vector<causal_lm::GateUpEntry> entries;
  for (FunAsrNanoDecoderLayer& layer : model.weights.dec_layers) {
    entries.push_back({layer.gate, layer.up, &layer.gate_up});
  }
  if (!causal_lm::pack_gate_up(model.primary_backend, model.hparams.dec_hidden, model.hparams.dec_intermediate, entries,
                               model.packed, kLabel)) {
    causal_lm::packed_free(model.packed);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

// Collects the values to be checked before anything is allocated for them. make_frontend reads the
// same hyperparameters, so a change to one of the two functions usually concerns the other.
FrontendSettings frontend_settings(const FunAsrNanoHParams& h) {
  FrontendSettings s;
  s.fft_from_window = true;
  s.sample_rate = h.fe_sample_rate;
  s.num_mels = h.fe_num_mels;
  s.win_length = h.fe_win_length;
  s.hop_length = h.fe_hop_length;
  s.lfr_m = h.fe_lfr_m;
  s.lfr_n = h.fe_lfr_n;
  return s;
}

std::unique_ptr<sensevoice::FbankLfrFrontend> make_frontend(const FunAsrNanoHParams& h) {
  sensevoice::FbankLfrConfig config;
  config.num_mels = h.fe_num_mels;
  config.sample_rate = h.fe_sample_rate;
  config.win_length = h.fe_win_length;
  config.hop_length = h.fe_hop_length;
  config.lfr_m = h.fe_lfr_m;
  config.lfr_n = h.fe_lfr_n;
  // The frame width comes from the encoder's input, not from a product taken here; 80 mels with 7
  // stacked frames would make both 560.
  config.feature_dim = h.enc_d_input;
  config.upscale_samples = h.fe_upscale_samples;
  config.apply_cmvn = h.fe_apply_cmvn;
  return std::make_unique<sensevoice::FbankLfrFrontend>(std::move(config));
}

}  // namespace

// Family defaults, set before the file's metadata is read so that the file can override them.
// Features are OR-ed in, which keeps bits that are already set.
void set_capabilities(transcribe_model& model) {
  transcribe_capabilities& caps = model.capabilities;
  caps.sample_rate = kSampleRate;
  caps.timestamps = 0;
  caps.translate = false;
  caps.features |= kFeatureBits;
}

// Only 1 selects F32; any other value, unknown ones included, gives F16. Opening a session and
// running it both go through here, so they ask for the same cache type.
std::int32_t kv_type_for(std::int32_t precision) {
  return precision == 1 ? causal_lm::kKvTypeF32 : causal_lm::kKvTypeF16;
}

// The first run creates the scheduler and later runs reuse it. After a failure the pointer is
// still null, so the next run tries again.
bool ensure_sched(FunAsrNanoSession& session) {
  if (session.sched != nullptr) return true;
  session.sched = transcribe_new_session_sched(session.compute_backends, session.funasr().backends, kSchedulerNodes);
  return session.sched != nullptr;
}

// Buffers go before the back ends that hold them. Members may still be empty when a load stopped
// early.
FunAsrNanoModel::~FunAsrNanoModel() {
  if (weights_ctx != nullptr) {
    ggml_free(weights_ctx);
    weights_ctx = nullptr;
  }
  weights_buffer.reset();
  causal_lm::packed_free(packed);
  // Back ends are released in reverse list order. primary_backend is a copy of backends.primary,
  // so both are cleared and not freed separately.
  for (auto backend = backends.backends.rbegin(); backend != backends.backends.rend(); ++backend) {
    transcribe_free_backend(*backend);
  }
  backends.backends.clear();
  backends.primary = nullptr;
  primary_backend = nullptr;
  frontend.reset();
}

transcribe_status FunAsrNanoModel::session_init(const transcribe_session_params& params, transcribe_session** out) {
  return init_context(this, params, out);
}

// Both caches and the scheduler depend on back ends, so a session has to be destroyed before its
// model.
FunAsrNanoSession::~FunAsrNanoSession() {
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
  // The cast gives null for a null model as well as for one of another family, so one test covers
  // both.
  auto* funasr = dynamic_cast<FunAsrNanoModel*>(model);
  if (funasr == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<FunAsrNanoSession>();
  session->model = funasr;
  session->kv.n_seq = 1;
  session->kv_batched.n_seq = 1;
  session->n_threads = params.n_threads;
  session->precision = params.precision;
  // n_ctx is read only when the caller's struct is large enough to contain it; a shorter struct
  // yields 0.
  session->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
  session->enc_flash = true;
  session->dec_flash = true;
  transcribe_apply_flash_env(&session->enc_flash, &session->dec_flash);
  const FunAsrNanoHParams& h = funasr->hparams;
  // Allocating now reports a lack of memory when the session opens instead of at its first run. On
  // failure the unique_ptr destroys the session and *out is left untouched. The message spells out
  // 2048, so it has to change together with kInitialKvPositions.
  if (!causal_lm::kv_init(session->kv, funasr->primary_backend, kInitialKvPositions, h.dec_n_kv_heads, h.dec_head_dim,
                          h.dec_n_layers, kv_type_for(params.precision))) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "funasr_nano init_context: KV cache allocation failed (n_ctx=2048, %d kv-heads x %d head-dim x %d "
                "layers) \xE2\x80\x94 out of memory.",
                h.dec_n_kv_heads, h.dec_head_dim, h.dec_n_layers);
  }
  *out = session.release();
  return TRANSCRIBE_OK;
}

// Hands the model over through *out only after every stage has succeeded; on an error *out keeps
// its old value.
transcribe_status load(ModelLoadContext& context, const transcribe_model_params& params, transcribe_model** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const std::int64_t start = ggml_time_us();
  auto model = std::make_unique<FunAsrNanoModel>();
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
  // The prompt always asks for a transcription, so a file's translate flag cannot be honoured.
  model->capabilities.translate = false;
  if (transcribe_status status = transcribe_read_languages(context.gguf(), *model); status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = model->tokenizer_.load(context.gguf()); status != TRANSCRIBE_OK) return status;
  // Kept for callers that look at it; a value of another type is logged and ignored.
  (void)transcribe_kv_opt_str(context.gguf(), "tokenizer.chat_template", kLabel, std::string(), model->chat_template);
  if (transcribe_status status = lookup_chat_tokens(*model); status != TRANSCRIBE_OK) return status;
  if (transcribe_status status = read_hparams(context.gguf(), model->hparams); status != TRANSCRIBE_OK) return status;
  // Runs before publish_budget and make_frontend, which both use these values.
  if (transcribe_status status = transcribe_check_frontend(frontend_settings(model->hparams), kLabel);
      status != TRANSCRIBE_OK) {
    return status;
  }
  publish_budget(*model);
  if (transcribe_status status = check_vocabulary(*model); status != TRANSCRIBE_OK) return status;
  if (transcribe_status status = load_weights(context, params, *model); status != TRANSCRIBE_OK) return status;
  if (transcribe_status status = pack_weights(*model); status != TRANSCRIBE_OK) return status;
  // Running a session refuses a model without a front end, so building it last also marks the load
  // as complete.
  model->frontend = make_frontend(model->hparams);
  model->load_time_us = ggml_time_us() - start;
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::funasr_nano
