/*
 * Fills the hyperparameter struct from a GGUF file's keys and refuses combinations the graphs
 * cannot run. Thin typed readers attach the family label, one function per key group calls them in
 * sequence, and the check functions then compare the stored values, some of them across groups.
 * The first status that is not OK ends the work and goes straight back to the caller. The struct
 * is written as keys are read, so after a failure it may be half filled. The token ids and the
 * tokenizer's vocabulary size are not set here.
 */
#include "speech-engine/families/funasr_nano/funasr_nano_hparams.h"
#include "speech-engine/families/funasr_nano/funasr_nano_model.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/loader/kv_readers.h"

namespace transcribe::funasr_nano {
namespace {

// Returns from the enclosing function on failure, so it fits only functions that return
// transcribe_status. The expression is evaluated once, and the do/while(false) wrapper makes the
// macro a single statement that can stand under an unbraced if.
#define FUNASR_TRY(expression)                                                \
  do {                                                                        \
    if (transcribe_status status_ = (expression); status_ != TRANSCRIBE_OK) { \
      return status_;                                                         \
    }                                                                         \
  } while (false)

// UINT32 keys are held in signed 32-bit fields; the core reader refuses a value above INT32_MAX
// rather than let it wrap negative.
transcribe_status u32(const gguf_context* gguf, const std::string& key, std::int32_t& out) {
  return transcribe_kv_req_u32_i32(gguf, key.c_str(), kLabel, out);
}

transcribe_status str(const gguf_context* gguf, const std::string& key, std::string& out) {
  return transcribe_kv_req_str(gguf, key.c_str(), kLabel, out);
}

transcribe_status f32(const gguf_context* gguf, const std::string& key, float& out) {
  return transcribe_kv_req_f32(gguf, key.c_str(), kLabel, out);
}

// Unlike the required readers above, this one takes a fallback for a key the file leaves out, so
// each caller's fallback decides how such a file behaves.
transcribe_status flag(const gguf_context* gguf, const std::string& key, bool fallback, bool& out) {
  return transcribe_kv_opt_bool(gguf, key.c_str(), kLabel, fallback, out);
}

// The prefix and the short name make the full key, such as "stt.funasr_nano.encoder.n_blocks". The
// order of the calls decides which of several bad keys is reported.
transcribe_status read_encoder(const gguf_context* g, FunAsrNanoHParams& h) {
  const std::string p = "stt.funasr_nano.encoder.";
  FUNASR_TRY(u32(g, p + "n_blocks", h.enc_n_blocks));
  FUNASR_TRY(u32(g, p + "tp_blocks", h.enc_tp_blocks));
  FUNASR_TRY(u32(g, p + "d_model", h.enc_d_model));
  FUNASR_TRY(u32(g, p + "d_input", h.enc_d_input));
  FUNASR_TRY(u32(g, p + "n_heads", h.enc_n_heads));
  FUNASR_TRY(u32(g, p + "d_ff", h.enc_d_ff));
  FUNASR_TRY(u32(g, p + "kernel_size", h.enc_kernel));
  FUNASR_TRY(u32(g, p + "sanm_shift", h.enc_sanm_shift));
  FUNASR_TRY(str(g, p + "attention_type", h.enc_attention_type));
  return flag(g, p + "normalize_before", true, h.enc_normalize_before);
}

// No check refuses an n_blocks of 0: adaptor() then outputs a copy of its second projection.
transcribe_status read_adaptor(const gguf_context* g, FunAsrNanoHParams& h) {
  const std::string p = "stt.funasr_nano.adaptor.";
  FUNASR_TRY(u32(g, p + "n_blocks", h.ad_n_blocks));
  FUNASR_TRY(u32(g, p + "encoder_dim", h.ad_encoder_dim));
  FUNASR_TRY(u32(g, p + "llm_dim", h.ad_llm_dim));
  FUNASR_TRY(u32(g, p + "pre_ffn_dim", h.ad_pre_ffn_dim));
  FUNASR_TRY(u32(g, p + "block_ffn_dim", h.ad_block_ffn_dim));
  FUNASR_TRY(u32(g, p + "n_heads", h.ad_n_heads));
  FUNASR_TRY(u32(g, p + "d_head", h.ad_d_head));
  FUNASR_TRY(f32(g, p + "layer_norm_eps", h.ad_layer_norm_eps));
  FUNASR_TRY(str(g, p + "activation", h.ad_activation));
  FUNASR_TRY(u32(g, p + "downsample_rate", h.ad_downsample_rate));
  return flag(g, p + "use_low_frame_rate", true, h.ad_use_low_frame_rate);
}

transcribe_status read_decoder(const gguf_context* g, FunAsrNanoHParams& h) {
  const std::string p = "stt.funasr_nano.decoder.";
  FUNASR_TRY(u32(g, p + "n_layers", h.dec_n_layers));
  FUNASR_TRY(u32(g, p + "hidden_size", h.dec_hidden));
  FUNASR_TRY(u32(g, p + "intermediate_size", h.dec_intermediate));
  FUNASR_TRY(u32(g, p + "n_heads", h.dec_n_heads));
  FUNASR_TRY(u32(g, p + "n_kv_heads", h.dec_n_kv_heads));
  FUNASR_TRY(u32(g, p + "head_dim", h.dec_head_dim));
  FUNASR_TRY(u32(g, p + "vocab_size", h.dec_vocab_size));
  // Bounded right after reading rather than in check_decoder, so a context that is too short is
  // reported before a problem in the keys below.
  FUNASR_TRY(u32(g, p + "max_position_embeddings", h.dec_max_positions));
  // A run needs its prompt (one token at least) and the generation reserve inside the context.
  FUNASR_TRY(transcribe_kv_at_least(kLabel, (p + "max_position_embeddings").c_str(), h.dec_max_positions,
                                    kGenerationReserve + 1));
  FUNASR_TRY(f32(g, p + "rms_norm_eps", h.dec_rms_norm_eps));
  FUNASR_TRY(f32(g, p + "rope_theta", h.dec_rope_theta));
  // A file without this key counts as tied, the only setting check_decoder accepts.
  FUNASR_TRY(flag(g, p + "tie_word_embeddings", true, h.dec_tie_word_embeddings));
  return str(g, p + "activation", h.dec_activation);
}

// These keys sit under "stt.frontend." without the family's name. apply_cmvn is the one switch
// that falls back to false, since check_run_safety refuses true and a file that omits the key must
// still load.
transcribe_status read_frontend(const gguf_context* g, FunAsrNanoHParams& h) {
  const std::string p = "stt.frontend.";
  FUNASR_TRY(str(g, p + "type", h.fe_type));
  FUNASR_TRY(u32(g, p + "num_mels", h.fe_num_mels));
  FUNASR_TRY(u32(g, p + "sample_rate", h.fe_sample_rate));
  FUNASR_TRY(u32(g, p + "n_fft", h.fe_n_fft));
  FUNASR_TRY(u32(g, p + "win_length", h.fe_win_length));
  FUNASR_TRY(u32(g, p + "hop_length", h.fe_hop_length));
  FUNASR_TRY(str(g, p + "window", h.fe_window));
  FUNASR_TRY(str(g, p + "normalize", h.fe_normalize));
  FUNASR_TRY(str(g, p + "fbank_style", h.fe_fbank_style));
  FUNASR_TRY(f32(g, p + "dither", h.fe_dither));
  FUNASR_TRY(flag(g, p + "upscale_samples", true, h.fe_upscale_samples));
  FUNASR_TRY(flag(g, p + "snip_edges", true, h.fe_snip_edges));
  FUNASR_TRY(u32(g, p + "lfr_m", h.fe_lfr_m));
  FUNASR_TRY(u32(g, p + "lfr_n", h.fe_lfr_n));
  return flag(g, p + "apply_cmvn", false, h.fe_apply_cmvn);
}

transcribe_status check_encoder_and_adaptor(const FunAsrNanoHParams& h) {
  // n_blocks counts the separate first layer, so 2 is the least that leaves one for the main
  // stack. tp_blocks may be 0, as run_stack passes x through an empty stack. An odd kernel has a
  // middle position, as 11 = 5 + 1 + 5; an even one has none.
  if (h.enc_n_blocks < 2 || h.enc_tp_blocks < 0 || h.enc_d_model < 1 || h.enc_d_input < 1 || h.enc_n_heads < 1 ||
      h.enc_d_ff < 1 || h.enc_kernel < 1 || h.enc_kernel % 2 == 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "funasr_nano: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d "
                "d_ff=%d kernel=%d \xE2\x80\x94 kernel must be positive and odd)",
                h.enc_n_blocks, h.enc_tp_blocks, h.enc_d_model, h.enc_d_input, h.enc_n_heads, h.enc_d_ff, h.enc_kernel);
  }
  // n_heads is at least 1 by now, so the remainder cannot divide by zero. A width of 512 splits
  // into 4 heads of 128, but 6 heads would leave 2 over.
  if (h.enc_d_model % h.enc_n_heads != 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "funasr_nano: encoder d_model (%d) not divisible by n_heads (%d)",
                h.enc_d_model, h.enc_n_heads);
  }
  // Widened before multiplying, since two large 32-bit values could overflow. For example, 80 mels
  // with 7 stacked frames need a d_input of 560. As d_input is at least 1 and the reader lets no
  // negative through, a match also proves that num_mels and lfr_m are both positive.
  const std::int64_t stacked = std::int64_t{h.fe_num_mels} * h.fe_lfr_m;
  if (h.enc_d_input != stacked) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "funasr_nano: encoder d_input (%d) must equal num_mels (%d) \xC3\x97 lfr_m (%d) = %lld", h.enc_d_input,
                h.fe_num_mels, h.fe_lfr_m, static_cast<long long>(stacked));
  }
  if (h.enc_attention_type != "sanm") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "funasr_nano: unsupported encoder attention type \"%s\"",
                h.enc_attention_type.c_str());
  }
  // adaptor_self_attn reshapes llm_dim into n_heads by d_head, which needs the exact product. One
  // message serves the three conditions, so it also appears when a head count or size is 0.
  if (h.ad_n_heads < 1 || h.ad_d_head < 1 || std::int64_t{h.ad_n_heads} * h.ad_d_head != h.ad_llm_dim) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "funasr_nano: adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)",
                h.ad_llm_dim, h.ad_n_heads, h.ad_d_head);
  }
  // adaptor() calls ggml_relu directly, so another activation would run without an error and give
  // wrong frames.
  if (h.ad_activation != "relu") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "funasr_nano: unsupported adaptor activation \"%s\" (only \"relu\" is implemented)",
                h.ad_activation.c_str());
  }
  return TRANSCRIBE_OK;
}

