/*
 * Reads the model's sizes and constants from the GGUF metadata into one record and refuses a file
 * whose values cannot work together. The groups are read in a fixed order, encoder, perception,
 * decoder, frontend, because the decoder step completes a width that the perception step may leave
 * open. The cross-checks come last, when all fields are filled. The first error stops the load and
 * is returned, leaving the record partly filled.
 */
#include "speech-engine/families/canary_qwen/canary_qwen_hparams.h"
#include "speech-engine/families/canary_qwen/canary_qwen_run.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/loader/kv_readers.h"

namespace transcribe::canary_qwen {
namespace {

// Returns from the enclosing function on the first status that is not OK, so it fits only
// functions returning transcribe_status. The do/while wrapper makes it a single statement, which
// keeps it correct under an if without braces.
#define CQ_TRY(expression)                                                    \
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

transcribe_status read_encoder(const gguf_context* g, CanaryQwenHParams& h) {
  CQ_TRY(req_u32(g, "stt.canary_qwen.encoder.n_layers", h.enc_n_layers));
  CQ_TRY(req_u32(g, "stt.canary_qwen.encoder.d_model", h.enc_d_model));
  CQ_TRY(req_u32(g, "stt.canary_qwen.encoder.n_heads", h.enc_n_heads));
  CQ_TRY(req_u32(g, "stt.canary_qwen.encoder.d_ff", h.enc_d_ff));
  CQ_TRY(req_u32(g, "stt.canary_qwen.encoder.conv_kernel", h.enc_conv_kernel));
  CQ_TRY(req_u32(g, "stt.canary_qwen.encoder.subsampling_factor", h.enc_subsampling_factor));
  CQ_TRY(req_u32(g, "stt.canary_qwen.encoder.subsampling_channels", h.enc_subsampling_channels));
  return req_u32(g, "stt.canary_qwen.encoder.pos_emb_max_len", h.enc_pos_emb_max_len);
}

// The output width may be absent, but the locator id is required.
transcribe_status read_perception(const gguf_context* g, CanaryQwenHParams& h) {
  constexpr char kOutputDim[] = "stt.canary_qwen.perception.output_dim";
  std::uint32_t output_dim = 0;
  // Tried quietly first, so that a key that is present but too large for the signed field is an
  // error, while one that cannot be read falls through to the decoder's width.
  if (transcribe_kv_try_u32(g, kOutputDim, output_dim) == TRANSCRIBE_KV_READ) {
    CQ_TRY(transcribe_kv_hold_u32(kLabel, kOutputDim, output_dim, h.perception_output_dim));
  } else {
    // A missing width is logged by the reader and then taken from the decoder.
    static_cast<void>(req_u32(g, kOutputDim, h.perception_output_dim));
    // Zero marks the width as open until read_decoder fills it in, whatever the failed read left
    // in the field.
    h.perception_output_dim = 0;
  }
  // Read as a signed integer, so a negative id is caught in check() and not here.
  if (transcribe_kv_try_int(g, "stt.canary_qwen.perception.audio_locator_id", h.audio_locator_id) !=
      TRANSCRIBE_KV_READ) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: missing or invalid stt.canary_qwen.perception.audio_locator_id", kLabel);
  }
  return TRANSCRIBE_OK;
}

transcribe_status read_decoder(const gguf_context* g, CanaryQwenHParams& h) {
  CQ_TRY(req_u32(g, "stt.canary_qwen.decoder.n_layers", h.dec_n_layers));
  CQ_TRY(req_u32(g, "stt.canary_qwen.decoder.hidden_size", h.dec_hidden_size));
  CQ_TRY(req_u32(g, "stt.canary_qwen.decoder.intermediate_size", h.dec_intermediate_size));
  CQ_TRY(req_u32(g, "stt.canary_qwen.decoder.n_heads", h.dec_n_heads));
  CQ_TRY(req_u32(g, "stt.canary_qwen.decoder.n_kv_heads", h.dec_n_kv_heads));
  CQ_TRY(req_u32(g, "stt.canary_qwen.decoder.head_dim", h.dec_head_dim));
  CQ_TRY(req_u32(g, "stt.canary_qwen.decoder.max_position_embeddings", h.dec_max_position_embeddings));
  // A run needs its prompt (one token at least) and the generation budget inside the context.
  CQ_TRY(transcribe_kv_at_least(kLabel, "stt.canary_qwen.decoder.max_position_embeddings",
                                h.dec_max_position_embeddings, kGenerationBudget + 1));
  // Also the upper bound for the audio placeholder id, and the length of the logits in the decoder
  // graphs.
  CQ_TRY(req_u32(g, "stt.canary_qwen.decoder.vocab_size", h.dec_vocab_size));
  CQ_TRY(transcribe_kv_req_f32(g, "stt.canary_qwen.decoder.rms_norm_eps", kLabel, h.dec_rms_norm_eps));
  CQ_TRY(transcribe_kv_req_f32(g, "stt.canary_qwen.decoder.rope_theta", kLabel, h.dec_rope_theta));
  // An optional key: a file without it counts as having tied embeddings.
  CQ_TRY(transcribe_kv_opt_bool(g, "stt.canary_qwen.decoder.tie_word_embeddings", kLabel, true,
                                h.dec_tie_word_embeddings));
  // Must follow the read of hidden_size above and the perception step. A stored width of 0 is
  // treated the same as a missing one.
  if (h.perception_output_dim == 0) h.perception_output_dim = h.dec_hidden_size;
  return TRANSCRIBE_OK;
}

// These keys sit under stt.frontend, without the family prefix that the encoder and decoder keys
// carry.
transcribe_status read_frontend(const gguf_context* g, CanaryQwenHParams& h) {
  CQ_TRY(req_u32(g, "stt.frontend.sample_rate", h.fe_sample_rate));
  CQ_TRY(req_u32(g, "stt.frontend.num_mels", h.fe_num_mels));
  CQ_TRY(req_u32(g, "stt.frontend.n_fft", h.fe_n_fft));
  CQ_TRY(req_u32(g, "stt.frontend.win_length", h.fe_win_length));
  CQ_TRY(req_u32(g, "stt.frontend.hop_length", h.fe_hop_length));
  CQ_TRY(transcribe_kv_req_f32(g, "stt.frontend.pre_emphasis", kLabel, h.fe_pre_emphasis));
  CQ_TRY(transcribe_kv_req_f32(g, "stt.frontend.f_min", kLabel, h.fe_f_min));
  CQ_TRY(transcribe_kv_req_f32(g, "stt.frontend.f_max", kLabel, h.fe_f_max));
  CQ_TRY(transcribe_kv_req_str(g, "stt.frontend.pad_mode", kLabel, h.fe_pad_mode));
  return transcribe_kv_req_str(g, "stt.frontend.normalize", kLabel, h.fe_normalize);
}

// The order matters: the divisors are proved positive before the remainder below uses one of them.
transcribe_status check(const CanaryQwenHParams& h) {
  // Both head counts are divisors (the grouping check below, the encoder's head width).
  if (h.dec_n_kv_heads < 1 || h.enc_n_heads < 1) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: dec.n_kv_heads (%d) and enc.n_heads (%d) must be positive", kLabel,
                h.dec_n_kv_heads, h.enc_n_heads);
  }
  // Each key/value head serves a whole group of query heads: 16 heads over 8 key/value heads make
  // groups of 2, while 16 over 6 leaves a remainder and is refused.
  if (h.dec_n_heads % h.dec_n_kv_heads != 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", kLabel,
                h.dec_n_heads, h.dec_n_kv_heads);
  }
  // The heads must split the hidden width exactly, for example 16 * 128 = 2048. The product is
  // taken in 64 bits so that large file values cannot wrap into a false match.
  if (std::int64_t{h.dec_n_heads} * h.dec_head_dim != h.dec_hidden_size) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", kLabel,
                h.dec_n_heads, h.dec_head_dim, h.dec_hidden_size);
  }
  // The projected audio frames take the place of rows in the prompt's embeddings, so both need the
  // same width. This holds by itself when the width was taken from the decoder.
  if (h.perception_output_dim != h.dec_hidden_size) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "%s: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM embedding stream",
                kLabel, h.perception_output_dim, h.dec_hidden_size);
  }
  // Together with the next test this limits the id to 0 through vocab_size - 1; for a vocabulary
  // of 1000 the highest accepted id is 999.
  if (h.audio_locator_id < 0) return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: audio_locator_id must be >= 0", kLabel);
  // The placeholder id is a row of the embedding matrix in every prompt.
  if (h.audio_locator_id >= h.dec_vocab_size) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: audio_locator_id (%d) must be below decoder vocab_size (%d)", kLabel,
                h.audio_locator_id, h.dec_vocab_size);
  }
  // The encoder graph builder tests the same two values. Refusing them here makes an unsupported
  // model fail at load and not at its first run, so support for another geometry has to be added
  // in both places.
  if (h.enc_subsampling_factor != 8 || h.fe_num_mels != 128) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: only subsampling_factor=8 num_mels=128 supported (got %d, %d)", kLabel,
                h.enc_subsampling_factor, h.fe_num_mels);
  }
  // The run frames the audio with these sizes and divides by the rate.
  if (h.fe_sample_rate < 1 || h.fe_n_fft < 1 || h.fe_win_length < 1 || h.fe_hop_length < 1) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: frontend sample_rate, n_fft, win_length and hop_length must be positive",
                kLabel);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// A null context is refused before any key is read. On any other status than OK the caller should
// discard h, since the groups read before the error have already been written into it.
transcribe_status read_hparams(const gguf_context* gguf, CanaryQwenHParams& h) {
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  CQ_TRY(read_encoder(gguf, h));
  CQ_TRY(read_perception(gguf, h));
  CQ_TRY(read_decoder(gguf, h));
  CQ_TRY(read_frontend(gguf, h));
  return check(h);
}

#undef CQ_TRY

}  // namespace transcribe::canary_qwen
