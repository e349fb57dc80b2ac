/*
 * Reads the Granite hyperparameters from GGUF metadata and refuses combinations the graph builders
 * could not run. read_hparams() runs the four section readers, then the checks, and returns the
 * first status that isn't OK. The readers write straight into the caller's struct, so after a
 * failure it may be partly filled and must not be used. The checks compare fields across sections,
 * which is why a value is read in one place and judged in another.
 */
#include "speech-engine/families/granite/granite_hparams.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/loader/kv_readers.h"

#include <cmath>
#include <initializer_list>
#include <set>

namespace transcribe::granite {
namespace {

// Returns from the enclosing function on the first bad status and evaluates the expression once.
// The do/while wrapper makes it a single statement, so it also works in an unbraced if.
#define GRANITE_TRY(expression)                                               \
  do {                                                                        \
    if (transcribe_status status_ = (expression); status_ != TRANSCRIBE_OK) { \
      return status_;                                                         \
    }                                                                         \
  } while (false)

// UINT32 keys are held in signed 32-bit fields; the core reader refuses a value above INT32_MAX
// rather than let it wrap negative.
transcribe_status u32(const gguf_context* gguf, const char* key, std::int32_t& out) {
  return transcribe_kv_req_u32_i32(gguf, key, kLabel, out);
}

transcribe_status read_encoder(const gguf_context* g, GraniteHParams& h) {
  GRANITE_TRY(transcribe_kv_opt_str(g, "stt.variant", kLabel, "", h.variant));
  GRANITE_TRY(u32(g, "stt.granite.encoder.n_layers", h.enc_n_layers));
  GRANITE_TRY(u32(g, "stt.granite.encoder.hidden", h.enc_hidden));
  GRANITE_TRY(u32(g, "stt.granite.encoder.n_heads", h.enc_n_heads));
  GRANITE_TRY(u32(g, "stt.granite.encoder.head_dim", h.enc_head_dim));
  GRANITE_TRY(u32(g, "stt.granite.encoder.input_dim", h.enc_input_dim));
  GRANITE_TRY(u32(g, "stt.granite.encoder.output_dim", h.enc_output_dim));
  GRANITE_TRY(u32(g, "stt.granite.encoder.feedforward_mult", h.enc_ff_mult));
  GRANITE_TRY(u32(g, "stt.granite.encoder.conv_kernel_size", h.enc_conv_kernel));
  GRANITE_TRY(u32(g, "stt.granite.encoder.conv_expansion", h.enc_conv_expansion));
  GRANITE_TRY(u32(g, "stt.granite.encoder.max_pos_emb", h.enc_max_pos_emb));
  GRANITE_TRY(u32(g, "stt.granite.encoder.context_size", h.enc_context_size));
  // Drops entries left by an earlier load when the same struct is reused.
  h.cat_hidden_layers.clear();
  // Only a wrong type is an error. Without the key the list stays empty, and the encoder output is
  // then just the last layer, of width enc_hidden.
  if (transcribe_kv_try_i32_array(g, "stt.granite.encoder.cat_hidden_layers", h.cat_hidden_layers) ==
      TRANSCRIBE_KV_WRONG_TYPE) {
    h.cat_hidden_layers.clear();
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite: stt.granite.encoder.cat_hidden_layers has wrong type");
  }
  return TRANSCRIBE_OK;
}

transcribe_status read_projector(const gguf_context* g, GraniteHParams& h) {
  GRANITE_TRY(u32(g, "stt.granite.projector.n_layers", h.prj_n_layers));
  GRANITE_TRY(u32(g, "stt.granite.projector.hidden", h.prj_hidden));
  GRANITE_TRY(u32(g, "stt.granite.projector.intermediate", h.prj_intermediate));
  GRANITE_TRY(u32(g, "stt.granite.projector.n_heads", h.prj_n_heads));
  GRANITE_TRY(u32(g, "stt.granite.projector.encoder_hidden_size", h.prj_encoder_hidden));
  GRANITE_TRY(u32(g, "stt.granite.projector.cross_attn_frequency", h.prj_cross_attn_frequency));
  // Kept as text here; check_projector() decides whether the graph can honour it, and does the
  // same for the position embedding type.
  GRANITE_TRY(transcribe_kv_req_str(g, "stt.granite.projector.hidden_act", kLabel, h.prj_hidden_act));
  GRANITE_TRY(transcribe_kv_req_f32(g, "stt.granite.projector.layer_norm_eps", kLabel, h.prj_layer_norm_eps));
  GRANITE_TRY(u32(g, "stt.granite.projector.max_pos_emb", h.prj_max_pos_emb));
  return transcribe_kv_req_str(g, "stt.granite.projector.position_embedding_type", kLabel,
                               h.prj_position_embedding_type);
}

transcribe_status read_decoder(const gguf_context* g, GraniteHParams& h) {
  GRANITE_TRY(u32(g, "stt.granite.decoder.n_layers", h.dec_n_layers));
  GRANITE_TRY(u32(g, "stt.granite.decoder.hidden_size", h.dec_hidden));
  GRANITE_TRY(u32(g, "stt.granite.decoder.intermediate_size", h.dec_intermediate));
  GRANITE_TRY(u32(g, "stt.granite.decoder.n_heads", h.dec_n_heads));
  GRANITE_TRY(u32(g, "stt.granite.decoder.n_kv_heads", h.dec_n_kv_heads));
  GRANITE_TRY(u32(g, "stt.granite.decoder.head_dim", h.dec_head_dim));
  GRANITE_TRY(transcribe_kv_req_str(g, "stt.granite.decoder.hidden_act", kLabel, h.dec_hidden_act));
  GRANITE_TRY(transcribe_kv_req_f32(g, "stt.granite.decoder.rms_norm_eps", kLabel, h.dec_rms_norm_eps));
  GRANITE_TRY(transcribe_kv_req_f32(g, "stt.granite.decoder.rope_theta", kLabel, h.dec_rope_theta));
  GRANITE_TRY(u32(g, "stt.granite.decoder.max_position_embeddings", h.max_position_embeddings));
  // A file without this key is read as having untied embeddings.
  GRANITE_TRY(
      transcribe_kv_opt_bool(g, "stt.granite.decoder.tie_word_embeddings", kLabel, false, h.tie_word_embeddings));
  GRANITE_TRY(u32(g, "stt.granite.decoder.vocab_size", h.vocab_size));
  GRANITE_TRY(transcribe_kv_req_f32(g, "stt.granite.decoder.embedding_multiplier", kLabel, h.embedding_multiplier));
  GRANITE_TRY(transcribe_kv_req_f32(g, "stt.granite.decoder.logits_scaling", kLabel, h.logits_scaling));
  GRANITE_TRY(transcribe_kv_req_f32(g, "stt.granite.decoder.attention_multiplier", kLabel, h.attention_multiplier));
  GRANITE_TRY(transcribe_kv_req_f32(g, "stt.granite.decoder.residual_multiplier", kLabel, h.residual_multiplier));
  GRANITE_TRY(u32(g, "stt.granite.audio_token_id", h.audio_token_id));
  // The downsample rate and the window size sit outside the decoder's key prefix. They shape the
  // projector's windows and are validated together in check_uses().
  GRANITE_TRY(u32(g, "stt.granite.downsample_rate", h.downsample_rate));
  return u32(g, "stt.granite.window_size", h.window_size);
}

transcribe_status read_frontend(const gguf_context* g, GraniteHParams& h) {
  GRANITE_TRY(transcribe_kv_req_str(g, "stt.frontend.type", kLabel, h.fe_type));
  GRANITE_TRY(u32(g, "stt.frontend.num_mels", h.fe_num_mels));
  GRANITE_TRY(u32(g, "stt.frontend.sample_rate", h.fe_sample_rate));
  GRANITE_TRY(u32(g, "stt.frontend.n_fft", h.fe_n_fft));
  GRANITE_TRY(u32(g, "stt.frontend.win_length", h.fe_win_length));
  GRANITE_TRY(u32(g, "stt.frontend.hop_length", h.fe_hop_length));
  GRANITE_TRY(transcribe_kv_req_str(g, "stt.frontend.window", kLabel, h.fe_window));
  GRANITE_TRY(transcribe_kv_req_str(g, "stt.frontend.normalize", kLabel, h.fe_normalize));
  GRANITE_TRY(transcribe_kv_req_f32(g, "stt.frontend.dither", kLabel, h.fe_dither));
  GRANITE_TRY(transcribe_kv_req_f32(g, "stt.frontend.pre_emphasis", kLabel, h.fe_pre_emphasis));
  GRANITE_TRY(transcribe_kv_req_f32(g, "stt.frontend.f_min", kLabel, h.fe_f_min));
  GRANITE_TRY(transcribe_kv_req_f32(g, "stt.frontend.f_max", kLabel, h.fe_f_max));
  GRANITE_TRY(transcribe_kv_opt_str(g, "stt.frontend.pad_mode", kLabel, "reflect", h.fe_pad_mode));
  // The default is the one value check_frontend() accepts, so a file without this key still loads,
  // while one naming another norm is refused.
  GRANITE_TRY(transcribe_kv_opt_str(g, "stt.frontend.mel_norm", kLabel, "htk", h.fe_mel_norm));
  return transcribe_kv_opt_bool(g, "stt.frontend.center", kLabel, true, h.fe_center);
}

// True for an empty list. It doesn't say which value failed, so the callers' messages speak of the
// whole group.
bool all_positive(std::initializer_list<std::int32_t> values) {
  for (const std::int32_t v : values) {
    if (v < 1) return false;
  }
  return true;
}

// Also looks at prj_encoder_hidden and fe_num_mels, so the projector and frontend readers must
// have run before it.
transcribe_status check_encoder(const GraniteHParams& h) {
  // Comes first because the later checks and encoder() take positive sizes for granted; the
  // context size, for one, is a divisor there.
  if (!all_positive({h.enc_n_layers, h.enc_hidden, h.enc_n_heads, h.enc_head_dim, h.enc_input_dim, h.enc_output_dim,
                     h.enc_ff_mult, h.enc_conv_kernel, h.enc_conv_expansion, h.enc_max_pos_emb, h.enc_context_size})) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite: encoder hparams must be positive");
  }
  // Multiplied in 64 bits, because a 32-bit product could overflow and match by accident. 8 heads
  // of 128 need a hidden size of 1024.
  if (std::int64_t{h.enc_n_heads} * h.enc_head_dim != h.enc_hidden) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite: encoder n_heads * head_dim (%d * %d) != hidden (%d)", h.enc_n_heads,
                h.enc_head_dim, h.enc_hidden);
  }
  // Two frames of one block are at most context_size - 1 apart, and the relative position table
  // has 2 * max_pos_emb + 1 columns. This limit keeps the distances within what the table has room
  // for: a block of 200 with a maximum of 512 reaches 199 at most.
  if (h.enc_context_size > h.enc_max_pos_emb) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite: context_size (%d) > max_pos_emb (%d)", h.enc_context_size,
                h.enc_max_pos_emb);
  }
  const auto n_cat = static_cast<std::int64_t>(h.cat_hidden_layers.size());
  // encoder() joins the last layer with each captured one along the feature dimension. A hidden
  // size of 1024 with one captured layer gives 1024 * 2 = 2048, which the projector must expect as
  // its input width.
  const std::int64_t wanted = std::int64_t{h.enc_hidden} * (1 + n_cat);
  if (h.prj_encoder_hidden != wanted) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "granite: prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d * (1 + %d) = "
                "%lld",
                h.prj_encoder_hidden, h.enc_hidden, static_cast<int>(n_cat), static_cast<long long>(wanted));
  }
  for (const std::int32_t entry : h.cat_hidden_layers) {
    // An entry equal to the layer count is refused because the last layer's output is already part
    // of the concatenation. Zero passes this loop and is caught by the next one.
    if (entry < 0 || entry >= h.enc_n_layers) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite: cat_hidden_layers entry %d out of range [0, %d)", entry,
                  h.enc_n_layers);
    }
  }
  // A capture follows layers 1 .. L - 1 once each, so an entry of 0 or a repeated entry would
  // leave "enc.out" narrower than the projector input checked above.
  std::set<std::int32_t> seen;
  for (const std::int32_t entry : h.cat_hidden_layers) {
    // insert() reports false in second for a value already present. For [4, 4] the width check
    // expects 3 * hidden, but layer 4 is captured once and the encoder would produce only 2 *
    // hidden.
    if (entry == 0 || !seen.insert(entry).second) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                  "granite: cat_hidden_layers entry %d captures no layer of its own (entries must be distinct and in "
                  "[1, %d))",
                  entry, h.enc_n_layers);
    }
  }
  // stack_frame_pairs() puts two frames into each row, so 80 mel bins need an input width of 160.
  if (h.enc_input_dim != 2 * std::int64_t{h.fe_num_mels}) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite: encoder input_dim (%d) != 2 * num_mels (%d)", h.enc_input_dim,
                h.fe_num_mels);
  }
  return TRANSCRIBE_OK;
}

