/*
 * Binds the tensors of a ggml context to the fields of GraniteWeights, checking the type and shape
 * of each on the way. bind_tensors wraps the context in a Binder and passes it through the
 * encoder, the projector and the decoder in turn; the expected shapes are computed from the
 * hyper-parameters, so file and parameters must agree. The checks are chained with ||, so the
 * first failure ends the binding and leaves the weights partly filled. Shapes are in ggml order,
 * row length first: a matrix {in, out} maps in values to out values.
 */
#include "speech-engine/families/granite/granite_tensors.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/loader/tensor_check.h"
#include "speech-engine/families/granite/granite_hparams.h"

#include <initializer_list>
#include <string>

namespace transcribe::granite {
namespace {

// Matrices may be stored as floats or in a quantized form; Binder::w accepts whichever of these
// the file holds, tensor by tensor.
constexpr ggml_type kWeightTypes[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                      GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                      GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
// Convolution kernels stay in float types: a pointwise kernel has rows of one value, while ggml's
// quantized types pack a row in blocks of 32 values or more.
constexpr ggml_type kConvTypes[] = {GGML_TYPE_F32, GGML_TYPE_F16};
// Biases, norm weights and batch-norm statistics must be full floats; no conversion is made for
// them here.
constexpr ggml_type kF32[] = {GGML_TYPE_F32};

// Holds the context without owning it and pairs each kind of tensor with its permitted types, so
// the bind functions state just field, name and shape.
class Binder {
 public:
  explicit Binder(ggml_context* ctx) : ctx_(ctx) {}

  // Writes out in either case, so a failed lookup leaves null in the field. The bool result is
  // what lets the callers chain lookups and stop at the first false. The span points into the
  // initializer list, which lives just for the duration of the call.
  bool get(ggml_tensor*& out, const std::string& name, std::span<const ggml_type> types,
           std::initializer_list<std::int64_t> ne) {
    out = transcribe_get_tensor_checked(ctx_, name.c_str(), types, std::span<const std::int64_t>(ne.begin(), ne.size()),
                                        kLabel);
    return out != nullptr;
  }
  bool w(ggml_tensor*& out, const std::string& name, std::initializer_list<std::int64_t> ne) {
    return get(out, name, kWeightTypes, ne);
  }
  bool f(ggml_tensor*& out, const std::string& name, std::initializer_list<std::int64_t> ne) {
    return get(out, name, kF32, ne);
  }
  bool conv(ggml_tensor*& out, const std::string& name, std::initializer_list<std::int64_t> ne) {
    return get(out, name, kConvTypes, ne);
  }

 private:
  ggml_context* ctx_;
};

// Sizes are widened to 64 bits before they are multiplied, so large hyper-parameters don't wrap in
// 32 bits. R counts the relative offsets from -enc_max_pos_emb to +enc_max_pos_emb with zero
// between: a limit of 4 gives 2 * 4 + 1 = 9 rows.
bool bind_encoder(Binder& b, const GraniteHParams& h, GraniteWeights& w) {
  const std::int64_t H = h.enc_hidden;
  const std::int64_t A = std::int64_t{h.enc_n_heads} * h.enc_head_dim;
  const std::int64_t F = std::int64_t{h.enc_ff_mult} * H;
  const std::int64_t I = std::int64_t{h.enc_conv_expansion} * H;
  const std::int64_t R = 2 * std::int64_t{h.enc_max_pos_emb} + 1;
  const std::int64_t O = h.enc_output_dim;
  // The two CTC matrices mirror each other: ctc_proj goes from H to O and ctc_bypass from O back
  // to H, so its result fits the hidden stream again.
  if (!b.w(w.input_linear_w, "enc.input_linear.weight", {h.enc_input_dim, H}) ||
      !b.f(w.input_linear_b, "enc.input_linear.bias", {H}) || !b.w(w.ctc_proj_w, "enc.ctc_proj.weight", {H, O}) ||
      !b.f(w.ctc_proj_b, "enc.ctc_proj.bias", {O}) || !b.w(w.ctc_bypass_w, "enc.ctc_bypass.weight", {O, H}) ||
      !b.f(w.ctc_bypass_b, "enc.ctc_bypass.bias", {H})) {
    return false;
  }
  // Layers are added as they bind, so a layer count the file does not back allocates nothing.
  w.enc_layers.clear();
  for (std::int32_t i = 0; i < h.enc_n_layers; ++i) {
    // The reference is good for this turn of the loop alone, since the next emplace_back may move
    // the vector's elements. A layer that fails midway stays in the vector with its remaining
    // fields unbound.
    GraniteEncoderLayer& l = w.enc_layers.emplace_back();
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    if (!b.f(l.norm_ff1_w, p + "norm_ff1.weight", {H}) || !b.f(l.norm_ff1_b, p + "norm_ff1.bias", {H}) ||
        !b.w(l.ff1_up_w, p + "ff1.up.weight", {H, F}) || !b.f(l.ff1_up_b, p + "ff1.up.bias", {F}) ||
        !b.w(l.ff1_down_w, p + "ff1.down.weight", {F, H}) || !b.f(l.ff1_down_b, p + "ff1.down.bias", {H}) ||
        !b.f(l.norm_attn_w, p + "norm_attn.weight", {H}) || !b.f(l.norm_attn_b, p + "norm_attn.bias", {H}) ||
        !b.w(l.attn_q_w, p + "attn.q.weight", {H, A}) || !b.w(l.attn_kv_w, p + "attn.kv.weight", {H, 2 * A}) ||
        !b.w(l.attn_out_w, p + "attn.out.weight", {A, H}) || !b.f(l.attn_out_b, p + "attn.out.bias", {H}) ||
        !b.w(l.rel_pos_emb, p + "attn.rel_pos_emb.weight", {h.enc_head_dim, R}) ||
        !b.f(l.norm_conv_w, p + "norm_conv.weight", {H}) || !b.f(l.norm_conv_b, p + "norm_conv.bias", {H}) ||
        !b.conv(l.pointwise1_w, p + "conv.pointwise1.weight", {1, H, 2 * I}) ||
        !b.f(l.pointwise1_b, p + "conv.pointwise1.bias", {2 * I}) ||
        !b.conv(l.depthwise_w, p + "conv.depthwise.weight", {h.enc_conv_kernel, 1, I}) ||
        !b.f(l.bn_w, p + "conv.bn.weight", {I}) || !b.f(l.bn_b, p + "conv.bn.bias", {I}) ||
        !b.f(l.bn_mean, p + "conv.bn.running_mean", {I}) || !b.f(l.bn_var, p + "conv.bn.running_var", {I}) ||
        !b.conv(l.pointwise2_w, p + "conv.pointwise2.weight", {1, I, H}) ||
        !b.f(l.pointwise2_b, p + "conv.pointwise2.bias", {H}) || !b.f(l.norm_ff2_w, p + "norm_ff2.weight", {H}) ||
        !b.f(l.norm_ff2_b, p + "norm_ff2.bias", {H}) || !b.w(l.ff2_up_w, p + "ff2.up.weight", {H, F}) ||
        !b.f(l.ff2_up_b, p + "ff2.up.bias", {F}) || !b.w(l.ff2_down_w, p + "ff2.down.weight", {F, H}) ||
        !b.f(l.ff2_down_b, p + "ff2.down.bias", {H}) || !b.f(l.norm_post_w, p + "norm_post.weight", {H}) ||
        !b.f(l.norm_post_b, p + "norm_post.bias", {H})) {
      return false;
    }
  }
  return true;
}

// P is the width inside the projector and E the width of the encoder output it reads. The query
// tensor holds 3 vectors of P values, and proj.linear takes P to dec_hidden, so the projector's
// output matches the decoder's embeddings.
bool bind_projector(Binder& b, const GraniteHParams& h, GraniteWeights& w) {
  const std::int64_t P = h.prj_hidden;
  const std::int64_t PF = h.prj_intermediate;
  const std::int64_t E = h.prj_encoder_hidden;
  if (!b.w(w.query, "proj.query", {P, 3, 1}) || !b.w(w.proj_linear_w, "proj.linear.weight", {P, h.dec_hidden}) ||
      !b.f(w.proj_linear_b, "proj.linear.bias", {h.dec_hidden}) ||
      !b.f(w.qformer_norm_w, "proj.qformer.final_norm.weight", {P}) ||
      !b.f(w.qformer_norm_b, "proj.qformer.final_norm.bias", {P})) {
    return false;
  }
  w.qformer_layers.clear();
  for (std::int32_t i = 0; i < h.prj_n_layers; ++i) {
    GraniteQFormerLayer& l = w.qformer_layers.emplace_back();
    const std::string p = "proj.qformer.blocks." + std::to_string(i) + ".";
    // Self-attention stays at width P throughout. In cross-attention just the key and value
    // matrices take E inputs, because they read the encoder output while the queries come from the
    // projector's own stream.
    if (!b.w(l.sa_q_w, p + "self_attn.q.weight", {P, P}) || !b.f(l.sa_q_b, p + "self_attn.q.bias", {P}) ||
        !b.w(l.sa_k_w, p + "self_attn.k.weight", {P, P}) || !b.f(l.sa_k_b, p + "self_attn.k.bias", {P}) ||
        !b.w(l.sa_v_w, p + "self_attn.v.weight", {P, P}) || !b.f(l.sa_v_b, p + "self_attn.v.bias", {P}) ||
        !b.w(l.sa_out_w, p + "self_attn.out.weight", {P, P}) || !b.f(l.sa_out_b, p + "self_attn.out.bias", {P}) ||
        !b.f(l.norm_sa_w, p + "norm_self_attn.weight", {P}) || !b.f(l.norm_sa_b, p + "norm_self_attn.bias", {P}) ||
        !b.w(l.ca_q_w, p + "cross_attn.q.weight", {P, P}) || !b.f(l.ca_q_b, p + "cross_attn.q.bias", {P}) ||
        !b.w(l.ca_k_w, p + "cross_attn.k.weight", {E, P}) || !b.f(l.ca_k_b, p + "cross_attn.k.bias", {P}) ||
        !b.w(l.ca_v_w, p + "cross_attn.v.weight", {E, P}) || !b.f(l.ca_v_b, p + "cross_attn.v.bias", {P}) ||
        !b.w(l.ca_out_w, p + "cross_attn.out.weight", {P, P}) || !b.f(l.ca_out_b, p + "cross_attn.out.bias", {P}) ||
        !b.f(l.norm_ca_w, p + "norm_cross_attn.weight", {P}) || !b.f(l.norm_ca_b, p + "norm_cross_attn.bias", {P}) ||
        !b.w(l.ffn_up_w, p + "ffn.up.weight", {P, PF}) || !b.f(l.ffn_up_b, p + "ffn.up.bias", {PF}) ||
        !b.w(l.ffn_down_w, p + "ffn.down.weight", {PF, P}) || !b.f(l.ffn_down_b, p + "ffn.down.bias", {P}) ||
        !b.f(l.norm_ffn_w, p + "norm_ffn.weight", {P}) || !b.f(l.norm_ffn_b, p + "norm_ffn.bias", {P})) {
      return false;
    }
  }
  return true;
}

// Returns a status where the other two return bool, because the type mismatch below reports its
// own message. Q and KV differ when key/value heads are shared: 8 heads and 2 key/value heads of
// 16 give Q = 128 and KV = 32.
transcribe_status bind_decoder(Binder& b, const GraniteHParams& h, GraniteWeights& w) {
  const std::int64_t D = h.dec_hidden;
  const std::int64_t FF = h.dec_intermediate;
  const std::int64_t Q = std::int64_t{h.dec_n_heads} * h.dec_head_dim;
  const std::int64_t KV = std::int64_t{h.dec_n_kv_heads} * h.dec_head_dim;
  if (!b.w(w.token_embd, "dec.token_embd.weight", {D, h.vocab_size})) return TRANSCRIBE_ERR_GGUF_LOAD;
  w.dec_layers.clear();
  for (std::int32_t i = 0; i < h.dec_n_layers; ++i) {
    GraniteDecoderLayer& l = w.dec_layers.emplace_back();
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    if (!b.f(l.norm_attn, p + "norm_attn.weight", {D}) || !b.f(l.norm_ffn, p + "norm_ffn.weight", {D}) ||
        !b.w(l.q, p + "attn.q.weight", {D, Q}) || !b.w(l.k, p + "attn.k.weight", {D, KV}) ||
        !b.w(l.v, p + "attn.v.weight", {D, KV}) || !b.w(l.o, p + "attn.o.weight", {Q, D}) ||
        !b.w(l.gate, p + "ffn.gate.weight", {D, FF}) || !b.w(l.up, p + "ffn.up.weight", {D, FF}) ||
        !b.w(l.down, p + "ffn.down.weight", {FF, D})) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Each of the two passes its own type check, yet they could still differ, say Q8_0 beside F16.
    // They are packed into one gate_up tensor at load, and a ggml tensor has a single type. The
    // pointers are non-null here because the chain above succeeded.
    if (l.gate->type != l.up->type) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite: ffn gate/up dtype mismatch at dec layer %d", i);
    }
  }
  if (!b.f(w.output_norm, "dec.output_norm.weight", {D})) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Null is the signal head_matrix reads to fall back on token_embd. Setting it first also clears
  // an earlier binding; with tied embeddings dec.output.weight is not even looked up.
  w.output = nullptr;
  if (!h.tie_word_embeddings && !b.w(w.output, "dec.output.weight", {D, h.vocab_size})) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// After any status but TRANSCRIBE_OK the contents of w must not be used: earlier fields may be set
// while later ones are still null or stale.
transcribe_status bind_tensors(ggml_context* ctx, const GraniteHParams& h, GraniteWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Binder b(ctx);
  if (!bind_encoder(b, h, w) || !bind_projector(b, h, w)) return TRANSCRIBE_ERR_GGUF_LOAD;
  return bind_decoder(b, h, w);
}

}  // namespace transcribe::granite
