/*
 * Fills a GraniteNarHParams from a model file's key-value section and refuses the file when the
 * values do not fit together. The thin readers at the top bind the family label, and four section
 * readers use them to copy keys into the struct one by one. GRANITE_NAR_TRY leaves a function on
 * the first failure, so a later step runs only when the earlier ones succeeded. read_hparams runs
 * the sections, compares sizes that cross section borders, and hands over to check_uses, whose
 * divisions rely on check_positive having passed. A failed read leaves the struct partly filled.
 */
#include "speech-engine/families/granite_nar/granite_nar_hparams.h"
#include "speech-engine/families/granite_nar/granite_nar_try.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/loader/kv_readers.h"

#include <utility>

namespace transcribe::granite_nar {
namespace {

// UINT32 keys are held in signed 32-bit fields; the core reader refuses a value above INT32_MAX
// rather than let it wrap negative.
transcribe_status u32(const gguf_context* gguf, const std::string& key, std::int32_t& out) {
  return transcribe_kv_req_u32_i32(gguf, key.c_str(), kLabel, out);
}

transcribe_status f32(const gguf_context* gguf, const std::string& key, float& out) {
  return transcribe_kv_req_f32(gguf, key.c_str(), kLabel, out);
}

transcribe_status str(const gguf_context* gguf, const std::string& key, std::string& out) {
  return transcribe_kv_req_str(gguf, key.c_str(), kLabel, out);
}

// The key is optional: true is passed as the default, so a file that leaves it out is not refused
// for that.
transcribe_status flag(const gguf_context* gguf, const std::string& key, bool& out) {
  return transcribe_kv_opt_bool(gguf, key.c_str(), kLabel, true, out);
}

// Values are stored as they are read; apart from the blank id and the layer list, which are
// settled here, their ranges are judged later in check_uses.
transcribe_status read_encoder(const gguf_context* g, GraniteNarHParams& h) {
  const std::string e = "stt.granite_nar.encoder.";
  GRANITE_NAR_TRY(u32(g, e + "n_layers", h.enc_n_layers));
  GRANITE_NAR_TRY(u32(g, e + "hidden", h.enc_hidden));
  GRANITE_NAR_TRY(u32(g, e + "n_heads", h.enc_n_heads));
  GRANITE_NAR_TRY(u32(g, e + "head_dim", h.enc_head_dim));
  GRANITE_NAR_TRY(u32(g, e + "input_dim", h.enc_input_dim));
  GRANITE_NAR_TRY(u32(g, e + "output_dim", h.enc_output_dim));
  GRANITE_NAR_TRY(u32(g, e + "bpe_output_dim", h.enc_bpe_output_dim));
  GRANITE_NAR_TRY(u32(g, e + "bpe_pool_window", h.enc_bpe_pool_window));
  // Logged like a required key, but a file without it uses blank class 0; a value past the signed
  // range is refused.
  if (std::uint32_t blank = 0; transcribe_kv_try_u32(g, (e + "bpe_blank_id").c_str(), blank) == TRANSCRIBE_KV_READ) {
    // The key is present and readable here, so this step only moves it into the signed field. Its
    // failure ends the load, unlike the branch below, where the failure is swallowed.
    GRANITE_NAR_TRY(transcribe_kv_hold_u32(kLabel, (e + "bpe_blank_id").c_str(), blank, h.enc_bpe_blank_id));
  } else if (u32(g, e + "bpe_blank_id", h.enc_bpe_blank_id) != TRANSCRIBE_OK) {
    // The error status is dropped so that loading goes on. Blank 0 also selects the shifted
    // numbering in check_uses, where class k stands for token k - 1.
    h.enc_bpe_blank_id = 0;
  }
  GRANITE_NAR_TRY(u32(g, e + "self_cond_layer", h.enc_self_cond_layer));
  GRANITE_NAR_TRY(u32(g, e + "feedforward_mult", h.enc_feedforward_mult));
  GRANITE_NAR_TRY(u32(g, e + "conv_kernel_size", h.enc_conv_kernel_size));
  GRANITE_NAR_TRY(u32(g, e + "conv_expansion", h.enc_conv_expansion));
  GRANITE_NAR_TRY(u32(g, e + "max_pos_emb", h.enc_max_pos_emb));
  GRANITE_NAR_TRY(u32(g, e + "context_size", h.enc_context_size));
  std::vector<std::int32_t> indices;
  // A file without the list gets the single entry -1, so read_hparams then accepts only a
  // num_encoder_layers of 1. A list that is present but empty passes here and is refused later, by
  // the count comparison or, with a count of 0, by check_uses.
  switch (transcribe_kv_try_i32_array(g, (e + "layer_indices").c_str(), indices)) {
    case TRANSCRIBE_KV_ABSENT: h.enc_layer_indices = {-1}; break;
    case TRANSCRIBE_KV_READ: h.enc_layer_indices = std::move(indices); break;
    default: return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: encoder.layer_indices wrong type", kLabel);
  }
  return TRANSCRIBE_OK;
}

transcribe_status read_projector(const gguf_context* g, GraniteNarHParams& h) {
  const std::string p = "stt.granite_nar.projector.";
  GRANITE_NAR_TRY(u32(g, p + "n_layers", h.prj_n_layers));
  GRANITE_NAR_TRY(u32(g, p + "hidden", h.prj_hidden));
  GRANITE_NAR_TRY(u32(g, p + "mlp_ratio", h.prj_mlp_ratio));
  GRANITE_NAR_TRY(u32(g, p + "n_heads", h.prj_n_heads));
  GRANITE_NAR_TRY(u32(g, p + "encoder_dim", h.prj_encoder_dim));
  GRANITE_NAR_TRY(u32(g, p + "num_encoder_layers", h.prj_num_encoder_layers));
  GRANITE_NAR_TRY(u32(g, p + "block_size", h.prj_block_size));
  GRANITE_NAR_TRY(u32(g, p + "downsample_rate", h.prj_downsample_rate));
  GRANITE_NAR_TRY(u32(g, p + "llm_dim", h.prj_llm_dim));
  GRANITE_NAR_TRY(f32(g, p + "layernorm_eps", h.prj_layernorm_eps));
  GRANITE_NAR_TRY(flag(g, p + "attn_bias", h.prj_attn_bias));
  GRANITE_NAR_TRY(flag(g, p + "mlp_bias", h.prj_mlp_bias));
  // This key sits directly under the family prefix, not under "projector.", so it is spelled out
  // in full.
  return flag(g, "stt.granite_nar.scale_projected_embeddings", h.scale_projected_embeddings);
}

transcribe_status read_decoder(const gguf_context* g, GraniteNarHParams& h) {
  const std::string d = "stt.granite_nar.text.";
  GRANITE_NAR_TRY(u32(g, d + "n_layers", h.dec_n_layers));
  GRANITE_NAR_TRY(u32(g, d + "hidden", h.dec_hidden));
  GRANITE_NAR_TRY(u32(g, d + "intermediate", h.dec_intermediate));
  GRANITE_NAR_TRY(u32(g, d + "n_heads", h.dec_n_heads));
  GRANITE_NAR_TRY(u32(g, d + "n_kv_heads", h.dec_n_kv_heads));
  GRANITE_NAR_TRY(u32(g, d + "head_dim", h.dec_head_dim));
  GRANITE_NAR_TRY(str(g, d + "hidden_act", h.dec_hidden_act));
  GRANITE_NAR_TRY(f32(g, d + "rms_norm_eps", h.dec_rms_norm_eps));
  GRANITE_NAR_TRY(f32(g, d + "rope_theta", h.dec_rope_theta));
  GRANITE_NAR_TRY(u32(g, d + "max_position_embeddings", h.dec_max_position_embeddings));
  // The decoder reads at least one audio and one text position.
  GRANITE_NAR_TRY(
      transcribe_kv_at_least(kLabel, (d + "max_position_embeddings").c_str(), h.dec_max_position_embeddings, 2));
  GRANITE_NAR_TRY(flag(g, d + "tie_word_embeddings", h.dec_tie_word_embeddings));
  // Used twice as a bound: check_uses holds the BPE classes against it, and the model load demands
  // exactly this many tokenizer entries.
  GRANITE_NAR_TRY(u32(g, d + "vocab_size", h.dec_vocab_size));
  GRANITE_NAR_TRY(f32(g, d + "embedding_multiplier", h.dec_embedding_multiplier));
  GRANITE_NAR_TRY(f32(g, d + "logits_scaling", h.dec_logits_scaling));
  GRANITE_NAR_TRY(f32(g, d + "attention_multiplier", h.dec_attention_multiplier));
  GRANITE_NAR_TRY(f32(g, d + "residual_multiplier", h.dec_residual_multiplier));
  // The ids are required here even though the tokenizer's values overwrite bos and eos later, so a
  // file without them is still refused.
  GRANITE_NAR_TRY(u32(g, d + "bos_id", h.bos_id));
  GRANITE_NAR_TRY(u32(g, d + "eos_id", h.eos_id));
  return u32(g, d + "pad_id", h.pad_id);
}

transcribe_status read_frontend(const gguf_context* g, GraniteNarHParams& h) {
  GRANITE_NAR_TRY(str(g, "stt.frontend.type", h.fe_type));
  GRANITE_NAR_TRY(u32(g, "stt.frontend.sample_rate", h.fe_sample_rate));
  GRANITE_NAR_TRY(u32(g, "stt.frontend.num_mels", h.fe_num_mels));
  GRANITE_NAR_TRY(u32(g, "stt.frontend.n_fft", h.fe_n_fft));
  GRANITE_NAR_TRY(u32(g, "stt.frontend.win_length", h.fe_win_length));
  GRANITE_NAR_TRY(u32(g, "stt.frontend.hop_length", h.fe_hop_length));
  GRANITE_NAR_TRY(str(g, "stt.frontend.window", h.fe_window));
  GRANITE_NAR_TRY(str(g, "stt.frontend.normalize", h.fe_normalize));
  // Pad mode and mel norm are the two front-end strings a file may omit; they fall back to the
  // values given here, while the keys above are required.
  GRANITE_NAR_TRY(transcribe_kv_opt_str(g, "stt.frontend.pad_mode", kLabel, "reflect", h.fe_pad_mode));
  GRANITE_NAR_TRY(transcribe_kv_opt_str(g, "stt.frontend.mel_norm", kLabel, "htk", h.fe_mel_norm));
  std::vector<std::string> chars;
  switch (transcribe_kv_read_str_array(g, "stt.granite_nar.ctc_chars", chars)) {
    // Clearing keeps a struct that is read a second time from holding on to the previous file's
    // characters.
    case TRANSCRIBE_KV_ABSENT: h.ctc_chars.clear(); break;
    case TRANSCRIBE_KV_READ: h.ctc_chars = std::move(chars); break;
    default: return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: ctc_chars wrong type", kLabel);
  }
  return TRANSCRIBE_OK;
}

// Pairs a size with the name shown in the error message. The name is the key without its leading
// prefix and is not used for any lookup.
struct Positive {
  const char* name;
  std::int32_t value;
};

// The sizes every graph divides by, allocates from or indexes with.
transcribe_status check_positive(const GraniteNarHParams& h) {
  // The mel count is missing from the table because check_uses ties it to encoder.input_dim, which
  // is listed: an input_dim of at least 1 that equals twice the mel count forces the count above
  // 0. The FFT, window and hop sizes are not tested here; build_frontend passes them to the shared
  // front-end check.
  const Positive sizes[] = {
      {"encoder.hidden", h.enc_hidden},
      {"encoder.n_heads", h.enc_n_heads},
      {"encoder.head_dim", h.enc_head_dim},
      {"encoder.input_dim", h.enc_input_dim},
      {"encoder.output_dim", h.enc_output_dim},
      // Windows of no frames would leave every hypothesis empty, as a missing BPE head would.
      {"encoder.bpe_pool_window", h.enc_bpe_pool_window},
      {"encoder.feedforward_mult", h.enc_feedforward_mult},
      {"encoder.conv_kernel_size", h.enc_conv_kernel_size},
      {"encoder.conv_expansion", h.enc_conv_expansion},
      {"encoder.max_pos_emb", h.enc_max_pos_emb},
      {"encoder.context_size", h.enc_context_size},
      {"projector.hidden", h.prj_hidden},
      {"projector.mlp_ratio", h.prj_mlp_ratio},
      {"projector.n_heads", h.prj_n_heads},
      {"projector.encoder_dim", h.prj_encoder_dim},
      {"projector.block_size", h.prj_block_size},
      {"projector.downsample_rate", h.prj_downsample_rate},
      {"projector.llm_dim", h.prj_llm_dim},
      {"text.hidden", h.dec_hidden},
      {"text.intermediate", h.dec_intermediate},
      {"text.n_heads", h.dec_n_heads},
      {"text.n_kv_heads", h.dec_n_kv_heads},
      {"text.head_dim", h.dec_head_dim},
      {"text.vocab_size", h.dec_vocab_size},
      {"frontend.sample_rate", h.fe_sample_rate},
  };
  for (const Positive& size : sizes) {
    // The signed reader lets no negative value through, so in a struct filled by read_hparams this
    // catches 0. The first bad entry ends the loop, which means table order decides which size is
    // reported.
    if (size.value < 1) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: %s (%d) must be at least 1", kLabel, size.name, size.value);
    }
  }
  return TRANSCRIBE_OK;
}

// What the recognition run relies on beyond the two checks every file gets first.
transcribe_status check_uses(const GraniteNarHParams& h) {
  // Must stay first: the remainder tests below divide by the downsample rate, the projector head
  // count and the key/value head count, and a zero in one of them would be undefined behaviour.
  GRANITE_NAR_TRY(check_positive(h));
  if (h.enc_n_layers < 2) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "%s: encoder.n_layers (%d) must be at least 2 (the middle layer carries the character CTC head)",
                kLabel, h.enc_n_layers);
  }
  if (h.enc_layer_indices.empty()) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: encoder.layer_indices is empty (the projector needs a layer)", kLabel);
  }
  // Each encoder input row holds two mel frames side by side, so 80 mel bands need an input_dim of
  // 160. The doubling is done in 64 bits because twice a large int32 would overflow.
  if (h.enc_input_dim != 2 * std::int64_t{h.fe_num_mels}) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: encoder.input_dim (%d) != 2 * frontend.num_mels (%d)", kLabel,
                h.enc_input_dim, h.fe_num_mels);
  }
  // The projector takes the captured encoder layers as they come, captures x hidden values per
  // frame, so there is no step that could adapt one width to the other.
  if (h.prj_encoder_dim != h.enc_hidden) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: prj_encoder_dim (%d) != enc_hidden (%d)", kLabel, h.prj_encoder_dim,
                h.enc_hidden);
  }
  // Two frames of one attention block lie at most context_size - 1 apart, so this keeps each
  // distance below max_pos_emb. With a context of 200 the farthest pair is 199 apart.
  if (h.enc_context_size > h.enc_max_pos_emb) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: encoder.context_size (%d) > encoder.max_pos_emb (%d)", kLabel,
                h.enc_context_size, h.enc_max_pos_emb);
  }
  // Keeps the division in queries_per_window exact. A block of 15 at rate 5 gives 3 queries; a
  // block of 16 would also give 3 and silently lose the remainder.
  if (h.prj_block_size % h.prj_downsample_rate != 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: projector.block_size (%d) is not a multiple of downsample_rate (%d)",
                kLabel, h.prj_block_size, h.prj_downsample_rate);
  }
  // The projector has no key for its head width, so the hidden size has to split evenly among the
  // heads.
  if (h.prj_hidden % h.prj_n_heads != 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: prj_hidden (%d) %% n_heads (%d) != 0", kLabel, h.prj_hidden,
                h.prj_n_heads);
  }
  // Each key/value head serves an equal group of query heads: 16 heads over 4 key/value heads make
  // groups of 4, while 16 over 5 would leave one head without a group.
  if (h.dec_n_heads % h.dec_n_kv_heads != 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: text.n_heads (%d) is not a multiple of n_kv_heads (%d)", kLabel,
                h.dec_n_heads, h.dec_n_kv_heads);
  }
  // Rotary positions turn the values of a head in pairs, so an odd width would leave one value
  // without a partner.
  if (h.dec_head_dim % 2 != 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: text.head_dim (%d) must be even for the rotary positions", kLabel,
                h.dec_head_dim);
  }
  // Without a BPE head every run would answer success with an empty transcript.
  if (h.enc_bpe_output_dim < 1) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "%s: encoder.bpe_output_dim is 0: a model without a BPE head cannot transcribe", kLabel);
  }
  // The hypothesis indexes the decoder's embedding rows: class k is token k - 1 with blank 0,
  // else token k.
  const std::int64_t max_id = std::int64_t{h.enc_bpe_output_dim} - (h.enc_bpe_blank_id == 0 ? 2 : 1);
  // With 100 classes and blank 0, classes 1 to 99 become tokens 0 to 98, so the vocabulary needs
  // at least 99 rows. With another blank id the numbers are not shifted and the highest token is
  // 99, which needs 100 rows. Without this bound a recognised class could index past the embedding
  // table.
  if (max_id >= h.dec_vocab_size) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: BPE classes (%d, blank %d) index past the decoder vocabulary (%d)",
                kLabel, h.enc_bpe_output_dim, h.enc_bpe_blank_id, h.dec_vocab_size);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// Read errors are reported before consistency errors, since no comparison starts until the four
