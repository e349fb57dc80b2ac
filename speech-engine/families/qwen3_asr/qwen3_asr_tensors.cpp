/*
 * Looks up the model's tensors by name in a loaded ggml context, checks their types and shapes
 * against the hyperparameters, and stores the pointers in QwenAsrWeights. The encoder is bound
 * first, then the token embedding, then the decoder layers, and the first mismatch ends the load.
 * Graph building can then rely on these shapes. The tensors still belong to the context, so the
 * weights must not outlive it.
 */
#include "speech-engine/families/qwen3_asr/qwen3_asr_tensors.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/loader/tensor_check.h"
#include "speech-engine/families/qwen3_asr/qwen3_asr_hparams.h"

#include <initializer_list>
#include <string>

namespace transcribe::qwen3_asr {
namespace {

// Element types accepted for the large matrices, quantized ones included. Convolution kernels are
// held to the two float types below, and the norms and biases bound through f32() to F32.
constexpr ggml_type kWeightTypes[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                      GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                      GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
constexpr ggml_type kConvTypes[] = {GGML_TYPE_F32, GGML_TYPE_F16};
constexpr ggml_type kF32[] = {GGML_TYPE_F32};

// Wraps the checked lookup so that each call stores a pointer and returns whether it succeeded.
// That lets the callers chain lookups with || and stop at the first failure.
class Binder {
 public:
  explicit Binder(ggml_context* ctx) : ctx_(ctx) {}

  bool get(ggml_tensor*& out, const std::string& name, std::span<const ggml_type> types,
           std::initializer_list<std::int64_t> ne) {
    // The span points into the caller's braced list, which lives until the end of the calling
    // expression, long enough for this check. On failure out is left null.
    out = transcribe_get_tensor_checked(ctx_, name.c_str(), types, std::span<const std::int64_t>(ne.begin(), ne.size()),
                                        kLabel);
    return out != nullptr;
  }
  bool weight(ggml_tensor*& out, const std::string& name, std::initializer_list<std::int64_t> ne) {
    return get(out, name, kWeightTypes, ne);
  }
  bool f32(ggml_tensor*& out, const std::string& name, std::initializer_list<std::int64_t> ne) {
    return get(out, name, kF32, ne);
  }

 private:
  ggml_context* ctx_;
};

bool bind_encoder(Binder& b, const QwenAsrHParams& h, QwenAsrWeights& w) {
  const std::int64_t c = h.enc_downsample_hidden;
  const std::int64_t d = h.enc_d_model;
  const std::int64_t f = h.enc_ffn_dim;
  const std::int64_t o = h.enc_output_dim;
  // The flattening layer after the convolutions takes channels times this value as its input
  // width: c = 4 and f3 = 16 would need a conv_out matrix of 64 inputs.
  const std::int64_t f3 = c3(h.enc_num_mel_bins);
  // Shapes are in ggml order, with the fastest-varying dimension first. {3, 3, 1, c} is a 3x3
  // kernel from one input channel to c, and a matrix {in, out} maps in values to out.
  if (!b.get(w.conv0_w, "enc.conv.0.weight", kConvTypes, {3, 3, 1, c}) || !b.f32(w.conv0_b, "enc.conv.0.bias", {c}) ||
      !b.get(w.conv1_w, "enc.conv.1.weight", kConvTypes, {3, 3, c, c}) || !b.f32(w.conv1_b, "enc.conv.1.bias", {c}) ||
      !b.get(w.conv2_w, "enc.conv.2.weight", kConvTypes, {3, 3, c, c}) || !b.f32(w.conv2_b, "enc.conv.2.bias", {c}) ||
      !b.weight(w.conv_out_w, "enc.conv_out.weight", {c * f3, d})) {
    return false;
  }
  // Layers are added as they bind, so a layer count the file does not back allocates nothing.
  w.enc_layers.clear();
  for (std::int32_t i = 0; i < h.enc_n_layers; ++i) {
    // The reference is good until the next emplace_back, which may move the layers, so it is used
    // within this pass only.
    QwenAsrEncLayer& l = w.enc_layers.emplace_back();
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    if (!b.f32(l.norm_attn_w, p + "norm_attn.weight", {d}) || !b.f32(l.norm_attn_b, p + "norm_attn.bias", {d}) ||
        !b.weight(l.q_w, p + "attn.q.weight", {d, d}) || !b.f32(l.q_b, p + "attn.q.bias", {d}) ||
        !b.weight(l.k_w, p + "attn.k.weight", {d, d}) || !b.f32(l.k_b, p + "attn.k.bias", {d}) ||
        !b.weight(l.v_w, p + "attn.v.weight", {d, d}) || !b.f32(l.v_b, p + "attn.v.bias", {d}) ||
        !b.weight(l.out_w, p + "attn.out.weight", {d, d}) || !b.f32(l.out_b, p + "attn.out.bias", {d}) ||
        !b.f32(l.norm_ffn_w, p + "norm_ffn.weight", {d}) || !b.f32(l.norm_ffn_b, p + "norm_ffn.bias", {d}) ||
        !b.weight(l.fc1_w, p + "ffn.fc1.weight", {d, f}) || !b.f32(l.fc1_b, p + "ffn.fc1.bias", {f}) ||
        !b.weight(l.fc2_w, p + "ffn.fc2.weight", {f, d}) || !b.f32(l.fc2_b, p + "ffn.fc2.bias", {d})) {
      return false;
    }
  }
  // The first projection keeps the width d and the second changes it to o, the row width of the
  // encoder output.
  return b.f32(w.ln_post_w, "enc.ln_post.weight", {d}) && b.f32(w.ln_post_b, "enc.ln_post.bias", {d}) &&
         b.weight(w.proj1_w, "enc.proj1.weight", {d, d}) && b.f32(w.proj1_b, "enc.proj1.bias", {d}) &&
         b.weight(w.proj2_w, "enc.proj2.weight", {d, o}) && b.f32(w.proj2_b, "enc.proj2.bias", {o});
}

// Bound without the Binder so that each wrong dimension gets its own message. The rows are
// hidden-size vectors, one per vocabulary entry. A row count other than vocab_size is refused,
// since run() uses that same number to size its logits buffer.
transcribe_status bind_embedding(ggml_context* ctx, const QwenAsrHParams& h, QwenAsrWeights& w) {
  w.token_embd = ggml_get_tensor(ctx, "dec.token_embd.weight");
  if (w.token_embd == nullptr) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "qwen3_asr: missing tensor \"dec.token_embd.weight\"");
  }
  if (!transcribe_check_matrix_type(w.token_embd, "dec.token_embd.weight", kLabel)) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (w.token_embd->ne[0] != h.dec_hidden_size) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "qwen3_asr: dec.token_embd.weight ne[0]=%lld, expected %lld",
                static_cast<long long>(w.token_embd->ne[0]), static_cast<long long>(h.dec_hidden_size));
  }
  if (w.token_embd->ne[1] != h.vocab_size) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "qwen3_asr: dec.token_embd.weight ne[1]=%lld, expected %lld",
                static_cast<long long>(w.token_embd->ne[1]), static_cast<long long>(h.vocab_size));
  }
  return TRANSCRIBE_OK;
}

