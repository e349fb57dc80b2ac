/*
 * Turns a model file into a ready GraniteNarModel, opens sessions on it and releases both. load
 * runs the stages in a fixed order: capabilities, tokenizer and hyper-parameters first, then the
 * front end, the weights and finally the batch-norm fusion, which needs the weight values in
 * place. Each stage stores what it creates in the model at once, so when a later one fails the
 * model's destructor cleans up. Sessions point back to the model without owning it, so the model
 * has to outlive them.
 */
#include "speech-engine/families/granite_nar/granite_nar_model.h"

#include "speech-engine/blocks/conformer/load_rewrites.h"
#include "speech-engine/blocks/presets/capability_presets.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/contained_release.h"
#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/core/compute/session_backends.h"
#include "speech-engine/core/compute/tensor_data.h"
#include "speech-engine/core/features/frontend_check.h"
#include "speech-engine/core/loader/common_keys.h"
#include "speech-engine/core/loader/model_load_context.h"
#include "speech-engine/core/log/env_switches.h"
#include "speech-engine/families/granite_nar/granite_nar_entries.h"
#include "speech-engine/families/granite_nar/granite_nar_hparams.h"
#include "speech-engine/families/granite_nar/granite_nar_try.h"

#include "ggml-alloc.h"
#include "gguf.h"

#include <limits>
#include <memory>

namespace transcribe::granite_nar {
namespace {

constexpr char kDefaultVariant[] = "granite-speech-nar";
constexpr std::size_t kSchedulerNodes = 32768;

// Lets a unique_ptr own the parsed file header, so each return from load_weights frees it. The
// tensor context created along with it belongs to the model instead.
struct GgufFree {
  void operator()(gguf_context* ctx) const noexcept { gguf_free(ctx); }
};

// Needs both the tokenizer and the hyper-parameters loaded, because it replaces the file's bos and
// eos ids with the tokenizer's and then compares sizes.
transcribe_status check_tokenizer(GraniteNarModel& model) {
  GraniteNarHParams& h = model.hparams;
  h.bos_id = model.tokenizer_.bos_id;
  h.eos_id = model.tokenizer_.eos_id;
  if (h.eos_id < 0) return fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite_nar: tokenizer has no eos_token_id");
  const auto n_tokens = static_cast<std::int64_t>(model.tokenizer_.tokens.size());
  // Equality matters in both directions: the BPE classes were checked against dec_vocab_size only,
  // and this carries that bound over to the tokenizer's entries.
  if (n_tokens != h.dec_vocab_size) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite_nar: tokenizer vocab (%d) != dec_vocab_size (%d)",
                static_cast<int>(n_tokens), h.dec_vocab_size);
  }
  // The text slots hold eos, so it must index an embedding row.
  if (h.eos_id >= h.dec_vocab_size) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite_nar: tokenizer eos_token_id (%d) outside the vocabulary (%d)",
                h.eos_id, h.dec_vocab_size);
  }
  return TRANSCRIBE_OK;
}

transcribe_status build_frontend(const ModelLoadContext& context, GraniteNarModel& model) {
  const GraniteNarHParams& h = model.hparams;
  MelFrontendConfig config;
  config.sample_rate = h.fe_sample_rate;
  config.num_mels = h.fe_num_mels;
  config.n_fft = h.fe_n_fft;
  config.win_length = h.fe_win_length;
  config.hop_length = h.fe_hop_length;
  config.pre_emphasis = 0.0f;
  config.f_min = 0.0f;
  // Half the sample rate, the highest frequency the samples can represent: 8000 Hz for 16000 Hz
  // audio.
  config.f_max = static_cast<float>(h.fe_sample_rate) * 0.5f;
  config.pad_mode = h.fe_pad_mode;
  config.window = h.fe_window;
  config.normalize = h.fe_normalize;
  config.global_log_mel_max = 1.5f;
  config.log_clamp_min = 0.0f;
  // Sizes as the file gives them; negative (2^31 and above) ones cannot match a tensor.
  const auto bins = static_cast<std::size_t>(static_cast<std::uint32_t>(h.fe_n_fft) / 2 + 1);
  // The element count expected of the filter bank. An n_fft of 512 has 257 bins, so 80 mel bands
  // need 20560 values.
  const std::size_t bank = bins * static_cast<std::uint32_t>(h.fe_num_mels);
  // A table missing from the file is accepted; only results ordered after ABSENT stop the load, so
  // this test depends on the order of those status values.
  if (transcribe_read_f32_tensor(context.gguf(), context.path.c_str(), "frontend.mel_filterbank", bank, kLabel,
                                 config.mel_filterbank) > TRANSCRIBE_F32_READ_ABSENT ||
      transcribe_read_f32_tensor(context.gguf(), context.path.c_str(), "frontend.window",
                                 static_cast<std::uint32_t>(h.fe_win_length), kLabel,
                                 config.window_samples) > TRANSCRIBE_F32_READ_ABSENT) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The settings are checked before the front end is built, and before config is moved away below.
  if (transcribe_status status = transcribe_check_frontend(transcribe_mel_frontend_settings(config), kLabel);
      status != TRANSCRIBE_OK) {
    return status;
  }
  model.frontend.reset();
  model.frontend.emplace(std::move(config));
  return TRANSCRIBE_OK;
}