// sections are in. The caller must not use h after a failure.
transcribe_status read_hparams(const gguf_context* gguf, GraniteNarHParams& h) {
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  GRANITE_NAR_TRY(read_encoder(gguf, h));
  GRANITE_NAR_TRY(read_projector(gguf, h));
  GRANITE_NAR_TRY(read_decoder(gguf, h));
  GRANITE_NAR_TRY(read_frontend(gguf, h));
  // The projector's input width is the number of captured layers times the encoder width, so the
  // stated count and the list must agree: three indices need a count of 3.
  if (static_cast<std::size_t>(h.prj_num_encoder_layers) != h.enc_layer_indices.size() ||
      h.prj_num_encoder_layers < 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)", kLabel,
                h.prj_num_encoder_layers, h.enc_layer_indices.size());
  }
  // Projected audio and token embeddings are rows of one decoder input sequence, so both must have
  // the decoder's hidden width.
  if (h.dec_hidden != h.prj_llm_dim) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: dec_hidden (%d) != prj_llm_dim (%d)", kLabel, h.dec_hidden,
                h.prj_llm_dim);
  }
  return check_uses(h);
}

// Plain integer division, exact for a struct that passed check_uses: 15 / 5 gives 3. The fallback
// avoids a division by zero for a struct that was not checked.
std::int32_t queries_per_window(const GraniteNarHParams& h) {
  return h.prj_block_size > 0 && h.prj_downsample_rate > 0 ? h.prj_block_size / h.prj_downsample_rate : 3;
}

}  // namespace transcribe::granite_nar