transcribe_status check_projector(const GraniteHParams& h) {
  if (!all_positive({h.prj_n_layers, h.prj_hidden, h.prj_intermediate, h.prj_n_heads, h.prj_encoder_hidden})) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite: projector hparams must be positive");
  }
  // projector() makes the same test, but refusing here stops the load instead of a later graph
  // build. The positivity check above has already ruled out a zero divisor.
  if (h.prj_hidden % h.prj_n_heads != 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite: projector hidden (%d) not divisible by n_heads (%d)", h.prj_hidden,
                h.prj_n_heads);
  }
  // qformer_block() has GELU built in, so any other activation would run without an error but with
  // the wrong function.
  if (h.prj_hidden_act != "gelu") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite: unsupported projector hidden_act \"%s\" (only gelu)",
                h.prj_hidden_act.c_str());
  }
  // The attention calls in qformer_block() are handed no position tensor, so a scheme that needs
  // one inside attention could not be honoured.
  if (h.prj_position_embedding_type != "absolute") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "granite: unsupported projector position_embedding_type \"%s\" (only absolute)",
                h.prj_position_embedding_type.c_str());
  }
  return TRANSCRIBE_OK;
}

transcribe_status check_decoder(const GraniteHParams& h) {
  if (!all_positive(
          {h.dec_n_layers, h.dec_hidden, h.dec_n_heads, h.dec_n_kv_heads, h.dec_head_dim, h.dec_intermediate})) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite: decoder hparams must be positive");
  }
  // In grouped-query attention each key/value head serves an equal share of the query heads: 32
  // heads over 8 key/value heads make groups of 4. A remainder would leave some heads without a
  // full group.
  if (h.dec_n_heads % h.dec_n_kv_heads != 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite: dec n_heads (%d) not divisible by n_kv_heads (%d)", h.dec_n_heads,
                h.dec_n_kv_heads);
  }
  // Widened to 64 bits for the same reason as the encoder's head check.
  if (std::int64_t{h.dec_n_heads} * h.dec_head_dim != h.dec_hidden) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite: dec n_heads * head_dim (%d * %d) != hidden (%d)", h.dec_n_heads,
                h.dec_head_dim, h.dec_hidden);
  }
  // Two names for the same function, so both spellings are accepted.
  if (h.dec_hidden_act != "silu" && h.dec_hidden_act != "swish") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                h.dec_hidden_act.c_str());
  }
  // Written as "not greater than zero" so that a NaN fails too.
  if (!(h.embedding_multiplier > 0.0f) || !(h.logits_scaling > 0.0f) || !(h.attention_multiplier > 0.0f) ||
      !(h.residual_multiplier > 0.0f)) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "granite: decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
                static_cast<double>(h.embedding_multiplier), static_cast<double>(h.logits_scaling),
                static_cast<double>(h.attention_multiplier), static_cast<double>(h.residual_multiplier));
  }
  return TRANSCRIBE_OK;
}

