/*
 * Turns the metadata of a GGUF model file into a QwenAsrHParams that the later load steps can
 * build on, and looks up languages by code or by name. Control runs through read_hparams: three
 * readers copy the encoder, decoder and front-end keys into the struct, then check_model and
 * check_uses test the values against what the graphs support and against one another. The first
 * failing step ends the read with its status, which can leave the struct partly filled. The checks
 * divide by some of the fields, so they must follow the readers and keep their own inner order.
 */
#include "speech-engine/families/qwen3_asr/qwen3_asr_hparams.h"
#include "speech-engine/families/qwen3_asr/qwen3_asr_inputs.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/features/frontend_check.h"
#include "speech-engine/core/loader/kv_readers.h"
#include "speech-engine/core/log/engine_log.h"

#include <array>
#include <cstring>
#include <initializer_list>

namespace transcribe::qwen3_asr {
namespace {

// Both lookups scan this table, so each code and each name may appear once. The array size is
// written out: change the 30 together with the rows. A size larger than the row count would leave
// entries with null pointers at the end, and comparing a string_view with a null pointer is
// undefined.
constexpr std::array<LanguageName, 30> kLanguages{{
    {"zh", "Chinese"}, {"en", "English"}, {"yue", "Cantonese"}, {"ar", "Arabic"},     {"de", "German"},
    {"fr", "French"},  {"es", "Spanish"}, {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},  {"ru", "Russian"}, {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"}, {"hi", "Hindi"},   {"ms", "Malay"},      {"nl", "Dutch"},      {"sv", "Swedish"},
    {"da", "Danish"},  {"fi", "Finnish"}, {"pl", "Polish"},     {"cs", "Czech"},      {"fil", "Filipino"},
    {"fa", "Persian"}, {"el", "Greek"},   {"ro", "Romanian"},   {"hu", "Hungarian"},  {"mk", "Macedonian"},
}};

// Returns from the enclosing function as soon as the expression gives anything but TRANSCRIBE_OK,
// so it fits only functions that return transcribe_status. The do/while wrapper makes it one
// statement that takes a semicolon, and the expression is evaluated once.
#define QWEN_TRY(expression)                                                  \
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

// Reads an optional count. An absent key is a success that stores 0, so callers cannot tell it
// from a key written as 0; a key of another type still fails the load instead of falling back.
transcribe_status opt_u32(const gguf_context* gguf, const char* key, std::int32_t& out) {
  std::uint32_t value = 0;
  switch (transcribe_kv_try_u32(gguf, key, value)) {
    case TRANSCRIBE_KV_ABSENT: out = 0; return TRANSCRIBE_OK;
    // The value was read as unsigned, so it passes through the core helper on its way into the
    // signed field, and the helper's status becomes the result.
    case TRANSCRIBE_KV_READ: return transcribe_kv_hold_u32(kLabel, key, value, out);
    default: return fail(TRANSCRIBE_ERR_GGUF_LOAD, "qwen3_asr: \"%s\" has wrong type", key);
  }
}

// Copies the encoder keys without judging them: a zero gets through here and is met by check_model
// or check_uses. Every key is required.
transcribe_status read_encoder(const gguf_context* g, QwenAsrHParams& h) {
  QWEN_TRY(req_u32(g, "stt.qwen3_asr.encoder.n_layers", h.enc_n_layers));
  QWEN_TRY(req_u32(g, "stt.qwen3_asr.encoder.d_model", h.enc_d_model));
  QWEN_TRY(req_u32(g, "stt.qwen3_asr.encoder.n_heads", h.enc_n_heads));
  QWEN_TRY(req_u32(g, "stt.qwen3_asr.encoder.ffn_dim", h.enc_ffn_dim));
  QWEN_TRY(req_u32(g, "stt.qwen3_asr.encoder.num_mel_bins", h.enc_num_mel_bins));
  QWEN_TRY(req_u32(g, "stt.qwen3_asr.encoder.downsample_hidden", h.enc_downsample_hidden));
  QWEN_TRY(req_u32(g, "stt.qwen3_asr.encoder.output_dim", h.enc_output_dim));
  QWEN_TRY(req_u32(g, "stt.qwen3_asr.encoder.max_source_positions", h.enc_max_source_positions));
  // Half a chunk, counted in mel frames: check_uses and chunked_mel both take 2 * enc_n_window as
  // the chunk length, so 50 here means chunks of 100 frames.
  QWEN_TRY(req_u32(g, "stt.qwen3_asr.encoder.n_window", h.enc_n_window));
  QWEN_TRY(req_u32(g, "stt.qwen3_asr.encoder.n_window_infer", h.enc_n_window_infer));
  QWEN_TRY(req_u32(g, "stt.qwen3_asr.encoder.conv_chunksize", h.enc_conv_chunksize));
  return transcribe_kv_req_str(g, "stt.qwen3_asr.encoder.activation", kLabel, h.enc_activation);
}

// Copies the decoder keys and the audio token ids. The context length is tested on the spot
// because its limit is a constant; rules that relate two keys wait until everything has been read.
transcribe_status read_decoder(const gguf_context* g, QwenAsrHParams& h) {
  QWEN_TRY(req_u32(g, "stt.qwen3_asr.decoder.n_layers", h.dec_n_layers));
  QWEN_TRY(req_u32(g, "stt.qwen3_asr.decoder.hidden_size", h.dec_hidden_size));
  QWEN_TRY(req_u32(g, "stt.qwen3_asr.decoder.intermediate_size", h.dec_intermediate_size));
  QWEN_TRY(req_u32(g, "stt.qwen3_asr.decoder.n_heads", h.dec_n_heads));
  QWEN_TRY(req_u32(g, "stt.qwen3_asr.decoder.n_kv_heads", h.dec_n_kv_heads));
  QWEN_TRY(req_u32(g, "stt.qwen3_asr.decoder.head_dim", h.dec_head_dim));
  QWEN_TRY(transcribe_kv_req_str(g, "stt.qwen3_asr.decoder.hidden_act", kLabel, h.dec_hidden_act));
  QWEN_TRY(transcribe_kv_req_f32(g, "stt.qwen3_asr.decoder.rms_norm_eps", kLabel, h.dec_rms_norm_eps));
  QWEN_TRY(transcribe_kv_req_f32(g, "stt.qwen3_asr.decoder.rope_theta", kLabel, h.dec_rope_theta));
  // The three sections count pairs of head dimensions, which is why check_model compares their sum
  // with half of head_dim.
  QWEN_TRY(req_u32(g, "stt.qwen3_asr.decoder.rope_mrope_section_t", h.mrope_section_t));
  QWEN_TRY(req_u32(g, "stt.qwen3_asr.decoder.rope_mrope_section_h", h.mrope_section_h));
  QWEN_TRY(req_u32(g, "stt.qwen3_asr.decoder.rope_mrope_section_w", h.mrope_section_w));
  QWEN_TRY(
      transcribe_kv_opt_bool(g, "stt.qwen3_asr.decoder.rope_mrope_interleaved", kLabel, true, h.mrope_interleaved));
  // With a generation budget of 256 the smallest context accepted below is 257.
  QWEN_TRY(req_u32(g, "stt.qwen3_asr.decoder.max_position_embeddings", h.max_position_embeddings));
  // A run needs its prompt (one token at least) and the generation budget inside the context.
  QWEN_TRY(transcribe_kv_at_least(kLabel, "stt.qwen3_asr.decoder.max_position_embeddings", h.max_position_embeddings,
                                  kGenerationBudget + 1));
  // The fallback is true, the one value check_model accepts, so a file may omit this key but may
  // not set it to false. The interleaved flag above works the same way.
  QWEN_TRY(transcribe_kv_opt_bool(g, "stt.qwen3_asr.decoder.tie_word_embeddings", kLabel, true, h.tie_word_embeddings));
  QWEN_TRY(req_u32(g, "stt.qwen3_asr.decoder.vocab_size", h.vocab_size));
  // The ids are plain numbers at this point; check_uses compares them with vocab_size, which has
  // to be read by then.
  QWEN_TRY(req_u32(g, "stt.qwen3_asr.audio_token_id", h.audio_token_id));
  QWEN_TRY(req_u32(g, "stt.qwen3_asr.audio_start_token_id", h.audio_start_token_id));
  return req_u32(g, "stt.qwen3_asr.audio_end_token_id", h.audio_end_token_id);
}

// Copies the front-end keys. Most are required; the padding mode, mel normalisation and centring
// have fallbacks, so a file without them still loads.
transcribe_status read_frontend(const gguf_context* g, QwenAsrHParams& h) {
  QWEN_TRY(transcribe_kv_req_str(g, "stt.frontend.type", kLabel, h.fe_type));
  QWEN_TRY(req_u32(g, "stt.frontend.num_mels", h.fe_num_mels));
  QWEN_TRY(req_u32(g, "stt.frontend.sample_rate", h.fe_sample_rate));
  QWEN_TRY(req_u32(g, "stt.frontend.n_fft", h.fe_n_fft));
  QWEN_TRY(req_u32(g, "stt.frontend.win_length", h.fe_win_length));
  QWEN_TRY(req_u32(g, "stt.frontend.hop_length", h.fe_hop_length));
  QWEN_TRY(transcribe_kv_req_str(g, "stt.frontend.window", kLabel, h.fe_window));
  QWEN_TRY(transcribe_kv_req_str(g, "stt.frontend.normalize", kLabel, h.fe_normalize));
  QWEN_TRY(transcribe_kv_req_f32(g, "stt.frontend.dither", kLabel, h.fe_dither));
  QWEN_TRY(transcribe_kv_req_f32(g, "stt.frontend.pre_emphasis", kLabel, h.fe_pre_emphasis));
  QWEN_TRY(transcribe_kv_req_f32(g, "stt.frontend.f_min", kLabel, h.fe_f_min));
  QWEN_TRY(transcribe_kv_req_f32(g, "stt.frontend.f_max", kLabel, h.fe_f_max));
  QWEN_TRY(transcribe_kv_opt_str(g, "stt.frontend.pad_mode", kLabel, "reflect", h.fe_pad_mode));
  QWEN_TRY(transcribe_kv_opt_str(g, "stt.frontend.mel_norm", kLabel, "slaney", h.fe_mel_norm));
  QWEN_TRY(transcribe_kv_opt_bool(g, "stt.frontend.center", kLabel, true, h.fe_center));
  // These three go through opt_u32, so 0 stands for a key the file does not carry.
  QWEN_TRY(opt_u32(g, "stt.frontend.chunk_length", h.fe_chunk_length));
  QWEN_TRY(opt_u32(g, "stt.frontend.n_samples", h.fe_n_samples));
  return opt_u32(g, "stt.frontend.nb_max_frames", h.fe_nb_max_frames);
}

// True when no value is below 1, which also holds for an empty list. check_model relies on it to
// rule out zero divisors before it takes remainders.
bool all_positive(std::initializer_list<std::int32_t> values) {
  for (const std::int32_t v : values) {
    if (v < 1) return false;
  }
  return true;
}

// Tests the values against what the graphs can run. The positivity tests come before the
// remainders they protect: moving a modulo above its all_positive call would let a file with zero
// heads cause a division by zero.
transcribe_status check_model(const QwenAsrHParams& h) {
  if (!all_positive({h.enc_n_layers, h.enc_d_model, h.enc_n_heads, h.enc_ffn_dim, h.enc_downsample_hidden,
                     h.enc_output_dim, h.enc_num_mel_bins})) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "qwen3_asr: encoder hparams must be positive");
  }
  // Each head takes an equal slice of d_model: 1024 over 16 heads gives 64 each, while 1000 over
  // 16 leaves a remainder of 8 and is refused.
  if (h.enc_d_model % h.enc_n_heads != 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "qwen3_asr: encoder d_model (%d) not divisible by n_heads (%d)",
                h.enc_d_model, h.enc_n_heads);
  }
  if (!all_positive({h.dec_n_layers, h.dec_hidden_size, h.dec_n_heads, h.dec_n_kv_heads, h.dec_head_dim,
                     h.dec_intermediate_size})) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "qwen3_asr: decoder hparams must be positive");
  }
  // Grouped attention shares one key/value head among a whole number of query heads; 16 heads with
  // 8 key/value heads form groups of 2.
  if (h.dec_n_heads % h.dec_n_kv_heads != 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "qwen3_asr: n_heads (%d) not divisible by n_kv_heads (%d)", h.dec_n_heads,
                h.dec_n_kv_heads);
  }
  // Two names for the same function, x * sigmoid(x), so either spelling is accepted.
  if (h.dec_hidden_act != "silu" && h.dec_hidden_act != "swish") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "qwen3_asr: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                h.dec_hidden_act.c_str());
  }
  if (h.enc_activation != "gelu") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "qwen3_asr: unsupported encoder activation \"%s\" (only gelu)",
                h.enc_activation.c_str());
  }
  if (h.fe_type != "mel") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "qwen3_asr: unsupported frontend type \"%s\"", h.fe_type.c_str());
  }
  // With tied embeddings the output projection reuses the token embedding matrix.
  if (!h.tie_word_embeddings) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied "
                "lm_head)");
  }
  // Summed in 64 bits because three large 32-bit sections could overflow. For a head_dim of 128
  // the sum must be 64, so sections of 24, 20 and 20 pass.
  const std::int64_t sections =
      std::int64_t{h.mrope_section_t} + std::int64_t{h.mrope_section_h} + std::int64_t{h.mrope_section_w};
  if (sections != h.dec_head_dim / 2) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "qwen3_asr: mrope_section t+h+w (%lld) != head_dim/2 (%d); single-modality RoPE reduction no longer "
                "valid",
                static_cast<long long>(sections), h.dec_head_dim / 2);
  }
  if (!h.mrope_interleaved) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the "
                "interleaved MRoPE layout");
  }
  // Encoder rows enter the decoder at its hidden width, and nothing between the two resizes them.
  if (h.enc_output_dim != h.dec_hidden_size) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                h.enc_output_dim, h.dec_hidden_size);
  }
  return TRANSCRIBE_OK;
}

