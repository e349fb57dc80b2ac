/*
 * Turns the metadata of an open GGUF context into a CanaryHParams. read_hparams runs four readers
 * in turn, for model keys, special ids, languages and front-end keys, then hands the filled struct
 * to check. The readers judge presence and type, check judges ranges and supported values, and the
 * first failure ends the run, so h may be left partly filled. Token ids are stored here without a
 * range test; resolve_eos compares them with the vocabulary size during the model load.
 */
#include "speech-engine/families/canary/canary_hparams.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/loader/kv_readers.h"

#include <algorithm>

namespace transcribe::canary {
namespace {

// Four seconds of 16 kHz audio per analysis frame, far beyond any speech front end.
constexpr std::int32_t kMaxFftSize = 65536;

// Returns from the enclosing function on the first status that is not OK. The expression is
// evaluated once, and the do/while wrapper makes the macro a single statement, so it stays usable
// under an unbraced if.
#define CANARY_TRY(expression)                                                \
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

// Keys read with a req reader must be present; the opt ones carry the value to use when the key is
// absent, such as true for pre_ln. Nothing is range-checked yet: a zero layer count gets through
// here and is refused by check.
transcribe_status read_model_keys(const gguf_context* gguf, CanaryHParams& h) {
  CANARY_TRY(req_u32(gguf, "stt.canary.encoder.n_layers", h.enc_layers));
  CANARY_TRY(req_u32(gguf, "stt.canary.encoder.d_model", h.enc_d_model));
  CANARY_TRY(req_u32(gguf, "stt.canary.encoder.n_heads", h.enc_heads));
  CANARY_TRY(req_u32(gguf, "stt.canary.encoder.d_ff", h.enc_d_ff));
  CANARY_TRY(req_u32(gguf, "stt.canary.encoder.conv_kernel", h.conv_kernel));
  CANARY_TRY(req_u32(gguf, "stt.canary.encoder.subsampling_factor", h.subsampling_factor));
  CANARY_TRY(req_u32(gguf, "stt.canary.encoder.subsampling_channels", h.subsampling_channels));
  // Zero is accepted: check leaves this field out, and set_limits then keeps max_audio_ms at 0.
  CANARY_TRY(req_u32(gguf, "stt.canary.encoder.pos_emb_max_len", h.pos_emb_max_len));
  CANARY_TRY(transcribe_kv_opt_bool(gguf, "stt.canary.encoder.use_bias", kLabel, false, h.use_bias));
  CANARY_TRY(req_u32(gguf, "stt.canary.decoder.n_layers", h.dec_layers));
  CANARY_TRY(req_u32(gguf, "stt.canary.decoder.d_model", h.dec_d_model));
  CANARY_TRY(req_u32(gguf, "stt.canary.decoder.n_heads", h.dec_heads));
  CANARY_TRY(req_u32(gguf, "stt.canary.decoder.d_ff", h.dec_d_ff));
  CANARY_TRY(req_u32(gguf, "stt.canary.decoder.max_position", h.max_position));
  CANARY_TRY(req_u32(gguf, "stt.canary.decoder.vocab_size", h.vocab_size));
  CANARY_TRY(transcribe_kv_req_str(gguf, "stt.canary.decoder.activation", kLabel, h.activation));
  CANARY_TRY(transcribe_kv_opt_bool(gguf, "stt.canary.decoder.pre_ln", kLabel, true, h.pre_ln));
  CANARY_TRY(transcribe_kv_opt_bool(gguf, "stt.canary.decoder.learn_positional_encodings", kLabel, false,
                                    h.learn_positional_encodings));
  CANARY_TRY(
      transcribe_kv_opt_bool(gguf, "stt.canary.decoder.encoder_decoder_proj", kLabel, false, h.encoder_decoder_proj));
  CANARY_TRY(transcribe_kv_req_str(gguf, "stt.canary.tokenizer.prompt_format", kLabel, h.prompt_format));
  CANARY_TRY(transcribe_kv_opt_bool(gguf, "stt.canary.tokenizer.single_sp", kLabel, false, h.single_sp));
  return TRANSCRIBE_OK;
}

// A readable integer is stored, an absent key gives -1 and fails only when required, and a key of
// the wrong type fails even when optional, so a malformed entry is not mistaken for a missing
// token.
transcribe_status special_id(const gguf_context* gguf, const char* key, bool required, std::int32_t& out) {
  out = -1;
  switch (transcribe_kv_try_int(gguf, key, out)) {
    case TRANSCRIBE_KV_READ: return TRANSCRIBE_OK;
    case TRANSCRIBE_KV_ABSENT:
      // Set again after the call, so the caller sees -1 whatever the reader did to out.
      out = -1;
      if (!required) return TRANSCRIBE_OK;
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: required special-token KV missing: %s", kLabel, key);
    default:
      out = -1;
      if (required) return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: special-token KV %s has wrong type", kLabel, key);
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: optional special-token KV %s has wrong type", kLabel, key);
  }
}

transcribe_status read_special_ids(const gguf_context* gguf, CanarySpecialIds& s) {
  struct Key {
    const char* name;
    bool required;
    std::int32_t* id;
  };
  // Each row ties a key to the field that receives its id; the pointers refer into s. Only the
  // first three rows are required. A new token needs a row here and one in resolve_eos, which
  // checks the ids against the vocabulary.
  const Key keys[] = {
      {"stt.canary.special.startoftranscript_id", true, &s.startoftranscript},
      {"stt.canary.special.endoftext_id", true, &s.endoftext},
      {"stt.canary.special.pad_id", true, &s.pad},
      {"stt.canary.special.startofcontext_id", false, &s.startofcontext},
      {"stt.canary.special.nospeech_id", false, &s.nospeech},
      {"stt.canary.special.pnc_id", false, &s.pnc},
      {"stt.canary.special.nopnc_id", false, &s.nopnc},
      {"stt.canary.special.itn_id", false, &s.itn},
      {"stt.canary.special.noitn_id", false, &s.noitn},
      {"stt.canary.special.timestamp_id", false, &s.timestamp},
      {"stt.canary.special.notimestamp_id", false, &s.notimestamp},
      {"stt.canary.special.diarize_id", false, &s.diarize},
      {"stt.canary.special.nodiarize_id", false, &s.nodiarize},
      {"stt.canary.special.spkchange_id", false, &s.spkchange},
      {"stt.canary.special.audioseparator_id", false, &s.audioseparator},
      {"stt.canary.special.transcribe_id", false, &s.transcribe},
      {"stt.canary.special.translate_id", false, &s.translate},
  };
  for (const Key& key : keys) {
    CANARY_TRY(special_id(gguf, key.name, key.required, *key.id));
  }
  return TRANSCRIBE_OK;
}

// Candidate codes from the canary list, then the model's, each once; a code is kept only with
// its token-id key.
transcribe_status read_languages(const gguf_context* gguf, CanaryHParams& h) {
  // A vector with a linear search keeps the order of first appearance. With the lists [en, de] and
  // [de, fr] the candidates are en, de, fr; if only en and fr have id keys, languages becomes [en,
  // fr].
  std::vector<std::string> candidates;
  for (const char* key : {"stt.canary.tokenizer.lang_codes", "general.languages"}) {
    std::vector<std::string> codes;
    // A list that is absent or unreadable is skipped without an error, since the other may still
    // supply codes.
    if (transcribe_kv_read_str_array(gguf, key, codes) != TRANSCRIBE_KV_READ) continue;
    for (std::string& code : codes) {
      if (std::find(candidates.begin(), candidates.end(), code) == candidates.end()) {
        candidates.push_back(std::move(code));
      }
    }
  }
  // Both vectors are cleared and grow together, so index i means the same language in each;
  // resolve_eos walks them side by side.
  h.languages.clear();
  h.language_ids.clear();
  for (const std::string& code : candidates) {
    const std::string key = "stt.canary.special.lang." + code + "_id";
    std::int32_t id = -1;
    switch (transcribe_kv_try_int(gguf, key.c_str(), id)) {
      case TRANSCRIBE_KV_READ:
        h.languages.push_back(code);
        h.language_ids.push_back(id);
        break;
      case TRANSCRIBE_KV_ABSENT: break;
      default: return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: %s wrong type", kLabel, key.c_str());
    }
  }
  h.translation_pairs.clear();
  // Absence is accepted; only a wrong type fails the load.
  if (transcribe_kv_read_str_array(gguf, "stt.translation.pairs", h.translation_pairs) == TRANSCRIBE_KV_WRONG_TYPE) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: stt.translation.pairs wrong type", kLabel);
  }
  return TRANSCRIBE_OK;
}

// pad_mode alone has a fallback; the other keys are required. The strings are stored as read and
// compared with the supported values in check.
transcribe_status read_frontend_keys(const gguf_context* gguf, CanaryHParams& h) {
  CANARY_TRY(transcribe_kv_req_str(gguf, "stt.frontend.type", kLabel, h.frontend_type));
  CANARY_TRY(req_u32(gguf, "stt.frontend.num_mels", h.num_mels));
  CANARY_TRY(req_u32(gguf, "stt.frontend.sample_rate", h.sample_rate));
  CANARY_TRY(req_u32(gguf, "stt.frontend.n_fft", h.n_fft));
  CANARY_TRY(req_u32(gguf, "stt.frontend.win_length", h.win_length));
  CANARY_TRY(req_u32(gguf, "stt.frontend.hop_length", h.hop_length));
  CANARY_TRY(transcribe_kv_req_str(gguf, "stt.frontend.window", kLabel, h.window));
  CANARY_TRY(transcribe_kv_req_str(gguf, "stt.frontend.normalize", kLabel, h.normalize));
  CANARY_TRY(transcribe_kv_req_f32(gguf, "stt.frontend.dither", kLabel, h.dither));
  CANARY_TRY(transcribe_kv_req_f32(gguf, "stt.frontend.pre_emphasis", kLabel, h.pre_emphasis));
  CANARY_TRY(transcribe_kv_req_f32(gguf, "stt.frontend.f_min", kLabel, h.f_min));
  CANARY_TRY(transcribe_kv_req_f32(gguf, "stt.frontend.f_max", kLabel, h.f_max));
  CANARY_TRY(transcribe_kv_opt_str(gguf, "stt.frontend.pad_mode", kLabel, "reflect", h.pad_mode));
  return TRANSCRIBE_OK;
}

// The positive tests must stay ahead of the divisibility tests, which would otherwise divide by a
// zero head count.
transcribe_status check(const CanaryHParams& h) {
  if (h.enc_layers <= 0 || h.enc_d_model <= 0 || h.enc_heads <= 0 || h.enc_d_ff <= 0 || h.conv_kernel <= 0 ||
      h.subsampling_factor <= 0 || h.subsampling_channels <= 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary: encoder hparams must be positive");
  }
  // The width is split evenly among the heads: 1024 over 8 heads gives 128 each, while 1024 over 6
  // leaves 4 and is refused.
  if (h.enc_d_model % h.enc_heads != 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary: encoder d_model (%d) not divisible by n_heads (%d)", h.enc_d_model,
                h.enc_heads);
  }
  if (h.dec_layers <= 0 || h.dec_d_model <= 0 || h.dec_heads <= 0 || h.dec_d_ff <= 0 || h.max_position <= 0 ||
      h.vocab_size <= 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary: decoder hparams must be positive");
  }
  if (h.dec_d_model % h.dec_heads != 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary: decoder d_model (%d) not divisible by n_heads (%d)", h.dec_d_model,
                h.dec_heads);
  }
  // silu and swish are two names of one function, so both spellings are let in.
  if (h.activation != "relu" && h.activation != "silu" && h.activation != "swish") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "canary: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                h.activation.c_str());
  }
  if (h.frontend_type != "mel") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary: unsupported frontend type \"%s\" (only \"mel\")",
                h.frontend_type.c_str());
  }
  if (h.window != "hann") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary: unsupported frontend window \"%s\" (only \"hann\")",
                h.window.c_str());
  }
  if (h.normalize != "per_feature") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary: unsupported frontend normalize \"%s\"", h.normalize.c_str());
  }
  // A power of two has one set bit, so n & (n - 1) is zero: 512 & 511 is 0, but 400 & 399 is 384.
  // The unsigned copy keeps the subtraction from overflowing on the most negative value, which
  // also has one set bit and so needs the separate sign test.
  const auto n_fft = static_cast<std::uint32_t>(h.n_fft);
  if (h.n_fft < 0 || (n_fft & (n_fft - 1u)) != 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary: frontend n_fft (%d) must be a power of 2", h.n_fft);
  }
  // The front end precomputes its transform tables and filterbank from n_fft when the model is
  // built: a file must not make that allocation unbounded.
  if (h.n_fft > kMaxFftSize) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary: frontend n_fft (%d) above %d is not supported", h.n_fft,
                kMaxFftSize);
  }
  if (h.pad_mode != "reflect" && h.pad_mode != "constant") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary: unsupported frontend pad_mode \"%s\"", h.pad_mode.c_str());
  }
  if (h.prompt_format != "canary" && h.prompt_format != "canary2") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")",
                h.prompt_format.c_str());
  }
  // The decoder reads the encoder output as rows of its own width: without the projection both
  // widths must agree, or the cross keys would be computed from a misshapen copy.
  if (!h.encoder_decoder_proj && h.enc_d_model != h.dec_d_model) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "canary: encoder d_model (%d) differs from decoder d_model (%d) and the file has no "
                "encoder-to-decoder projection",
                h.enc_d_model, h.dec_d_model);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// check runs last because it would see default zeros in fields not yet read. A null context
// returns without a message.
transcribe_status read_hparams(const gguf_context* gguf, CanaryHParams& h) {
  if (gguf == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  CANARY_TRY(read_model_keys(gguf, h));
  CANARY_TRY(read_special_ids(gguf, h.special));
  CANARY_TRY(read_languages(gguf, h));
  CANARY_TRY(read_frontend_keys(gguf, h));
  return check(h);
}

#undef CANARY_TRY

}  // namespace transcribe::canary