transcribe_status load_weights(const ModelLoadContext& context, const transcribe_model_params& params,
                               GraniteNarModel& model) {
  // The first parameter is no_alloc: ctx_w receives tensor names, types and shapes but no data,
  // which is enough for bind_tensors.
  std::unique_ptr<gguf_context, GgufFree> gguf(
      gguf_init_from_file(context.path.c_str(), gguf_init_params{true, &model.ctx_w}));
  if (!gguf) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Binding before the backends are started lets a file with unsuitable tensors fail early, before
  // a device is set up or weight data is read.
  if (transcribe_status status = bind_tensors(model.ctx_w, model.hparams, model.weights); status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = transcribe_init_backends(params.backend, params.gpu_device, kLabel, model.backends);
      status != TRANSCRIBE_OK) {
    return status;
  }
  model.primary_backend = model.backends.primary;
  model.backend_name = ggml_backend_name(model.primary_backend);
  return transcribe_load_gguf_weights(context.path.c_str(), gguf.get(), model.ctx_w, model.primary_backend, kLabel,
                                      model.buf_w);
}

}  // namespace

void publish_limits(const GraniteNarHParams& h, transcribe_capabilities& caps) {
  const std::int64_t q = queries_per_window(h);
  const std::int64_t block = h.prj_block_size;
  const std::int64_t hop = h.fe_hop_length;
  const std::int64_t rate = h.fe_sample_rate;
  const std::int64_t positions = h.dec_max_position_embeddings;
  caps.max_audio_ms = 0;
  // Audio gets the positions left after the text reserve, in whole windows, and each encoder frame
  // spans two hops, hence 2000 for milliseconds. With 3000 positions left, 3 queries per window,
  // block 15, hop 160 and 16000 Hz, 1000 windows give 300000 ms. If the reserve uses up the
  // positions, the limit stays 0.
  if (q > 0 && block > 0 && hop > 0 && rate > 0 && positions > kTextReserve) {
    // Products of file values can pass 2^63; the limit saturates instead.
    const __int128 ms = static_cast<__int128>((positions - kTextReserve) / q) * block * hop * 2000 / rate;
    const __int128 top = std::numeric_limits<std::int64_t>::max();
    caps.max_audio_ms = static_cast<std::int64_t>(ms > top ? top : ms);
  }
  if (q > 0 && block > 0 && hop > 0 && rate > 0 && positions > 0) {
    caps.decoder_limit_flag_a = true;
    caps.max_decoder_positions = h.dec_max_position_embeddings;
    caps.prompt_tokens = 0;
    caps.generation_cap_tokens = kTextReserve;
    // By this formula the value is the time covered by one audio embedding, not by one encoder
    // frame: 15 / 3 x 2 x 160 x 1000 / 16000 is 100 ms.
    caps.ms_per_encoder_frame = static_cast<double>(block) / static_cast<double>(q) * 2.0 * static_cast<double>(hop) *
                                1000.0 / static_cast<double>(rate);
    // One key and one value vector per key/value head and layer: 64 x 4 x 40 x 2 makes 20480.
    // Starting from a 64-bit factor keeps the product from overflowing int32.
    caps.cache_elements_per_position = std::int64_t{h.dec_head_dim} * h.dec_n_kv_heads * h.dec_n_layers * 2;
  }
}

// At inference batch norm uses fixed statistics, so it reduces to one scale and one shift per
// channel, computed once here. It must run after load_weights, since it reads the stored values
// back.
transcribe_status fuse_batch_norm(GraniteNarModel& model) {
  std::vector<granite::GraniteEncoderLayer>& layers = model.weights.enc_layers;
  if (layers.empty()) return TRANSCRIBE_OK;
  const std::int64_t C = std::int64_t{model.hparams.enc_hidden} * model.hparams.enc_conv_expansion;
  // Room for the descriptors of two tensors per layer plus a little slack; the data itself goes
  // into bn_buf. A third tensor per layer would need a larger factor.
  model.bn_ctx = ggml_init(ggml_init_params{ggml_tensor_overhead() * layers.size() * 2 + 256, nullptr, true});
  if (model.bn_ctx == nullptr) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "granite_nar: BatchNorm-fusion context allocation failed \xE2\x80\x94 out of memory.");
  }
  for (granite::GraniteEncoderLayer& layer : layers) {
    layer.bn_scale = ggml_new_tensor_1d(model.bn_ctx, GGML_TYPE_F32, C);
    layer.bn_shift = ggml_new_tensor_1d(model.bn_ctx, GGML_TYPE_F32, C);
  }
  // Allocates for the tensors that exist in bn_ctx at this moment, so the loop above has to create
  // all of them first. The buffer comes from the last backend in the list, which need not be the
  // primary one.
  model.bn_buf = ggml_backend_alloc_ctx_tensors(model.bn_ctx, model.backends.backends.back());
  if (model.bn_buf == nullptr) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "granite_nar: BatchNorm-fusion buffer allocation failed \xE2\x80\x94 out of memory.");
  }
  std::vector<float> weight, bias, mean, var, scale, shift;
  for (granite::GraniteEncoderLayer& layer : layers) {
    if (!conformer::read_f32_values(layer.bn_w, weight) || !conformer::read_f32_values(layer.bn_b, bias) ||
        !conformer::read_f32_values(layer.bn_mean, mean) || !conformer::read_f32_values(layer.bn_var, var)) {
      // Returning here leaks nothing: bn_ctx and bn_buf already belong to the model.
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    conformer::fold_batch_norm_values(weight, bias, mean, var, scale, shift);
    // Written through the backend call because the buffer may not be in memory the CPU can address
    // directly.
    ggml_backend_tensor_set(layer.bn_scale, scale.data(), 0, scale.size() * sizeof(float));
    ggml_backend_tensor_set(layer.bn_shift, shift.data(), 0, shift.size() * sizeof(float));
  }
  return TRANSCRIBE_OK;
}