// Checks beyond the key table, each guarding a use that would otherwise go wrong at run time.
transcribe_status check_uses(const QwenAsrHParams& h) {
  // The three ids become rows of the embedding matrix.
  const std::pair<const char*, std::int32_t> ids[] = {{"audio_token_id", h.audio_token_id},
                                                      {"audio_start_token_id", h.audio_start_token_id},
                                                      {"audio_end_token_id", h.audio_end_token_id}};
  // The upper bound is exclusive: with a vocabulary of 100, id 99 passes and 100 fails. A
  // vocab_size of 0 refuses whatever id comes first, so an empty vocabulary is rejected here too.
  for (const auto& [name, id] : ids) {
    if (id < 0 || id >= h.vocab_size) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "qwen3_asr: %s (%d) outside the decoder vocabulary [0, %d)", name, id,
                  h.vocab_size);
    }
  }
  // The encoder reads the front end's rows as its mel bins.
  if (h.fe_num_mels != h.enc_num_mel_bins) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "qwen3_asr: frontend num_mels (%d) != encoder num_mel_bins (%d)",
                h.fe_num_mels, h.enc_num_mel_bins);
  }
  // The run divides by the sample rate and frames the audio with these sizes.
  // The front-end settings are checked (and named) by the engine's one front-end check; the
  // frequency limits are checked once the front end is built, when it is known whether they place
  // the filterbank.
  FrontendSettings frontend;
  // Only the five sizes are filled in, and the other settings stay as constructed. build_frontend
  // calls the same check again with settings taken from its complete configuration.
  frontend.sample_rate = h.fe_sample_rate;
  frontend.num_mels = h.fe_num_mels;
  frontend.n_fft = h.fe_n_fft;
  frontend.win_length = h.fe_win_length;
  frontend.hop_length = h.fe_hop_length;
  if (transcribe_status status = transcribe_check_frontend(frontend, kLabel); status != TRANSCRIBE_OK) return status;
  // publish_budget divides by the sample rate, and build_frontend casts n_fft and win_length to
  // unsigned element counts, where a negative value would become enormous.
  if (!all_positive({h.fe_sample_rate, h.fe_n_fft, h.fe_win_length, h.fe_hop_length})) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "qwen3_asr: frontend dimensions must be positive");
  }
  // Every chunk is padded to its full length, so the chunk size bounds the encoder's memory.
  const std::int64_t chunk_frames = 2 * std::int64_t{h.enc_n_window};
  // c3 takes a 32-bit length, so the doubled window is range-checked before the cast. It is even,
  // hence at most 0x7FFFFFFE, and the x + 1 inside c3 cannot overflow. A length outside the range
  // becomes -1, which the next test refuses.
  const std::int64_t per_chunk =
      chunk_frames > 0 && chunk_frames <= 0x7FFFFFFF ? c3(static_cast<std::int32_t>(chunk_frames)) : std::int64_t{-1};
  // For n_window = 50 a chunk has 100 frames, which c3 shrinks to 50, 25 and then 13 positions;
  // the file loads only if max_source_positions is at least 13.
  if (per_chunk < 1 || per_chunk > h.enc_max_source_positions) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "qwen3_asr: encoder n_window (%d) gives %lld positions per chunk, outside [1, max_source_positions=%d]",
                h.enc_n_window, static_cast<long long>(per_chunk), h.enc_max_source_positions);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// The only entry to the readers and checks. check_uses runs last and builds on check_model. The
// fields n_vocab, bos_id and eos_id are not set here; check_vocabulary fills them from the
// tokenizer.
transcribe_status read_hparams(const gguf_context* gguf, QwenAsrHParams& h) {
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  QWEN_TRY(read_encoder(gguf, h));
  QWEN_TRY(read_decoder(gguf, h));
  QWEN_TRY(read_frontend(gguf, h));
  QWEN_TRY(check_model(h));
  return check_uses(h);
}

// Compares contents and case, so "en" gives "English" and "EN" gives null. The result points to a
// string literal, so it stays valid for the whole run and must not be freed.
const char* language_name(std::string_view code) {
  for (const LanguageName& row : kLanguages) {
    if (code == row.code) return row.name;
  }
  return nullptr;
}

// The reverse lookup, with the same exact matching and lifetime: "Cantonese" gives "yue".
const char* language_code(std::string_view name) {
  for (const LanguageName& row : kLanguages) {
    if (name == row.name) return row.code;
  }
  return nullptr;
}

#undef QWEN_TRY

}  // namespace transcribe::qwen3_asr
