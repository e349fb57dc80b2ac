/*
 * Reads the model's settings from GGUF metadata into SenseVoiceHParams and refuses those the
 * engine cannot run. read_hparams goes through the encoder keys, the query rows and the front-end
 * keys, and only then calls check_values, because some checks compare values from different
 * groups. Two small lookups then use the filled record to turn a caller's language and text
 * normalisation choice into rows of the query table. They do no range checks of their own and rely
 * on check_values having accepted the rows.
 */
#include "speech-engine/families/sensevoice/sensevoice_hparams.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/features/frontend_check.h"
#include "speech-engine/core/loader/kv_readers.h"
#include "speech-engine/families/sensevoice/sensevoice_try.h"

#include <cstring>
#include <utility>

namespace transcribe::sensevoice {
namespace {

// UINT32 keys are held in signed 32-bit fields; the core reader refuses a value above INT32_MAX
// rather than let it wrap negative.
transcribe_status req_u32(const gguf_context* gguf, const char* key, std::int32_t& out) {
  return transcribe_kv_req_u32_i32(gguf, key, kLabel, out);
}

transcribe_status req_str(const gguf_context* gguf, const char* key, std::string& out) {
  return transcribe_kv_req_str(gguf, key, kLabel, out);
}

// Fills the encoder fields in h as they are read; their ranges are left to check_values. Only
// normalize_before is optional, with true passed as its fallback.
transcribe_status read_encoder(const gguf_context* gguf, SenseVoiceHParams& h) {
  SENSEVOICE_TRY(req_u32(gguf, "stt.sensevoice.encoder.n_blocks", h.n_blocks));
  SENSEVOICE_TRY(req_u32(gguf, "stt.sensevoice.encoder.tp_blocks", h.tp_blocks));
  SENSEVOICE_TRY(req_u32(gguf, "stt.sensevoice.encoder.d_model", h.d_model));
  SENSEVOICE_TRY(req_u32(gguf, "stt.sensevoice.encoder.d_input", h.d_input));
  SENSEVOICE_TRY(req_u32(gguf, "stt.sensevoice.encoder.n_heads", h.n_heads));
  SENSEVOICE_TRY(req_u32(gguf, "stt.sensevoice.encoder.d_ff", h.d_ff));
  SENSEVOICE_TRY(req_u32(gguf, "stt.sensevoice.encoder.kernel_size", h.kernel_size));
  SENSEVOICE_TRY(req_u32(gguf, "stt.sensevoice.encoder.sanm_shift", h.sanm_shift));
  SENSEVOICE_TRY(req_str(gguf, "stt.sensevoice.encoder.attention_type", h.attention_type));
  return transcribe_kv_opt_bool(gguf, "stt.sensevoice.encoder.normalize_before", kLabel, true, h.normalize_before);
}

// These values are row numbers in the query embedding table, not token text. All nine are
// required, even for a caller who only ever uses automatic language detection.
transcribe_status read_query_rows(const gguf_context* gguf, SenseVoiceHParams& h) {
  SENSEVOICE_TRY(req_u32(gguf, "stt.sensevoice.special.lang_auto", h.lang_auto));
  SENSEVOICE_TRY(req_u32(gguf, "stt.sensevoice.special.lang_zh", h.lang_zh));
  SENSEVOICE_TRY(req_u32(gguf, "stt.sensevoice.special.lang_en", h.lang_en));
  SENSEVOICE_TRY(req_u32(gguf, "stt.sensevoice.special.lang_yue", h.lang_yue));
  SENSEVOICE_TRY(req_u32(gguf, "stt.sensevoice.special.lang_ja", h.lang_ja));
  SENSEVOICE_TRY(req_u32(gguf, "stt.sensevoice.special.lang_ko", h.lang_ko));
  SENSEVOICE_TRY(req_u32(gguf, "stt.sensevoice.special.lang_nospeech", h.lang_nospeech));
  SENSEVOICE_TRY(req_u32(gguf, "stt.sensevoice.special.withitn", h.withitn));
  return req_u32(gguf, "stt.sensevoice.special.woitn", h.woitn);
}

// The sample scaling and edge settings are optional and fall back to true; every other front-end
// key must be present.
transcribe_status read_frontend(const gguf_context* gguf, SenseVoiceHParams& h) {
  SENSEVOICE_TRY(req_str(gguf, "stt.frontend.type", h.frontend_type));
  SENSEVOICE_TRY(req_u32(gguf, "stt.frontend.num_mels", h.num_mels));
  SENSEVOICE_TRY(req_u32(gguf, "stt.frontend.sample_rate", h.sample_rate));
  SENSEVOICE_TRY(req_u32(gguf, "stt.frontend.n_fft", h.n_fft));
  SENSEVOICE_TRY(req_u32(gguf, "stt.frontend.win_length", h.win_length));
  SENSEVOICE_TRY(req_u32(gguf, "stt.frontend.hop_length", h.hop_length));
  SENSEVOICE_TRY(req_str(gguf, "stt.frontend.window", h.window));
  SENSEVOICE_TRY(req_str(gguf, "stt.frontend.normalize", h.normalize));
  SENSEVOICE_TRY(req_str(gguf, "stt.frontend.fbank_style", h.fbank_style));
  SENSEVOICE_TRY(transcribe_kv_req_f32(gguf, "stt.frontend.dither", kLabel, h.dither));
  SENSEVOICE_TRY(transcribe_kv_opt_bool(gguf, "stt.frontend.upscale_samples", kLabel, true, h.upscale_samples));
  SENSEVOICE_TRY(transcribe_kv_opt_bool(gguf, "stt.frontend.snip_edges", kLabel, true, h.snip_edges));
  SENSEVOICE_TRY(req_u32(gguf, "stt.frontend.lfr_m", h.lfr_m));
  return req_u32(gguf, "stt.frontend.lfr_n", h.lfr_n);
}

// The order matters: signs come before the divisions and products that rely on them, and the first
// failure ends the check with its own message.
transcribe_status check_values(const SenseVoiceHParams& h) {
  // tp_blocks may be zero, which leaves the second stack empty, but n_blocks must be at least 2.
  // An odd kernel can be centred on its frame: 5 taps reach two frames to each side, while 4 would
  // reach further on one side than on the other.
  if (h.n_blocks < 2 || h.tp_blocks < 0 || h.d_model <= 0 || h.d_input <= 0 || h.n_heads <= 0 || h.d_ff <= 0 ||
      h.kernel_size <= 0 || h.kernel_size % 2 == 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d "
                "d_ff=%d kernel=%d — kernel must be positive and odd)",
                h.n_blocks, h.tp_blocks, h.d_model, h.d_input, h.n_heads, h.d_ff, h.kernel_size);
  }
  // n_heads is known to be positive here, so the remainder cannot divide by zero. Each head takes
  // an equal share of d_model: 512 over 4 heads gives 128, while 512 over 3 is refused.
  if (h.d_model % h.n_heads != 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "sensevoice: encoder d_model (%d) not divisible by n_heads (%d)", h.d_model,
                h.n_heads);
  }
  // The front-end settings are checked (and named) by the engine's one front-end check.
  FrontendSettings frontend;
  frontend.sample_rate = h.sample_rate;
  frontend.num_mels = h.num_mels;
  // The FFT size is not handed over from h.n_fft; this flag stands in its place, and n_fft itself
  // is only tested for being positive further down.
  frontend.fft_from_window = true;
  frontend.win_length = h.win_length;
  frontend.hop_length = h.hop_length;
  frontend.lfr_m = h.lfr_m;
  frontend.lfr_n = h.lfr_n;
  // The shared check's status goes back unchanged, so a caller may see a different code here than
  // the GGUF load error used by the checks in this function.
  if (transcribe_status status = transcribe_check_frontend(frontend, kLabel); status != TRANSCRIBE_OK) return status;
  // Covers n_fft, which the shared check was not given, and makes sure both factors of the product
  // below are positive.
  if (h.num_mels <= 0 || h.sample_rate <= 0 || h.n_fft <= 0 || h.win_length <= 0 || h.hop_length <= 0 || h.lfr_m <= 0 ||
      h.lfr_n <= 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "sensevoice: frontend dimensions must be positive");
  }
  // Stacking lfr_m mel frames gives one encoder input column, so 80 mels times 7 frames needs a
  // d_input of 560. The product is taken in 64 bits, because two large 32-bit factors could
  // overflow and wrap to a value that happens to match.
  const std::int64_t product = static_cast<std::int64_t>(h.num_mels) * h.lfr_m;
  if (h.d_input != product) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "sensevoice: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld", h.d_input, h.num_mels,
                h.lfr_m, static_cast<long long>(product));
  }
  // This and the following string settings are compared exactly, including case, so "SANM" would
  // be refused. Failing at load is better than running a model with processing it was not trained
  // for.
  if (h.attention_type != "sanm") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "sensevoice: unsupported attention type \"%s\" (only \"sanm\" is implemented)",
                h.attention_type.c_str());
  }
  if (h.frontend_type != "kaldi_fbank_lfr") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "sensevoice: unsupported frontend type \"%s\" (only \"kaldi_fbank_lfr\" is implemented)",
                h.frontend_type.c_str());
  }
  if (h.window != "hamming") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "sensevoice: unsupported frontend window \"%s\" (only \"hamming\" is implemented)", h.window.c_str());
  }
  if (h.normalize != "per_feature") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "sensevoice: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                h.normalize.c_str());
  }
  if (h.fbank_style != "kaldi_htk") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "sensevoice: unsupported fbank_style \"%s\" (only \"kaldi_htk\" is implemented)",
                h.fbank_style.c_str());
  }
  // The engine hands every family 16 kHz audio; features computed at another rate would be wrong.
  if (h.sample_rate != kSampleRate) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "sensevoice: frontend sample_rate %d unsupported (only %d Hz is implemented)",
                h.sample_rate, kSampleRate);
  }
  // The rows index the query table in the graph, where a row past its end would be read out of
  // bounds.
  const std::pair<const char*, std::int32_t> rows[] = {
      {"lang_auto", h.lang_auto},         {"lang_zh", h.lang_zh}, {"lang_en", h.lang_en},
      {"lang_yue", h.lang_yue},           {"lang_ja", h.lang_ja}, {"lang_ko", h.lang_ko},
      {"lang_nospeech", h.lang_nospeech}, {"withitn", h.withitn}, {"woitn", h.woitn}};
  // Valid rows are 0 to kQueryRows - 1. Every row is checked at load, whichever language a later
  // run asks for, and the message names the offending key.
  for (const auto& [name, row] : rows) {
    if (row < 0 || row >= kQueryRows) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "sensevoice: query row %s=%d outside the %d rows of \"enc.embed.weight\"",
                  name, row, kQueryRows);
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// Fields are written into h as they are read, so after a failure h may be partly or even
// completely filled. It should be used only when the status is TRANSCRIBE_OK.
transcribe_status read_hparams(const gguf_context* gguf, SenseVoiceHParams& h) {
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  SENSEVOICE_TRY(read_encoder(gguf, h));
  SENSEVOICE_TRY(read_query_rows(gguf, h));
  SENSEVOICE_TRY(read_frontend(gguf, h));
  return check_values(h);
}

// Maps a language code to its query row. Null is handled first because strcmp must not receive it.
// Codes match exactly: "yue" finds its row, while "EN", "fr" or "auto" match nothing and fall
// through to the automatic row, without an error.
std::int32_t language_query_id(const SenseVoiceHParams& h, const char* language) {
  if (language == nullptr) return h.lang_auto;
  const std::pair<const char*, std::int32_t> rows[] = {{"zh", h.lang_zh},   {"en", h.lang_en},
                                                       {"yue", h.lang_yue}, {"ja", h.lang_ja},
                                                       {"ko", h.lang_ko},   {"nospeech", h.lang_nospeech}};
  for (const auto& [code, row] : rows) {
    if (std::strcmp(language, code) == 0) return row;
  }
  return h.lang_auto;
}

// Only the value 2 selects the row with inverse text normalisation; 0, 1 and any other number give
// the row without it.
std::int32_t textnorm_query_id(const SenseVoiceHParams& h, std::int32_t itn) { return itn == 2 ? h.withitn : h.woitn; }

}  // namespace transcribe::sensevoice
