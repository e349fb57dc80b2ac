/*
 * Connects the named tensors of a loaded ggml context to the fields of GraniteNarWeights, refusing
 * any whose type or shape disagrees with the hyper-parameters. bind_tensors makes one Binder over
 * the context and hands it to a function for each part of the model: heads, encoder layers,
 * projector, then decoder. Each function derives its widths from the hyper-parameters and chains
 * its lookups with short-circuit tests, so the first failure ends the whole bind. The weights hold
 * plain pointers into the context, which therefore has to outlive them.
 */
#include "speech-engine/families/granite_nar/granite_nar_tensors.h"

#include "speech-engine/core/loader/tensor_check.h"
#include "speech-engine/families/granite_nar/granite_nar_hparams.h"

#include <initializer_list>
#include <span>
#include <string>

namespace transcribe::granite_nar {
namespace {

// Linear weights may be stored in block-quantized form; the lists below are narrower for tensors
// that are used in other ways.
constexpr ggml_type kMatrixTypes[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                      GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                      GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
// Convolution kernels are accepted only as plain floats, never block-quantized.
constexpr ggml_type kConvTypes[] = {GGML_TYPE_F32, GGML_TYPE_F16};
// Used for the learned query and window position tables, which also exclude quantized types.
constexpr ggml_type kTableTypes[] = {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16};
// Biases, norm weights and batch norm statistics must be full precision.
constexpr ggml_type kF32[] = {GGML_TYPE_F32};

class Binder {
 public:
  explicit Binder(ggml_context* ctx) : ctx_(ctx) {}

  // Writes out in every case, so a failed lookup leaves null there. Shapes are in ggml order with
  // the innermost dimension first: {H, F} is a matrix that takes H inputs to F outputs. The span
  // over ne is valid only during the call, as the list's storage ends with the caller's
  // expression.
  bool get(ggml_tensor*& out, const std::string& name, std::span<const ggml_type> types,
           std::initializer_list<std::int64_t> ne) {
    out = transcribe_get_tensor_checked(ctx_, name.c_str(), types, std::span<const std::int64_t>(ne.begin(), ne.size()),
                                        kLabel);
    return out != nullptr;
  }
  bool w(ggml_tensor*& out, const std::string& name, std::initializer_list<std::int64_t> ne) {
    return get(out, name, kMatrixTypes, ne);
  }
  bool f(ggml_tensor*& out, const std::string& name, std::initializer_list<std::int64_t> ne) {
    return get(out, name, kF32, ne);
  }
  bool conv(ggml_tensor*& out, const std::string& name, std::initializer_list<std::int64_t> ne) {
    return get(out, name, kConvTypes, ne);
  }
  bool table(ggml_tensor*& out, const std::string& name, std::initializer_list<std::int64_t> ne) {
    return get(out, name, kTableTypes, ne);
  }

 private:
  // Borrowed; the binder never frees it.
  ggml_context* ctx_;
};

bool bind_heads(Binder& b, const GraniteNarHParams& h, GraniteNarWeights& w) {
  const std::int64_t H = h.enc_hidden;
  const std::int64_t O = h.enc_output_dim;
  // The projection goes from H to O and the bypass from O back to H, so the character output can
  // be fed into the encoder's hidden state again.
  if (!b.w(w.input_linear_w, "enc.input_linear.weight", {h.enc_input_dim, H}) ||
      !b.f(w.input_linear_b, "enc.input_linear.bias", {H}) || !b.w(w.ctc_proj_w, "enc.ctc_proj.weight", {H, O}) ||
      !b.f(w.ctc_proj_b, "enc.ctc_proj.bias", {O}) || !b.w(w.ctc_bypass_w, "enc.ctc_bypass.weight", {O, H}) ||
      !b.f(w.ctc_bypass_b, "enc.ctc_bypass.bias", {H})) {
    return false;
  }
  // Cleared first so that binding into used weights cannot keep a head from an earlier bind. With
  // an output width of zero the two tensors are not looked up and null marks the head as absent.
  w.ctc_bpe_w = nullptr;
  w.ctc_bpe_b = nullptr;
  if (h.enc_bpe_output_dim > 0) {
    return b.w(w.ctc_bpe_w, "enc.ctc_bpe.weight", {H, h.enc_bpe_output_dim}) &&
           b.f(w.ctc_bpe_b, "enc.ctc_bpe.bias", {h.enc_bpe_output_dim});
  }
  return true;
}

bool bind_encoder_layers(Binder& b, const GraniteNarHParams& h, GraniteNarWeights& w) {
  const std::int64_t H = h.enc_hidden;
  // The products are widened to 64 bits before multiplying. As an example, 8 heads of 128 give A =
  // 1024, and the joint key and value matrix then has 2048 outputs.
  const std::int64_t A = std::int64_t{h.enc_n_heads} * h.enc_head_dim;
  const std::int64_t F = std::int64_t{h.enc_feedforward_mult} * H;
  const std::int64_t I = std::int64_t{h.enc_conv_expansion} * H;
  // One row for each relative offset from -max to +max, zero included: a maximum of 512 gives 1025
  // rows.
  const std::int64_t R = 2 * std::int64_t{h.enc_max_pos_emb} + 1;
  // Layers are added as they bind, so a layer count the file does not back allocates nothing.
  w.enc_layers.clear();
  for (std::int32_t i = 0; i < h.enc_n_layers; ++i) {
    // The reference is good only until the next emplace_back, which may move the vector's storage,
    // so it must not be kept beyond this iteration.
    granite::GraniteEncoderLayer& l = w.enc_layers.emplace_back();
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    if (!b.f(l.norm_ff1_w, p + "norm_ff1.weight", {H}) || !b.f(l.norm_ff1_b, p + "norm_ff1.bias", {H}) ||
        !b.w(l.ff1_up_w, p + "ff1_up.weight", {H, F}) || !b.f(l.ff1_up_b, p + "ff1_up.bias", {F}) ||
        !b.w(l.ff1_down_w, p + "ff1_down.weight", {F, H}) || !b.f(l.ff1_down_b, p + "ff1_down.bias", {H}) ||
        !b.f(l.norm_attn_w, p + "norm_attn.weight", {H}) || !b.f(l.norm_attn_b, p + "norm_attn.bias", {H}) ||
        !b.w(l.attn_q_w, p + "attn_q.weight", {H, A}) || !b.w(l.attn_kv_w, p + "attn_kv.weight", {H, 2 * A}) ||
        !b.w(l.attn_out_w, p + "attn_out.weight", {A, H}) || !b.f(l.attn_out_b, p + "attn_out.bias", {H}) ||
        !b.w(l.rel_pos_emb, p + "attn_rel_pos_emb.weight", {h.enc_head_dim, R}) ||
        !b.f(l.norm_conv_w, p + "norm_conv.weight", {H}) || !b.f(l.norm_conv_b, p + "norm_conv.bias", {H}) ||
        !b.conv(l.pointwise1_w, p + "conv_pointwise1.weight", {1, H, 2 * I}) ||
        !b.f(l.pointwise1_b, p + "conv_pointwise1.bias", {2 * I}) ||
        !b.conv(l.depthwise_w, p + "conv_depthwise.weight", {h.enc_conv_kernel_size, 1, I}) ||
        !b.f(l.bn_w, p + "conv_bn.weight", {I}) || !b.f(l.bn_b, p + "conv_bn.bias", {I}) ||
        !b.f(l.bn_mean, p + "conv_bn.running_mean", {I}) || !b.f(l.bn_var, p + "conv_bn.running_var", {I}) ||
        !b.conv(l.pointwise2_w, p + "conv_pointwise2.weight", {1, I, H}) ||
        !b.f(l.pointwise2_b, p + "conv_pointwise2.bias", {H}) || !b.f(l.norm_ff2_w, p + "norm_ff2.weight", {H}) ||
        !b.f(l.norm_ff2_b, p + "norm_ff2.bias", {H}) || !b.w(l.ff2_up_w, p + "ff2_up.weight", {H, F}) ||
        !b.f(l.ff2_up_b, p + "ff2_up.bias", {F}) || !b.w(l.ff2_down_w, p + "ff2_down.weight", {F, H}) ||
        !b.f(l.ff2_down_b, p + "ff2_down.bias", {H}) || !b.f(l.norm_post_w, p + "norm_post.weight", {H}) ||
        !b.f(l.norm_post_b, p + "norm_post.bias", {H})) {
      return false;
    }
  }
  return true;
}

bool bind_projector(Binder& b, const GraniteNarHParams& h, GraniteNarWeights& w) {
  const std::int64_t P = h.prj_hidden;
  const std::int64_t E = h.prj_encoder_dim;
  const std::int64_t N = h.prj_num_encoder_layers;
  const std::int64_t MF = P * h.prj_mlp_ratio;
  // Queries per window, rounded down: a block of 15 frames at a downsample rate of 5 needs 3. The
  // rate must be nonzero by the time this runs.
  const std::int64_t Q = h.prj_block_size / h.prj_downsample_rate;
  // The layer projector takes the N captured layers side by side, hence E x N inputs, and reduces
  // them to P. The output linear then maps P to prj_llm_dim.
  if (!b.w(w.layer_projector_w, "prj.layer_projector.weight", {E * N, P}) ||
      !b.f(w.layer_projector_b, "prj.layer_projector.bias", {P}) || !b.f(w.out_norm_w, "prj.out_norm.weight", {P}) ||
      !b.f(w.out_norm_b, "prj.out_norm.bias", {P}) ||
      !b.w(w.out_linear_w, "prj.out_linear.weight", {P, h.prj_llm_dim}) ||
      !b.f(w.out_linear_b, "prj.out_linear.bias", {h.prj_llm_dim}) || !b.table(w.query, "prj.query", {P, Q, 1}) ||
      !b.table(w.window_positions, "prj.window_positions", {P, h.prj_block_size, 1})) {
    return false;
  }
  w.prj_layer_norm_w.clear();
  w.prj_layer_norm_b.clear();
  for (std::int64_t j = 0; j < N; ++j) {
    const std::string p = "prj.layer_norms." + std::to_string(j) + ".";
    // Each emplace_back adds a null pointer that the lookup fills in place. Weight and bias are
    // appended in step, so index j means the same captured layer in both vectors.
    if (!b.f(w.prj_layer_norm_w.emplace_back(), p + "weight", {E}) ||
        !b.f(w.prj_layer_norm_b.emplace_back(), p + "bias", {E})) {
      return false;
    }
  }
  w.prj_layers.clear();
  for (std::int32_t i = 0; i < h.prj_n_layers; ++i) {
    GraniteNarProjectorLayer& l = w.prj_layers.emplace_back();
    const std::string p = "prj.blocks." + std::to_string(i) + ".";
    // Query, key, value and output matrices are all P x P, so the encoder side must already be
    // reduced to P before cross-attention. Unlike the decoder's, these projections all carry
    // biases.
    if (!b.f(l.norm_attn_w, p + "norm_attn.weight", {P}) || !b.f(l.norm_attn_b, p + "norm_attn.bias", {P}) ||
        !b.w(l.q_w, p + "cross_attn_q.weight", {P, P}) || !b.f(l.q_b, p + "cross_attn_q.bias", {P}) ||
        !b.w(l.k_w, p + "cross_attn_k.weight", {P, P}) || !b.f(l.k_b, p + "cross_attn_k.bias", {P}) ||
        !b.w(l.v_w, p + "cross_attn_v.weight", {P, P}) || !b.f(l.v_b, p + "cross_attn_v.bias", {P}) ||
        !b.w(l.o_w, p + "cross_attn_o.weight", {P, P}) || !b.f(l.o_b, p + "cross_attn_o.bias", {P}) ||
        !b.f(l.norm_ffn_w, p + "norm_ffn.weight", {P}) || !b.f(l.norm_ffn_b, p + "norm_ffn.bias", {P}) ||
        !b.w(l.fc1_w, p + "ffn_fc1.weight", {P, MF}) || !b.f(l.fc1_b, p + "ffn_fc1.bias", {MF}) ||
        !b.w(l.fc2_w, p + "ffn_fc2.weight", {MF, P}) || !b.f(l.fc2_b, p + "ffn_fc2.bias", {P})) {
      return false;
    }
  }
  return true;
}

bool bind_decoder(Binder& b, const GraniteNarHParams& h, GraniteNarWeights& w) {
  const std::int64_t D = h.dec_hidden;
  const std::int64_t FF = h.dec_intermediate;
  const std::int64_t Q = std::int64_t{h.dec_n_heads} * h.dec_head_dim;
  // Keys and values can be narrower than queries when heads share them. With 16 query heads, 4
  // key-value heads and a head width of 128, Q is 2048 and KV is 512, so one key-value head serves
  // 4 query heads.
  const std::int64_t KV = std::int64_t{h.dec_n_kv_heads} * h.dec_head_dim;
  if (!b.w(w.token_embd, "dec.token_embd.weight", {D, h.dec_vocab_size})) return false;
  w.dec_layers.clear();
  for (std::int32_t i = 0; i < h.dec_n_layers; ++i) {
    GraniteNarDecoderLayer& l = w.dec_layers.emplace_back();
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    // Decoder layers have no bias tensors at all, and their norms have a weight only. The output
    // matrix takes Q back to D, so Q need not equal D.
    if (!b.f(l.norm_attn, p + "norm_attn.weight", {D}) || !b.f(l.norm_ffn, p + "norm_ffn.weight", {D}) ||
        !b.w(l.q, p + "attn.q.weight", {D, Q}) || !b.w(l.k, p + "attn.k.weight", {D, KV}) ||
        !b.w(l.v, p + "attn.v.weight", {D, KV}) || !b.w(l.o, p + "attn.o.weight", {Q, D}) ||
        !b.w(l.gate, p + "ffn.gate.weight", {D, FF}) || !b.w(l.up, p + "ffn.up.weight", {D, FF}) ||
        !b.w(l.down, p + "ffn.down.weight", {FF, D})) {
      return false;
    }
  }
  // The final norm comes last, and its result decides the whole decoder bind. No separate output
  // matrix is looked up.
  return b.f(w.output_norm, "dec.output_norm.weight", {D});
}

}  // namespace

transcribe_status bind_tensors(ggml_context* ctx, const GraniteNarHParams& h, GraniteNarWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Binder b(ctx);
  // Stops at the first part that fails, leaving later parts untouched and the failing one partly
  // filled. The weights must not be used unless the result is TRANSCRIBE_OK.
  if (!bind_heads(b, h, w) || !bind_encoder_layers(b, h, w) || !bind_projector(b, h, w) || !bind_decoder(b, h, w)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite_nar