transcribe_status bind_decoder(Binder& b, const QwenAsrHParams& h, QwenAsrWeights& w) {
  const std::int64_t hidden = h.dec_hidden_size;
  const std::int64_t inter = h.dec_intermediate_size;
  const std::int64_t hd = h.dec_head_dim;
  // The attention width is heads times head size and need not equal the hidden size. 16 heads of
  // 128 give 2048 for the queries, while 8 key/value heads give 1024; attn.o maps the query width
  // back to hidden. The factor is widened first so the product is computed in 64 bits.
  const std::int64_t q_width = std::int64_t{h.dec_n_heads} * hd;
  const std::int64_t kv_width = std::int64_t{h.dec_n_kv_heads} * hd;
  w.dec_layers.clear();
  for (std::int32_t i = 0; i < h.dec_n_layers; ++i) {
    QwenAsrDecLayer& l = w.dec_layers.emplace_back();
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    // The query and key norms have the length of one head, hd, so one vector serves all heads of
    // the layer.
    if (!b.f32(l.norm_attn, p + "norm_attn.weight", {hidden}) || !b.f32(l.norm_ffn, p + "norm_ffn.weight", {hidden}) ||
        !b.weight(l.q, p + "attn.q.weight", {hidden, q_width}) ||
        !b.weight(l.k, p + "attn.k.weight", {hidden, kv_width}) ||
        !b.weight(l.v, p + "attn.v.weight", {hidden, kv_width}) ||
        !b.weight(l.o, p + "attn.o.weight", {q_width, hidden}) || !b.f32(l.q_norm, p + "attn.q_norm.weight", {hd}) ||
        !b.f32(l.k_norm, p + "attn.k_norm.weight", {hd}) || !b.weight(l.gate, p + "ffn.gate.weight", {hidden, inter}) ||
        !b.weight(l.up, p + "ffn.up.weight", {hidden, inter}) ||
        !b.weight(l.down, p + "ffn.down.weight", {inter, hidden})) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The lookups above test each matrix alone, so an F16 gate beside a Q8_0 up would pass them.
    // The pair must also agree with each other, and this is the check that enforces it.
    if (l.gate->type != l.up->type) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "qwen3_asr: ffn gate/up dtype mismatch at layer %d (%d vs %d)", i,
                  static_cast<int>(l.gate->type), static_cast<int>(l.up->type));
    }
  }
  return b.f32(w.output_norm, "dec.output_norm.weight", {hidden}) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace

// On failure w may be partly filled, with pointers for whatever was bound before the mismatch, so
// a caller must not use it unless the status is TRANSCRIBE_OK. Binding again is possible, because
// both layer lists are cleared before they are filled.
transcribe_status bind_tensors(ggml_context* ctx, const QwenAsrHParams& h, QwenAsrWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Binder b(ctx);
  if (!bind_encoder(b, h, w)) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status status = bind_embedding(ctx, h, w); status != TRANSCRIBE_OK) return status;
  return bind_decoder(b, h, w);
}

}  // namespace transcribe::qwen3_asr
