/*
 * Reads the cohere hyperparameters from a GGUF file and refuses those the engine cannot run.
 * Reading comes first and stops at the first key that fails; only a fully read set is then checked
 * for ranges, divisibility and supported options. The first failure decides the returned status,
 * and the failed checks made here also give a message with the offending value where one helps.
 * Later code can therefore divide by head counts and size its tables without testing them again.
 */
#include "speech-engine/families/cohere/cohere_hparams.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/features/frontend_check.h"
#include "speech-engine/core/loader/kv_readers.h"

namespace transcribe::cohere {
namespace {

// Four seconds of 16 kHz audio per analysis frame, far beyond any speech front end.
constexpr std::int32_t kMaxFftSize = 65536;

// Returns from the enclosing function on the first failure, so it fits only functions that return
// transcribe_status. The do-while wrapper makes it a single statement that takes a semicolon, and
// the expression is evaluated once.
#define COHERE_TRY(expression)                                                \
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

// A failure leaves h partly filled, with the keys read before it already stored. The required keys
// have no fallback; the optional ones name theirs in the call, which lets files without those keys
// load.
transcribe_status read_keys(const gguf_context* gguf, CohereHParams& h) {
  COHERE_TRY(req_u32(gguf, "stt.cohere.encoder.n_layers", h.enc_layers));
  COHERE_TRY(req_u32(gguf, "stt.cohere.encoder.d_model", h.d_model));
  COHERE_TRY(req_u32(gguf, "stt.cohere.encoder.n_heads", h.enc_heads));
  COHERE_TRY(req_u32(gguf, "stt.cohere.encoder.d_ff", h.d_ff));
  COHERE_TRY(req_u32(gguf, "stt.cohere.encoder.conv_kernel", h.conv_kernel));
  COHERE_TRY(req_u32(gguf, "stt.cohere.encoder.subsampling_factor", h.subsampling_factor));
  COHERE_TRY(req_u32(gguf, "stt.cohere.encoder.subsampling_channels", h.subsampling_channels));
  COHERE_TRY(req_u32(gguf, "stt.cohere.encoder.pos_emb_max_len", h.pos_emb_max_len));
  // The optional flags default to true, so a file that lacks the key behaves as if the feature
  // were switched on.
  COHERE_TRY(transcribe_kv_opt_bool(gguf, "stt.cohere.encoder.use_bias", kLabel, true, h.use_bias));
  COHERE_TRY(req_u32(gguf, "stt.cohere.decoder.n_layers", h.dec_layers));
  COHERE_TRY(req_u32(gguf, "stt.cohere.decoder.hidden_size", h.hidden));
  COHERE_TRY(req_u32(gguf, "stt.cohere.decoder.n_heads", h.dec_heads));
  COHERE_TRY(req_u32(gguf, "stt.cohere.decoder.inner_size", h.inner));
  COHERE_TRY(req_u32(gguf, "stt.cohere.decoder.max_seq_len", h.max_seq_len));
  COHERE_TRY(transcribe_kv_req_str(gguf, "stt.cohere.decoder.activation", kLabel, h.activation));
  COHERE_TRY(req_u32(gguf, "stt.cohere.decoder_start_token_id", h.decoder_start_token_id));
  COHERE_TRY(transcribe_kv_opt_bool(gguf, "stt.cohere.head.log_softmax", kLabel, true, h.log_softmax));
  COHERE_TRY(transcribe_kv_opt_bool(gguf, "stt.cohere.head.tied_weights", kLabel, true, h.tied_weights));
  COHERE_TRY(transcribe_kv_req_str(gguf, "stt.frontend.type", kLabel, h.frontend_type));
  COHERE_TRY(req_u32(gguf, "stt.frontend.num_mels", h.num_mels));
  COHERE_TRY(req_u32(gguf, "stt.frontend.sample_rate", h.sample_rate));
  COHERE_TRY(req_u32(gguf, "stt.frontend.n_fft", h.n_fft));
  COHERE_TRY(req_u32(gguf, "stt.frontend.win_length", h.win_length));
  COHERE_TRY(req_u32(gguf, "stt.frontend.hop_length", h.hop_length));
  COHERE_TRY(transcribe_kv_req_str(gguf, "stt.frontend.window", kLabel, h.window));
  COHERE_TRY(transcribe_kv_req_str(gguf, "stt.frontend.normalize", kLabel, h.normalize));
  COHERE_TRY(transcribe_kv_req_f32(gguf, "stt.frontend.dither", kLabel, h.dither));
  COHERE_TRY(transcribe_kv_req_f32(gguf, "stt.frontend.pre_emphasis", kLabel, h.pre_emphasis));
  COHERE_TRY(transcribe_kv_req_f32(gguf, "stt.frontend.f_min", kLabel, h.f_min));
  COHERE_TRY(transcribe_kv_req_f32(gguf, "stt.frontend.f_max", kLabel, h.f_max));
  COHERE_TRY(transcribe_kv_opt_str(gguf, "stt.frontend.pad_mode", kLabel, "reflect", h.pad_mode));
  return TRANSCRIBE_OK;
}

// Subtracting 1 flips the lowest set bit and those below it, so the AND is zero only when a single
// bit was set: 512 & 511 is 0, while 400 & 399 is 384. The n > 0 test comes first because 0 would
// otherwise pass.
bool power_of_two(std::int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// The order matters: counts are proved positive before they are used as divisors, since a head
// count of zero would make the remainder below undefined.
transcribe_status check(const CohereHParams& h) {
  if (h.enc_layers <= 0 || h.d_model <= 0 || h.enc_heads <= 0 || h.d_ff <= 0 || h.conv_kernel <= 0 ||
      h.subsampling_factor <= 0 || h.subsampling_channels <= 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "cohere: encoder hparams must be positive");
  }
  // Each head takes an equal slice of the width: 1280 over 8 heads gives 160 each, while 1280 over
  // 12 leaves 8 over and is refused.
  if (h.d_model % h.enc_heads != 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "cohere: encoder d_model (%d) not divisible by n_heads (%d)", h.d_model,
                h.enc_heads);
  }
  if (h.dec_layers < 1 || h.hidden < 1 || h.dec_heads < 1 || h.inner < 1 || h.max_seq_len < 1) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "cohere: decoder hparams must be positive");
  }
  if (h.hidden % h.dec_heads != 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "cohere: decoder hidden (%d) not divisible by n_heads (%d)", h.hidden,
                h.dec_heads);
  }
  // The comparison is exact and case-sensitive, so "ReLU" is refused. This matters because the
  // decoder spec tests only for "relu" and would treat any other text as SiLU.
  if (h.activation != "relu" && h.activation != "silu" && h.activation != "swish") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "cohere: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                h.activation.c_str());
  }
  // The front-end settings are checked (and named) by the engine's one front-end check; the
  // frequency limits are checked once the front end is built, when it is known whether they place
  // the filterbank.
  FrontendSettings frontend;
  frontend.sample_rate = h.sample_rate;
  frontend.num_mels = h.num_mels;
  frontend.n_fft = h.n_fft;
  frontend.win_length = h.win_length;
  frontend.hop_length = h.hop_length;
  // Runs before the family's own front-end checks, so where both would object, the shared check's
  // status is the one returned.
  if (transcribe_status status = transcribe_check_frontend(frontend, kLabel); status != TRANSCRIBE_OK) return status;
  if (h.num_mels <= 0 || h.sample_rate <= 0 || h.n_fft <= 0 || h.win_length <= 0 || h.hop_length <= 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "cohere: frontend dimensions must be positive");
  }
  // Equality is allowed: a window of 400 or of 512 samples both fit a transform of 512.
  if (h.win_length > h.n_fft) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "cohere: frontend win_length (%d) > n_fft (%d)", h.win_length, h.n_fft);
  }
  // Written as a negated condition so that NaN is refused too: every comparison with NaN is false,
  // which makes the whole test fail. Testing for f_min < 0 or f_min >= f_max instead would let it
  // through.
  if (!(h.f_min >= 0.0f && h.f_min < h.f_max)) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "cohere: frontend mel band invalid: f_min=%f f_max=%f",
                static_cast<double>(h.f_min), static_cast<double>(h.f_max));
  }
  if (h.frontend_type != "mel") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "cohere: unsupported frontend type \"%s\" (only \"mel\")",
                h.frontend_type.c_str());
  }
  // The setting is compared with the one implemented window, so a file asking for another is
  // refused instead of being run with features it was not made for.
  if (h.window != "hann") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "cohere: unsupported frontend window \"%s\" (only \"hann\" is implemented)",
                h.window.c_str());
  }
  if (h.normalize != "per_feature") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "cohere: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                h.normalize.c_str());
  }
  if (!power_of_two(h.n_fft)) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "cohere: frontend n_fft (%d) must be a power of 2", h.n_fft);
  }
  // The front end precomputes num_mels x (n_fft / 2 + 1) filter weights and its transform tables
  // when the model is built: a file must not make that allocation unbounded.
  if (h.n_fft > kMaxFftSize) {
    // The limit itself is accepted, and as n_fft is a power of two by now, the next value refused
    // is 131072. At the limit, 128 mel bands need 128 x 32769 = 4194432 filter weights.
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "cohere: frontend n_fft (%d) above %d is not supported", h.n_fft,
                kMaxFftSize);
  }
  if (h.pad_mode != "reflect" && h.pad_mode != "constant") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "cohere: unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\" are implemented)",
                h.pad_mode.c_str());
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// The caller may use h only when this returns TRANSCRIBE_OK: on failure it can hold a partial set,
// or a complete one that did not pass the checks.
transcribe_status read_hparams(const gguf_context* gguf, CohereHParams& h) {
  if (gguf == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  COHERE_TRY(read_keys(gguf, h));
  return check(h);
}

#undef COHERE_TRY

}  // namespace transcribe::cohere
