/*
 * Fills the hyperparameters of a moonshine model from a GGUF file's metadata and refuses settings
 * that the rest of the family cannot run. read_hparams reads the keys first and checks them
 * afterwards, so the checks see a struct in which each key has been read or given its default. The
 * checks are themselves ordered: later ones divide by or index into values that earlier ones have
 * bounded, so a new check belongs after those it relies on. rotary_dims stands apart as plain
 * arithmetic on a head's width.
 */
#include "speech-engine/families/moonshine/moonshine_hparams.h"

#include "speech-engine/blocks/moonshine/kv_keys.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/loader/kv_readers.h"
#include "speech-engine/families/moonshine/moonshine_try.h"

namespace transcribe::moonshine {
namespace {

// UINT32 keys are held in signed 32-bit fields; the core reader refuses a value above INT32_MAX
// rather than let it wrap negative.
transcribe_status req_u32(const gguf_context* gguf, const char* key, std::int32_t& out) {
  return transcribe_kv_req_u32_i32(gguf, key, kLabel, out);
}

// Required keys end the read with an error, while optional ones pass their default just before the
// output field. Values are stored as found; ranges and combinations are left to validate.
transcribe_status read_keys(const gguf_context* g, MoonshineHParams& h) {
  MOONSHINE_TRY(req_u32(g, "stt.moonshine.encoder.n_layers", h.enc_n_layers));
  MOONSHINE_TRY(req_u32(g, "stt.moonshine.encoder.d_model", h.enc_d_model));
  MOONSHINE_TRY(req_u32(g, "stt.moonshine.encoder.n_heads", h.enc_n_heads));
  // The default is the head count read just before, so these two reads must keep their order. A
  // file with 8 heads and no n_kv_heads key gets 8, one key/value head per query head.
  MOONSHINE_TRY(kv_opt_u32(g, "stt.moonshine.encoder.n_kv_heads", kLabel, h.enc_n_heads, h.enc_n_kv_heads));
  MOONSHINE_TRY(req_u32(g, "stt.moonshine.encoder.ffn_dim", h.enc_ffn_dim));
  MOONSHINE_TRY(transcribe_kv_req_str(g, "stt.moonshine.encoder.activation", kLabel, h.enc_activation));
  MOONSHINE_TRY(req_u32(g, "stt.moonshine.decoder.n_layers", h.dec_n_layers));
  MOONSHINE_TRY(req_u32(g, "stt.moonshine.decoder.d_model", h.dec_d_model));
  MOONSHINE_TRY(req_u32(g, "stt.moonshine.decoder.n_heads", h.dec_n_heads));
  // Falls back on the decoder's own head count in the same way, so dec_n_heads has to be filled by
  // now.
  MOONSHINE_TRY(kv_opt_u32(g, "stt.moonshine.decoder.n_kv_heads", kLabel, h.dec_n_heads, h.dec_n_kv_heads));
  MOONSHINE_TRY(req_u32(g, "stt.moonshine.decoder.ffn_dim", h.dec_ffn_dim));
  MOONSHINE_TRY(transcribe_kv_req_str(g, "stt.moonshine.decoder.activation", kLabel, h.dec_activation));
  MOONSHINE_TRY(req_u32(g, "stt.moonshine.decoder.vocab_size", h.vocab_size));
  MOONSHINE_TRY(req_u32(g, "stt.moonshine.decoder.max_position_embeddings", h.max_position_embeddings));
  // A missing key counts as tied, which is what validate requires; only an explicit false stops
  // the load.
  MOONSHINE_TRY(
      transcribe_kv_opt_bool(g, "stt.moonshine.decoder.tie_word_embeddings", kLabel, true, h.tie_word_embeddings));
  MOONSHINE_TRY(req_u32(g, "stt.moonshine.bos_token_id", h.bos_token_id));
  MOONSHINE_TRY(req_u32(g, "stt.moonshine.eos_token_id", h.eos_token_id));
  MOONSHINE_TRY(req_u32(g, "stt.moonshine.pad_token_id", h.pad_token_id));
  MOONSHINE_TRY(req_u32(g, "stt.moonshine.decoder_start_token_id", h.decoder_start_token_id));
  MOONSHINE_TRY(transcribe_kv_opt_f32(g, "stt.moonshine.partial_rotary_factor", kLabel, 0.9f, h.partial_rotary_factor));
  MOONSHINE_TRY(transcribe_kv_opt_f32(g, "stt.moonshine.rope_theta", kLabel, 10000.0f, h.rope_theta));
  MOONSHINE_TRY(transcribe_kv_opt_bool(g, "stt.moonshine.attention_bias", kLabel, false, h.attention_bias));
  MOONSHINE_TRY(kv_opt_u32(g, "stt.moonshine.pad_head_dim_to_multiple_of", kLabel, 0, h.pad_head_dim_to_multiple_of));
  // The three stem arrays are taken at whatever length the file gives them. Nothing may index them
  // until validate has compared their sizes with 3.
  MOONSHINE_TRY(kv_req_int_array(g, "stt.moonshine.conv_stem.channels", kLabel, h.conv_stem_channels));
  MOONSHINE_TRY(kv_req_int_array(g, "stt.moonshine.conv_stem.kernel_sizes", kLabel, h.conv_stem_kernel_sizes));
  MOONSHINE_TRY(kv_req_int_array(g, "stt.moonshine.conv_stem.strides", kLabel, h.conv_stem_strides));
  // The default of 1 is also the one group count that validate accepts, so a file without this key
  // still loads.
  MOONSHINE_TRY(kv_opt_u32(g, "stt.moonshine.conv_stem.groupnorm_num_groups", kLabel, 1, h.groupnorm_num_groups));
  MOONSHINE_TRY(transcribe_kv_opt_f32(g, "stt.moonshine.conv_stem.groupnorm_eps", kLabel, 1e-5f, h.groupnorm_eps));
  MOONSHINE_TRY(transcribe_kv_req_str(g, "stt.frontend.type", kLabel, h.frontend_type));
  MOONSHINE_TRY(req_u32(g, "stt.frontend.sample_rate", h.sample_rate));
  // Capability flags default to false, so a file that says nothing claims no language detection,
  // translation or timestamps.
  MOONSHINE_TRY(transcribe_kv_opt_bool(g, "stt.capability.lang_detect", kLabel, false, h.cap_lang_detect));
  MOONSHINE_TRY(transcribe_kv_opt_bool(g, "stt.capability.translate", kLabel, false, h.cap_translate));
  MOONSHINE_TRY(transcribe_kv_opt_bool(g, "stt.capability.timestamps", kLabel, false, h.cap_timestamps));
  return TRANSCRIBE_OK;
}

// Zero is refused along with negatives, because these values go on to be divisors and sizes: {6,
// 288, 0, 1152} fails at its third entry. An empty list passes.
bool positive(std::initializer_list<std::int32_t> values) {
  for (const std::int32_t v : values) {
    if (v <= 0) return false;
  }
  return true;
}

// A stem entry that no convolution can use (a kernel or stride below 1, a channel count below 1)
// would divide by zero or build an empty tensor.
bool stem_usable(const MoonshineHParams& h) {
  // The fixed bound of 3 relies on the size check in validate having passed; run on shorter
  // arrays, this loop would read past their end.
  for (std::size_t i = 0; i < 3; ++i) {
    if (h.conv_stem_kernel_sizes[i] < 1 || h.conv_stem_strides[i] < 1 || h.conv_stem_channels[i] < 1) return false;
  }
  return true;
}

// Stops at the first rule that does not hold, so a file with several bad settings reports one of
// them per load. The struct is only read here, never corrected.
transcribe_status validate(const MoonshineHParams& h) {
  // This has to come before the remainder below, where a head count of zero would divide by zero.
  if (!positive({h.enc_n_layers, h.enc_d_model, h.enc_n_heads, h.enc_ffn_dim})) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine: encoder hparams must be positive");
  }
  // Each head takes an equal slice of the width. A width of 288 with 8 heads gives 36 apiece,
  // while 7 heads would leave a remainder of 1 and is refused.
  if (h.enc_d_model % h.enc_n_heads != 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine: enc d_model (%d) not divisible by n_heads (%d)", h.enc_d_model,
                h.enc_n_heads);
  }
  // Besides guarding the decoder's own remainder, this makes the position count positive, which
  // the decoding loops use as their cap and load uses to derive the longest audio.
  if (!positive(
          {h.dec_n_layers, h.dec_d_model, h.dec_n_heads, h.dec_ffn_dim, h.max_position_embeddings, h.vocab_size})) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine: decoder hparams must be positive");
  }
  if (h.dec_d_model % h.dec_n_heads != 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine: dec d_model (%d) not divisible by n_heads (%d)", h.dec_d_model,
                h.dec_n_heads);
  }
  // The encoder pass also leans on this equality: it sizes its host copy of the encoder output by
  // the decoder width.
  if (h.enc_d_model != h.dec_d_model) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch", h.enc_d_model,
                h.dec_d_model);
  }
  if (h.enc_activation != "gelu") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine: only \"gelu\" encoder activation is supported (got \"%s\")",
                h.enc_activation.c_str());
  }
  if (h.dec_activation != "silu") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine: only \"silu\" decoder activation is supported (got \"%s\")",
                h.dec_activation.c_str());
  }
  if (!h.tie_word_embeddings) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head "
                "tensor)");
  }
  if (h.attention_bias) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
  }
  // Written as a negated range so that NaN is refused too: both comparisons are false for NaN,
  // which makes the whole condition true. Testing for <= 0 or > 1 instead would let it through.
  if (!(h.partial_rotary_factor > 0.0f && h.partial_rotary_factor <= 1.0f)) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine: invalid partial_rotary_factor=%g (expected (0, 1])",
                static_cast<double>(h.partial_rotary_factor));
  }
  if (h.frontend_type != "raw") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine: unsupported frontend type \"%s\" (only \"raw\")",
                h.frontend_type.c_str());
  }
  if (h.sample_rate != 16000) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine: unsupported sample_rate=%d (only 16000 Hz)", h.sample_rate);
  }
  // Has to run before the next two checks, which index entries 0 to 2 directly.
  if (h.conv_stem_channels.size() != 3 || h.conv_stem_kernel_sizes.size() != 3 || h.conv_stem_strides.size() != 3) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
                h.conv_stem_channels.size(), h.conv_stem_kernel_sizes.size(), h.conv_stem_strides.size());
  }
  // Only the outer two channel counts are tied to the model width. With a width of 288, [288, 576,
  // 288] passes and [288, 576, 576] is refused; the middle count need only be at least 1.
  if (h.conv_stem_channels[0] != h.enc_d_model || h.conv_stem_channels[2] != h.enc_d_model) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d",
                h.conv_stem_channels[0], h.conv_stem_channels[1], h.conv_stem_channels[2], h.enc_d_model);
  }
  if (!stem_usable(h)) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "moonshine: conv stem kernel sizes [%d, %d, %d], strides [%d, %d, %d] and channels must be positive",
                h.conv_stem_kernel_sizes[0], h.conv_stem_kernel_sizes[1], h.conv_stem_kernel_sizes[2],
                h.conv_stem_strides[0], h.conv_stem_strides[1], h.conv_stem_strides[2]);
  }
  if (h.groupnorm_num_groups != 1) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine: only num_groups=1 GroupNorm is supported (got %d)",
                h.groupnorm_num_groups);
  }
  if (h.bos_token_id < 0 || h.eos_token_id < 0 || h.pad_token_id < 0 || h.decoder_start_token_id < 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine: special token IDs must be set");
  }
  // The start and end ids index the token embedding, so they must name rows of it.
  if (const transcribe_status status =
          transcribe_check_token_ids(kLabel, h.vocab_size,
                                     {{"stt.moonshine.decoder_start_token_id", h.decoder_start_token_id},
                                      {"stt.moonshine.eos_token_id", h.eos_token_id},
                                      {"stt.moonshine.bos_token_id", h.bos_token_id},
                                      {"stt.moonshine.pad_token_id", h.pad_token_id}});
      status != TRANSCRIBE_OK) {
    return status;
  }
  // Heads padded beyond the model width would only multiply the attention's memory.
  if (h.pad_head_dim_to_multiple_of < 0 || h.pad_head_dim_to_multiple_of > h.enc_d_model) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine: pad_head_dim_to_multiple_of=%d outside [0, d_model=%d]",
                h.pad_head_dim_to_multiple_of, h.enc_d_model);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// A null context is an argument error and leaves h untouched. After a failed read or check, h may
// hold some of the file's values and must not be used.
transcribe_status read_hparams(const gguf_context* gguf, MoonshineHParams& h) {
  if (gguf == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  MOONSHINE_TRY(read_keys(gguf, h));
  return validate(h);
}

// The product is truncated towards zero and its lowest bit cleared, because rotary embedding turns
// dimensions in pairs and needs an even count. A head of 48 with factor 0.9 gives 43.2, then 43,
// then 42.
std::int32_t rotary_dims(std::int32_t head_dim, float factor) {
  return static_cast<std::int32_t>(static_cast<float>(head_dim) * factor) & ~1;
}

}  // namespace transcribe::moonshine
