/*
 * Loads the model's hyperparameters from GGUF metadata, rejects combinations the graphs cannot
 * run, and derives the audio window sizes. read_hparams calls the three readers, then check_model,
 * then check_uses, and returns the first failure. The readers mostly settle presence and type,
 * while ranges and relations between values are left to the checks. That order matters, since
 * check_uses builds on values check_model has already found positive. window_geometry serves both
 * validation and callers, so it guards its own divisions.
 */
#include "speech-engine/families/voxtral/voxtral_hparams.h"
#include "speech-engine/families/voxtral/voxtral_inputs.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/features/frontend_check.h"
#include "speech-engine/core/loader/kv_readers.h"

#include <initializer_list>
#include <limits>

namespace transcribe::voxtral {
namespace {

// Seconds per window when the file names neither a sample count nor a length.
constexpr std::int64_t kDefaultChunkSeconds = 30;

// Evaluates the expression once and returns a failure from the enclosing function, so it fits only
// functions that return transcribe_status. The do/while makes it behave as a single statement.
#define VOXTRAL_TRY(expression)                                               \
  do {                                                                        \
    if (transcribe_status status_ = (expression); status_ != TRANSCRIBE_OK) { \
      return status_;                                                         \
    }                                                                         \
  } while (false)

// UINT32 keys are held in signed 32-bit fields; the core reader refuses a value above INT32_MAX
// rather than let it wrap negative.
transcribe_status req_u32(const gguf_context* gguf, const char* key, std::int32_t& out) {
  return transcribe_kv_req_u32_i32(gguf, key, kLabel, out);
}

// Reads an optional key. Absence is stored as 0 and counts as success, so an explicit 0 in the
// file looks the same as a missing key; window_geometry treats both as not given. A key of another
// type is an error rather than absent.
transcribe_status try_u32(const gguf_context* gguf, const char* key, std::int32_t& out) {
  std::uint32_t value = 0;
  switch (transcribe_kv_try_u32(gguf, key, value)) {
    case TRANSCRIBE_KV_ABSENT: out = 0; return TRANSCRIBE_OK;
    case TRANSCRIBE_KV_READ: return transcribe_kv_hold_u32(kLabel, key, value, out);
    default: return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral: \"%s\" has wrong type", key);
  }
}

// All of these keys are required, and the first failure ends the reading with h partly filled.
// Whether the numbers fit together is decided later in check_model.
transcribe_status read_encoder(const gguf_context* g, VoxtralHParams& h) {
  VOXTRAL_TRY(req_u32(g, "stt.voxtral.encoder.n_layers", h.enc_n_layers));
  VOXTRAL_TRY(req_u32(g, "stt.voxtral.encoder.d_model", h.enc_d_model));
  VOXTRAL_TRY(req_u32(g, "stt.voxtral.encoder.n_heads", h.enc_n_heads));
  VOXTRAL_TRY(req_u32(g, "stt.voxtral.encoder.head_dim", h.enc_head_dim));
  VOXTRAL_TRY(req_u32(g, "stt.voxtral.encoder.ffn_dim", h.enc_ffn_dim));
  VOXTRAL_TRY(req_u32(g, "stt.voxtral.encoder.num_mel_bins", h.enc_num_mel_bins));
  VOXTRAL_TRY(req_u32(g, "stt.voxtral.encoder.max_source_positions", h.max_source_positions));
  VOXTRAL_TRY(transcribe_kv_req_str(g, "stt.voxtral.encoder.activation", kLabel, h.enc_activation));
  VOXTRAL_TRY(req_u32(g, "stt.voxtral.projector.downsample_factor", h.downsample_factor));
  VOXTRAL_TRY(req_u32(g, "stt.voxtral.projector.input_dim", h.proj_input_dim));
  return transcribe_kv_req_str(g, "stt.voxtral.projector.hidden_act", kLabel, h.proj_hidden_act);
}

// Also reads the vocabulary size and the placeholder id, which are compared with each other in
// check_uses.
transcribe_status read_decoder(const gguf_context* g, VoxtralHParams& h) {
  VOXTRAL_TRY(req_u32(g, "stt.voxtral.decoder.n_layers", h.dec_n_layers));
  VOXTRAL_TRY(req_u32(g, "stt.voxtral.decoder.hidden_size", h.dec_hidden_size));
  VOXTRAL_TRY(req_u32(g, "stt.voxtral.decoder.intermediate_size", h.dec_intermediate_size));
  VOXTRAL_TRY(req_u32(g, "stt.voxtral.decoder.n_heads", h.dec_n_heads));
  VOXTRAL_TRY(req_u32(g, "stt.voxtral.decoder.n_kv_heads", h.dec_n_kv_heads));
  VOXTRAL_TRY(req_u32(g, "stt.voxtral.decoder.head_dim", h.dec_head_dim));
  VOXTRAL_TRY(transcribe_kv_req_str(g, "stt.voxtral.decoder.hidden_act", kLabel, h.dec_hidden_act));
  VOXTRAL_TRY(transcribe_kv_req_f32(g, "stt.voxtral.decoder.rms_norm_eps", kLabel, h.dec_rms_norm_eps));
  VOXTRAL_TRY(transcribe_kv_req_f32(g, "stt.voxtral.decoder.rope_theta", kLabel, h.dec_rope_theta));
  VOXTRAL_TRY(req_u32(g, "stt.voxtral.decoder.max_position_embeddings", h.max_position_embeddings));
  // A run needs its prompt (one token at least) and the generation reserve inside the context.
  VOXTRAL_TRY(transcribe_kv_at_least(kLabel, "stt.voxtral.decoder.max_position_embeddings", h.max_position_embeddings,
                                     kGenerationReserve + 1));
  // A missing key reads as false.
  VOXTRAL_TRY(
      transcribe_kv_opt_bool(g, "stt.voxtral.decoder.tie_word_embeddings", kLabel, false, h.tie_word_embeddings));
  VOXTRAL_TRY(req_u32(g, "stt.voxtral.decoder.vocab_size", h.vocab_size));
  return req_u32(g, "stt.voxtral.audio_token_id", h.audio_token_id);
}

// Most front-end keys are required. Padding mode, mel norm and centring fall back to the defaults
// given here when absent.
transcribe_status read_frontend(const gguf_context* g, VoxtralHParams& h) {
  VOXTRAL_TRY(transcribe_kv_req_str(g, "stt.frontend.type", kLabel, h.fe_type));
  VOXTRAL_TRY(req_u32(g, "stt.frontend.num_mels", h.fe_num_mels));
  VOXTRAL_TRY(req_u32(g, "stt.frontend.sample_rate", h.fe_sample_rate));
  VOXTRAL_TRY(req_u32(g, "stt.frontend.n_fft", h.fe_n_fft));
  VOXTRAL_TRY(req_u32(g, "stt.frontend.win_length", h.fe_win_length));
  VOXTRAL_TRY(req_u32(g, "stt.frontend.hop_length", h.fe_hop_length));
  VOXTRAL_TRY(transcribe_kv_req_str(g, "stt.frontend.window", kLabel, h.fe_window));
  VOXTRAL_TRY(transcribe_kv_req_str(g, "stt.frontend.normalize", kLabel, h.fe_normalize));
  VOXTRAL_TRY(transcribe_kv_req_f32(g, "stt.frontend.dither", kLabel, h.fe_dither));
  VOXTRAL_TRY(transcribe_kv_req_f32(g, "stt.frontend.pre_emphasis", kLabel, h.fe_pre_emphasis));
  VOXTRAL_TRY(transcribe_kv_req_f32(g, "stt.frontend.f_min", kLabel, h.fe_f_min));
  VOXTRAL_TRY(transcribe_kv_req_f32(g, "stt.frontend.f_max", kLabel, h.fe_f_max));
  VOXTRAL_TRY(transcribe_kv_opt_str(g, "stt.frontend.pad_mode", kLabel, "reflect", h.fe_pad_mode));
  VOXTRAL_TRY(transcribe_kv_opt_str(g, "stt.frontend.mel_norm", kLabel, "slaney", h.fe_mel_norm));
  VOXTRAL_TRY(transcribe_kv_opt_bool(g, "stt.frontend.center", kLabel, true, h.fe_center));
  // These three optional values decide the window's size in window_geometry, where a sample count
  // outranks a length in seconds.
  VOXTRAL_TRY(try_u32(g, "stt.frontend.chunk_length", h.fe_chunk_length));
  VOXTRAL_TRY(try_u32(g, "stt.frontend.n_samples", h.fe_n_samples));
  return try_u32(g, "stt.frontend.nb_max_frames", h.fe_nb_max_frames);
}

// Zero counts as a failure, which makes the values usable as divisors afterwards.
bool all_positive(std::initializer_list<std::int32_t> values) {
  for (const std::int32_t v : values) {
    if (v < 1) return false;
  }
  return true;
}

// Each positivity test comes before the divisions that use its values; moving a modulo above its
// test could divide by zero.
transcribe_status check_model(const VoxtralHParams& h) {
  if (!all_positive(
          {h.enc_n_layers, h.enc_d_model, h.enc_n_heads, h.enc_ffn_dim, h.enc_num_mel_bins, h.max_source_positions})) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral: encoder hparams must be positive");
  }
  // The attention splits d_model evenly over the heads: 1280 over 20 gives 64, while 1280 over 24
  // leaves 8 and is refused.
  if (h.enc_d_model % h.enc_n_heads != 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral: encoder d_model (%d) not divisible by n_heads (%d)", h.enc_d_model,
                h.enc_n_heads);
  }
  // The encoder graph works out the head width from d_model and n_heads, so a stored head_dim that
  // disagreed would describe a different model from the one built.
  if (h.enc_head_dim != h.enc_d_model / h.enc_n_heads) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", h.enc_head_dim,
                h.enc_d_model / h.enc_n_heads);
  }
  if (!all_positive({h.downsample_factor, h.proj_input_dim})) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral: projector hparams must be positive");
  }
  // Computed in 64 bits so that the product of two large 32-bit values cannot wrap and match by
  // chance. For example, 1280 x 4 needs an input_dim of 5120.
  const std::int64_t stacked = std::int64_t{h.enc_d_model} * h.downsample_factor;
  if (h.proj_input_dim != stacked) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral: projector input_dim (%d) != enc_d_model*downsample (%lld)",
                h.proj_input_dim, static_cast<long long>(stacked));
  }
  // The projector joins whole groups of positions. With a factor of 4, 1500 positions give 375
  // groups, but 1502 would leave two over and break its reshape.
  if (h.max_source_positions % h.downsample_factor != 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral: max_source_positions (%d) not divisible by downsample (%d)",
                h.max_source_positions, h.downsample_factor);
  }
  if (!all_positive({h.dec_n_layers, h.dec_hidden_size, h.dec_n_heads, h.dec_n_kv_heads, h.dec_head_dim,
                     h.dec_intermediate_size})) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral: decoder hparams must be positive");
  }
  // Each key/value head is shared by an equal number of query heads, for instance 32 query heads
  // over 8 key/value heads makes groups of 4.
  if (h.dec_n_heads % h.dec_n_kv_heads != 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral: n_heads (%d) not divisible by n_kv_heads (%d)", h.dec_n_heads,
                h.dec_n_kv_heads);
  }
  // Two names for the same function, so both are accepted.
  if (h.dec_hidden_act != "silu" && h.dec_hidden_act != "swish") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                h.dec_hidden_act.c_str());
  }
  // The encoder graph applies GELU without consulting this setting, so any other name has to be
  // refused here. The same goes for the projector below.
  if (h.enc_activation != "gelu") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral: unsupported encoder activation \"%s\" (only gelu)",
                h.enc_activation.c_str());
  }
  if (h.proj_hidden_act != "gelu") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral: unsupported projector hidden_act \"%s\" (only gelu)",
                h.proj_hidden_act.c_str());
  }
  if (h.fe_type != "mel") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral: unsupported frontend type \"%s\"", h.fe_type.c_str());
  }
  return TRANSCRIBE_OK;
}