transcribe_status check_decoder(const FunAsrNanoHParams& h) {
  if (h.dec_n_layers < 1 || h.dec_hidden < 1 || h.dec_n_heads < 1 || h.dec_n_kv_heads < 1 || h.dec_head_dim < 1 ||
      h.dec_intermediate < 1) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "funasr_nano: decoder hparams must be positive");
  }
  // Each key/value head serves an equal group of query heads: 16 over 8 gives groups of 2, while
  // 16 over 6 does not divide. hidden_size need not equal n_heads * head_dim, because head_dim has
  // its own key.
  if (h.dec_n_heads % h.dec_n_kv_heads != 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "funasr_nano: dec n_heads (%d) not divisible by n_kv_heads (%d)",
                h.dec_n_heads, h.dec_n_kv_heads);
  }
  // Two names for the same function, x * sigmoid(x).
  if (h.dec_activation != "silu" && h.dec_activation != "swish") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "funasr_nano: unsupported decoder activation \"%s\"",
                h.dec_activation.c_str());
  }
  if (!h.dec_tie_word_embeddings) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses "
                "dec.token_embd.weight as the lm_head)");
  }
  // Adaptor frames take the place of token embeddings in the prompt, so both must have the same
  // width.
  if (h.ad_llm_dim != h.dec_hidden) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "funasr_nano: adaptor.llm_dim (%d) != decoder.hidden_size (%d)", h.ad_llm_dim,
                h.dec_hidden);
  }
  return TRANSCRIBE_OK;
}

