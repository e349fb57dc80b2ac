/*
 * Resolves the tensors of a loaded funasr_nano context by name, checks them against the
 * hyperparameters and stores the handles in FunAsrNanoWeights. bind_tensors walks encoder,
 * adaptor, embedding and decoder in turn, and the checks short-circuit, so the first failure ends
 * the walk and later slots keep what they held. The helpers report a bool, which the exported
 * functions turn into a status. Nothing is rolled back on failure, so the weights are complete
 * only after TRANSCRIBE_OK.
 */
#include "speech-engine/families/funasr_nano/funasr_nano_tensors.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/loader/tensor_check.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/funasr_nano/funasr_nano_hparams.h"
#include "speech-engine/families/sensevoice/sanm/sanm_layer_binding.h"

#include <initializer_list>
#include <string>

namespace transcribe::funasr_nano {
namespace {

// At namespace scope the list's backing array lives as long as the program, so handing it on by
// value, which copies only a view, never leaves it dangling.
const std::initializer_list<ggml_type> kF32 = {GGML_TYPE_F32};

// The slot is overwritten even on failure: a tensor that is missing or does not fit leaves it
// null, and that null is the failure result.
bool bind(ggml_context* ctx, ggml_tensor*& slot, const std::string& name, std::initializer_list<ggml_type> types,
          std::initializer_list<std::int64_t> ne) {
  slot = transcribe_get_tensor_checked(ctx, name.c_str(), types, ne, kLabel);
  return slot != nullptr;
}

// Shapes follow ggml's order, with the input width first: a projection from 512 to 2048 is {512,
// 2048}. The type may be any in the matrix list, unlike vec, which insists on F32.
bool weight(ggml_context* ctx, ggml_tensor*& slot, const std::string& name, std::initializer_list<std::int64_t> ne) {
  return bind(ctx, slot, name, sensevoice::kSanmMatrixTypes, ne);
}

bool vec(ggml_context* ctx, ggml_tensor*& slot, const std::string& name, std::int64_t n) {
  return bind(ctx, slot, name, kF32, {n});
}

// Layers are appended as they bind, so a layer count the file does not back allocates nothing.
bool bind_sanm_stack(ggml_context* ctx, const char* prefix, std::int32_t count, const FunAsrNanoHParams& h,
                     std::vector<sensevoice::SanmLayerWeights>& layers) {
  // Clearing first makes a repeated bind start over instead of appending. A count of zero or less
  // then leaves an empty stack and succeeds.
  layers.clear();
  for (std::int32_t i = 0; i < count; ++i) {
    const std::string p = std::string(prefix) + std::to_string(i);
    // Input and output width are both enc_d_model, so these layers can follow one another. The new
    // element is passed straight on because a later emplace_back may move the vector's storage; a
    // layer that fails stays behind as the last element.
    if (sensevoice::bind_sanm_layer(ctx, p.c_str(), h.enc_d_model, h.enc_d_model, h.enc_d_ff, h.enc_kernel,
                                    layers.emplace_back(), kLabel) != TRANSCRIBE_OK) {
      return false;
    }
  }
  return true;
}

// The first layer is bound by itself because it alone takes enc_d_input and gives enc_d_model. It
// counts towards enc_n_blocks, hence the minus one: with 4 blocks, the file holds
// "enc.encoders0.0" and then "enc.encoders.0" to "enc.encoders.2".
bool bind_encoder(ggml_context* ctx, const FunAsrNanoHParams& h, FunAsrNanoWeights& w) {
  const std::int64_t d = h.enc_d_model;
  return sensevoice::bind_sanm_layer(ctx, "enc.encoders0.0", h.enc_d_input, d, h.enc_d_ff, h.enc_kernel, w.encoders0,
                                     kLabel) == TRANSCRIBE_OK &&
         bind_sanm_stack(ctx, "enc.encoders.", h.enc_n_blocks - 1, h, w.encoders) &&
         vec(ctx, w.after_norm_weight, "enc.after_norm.weight", d) &&
         vec(ctx, w.after_norm_bias, "enc.after_norm.bias", d) &&
         bind_sanm_stack(ctx, "enc.tp_encoders.", h.enc_tp_blocks, h, w.tp_encoders) &&
         vec(ctx, w.tp_norm_weight, "enc.tp_norm.weight", d) && vec(ctx, w.tp_norm_bias, "enc.tp_norm.bias", d);
}

bool bind_adaptor(ggml_context* ctx, const FunAsrNanoHParams& h, FunAsrNanoWeights& w) {
  const std::int64_t D = h.ad_llm_dim;
  if (!weight(ctx, w.linear1_weight, "adaptor.linear1.weight", {h.ad_encoder_dim, h.ad_pre_ffn_dim}) ||
      !vec(ctx, w.linear1_bias, "adaptor.linear1.bias", h.ad_pre_ffn_dim) ||
      !weight(ctx, w.linear2_weight, "adaptor.linear2.weight", {h.ad_pre_ffn_dim, D}) ||
      !vec(ctx, w.linear2_bias, "adaptor.linear2.bias", D)) {
    return false;
  }
  w.adaptor_blocks.clear();
  for (std::int32_t i = 0; i < h.ad_n_blocks; ++i) {
    // No trailing dot here, since bind_adaptor_block puts one before each tensor's name;
    // bind_decoder below builds its prefix with the dot included.
    const std::string p = "adaptor.blocks." + std::to_string(i);
    if (bind_adaptor_block(ctx, p.c_str(), D, h.ad_block_ffn_dim, w.adaptor_blocks.emplace_back()) != TRANSCRIBE_OK) {
      return false;
    }
  }
  return true;
}

bool bind_embedding(ggml_context* ctx, const FunAsrNanoHParams& h, FunAsrNanoWeights& w) {
  // Any type the row lookups and the head's product read; others would abort the first run.
  w.token_embd = ggml_get_tensor(ctx, "dec.token_embd.weight");
  // ggml_get_tensor only returns null for an unknown name, so the message has to be logged here.
  // The later checks leave token_embd set when they fail, so the return value, not the pointer,
  // tells whether it fits.
  if (w.token_embd == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano: missing tensor \"dec.token_embd.weight\"");
    return false;
  }
  if (!transcribe_check_matrix_type(w.token_embd, "dec.token_embd.weight", kLabel)) return false;
  if (w.token_embd->ne[0] != h.dec_hidden) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano: dec.token_embd.weight ne[0]=%lld, expected %lld",
                   static_cast<long long>(w.token_embd->ne[0]), static_cast<long long>(h.dec_hidden));
    return false;
  }
  // One row per token id: a table of another size would not line up with the vocabulary, either
  // for lookups or for the head that shares this tensor.
  if (w.token_embd->ne[1] != h.dec_vocab_size) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano: dec.token_embd.weight ne[1]=%lld, expected %lld",
                   static_cast<long long>(w.token_embd->ne[1]), static_cast<long long>(h.dec_vocab_size));
    return false;
  }
  return true;
}