// Checks beyond the key table, each guarding a use that would otherwise go wrong at run time.
transcribe_status check_uses(const VoxtralHParams& h) {
  // The placeholder id is looked up as a row of the embedding matrix.
  if (h.audio_token_id < 0 || h.audio_token_id >= h.vocab_size) {
    // A vocabulary size of zero or less ends up here too, because no id can then be in range.
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral: audio_token_id (%d) outside the decoder vocabulary [0, %d)",
                h.audio_token_id, h.vocab_size);
  }
  // The run divides by the sample rate and the hop, and frames the audio with these sizes.
  // The front-end settings are checked (and named) by the engine's one front-end check; the
  // frequency limits are checked once the front end is built, when it is known whether they place
  // the filterbank.
  FrontendSettings frontend;
  // Just these five settings are handed to the shared check; the remaining front-end values are
  // not covered by it.
  frontend.sample_rate = h.fe_sample_rate;
  frontend.num_mels = h.fe_num_mels;
  frontend.n_fft = h.fe_n_fft;
  frontend.win_length = h.fe_win_length;
  frontend.hop_length = h.fe_hop_length;
  if (transcribe_status status = transcribe_check_frontend(frontend, kLabel); status != TRANSCRIBE_OK) return status;
  // The hop divides the sample count further down, so it has to be positive before that
  // comparison.
  if (!all_positive({h.fe_sample_rate, h.fe_n_fft, h.fe_win_length, h.fe_hop_length})) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral: frontend dimensions must be positive");
  }
  // Every window is padded to its full length and must fill the encoder's positions exactly, so
  // the window's sample count bounds a run's memory and has to agree with its frame count.
  const WindowGeometry w = window_geometry(h);
  // The second convolution halves the frames, so 1500 positions call for 3000 frames.
  const std::int64_t encoder_frames = 2 * std::int64_t{h.max_source_positions};
  // A window of 480000 samples with hop 160 gives 3000 frames and fits 1500 positions. The
  // division matters when the file states its own frame count: 3000 frames alongside 240000
  // samples is refused, as those samples yield 1500. A remainder shorter than one hop is
  // tolerated, so 480100 samples also pass. The upper limit keeps the sample count within a signed
  // 32-bit integer.
  if (w.chunk_samples < 1 || w.chunk_samples > std::numeric_limits<std::int32_t>::max() ||
      w.chunk_samples / h.fe_hop_length != w.frames || w.frames != encoder_frames) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "voxtral: window of %lld samples (hop %d) gives %lld frames; the encoder needs %lld "
                "(2*max_source_positions)",
                static_cast<long long>(w.chunk_samples), h.fe_hop_length, static_cast<long long>(w.frames),
                static_cast<long long>(encoder_frames));
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// A null context is reported as an invalid argument, before any key is read. Use h only after
// TRANSCRIBE_OK, since a failure can leave it half written or unchecked.
transcribe_status read_hparams(const gguf_context* gguf, VoxtralHParams& h) {
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  VOXTRAL_TRY(read_encoder(gguf, h));
  VOXTRAL_TRY(read_decoder(gguf, h));
  VOXTRAL_TRY(read_frontend(gguf, h));
  VOXTRAL_TRY(check_model(h));
  return check_uses(h);
}