// Each string has one accepted value, matched exactly and with case. They describe how the
// features are made, and a mismatch would not show up in any tensor shape.
transcribe_status check_frontend(const FunAsrNanoHParams& h) {
  if (h.fe_type != "kaldi_fbank_lfr") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "funasr_nano: unsupported frontend type \"%s\"", h.fe_type.c_str());
  }
  if (h.fe_window != "hamming") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "funasr_nano: unsupported frontend window \"%s\"", h.fe_window.c_str());
  }
  if (h.fe_normalize != "none") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "funasr_nano: unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN was dropped "
                "at convert)",
                h.fe_normalize.c_str());
  }
  if (h.fe_fbank_style != "kaldi_htk") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "funasr_nano: unsupported fbank_style \"%s\"", h.fe_fbank_style.c_str());
  }
  return TRANSCRIBE_OK;
}

// Checks beyond the file's own rules: each guards a run against what the file could not carry.
transcribe_status check_run_safety(const FunAsrNanoHParams& h) {
  // The encoder output is uploaded as the adaptor input; another width would overrun it.
  if (h.ad_encoder_dim != h.enc_d_model) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "funasr_nano: adaptor.encoder_dim (%d) != encoder d_model (%d)",
                h.ad_encoder_dim, h.enc_d_model);
  }
  // The file carries no CMVN statistics, so the switch would normalise with nothing.
  if (h.fe_apply_cmvn) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "funasr_nano: stt.frontend.apply_cmvn=true is not supported (the file carries no CMVN statistics)");
  }
  // Audio reaches every family at 16 kHz; features at another rate would be wrong.
  if (h.fe_sample_rate != kSampleRate) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "funasr_nano: frontend sample_rate %d unsupported (only %d Hz is implemented)", h.fe_sample_rate,
                kSampleRate);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status read_hparams(const gguf_context* gguf, FunAsrNanoHParams& h) {
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  FUNASR_TRY(read_encoder(gguf, h));
  FUNASR_TRY(read_adaptor(gguf, h));
  FUNASR_TRY(read_decoder(gguf, h));
  FUNASR_TRY(read_frontend(gguf, h));
  // The checks start only after the last reader, because this one compares d_input with num_mels
  // and lfr_m from the front-end group. Moved up beside read_encoder, it would see them still at 0
  // in a fresh struct and refuse a good file.
  FUNASR_TRY(check_encoder_and_adaptor(h));
  FUNASR_TRY(check_decoder(h));
  FUNASR_TRY(check_frontend(h));
  return check_run_safety(h);
}

#undef FUNASR_TRY

}  // namespace transcribe::funasr_nano