bool bind_decoder(ggml_context* ctx, const FunAsrNanoHParams& h, FunAsrNanoWeights& w) {
  const std::int64_t H = h.dec_hidden;
  // Attention widths come from the head size, so qw need not equal H. With 4 heads, 2 key/value
  // heads and a head size of 8, qw is 32 and kvw is 16. One factor is widened to 64 bits first, so
  // the product is not computed in 32 bits.
  const std::int64_t qw = std::int64_t{h.dec_n_heads} * h.dec_head_dim;
  const std::int64_t kvw = std::int64_t{h.dec_n_kv_heads} * h.dec_head_dim;
  const std::int64_t I = h.dec_intermediate;
  w.dec_layers.clear();
  for (std::int32_t i = 0; i < h.dec_n_layers; ++i) {
    FunAsrNanoDecoderLayer& l = w.dec_layers.emplace_back();
    const std::string p = "dec.layers." + std::to_string(i) + ".";
    // The q and k norms are one head wide, not qw or kvw. This reference to the layer holds only
    // within the iteration, as the next emplace_back may move the vector. gate_up is not looked up
    // and stays null here.
    if (!vec(ctx, l.norm_attn, p + "norm_attn.weight", H) || !vec(ctx, l.norm_ffn, p + "norm_ffn.weight", H) ||
        !weight(ctx, l.q, p + "attn.q.weight", {H, qw}) || !weight(ctx, l.k, p + "attn.k.weight", {H, kvw}) ||
        !weight(ctx, l.v, p + "attn.v.weight", {H, kvw}) || !weight(ctx, l.o, p + "attn.o.weight", {qw, H}) ||
        !vec(ctx, l.q_norm, p + "attn.q_norm.weight", h.dec_head_dim) ||
        !vec(ctx, l.k_norm, p + "attn.k_norm.weight", h.dec_head_dim) ||
        !weight(ctx, l.gate, p + "ffn.gate.weight", {H, I}) || !weight(ctx, l.up, p + "ffn.up.weight", {H, I}) ||
        !weight(ctx, l.down, p + "ffn.down.weight", {I, H})) {
      return false;
    }
    // Each passed its own type check, but one packed gate_up tensor can have only one type, so a
    // mixed pair such as F16 beside F32 is refused at bind time.
    if (l.gate->type != l.up->type) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano: ffn gate/up dtype mismatch at layer %d", i);
      return false;
    }
  }
  return vec(ctx, w.output_norm, "dec.output_norm.weight", H);
}

}  // namespace

