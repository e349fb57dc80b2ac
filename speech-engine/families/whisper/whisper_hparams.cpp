/*
 * Reads the whisper settings from GGUF metadata and refuses a model whose settings the graphs or
 * the front end do not support. read_hparams is the way in: read_keys copies the keys into the
 * record, a missing start-of-transcript id is filled in, and validate then checks the values
 * against each other and against the supported choices. Each step returns at its first failure, so
 * a file with several bad keys reports one of them. The record is filled in place and may be
 * partly written when an error comes back.
 */
#include "speech-engine/families/whisper/whisper_hparams.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/features/frontend_check.h"
#include "speech-engine/core/loader/kv_readers.h"
#include "speech-engine/core/log/engine_log.h"

#include "gguf.h"

#include <cmath>

namespace transcribe::whisper {
namespace {

// UINT32 keys are held in signed 32-bit fields; the core reader refuses a value above INT32_MAX
// rather than let it wrap negative.
transcribe_status req_i32(const gguf_context* gguf, const char* key, std::int32_t& out) {
  return transcribe_kv_req_u32_i32(gguf, key, kLabel, out);
}

// Absent keeps the field's default.
transcribe_status opt_i32(const gguf_context* gguf, const char* key, std::int32_t& out) {
  // Read only in the TRANSCRIBE_KV_READ case, so this zero never reaches the field.
  std::uint32_t value = 0;
  switch (transcribe_kv_try_u32(gguf, key, value)) {
    case TRANSCRIBE_KV_ABSENT: return TRANSCRIBE_OK;
    case TRANSCRIBE_KV_READ: return transcribe_kv_hold_u32(kLabel, key, value, out);
    // Any outcome other than absent or read ends up here and is reported as a wrong type,
    // including one added to the reader later.
    default:
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: KV %s has wrong type", kLabel, key);
      return TRANSCRIBE_ERR_GGUF_LOAD;
  }
}

transcribe_status read_keys(const gguf_context* gguf, WhisperHParams& h) {
  // Stops at the first failing reader; each has logged its message.
#define WHISPER_TRY(expression)                                               \
  do {                                                                        \
    if (transcribe_status status_ = (expression); status_ != TRANSCRIBE_OK) { \
      return status_;                                                         \
    }                                                                         \
  } while (false)
  // WHISPER_TRY returns from read_keys itself, so the keys below a failing one are not looked at
  // and their fields keep what they held. The req_ readers make a key mandatory, while the opt_
  // readers let a file leave it out.
  WHISPER_TRY(req_i32(gguf, "stt.whisper.encoder.n_layers", h.enc_n_layers));
  WHISPER_TRY(req_i32(gguf, "stt.whisper.encoder.d_model", h.enc_d_model));
  WHISPER_TRY(req_i32(gguf, "stt.whisper.encoder.n_heads", h.enc_n_heads));
  WHISPER_TRY(req_i32(gguf, "stt.whisper.encoder.ffn_dim", h.enc_ffn_dim));
  WHISPER_TRY(req_i32(gguf, "stt.whisper.encoder.num_mel_bins", h.enc_num_mel_bins));
  WHISPER_TRY(req_i32(gguf, "stt.whisper.encoder.max_source_positions", h.enc_max_source_positions));
  WHISPER_TRY(transcribe_kv_req_str(gguf, "stt.whisper.encoder.activation", kLabel, h.enc_activation));
  WHISPER_TRY(req_i32(gguf, "stt.whisper.decoder.n_layers", h.dec_n_layers));
  WHISPER_TRY(req_i32(gguf, "stt.whisper.decoder.d_model", h.dec_d_model));
  WHISPER_TRY(req_i32(gguf, "stt.whisper.decoder.n_heads", h.dec_n_heads));
  WHISPER_TRY(req_i32(gguf, "stt.whisper.decoder.ffn_dim", h.dec_ffn_dim));
  WHISPER_TRY(req_i32(gguf, "stt.whisper.decoder.max_target_positions", h.dec_max_target_positions));
  WHISPER_TRY(req_i32(gguf, "stt.whisper.decoder.vocab_size", h.dec_vocab_size));
  WHISPER_TRY(transcribe_kv_req_str(gguf, "stt.whisper.decoder.activation", kLabel, h.dec_activation));
  // The defaults of this key and the next, true and false, are the only values validate accepts. A
  // file that omits both therefore loads, and one that states the opposite is refused.
  WHISPER_TRY(
      transcribe_kv_opt_bool(gguf, "stt.whisper.decoder.tie_word_embeddings", kLabel, true, h.tie_word_embeddings));
  WHISPER_TRY(transcribe_kv_opt_bool(gguf, "stt.whisper.decoder.scale_embedding", kLabel, false, h.scale_embedding));
  WHISPER_TRY(req_i32(gguf, "stt.whisper.decoder_start_token_id", h.decoder_start_token_id));
  WHISPER_TRY(req_i32(gguf, "stt.whisper.no_timestamps_token_id", h.no_timestamps_token_id));
  // These four ids may be absent. validate hands them to the token id check with an extra true,
  // which the two required ids above do not carry, and read_hparams fills in sot_token_id before
  // that check runs.
  WHISPER_TRY(opt_i32(gguf, "stt.whisper.sot_token_id", h.sot_token_id));
  WHISPER_TRY(opt_i32(gguf, "stt.whisper.transcribe_token_id", h.transcribe_token_id));
  WHISPER_TRY(opt_i32(gguf, "stt.whisper.translate_token_id", h.translate_token_id));
  WHISPER_TRY(opt_i32(gguf, "stt.whisper.prev_sot_token_id", h.prev_sot_token_id));
  // An absent list is no error; only a key of the wrong type stops the load here.
  WHISPER_TRY(read_i32_list(gguf, "stt.whisper.suppress_tokens", kLabel, h.suppress_tokens));
  WHISPER_TRY(read_i32_list(gguf, "stt.whisper.begin_suppress_tokens", kLabel, h.begin_suppress_tokens));
  WHISPER_TRY(transcribe_kv_req_str(gguf, "stt.frontend.type", kLabel, h.fe_type));
  WHISPER_TRY(req_i32(gguf, "stt.frontend.num_mels", h.fe_num_mels));
  WHISPER_TRY(req_i32(gguf, "stt.frontend.sample_rate", h.fe_sample_rate));
  WHISPER_TRY(req_i32(gguf, "stt.frontend.n_fft", h.fe_n_fft));
  WHISPER_TRY(req_i32(gguf, "stt.frontend.win_length", h.fe_win_length));
  WHISPER_TRY(req_i32(gguf, "stt.frontend.hop_length", h.fe_hop_length));
  WHISPER_TRY(transcribe_kv_req_str(gguf, "stt.frontend.window", kLabel, h.fe_window));
  WHISPER_TRY(transcribe_kv_req_str(gguf, "stt.frontend.normalize", kLabel, h.fe_normalize));
  // The defaults for dither, pad_mode, center and mel_norm are the values validate demands, so
  // leaving those keys out is the same as naming the supported setting. When changing a default
  // here, change the matching test there too.
  WHISPER_TRY(transcribe_kv_opt_f32(gguf, "stt.frontend.dither", kLabel, 0.0f, h.fe_dither));
  WHISPER_TRY(transcribe_kv_opt_f32(gguf, "stt.frontend.pre_emphasis", kLabel, 0.0f, h.fe_pre_emphasis));
  WHISPER_TRY(transcribe_kv_opt_f32(gguf, "stt.frontend.f_min", kLabel, 0.0f, h.fe_f_min));
  WHISPER_TRY(transcribe_kv_opt_f32(gguf, "stt.frontend.f_max", kLabel, 8000.0f, h.fe_f_max));
  WHISPER_TRY(transcribe_kv_opt_str(gguf, "stt.frontend.pad_mode", kLabel, "reflect", h.fe_pad_mode));
  WHISPER_TRY(transcribe_kv_opt_bool(gguf, "stt.frontend.center", kLabel, true, h.fe_center));
  WHISPER_TRY(transcribe_kv_opt_str(gguf, "stt.frontend.mel_norm", kLabel, "slaney", h.fe_mel_norm));
  WHISPER_TRY(opt_i32(gguf, "stt.frontend.chunk_length", h.fe_chunk_length));
  WHISPER_TRY(opt_i32(gguf, "stt.frontend.n_samples", h.fe_n_samples));
  WHISPER_TRY(opt_i32(gguf, "stt.frontend.nb_max_frames", h.fe_nb_max_frames));
  // A file that does not state a capability is taken not to have it.
  WHISPER_TRY(transcribe_kv_opt_bool(gguf, "stt.capability.lang_detect", kLabel, false, h.cap_lang_detect));
  WHISPER_TRY(transcribe_kv_opt_bool(gguf, "stt.capability.translate", kLabel, false, h.cap_translate));
  WHISPER_TRY(transcribe_kv_opt_bool(gguf, "stt.capability.timestamps", kLabel, false, h.cap_timestamps));
#undef WHISPER_TRY
  return TRANSCRIBE_OK;
}

// Goes from sizes to relations between sizes to supported choices, and each test may rely on the
// ones before it. Text settings are compared exactly, so "GELU" is refused where "gelu" passes.
transcribe_status validate(const WhisperHParams& h) {
  // Must come before the remainder below, since n_heads of 0 would divide by zero there.
  if (h.enc_n_layers <= 0 || h.enc_d_model <= 0 || h.enc_n_heads <= 0 || h.enc_ffn_dim <= 0 ||
      h.enc_num_mel_bins <= 0 || h.enc_max_source_positions <= 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "whisper: encoder hparams must be positive");
  }
  // The width is split evenly among the heads: 1280 over 20 heads gives 64 each, while 1280 over
  // 24 leaves 8 and is refused.
  if (h.enc_d_model % h.enc_n_heads != 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "whisper: encoder d_model (%d) not divisible by n_heads (%d)", h.enc_d_model,
                h.enc_n_heads);
  }
  // Guards the decoder's remainder below in the same way.
  if (h.dec_n_layers <= 0 || h.dec_d_model <= 0 || h.dec_n_heads <= 0 || h.dec_ffn_dim <= 0 ||
      h.dec_max_target_positions <= 0 || h.dec_vocab_size <= 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "whisper: decoder hparams must be positive");
  }
  if (h.dec_d_model % h.dec_n_heads != 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "whisper: decoder d_model (%d) not divisible by n_heads (%d)", h.dec_d_model,
                h.dec_n_heads);
  }
  // The decoder's cross keys and values are projected from the encoder output, whose rows are
  // d_model wide, so both halves must agree on that width.
  if (h.enc_d_model != h.dec_d_model) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch", h.enc_d_model,
                h.dec_d_model);
  }
  if (h.enc_activation != "gelu" || h.dec_activation != "gelu") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")",
                h.enc_activation.c_str(), h.dec_activation.c_str());
  }
  if (!h.tie_word_embeddings) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head "
                "tensor in the catalog)");
  }
  if (h.scale_embedding) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not "
                "apply the sqrt(d_model) embed scale)");
  }
  if (h.decoder_start_token_id < 0 || h.no_timestamps_token_id < 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "whisper: decoder_start_token_id / no_timestamps_token_id must be set");
  }
  // The prompt feeds these to the embedding and the decoding rules index the logits with them.
  if (transcribe_status status = transcribe_check_token_ids(kLabel, h.dec_vocab_size,
                                                            {{"decoder_start_token_id", h.decoder_start_token_id},
                                                             {"no_timestamps_token_id", h.no_timestamps_token_id},
                                                             {"sot_token_id", h.sot_token_id, true},
                                                             {"transcribe_token_id", h.transcribe_token_id, true},
                                                             {"translate_token_id", h.translate_token_id, true},
                                                             {"prev_sot_token_id", h.prev_sot_token_id, true}});
      status != TRANSCRIBE_OK) {
    return status;
  }
  // The front-end settings are checked (and named) by the engine's one front-end check; the
  // frequency limits are checked once the front end is built, when it is known whether they place
  // the filterbank.
  FrontendSettings frontend;
  // Only these five numbers go to the shared check; the text settings, the centering flag and
  // dither are tested further down.
  frontend.sample_rate = h.fe_sample_rate;
  frontend.num_mels = h.fe_num_mels;
  frontend.n_fft = h.fe_n_fft;
  frontend.win_length = h.fe_win_length;
  frontend.hop_length = h.fe_hop_length;
  if (transcribe_status status = transcribe_check_frontend(frontend, kLabel); status != TRANSCRIBE_OK) return status;
  if (h.fe_num_mels <= 0 || h.fe_sample_rate <= 0 || h.fe_n_fft <= 0 || h.fe_win_length <= 0 || h.fe_hop_length <= 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "whisper: frontend dimensions must be positive");
  }
  // A window of 400 samples with an n_fft of 400 passes; 320 with 400 is refused rather than
  // padded.
  if (h.fe_win_length != h.fe_n_fft) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                h.fe_win_length, h.fe_n_fft);
  }
  // run_encoder rejects features whose bin count differs from enc_num_mel_bins. Without this test,
  // a front end making 128 bins for an encoder that expects 80 would load and then fail on every
  // run.
  if (h.fe_num_mels != h.enc_num_mel_bins) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", h.fe_num_mels,
                h.enc_num_mel_bins);
  }
  if (h.fe_type != "mel") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "whisper: unsupported frontend type \"%s\" (only \"mel\")",
                h.fe_type.c_str());
  }
  // Both spellings pass, and no difference is made between them here.
  if (h.fe_window != "hann" && h.fe_window != "hann_periodic") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
                h.fe_window.c_str());
  }
  if (h.fe_normalize != "whisper_logmel") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                h.fe_normalize.c_str());
  }
  if (h.fe_mel_norm != "slaney") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)", h.fe_mel_norm.c_str());
  }
  if (h.fe_pad_mode != "reflect") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)", h.fe_pad_mode.c_str());
  }
  // Centering places each STFT frame around its sample position by extending the signal at both
  // ends; reflect, required just above, says how the added samples are made.
  if (!h.fe_center) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "whisper: non-centered STFT is not supported");
  }
  // Written so that NaN fails too.
  if (!(h.fe_dither == 0.0f)) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                static_cast<double>(h.fe_dither));
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// Callable from outside with its own label, which only serves the error message. Every outcome
// except a wrong type counts as success, so a caller cannot tell from the status whether the key
// was present.
transcribe_status read_i32_list(const gguf_context* gguf, const char* key, const char* label,
                                std::vector<std::int32_t>& out) {
  if (transcribe_kv_try_i32_array(gguf, key, out) == TRANSCRIBE_KV_WRONG_TYPE) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: KV %s has wrong type (expected int32 array)", label, key);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

transcribe_status read_hparams(const gguf_context* gguf, WhisperHParams& out) {
  // The one failure here that returns without logging a message itself.
  if (gguf == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (transcribe_status status = read_keys(gguf, out); status != TRANSCRIBE_OK) {
    return status;
  }
  // Has to run after the keys are read and before validate, so that the id check sees the final
  // value. A sot_token_id still at -1 with a decoder_start_token_id of 50258 becomes 50258; one
  // given by the file is kept.
  if (out.sot_token_id < 0) {
    out.sot_token_id = out.decoder_start_token_id;
  }
  return validate(out);
}

}  // namespace transcribe::whisper