// Creates the scheduler on first use and keeps it for the session. After a failure the pointer
// stays null, so a later call tries again.
bool ensure_sched(GraniteNarSession& session) {
  if (session.sched != nullptr) return true;
  session.sched = transcribe_new_session_sched(session.compute_backends, session.nar().backends, kSchedulerNodes);
  return session.sched != nullptr;
}

// Also runs for a model whose load stopped halfway, which is why the contexts may still be null.
// Buffers must go before the backends they were allocated from.
GraniteNarModel::~GraniteNarModel() {
  if (bn_ctx != nullptr) {
    ggml_free(bn_ctx);
    bn_ctx = nullptr;
  }
  transcribe_free_buffer(bn_buf);
  bn_buf = nullptr;
  if (ctx_w != nullptr) {
    ggml_free(ctx_w);
    ctx_w = nullptr;
  }
  buf_w.reset();
  // Backends are released in reverse list order. The primary pointers are only cleared afterwards,
  // not freed, as the list does the freeing.
  for (auto backend = backends.backends.rbegin(); backend != backends.backends.rend(); ++backend) {
    transcribe_free_backend(*backend);
  }
  backends.backends.clear();
  backends.primary = nullptr;
  primary_backend = nullptr;
}

transcribe_status GraniteNarModel::session_init(const transcribe_session_params& params, transcribe_session** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<GraniteNarSession>();
  session->model = this;
  session->n_threads = params.n_threads;
  session->precision = params.precision;
  // A caller with a shorter parameter struct has no n_ctx field to read, so struct_size is tested
  // first and 0 stands in.
  session->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
  // Both switches start off; the environment is applied last so that it can override them.
  session->flash_a = false;
  session->flash_b = false;
  transcribe_apply_flash_env(&session->flash_a, &session->flash_b);
  *out = session.release();
  return TRANSCRIBE_OK;
}

// Leaves the model alone, because the session refers to it without owning it.
GraniteNarSession::~GraniteNarSession() {
  transcribe_free_sched(sched);
  sched = nullptr;
  if (enc_ctx != nullptr) {
    ggml_free(enc_ctx);
    enc_ctx = nullptr;
  }
}

// The caller receives ownership through out, which is written only on success.
transcribe_status load(ModelLoadContext& context, const transcribe_model_params& params, transcribe_model** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const std::int64_t start = ggml_time_us();
  auto model = std::make_unique<GraniteNarModel>();
  model->load_time_us = 0;
  model->variant = context.variant.empty() ? kDefaultVariant : context.variant;
  model->backend_name.clear();
  // The preset comes before the file's own capabilities, so values read from the file land on top
  // of it.
  qwen3_asr::set_capabilities(*model);
  std::vector<std::string> none;
  model->set_languages(none);
  GRANITE_NAR_TRY(transcribe_read_capabilities(context.gguf(), model->capabilities));
  GRANITE_NAR_TRY(transcribe_read_languages(context.gguf(), *model));
  GRANITE_NAR_TRY(model->tokenizer_.load(context.gguf()));
  GRANITE_NAR_TRY(read_hparams(context.gguf(), model->hparams));
  GRANITE_NAR_TRY(check_tokenizer(*model));
  // Runs after the preset and the file's capabilities and always overwrites max_audio_ms, so the
  // published audio limit is the one derived from the hyper-parameters.
  publish_limits(model->hparams, model->capabilities);
  GRANITE_NAR_TRY(build_frontend(context, *model));
  GRANITE_NAR_TRY(load_weights(context, params, *model));
  GRANITE_NAR_TRY(fuse_batch_norm(*model));
  model->load_time_us = ggml_time_us() - start;
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite_nar