transcribe_status bind_adaptor_block(ggml_context* ctx, const char* prefix, std::int64_t D, std::int64_t Fb,
                                     FunAsrNanoAdaptorBlock& b) {
  // The attention projections are all D by D, so the shapes say nothing about the number of heads.
  // fc1 widens from D to Fb and fc2 must bring it back to D.
  const std::string p = prefix;
  const bool ok =
      vec(ctx, b.norm_attn_weight, p + ".norm_attn.weight", D) &&
      vec(ctx, b.norm_attn_bias, p + ".norm_attn.bias", D) && weight(ctx, b.q_weight, p + ".attn.q.weight", {D, D}) &&
      vec(ctx, b.q_bias, p + ".attn.q.bias", D) && weight(ctx, b.k_weight, p + ".attn.k.weight", {D, D}) &&
      vec(ctx, b.k_bias, p + ".attn.k.bias", D) && weight(ctx, b.v_weight, p + ".attn.v.weight", {D, D}) &&
      vec(ctx, b.v_bias, p + ".attn.v.bias", D) && weight(ctx, b.out_weight, p + ".attn.out.weight", {D, D}) &&
      vec(ctx, b.out_bias, p + ".attn.out.bias", D) && vec(ctx, b.norm_ffn_weight, p + ".norm_ffn.weight", D) &&
      vec(ctx, b.norm_ffn_bias, p + ".norm_ffn.bias", D) && weight(ctx, b.fc1_weight, p + ".ffn.fc1.weight", {D, Fb}) &&
      vec(ctx, b.fc1_bias, p + ".ffn.fc1.bias", Fb) && weight(ctx, b.fc2_weight, p + ".ffn.fc2.weight", {Fb, D}) &&
      vec(ctx, b.fc2_bias, p + ".ffn.fc2.bias", D);
  return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status bind_tensors(ggml_context* ctx, const FunAsrNanoHParams& h, FunAsrNanoWeights& w) {
  // A null context gets its own status and is caught before any slot is touched.
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const bool ok =
      bind_encoder(ctx, h, w) && bind_adaptor(ctx, h, w) && bind_embedding(ctx, h, w) && bind_decoder(ctx, h, w);
  return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace transcribe::funasr_nano
