/*
 * Loads the hyperparameters in two passes: read_keys copies values from the GGUF metadata, filling
 * defaults for optional keys, and validate then checks them against each other and against what
 * the graphs support. The small readers add the family prefix and label so that read_keys can list
 * short names. Checks wait until everything is read because many compare several fields. Graph
 * code indexes and reshapes by these values without testing them again, so a new assumption there
 * needs a check here.
 */
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_hparams.h"

#include "speech-engine/blocks/moonshine/kv_keys.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/loader/kv_readers.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_try.h"

#include <initializer_list>
#include <limits>

namespace transcribe::moonshine_streaming {
namespace {

// UINT32 keys are held in signed 32-bit fields; the core reader refuses a value above INT32_MAX
// rather than let it wrap negative.
transcribe_status req_u32(const gguf_context* gguf, const char* key, std::int32_t& out) {
  // Takes the complete key, which lets it also read keys outside the family's prefix, such as the
  // frontend's sample rate.
  return transcribe_kv_req_u32_i32(gguf, key, kLabel, out);
}

// Returns a temporary string; the c_str() pointers taken from it hold only until the end of the
// calling expression, so the key must not be stored.
std::string family_key(const char* key) { return std::string("stt.moonshine_streaming.") + key; }

transcribe_status u32(const gguf_context* g, const char* key, std::int32_t& out) {
  return req_u32(g, family_key(key).c_str(), out);
}

// The fallback is passed by value, so it may come from another field, provided that field has been
// read already.
transcribe_status opt_u32(const gguf_context* g, const char* key, std::int32_t fallback, std::int32_t& out) {
  return moonshine::kv_opt_u32(g, family_key(key).c_str(), kLabel, fallback, out);
}

transcribe_status str(const gguf_context* g, const char* key, std::string& out) {
  return transcribe_kv_req_str(g, family_key(key).c_str(), kLabel, out);
}

transcribe_status opt_bool(const gguf_context* g, const char* key, bool fallback, bool& out) {
  return transcribe_kv_opt_bool(g, family_key(key).c_str(), kLabel, fallback, out);
}

transcribe_status opt_f32(const gguf_context* g, const char* key, float fallback, float& out) {
  return transcribe_kv_opt_f32(g, family_key(key).c_str(), kLabel, fallback, out);
}

transcribe_status read_keys(const gguf_context* g, MoonshineStreamingHParams& h) {
  MSST_TRY(u32(g, "encoder.n_layers", h.enc_n_layers));
  MSST_TRY(u32(g, "encoder.d_model", h.enc_d_model));
  MSST_TRY(u32(g, "encoder.n_heads", h.enc_n_heads));
  // Defaults to the head count read just above, so these two lines must keep their order.
  MSST_TRY(opt_u32(g, "encoder.n_kv_heads", h.enc_n_heads, h.enc_n_kv_heads));
  MSST_TRY(u32(g, "encoder.head_dim", h.enc_head_dim));
  MSST_TRY(u32(g, "encoder.ffn_dim", h.enc_ffn_dim));
  MSST_TRY(str(g, "encoder.activation", h.enc_activation));
  MSST_TRY(transcribe_kv_req_f32(g, family_key("encoder.frame_ms").c_str(), kLabel, h.frame_ms));
  MSST_TRY(u32(g, "encoder.frame_len", h.frame_len));
  MSST_TRY(moonshine::kv_req_int_array(g, family_key("encoder.sliding_windows").c_str(), kLabel, h.sliding_windows));
  MSST_TRY(u32(g, "decoder.n_layers", h.dec_n_layers));
  MSST_TRY(u32(g, "decoder.d_model", h.dec_d_model));
  MSST_TRY(u32(g, "decoder.n_heads", h.dec_n_heads));
  MSST_TRY(opt_u32(g, "decoder.n_kv_heads", h.dec_n_heads, h.dec_n_kv_heads));
  MSST_TRY(u32(g, "decoder.head_dim", h.dec_head_dim));
  MSST_TRY(u32(g, "decoder.ffn_dim", h.dec_ffn_dim));
  MSST_TRY(str(g, "decoder.activation", h.dec_activation));
  MSST_TRY(u32(g, "decoder.vocab_size", h.vocab_size));
  MSST_TRY(u32(g, "decoder.max_position_embeddings", h.max_position_embeddings));
  MSST_TRY(opt_bool(g, "decoder.tie_word_embeddings", false, h.tie_word_embeddings));
  MSST_TRY(u32(g, "bos_token_id", h.bos_token_id));
  MSST_TRY(u32(g, "eos_token_id", h.eos_token_id));
  MSST_TRY(u32(g, "pad_token_id", h.pad_token_id));
  MSST_TRY(u32(g, "decoder_start_token_id", h.decoder_start_token_id));
  // The defaults given here repeat the struct's initialisers; change both together.
  MSST_TRY(opt_f32(g, "partial_rotary_factor", 0.8f, h.partial_rotary_factor));
  MSST_TRY(opt_f32(g, "rope_theta", 10000.0f, h.rope_theta));
  MSST_TRY(opt_bool(g, "attention_bias", false, h.attention_bias));
  MSST_TRY(opt_u32(g, "pad_head_dim_to_multiple_of", 0, h.pad_head_dim_to_multiple_of));
  MSST_TRY(opt_f32(g, "cmvn_eps", 1e-6f, h.cmvn_eps));
  // Without the key this copies enc_d_model, which must therefore be read first, and the agreement
  // check in validate then passes by itself.
  MSST_TRY(opt_u32(g, "encoder_hidden_size", h.enc_d_model, h.encoder_hidden_size));
  MSST_TRY(opt_bool(g, "adapter_has_proj", false, h.adapter_has_proj));
  MSST_TRY(transcribe_kv_req_str(g, "stt.frontend.type", kLabel, h.frontend_type));
  MSST_TRY(req_u32(g, "stt.frontend.sample_rate", h.sample_rate));
  MSST_TRY(transcribe_kv_opt_bool(g, "stt.capability.lang_detect", kLabel, false, h.cap_lang_detect));
  MSST_TRY(transcribe_kv_opt_bool(g, "stt.capability.translate", kLabel, false, h.cap_translate));
  MSST_TRY(transcribe_kv_opt_bool(g, "stt.capability.timestamps", kLabel, false, h.cap_timestamps));
  // Unlike the other capabilities, streaming counts as present when the file does not mention it.
  MSST_TRY(transcribe_kv_opt_bool(g, "stt.capability.streaming", kLabel, true, h.cap_streaming));
  return TRANSCRIBE_OK;
}

bool positive(std::initializer_list<std::int32_t> values) {
  for (const std::int32_t v : values) {
    if (v <= 0) return false;
  }
  return true;
}

// The samples behind one encoder frame (4 · frame_len) are held in 32 bits.
constexpr std::int32_t kMaxFrameLen = std::numeric_limits<std::int32_t>::max() / 4;

// Returns at the first broken rule with one message. Later checks build on earlier ones, so their
// order matters.
transcribe_status validate(const MoonshineStreamingHParams& h) {
  if (!positive({h.enc_n_layers, h.enc_d_model, h.enc_n_heads, h.enc_head_dim, h.enc_ffn_dim})) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine_streaming: encoder hparams must be positive");
  }
  // The product is taken in 64 bits: 65536 heads of 65536 values would wrap to 0 in 32 bits and
  // pass. The encoder may be wider than its heads together, for example 320 against 8 * 36 = 288,
  // because the output projection maps back to the model width.
  if (std::int64_t{h.enc_d_model} < std::int64_t{h.enc_n_heads} * h.enc_head_dim) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)",
                h.enc_d_model, h.enc_n_heads, h.enc_head_dim);
  }
  if (!positive({h.dec_n_layers, h.dec_d_model, h.dec_n_heads, h.dec_head_dim, h.dec_ffn_dim, h.max_position_embeddings,
                 h.vocab_size})) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine_streaming: decoder hparams must be positive");
  }
  // The decoder is stricter than the encoder: its heads must fill the model width exactly, so 320
  // with 8 heads requires a head_dim of 40.
  if (std::int64_t{h.dec_d_model} != std::int64_t{h.dec_n_heads} * h.dec_head_dim) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)",
                h.dec_d_model, h.dec_n_heads, h.dec_head_dim);
  }
  // The encoder graph applies GELU unconditionally, so another activation would load and give
  // wrong results without any error.
  if (h.enc_activation != "gelu") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
                h.enc_activation.c_str());
  }
  if (h.dec_activation != "silu") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
                h.dec_activation.c_str());
  }
  if (h.tie_word_embeddings) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a separate "
                "proj_out.weight)");
  }
  if (h.attention_bias) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine_streaming: attention_bias=true is not supported");
  }
  // Written as a negated range so that NaN, for which both comparisons are false, is rejected too.
  if (!(h.partial_rotary_factor > 0.0f && h.partial_rotary_factor <= 1.0f)) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine_streaming: invalid partial_rotary_factor=%g (expected (0, 1])",
                static_cast<double>(h.partial_rotary_factor));
  }
  // The encoder graph takes samples directly as input, so a file expecting computed features
  // cannot be run.
  if (h.frontend_type != "raw") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")",
                h.frontend_type.c_str());
  }
  if (h.sample_rate != 16000) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)",
                h.sample_rate);
  }
  // The upper limit is 536870911, and four times that is 2147483644, just inside the signed 32-bit
  // range. A zero would also break the divisions that count frames.
  if (h.frame_len <= 0 || h.frame_len > kMaxFrameLen) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine_streaming: invalid encoder frame_len=%d", h.frame_len);
  }
  // encode_window reads two entries per layer without a bounds test, so a shorter list would be
  // read past its end. The layer count is known to be positive here, so the cast to an unsigned
  // type cannot wrap.
  if (h.sliding_windows.size() != 2 * static_cast<std::size_t>(h.enc_n_layers)) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                h.sliding_windows.size(), h.enc_n_layers);
  }
  if (h.encoder_hidden_size != h.enc_d_model) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                h.encoder_hidden_size, h.enc_d_model);
  }
  // Ruling out negatives first leaves only the upper bound for the loop below.
  if (h.bos_token_id < 0 || h.eos_token_id < 0 || h.pad_token_id < 0 || h.decoder_start_token_id < 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine_streaming: special token IDs must be set");
  }
  // The start and end ids index the token embedding and the head, so they must name rows of it.
  for (const std::int32_t id : {h.decoder_start_token_id, h.eos_token_id, h.bos_token_id, h.pad_token_id}) {
    // Ids run from 0 to vocab_size - 1, so an id equal to vocab_size is already out of range.
    if (id >= h.vocab_size) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine_streaming: special token id %d out of range (vocab_size=%d)", id,
                  h.vocab_size);
    }
  }
  // Heads padded beyond the model width would only multiply the attention's memory.
  if (h.pad_head_dim_to_multiple_of < 0 || h.pad_head_dim_to_multiple_of > h.dec_d_model) {
    // Zero is allowed and is the default. The limit is the decoder's width, although the encoder's
    // attention uses the same setting.
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine_streaming: pad_head_dim_to_multiple_of=%d outside [0, d_model=%d]",
                h.pad_head_dim_to_multiple_of, h.dec_d_model);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// A null context is refused without a log line.
transcribe_status read_hparams(const gguf_context* gguf, MoonshineStreamingHParams& h) {
  if (gguf == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // A failure here or in validate leaves h partly or wholly filled, so its contents must not be
  // used unless the status is TRANSCRIBE_OK.
  MSST_TRY(read_keys(gguf, h));
  return validate(h);
}

// Rotary embedding turns values in pairs, so the count has to be even. A head_dim of 52 with
// factor 0.8 gives 41.6, truncated to 41 and lowered to 40; the other 12 values stay unrotated.
std::int32_t rotary_dims(std::int32_t head_dim, float factor) {
  return static_cast<std::int32_t>(static_cast<float>(head_dim) * factor) & ~1;
}

}  // namespace transcribe::moonshine_streaming