// The comparisons are exact and case-sensitive, so "HTK" would be refused as a mel norm.
transcribe_status check_frontend(const GraniteHParams& h) {
  if (h.fe_type != "mel") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite: unsupported frontend type \"%s\"", h.fe_type.c_str());
  }
  if (h.fe_normalize != "per_utterance") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite: unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                h.fe_normalize.c_str());
  }
  if (h.fe_mel_norm != "htk") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite: unsupported frontend mel_norm \"%s\" (only \"htk\")",
                h.fe_mel_norm.c_str());
  }
  return TRANSCRIBE_OK;
}

// The projector divides by the window and the downsample rate, recognition by the sample rate,
// and the query tensor holds three queries that are repeated to fill each window.
transcribe_status check_uses(const GraniteHParams& h) {
  // Must come before the division below, which would otherwise be able to divide by zero.
  if (h.window_size < 1 || h.downsample_rate < 1 || h.fe_sample_rate < 1) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "granite: window_size (%d), downsample_rate (%d) and frontend sample_rate (%d) must be positive",
                h.window_size, h.downsample_rate, h.fe_sample_rate);
  }
  // Integer division, so a remainder is dropped: 15 / 5 and 16 / 5 both give 3 tokens per window.
  // projector() computes its query count in the same way, so the value tested here is the one the
  // graph will use.
  const std::int32_t q = h.window_size / h.downsample_rate;
  // The lower bound needs its own test, because a window of 4 at a rate of 5 gives q = 0, and 0 %
  // 3 is 0 as well. A q of 4 fails the second test, since three queries can't be repeated evenly
  // into four.
  if (q < 1 || q % 3 != 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "granite: window_size / downsample_rate (%d / %d = %d) must be a positive multiple of 3", h.window_size,
                h.downsample_rate, q);
  }
  // One window's audio tokens must fit the decoder context, or no audio could ever be decoded
  // (and the windows themselves would be of unbounded size).
  if (q > h.max_position_embeddings) {
    // As q is at least 3 by now, this also refuses a max_position_embeddings of 0, 1 or 2, a field
    // the positivity checks above leave out.
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "granite: window_size / downsample_rate (%d) exceeds max_position_embeddings (%d)", q,
                h.max_position_embeddings);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status read_hparams(const gguf_context* gguf, GraniteHParams& h) {
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  GRANITE_TRY(read_encoder(gguf, h));
  GRANITE_TRY(read_projector(gguf, h));
  GRANITE_TRY(read_decoder(gguf, h));
  GRANITE_TRY(read_frontend(gguf, h));
  // The checks start only after the last reader, because check_encoder() needs fields from three
  // sections. Moving it up next to read_encoder() would make it compare against values not yet
  // read.
  GRANITE_TRY(check_encoder(h));
  GRANITE_TRY(check_projector(h));
  GRANITE_TRY(check_decoder(h));
  GRANITE_TRY(check_frontend(h));
  return check_uses(h);
}

// Matches the queries per window in projector(), so a window of 15 at a rate of 5 gives 3. The
// fallback of 3 avoids a division by zero for a struct that hasn't passed read_hparams(), and
// equals the number of stored queries.
std::int32_t tokens_per_window(const GraniteHParams& h) {
  return h.window_size > 0 && h.downsample_rate > 0 ? h.window_size / h.downsample_rate : 3;
}

#undef GRANITE_TRY

}  // namespace transcribe::granite