// Can be called on values that have not been checked: missing or non-positive settings select a
// fallback instead of causing a division by zero.
WindowGeometry window_geometry(const VoxtralHParams& h) {
  WindowGeometry w;
  // The result is 64-bit, so the multiplication by the sample rate below cannot overflow. With no
  // length given and a rate of 16000, the window is 30 x 16000 = 480000 samples.
  const std::int64_t seconds = h.fe_chunk_length > 0 ? h.fe_chunk_length : kDefaultChunkSeconds;
  w.chunk_samples = h.fe_n_samples > 0 ? h.fe_n_samples : seconds * h.fe_sample_rate;
  // A frame count from the file wins over the computed one, which is why check_uses compares the
  // two. With neither a count nor a hop, frames keeps its initial value.
  if (h.fe_nb_max_frames > 0) {
    w.frames = h.fe_nb_max_frames;
  } else if (h.fe_hop_length > 0) {
    w.frames = w.chunk_samples / h.fe_hop_length;
  }
  // Audio rows one window yields after the projector, for example 1500 / 4 = 375, or 0 when either
  // value is not positive.
  w.tokens = h.max_source_positions >= 1 && h.downsample_factor >= 1 ? h.max_source_positions / h.downsample_factor : 0;
  return w;
}

// Rounds up, with a minimum of one window even for empty audio. With windows of 480000 samples,
// 480000 samples need 1, 480001 need 2 and 960000 still need 2. A window size below 1 also returns
// 1, which avoids dividing by zero.
std::int32_t window_count(std::int64_t n_samples, std::int64_t chunk_samples) {
  if (chunk_samples < 1 || n_samples <= chunk_samples) return 1;
  return static_cast<std::int32_t>((n_samples + chunk_samples - 1) / chunk_samples);
}

#undef VOXTRAL_TRY

}  // namespace transcribe::voxtral
