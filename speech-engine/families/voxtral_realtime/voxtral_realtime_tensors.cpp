/*
 * Resolves a model's weights by name into a Weights struct, checking type and shape on the way.
 * bind_tensors runs the encoder first, then the projector and decoder, through one Binder that
 * wraps the context. Each lookup returns false on failure and the || chains stop there, so the
 * first bad tensor ends the load. A failed call leaves the struct partly filled.
 */
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_tensors.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/loader/tensor_check.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_hparams.h"

#include <initializer_list>
#include <span>
#include <string>

namespace transcribe::voxtral_realtime {
namespace {

constexpr ggml_type kWeightTypes[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                      GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                      GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
// Convolution kernels are held to float types; the quantized types above are accepted for linear
// weights and the token embedding.
constexpr ggml_type kConvTypes[] = {GGML_TYPE_F32, GGML_TYPE_F16};
constexpr ggml_type kF32[] = {GGML_TYPE_F32};

class Binder {
 public:
  explicit Binder(ggml_context* ctx) : ctx_(ctx) {}

  bool get(ggml_tensor*& out, const std::string& name, std::span<const ggml_type> types,
           std::initializer_list<std::int64_t> ne) {
    // `out` is overwritten even on failure, where it becomes null.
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

transcribe_status bind_encoder(Binder& b, const HParams& h, Weights& w) {
  const std::int64_t d = h.enc_d_model;
  const std::int64_t f = h.enc_ffn_dim;
  // The attention width is heads times head size and may differ from d, which is why q, k and v
  // map d to a and the output projection maps a back to d.
  const std::int64_t a = std::int64_t{h.enc_n_heads} * h.enc_head_dim;
  // Shapes are in ggml order, fastest-varying dimension first: kernel width 3, then input
  // channels, then output channels.
  if (!b.get(w.conv0_w, "enc.conv.0.weight", kConvTypes, {3, h.enc_num_mel_bins, d}) ||
      !b.f32(w.conv0_b, "enc.conv.0.bias", {d}) || !b.get(w.conv1_w, "enc.conv.1.weight", kConvTypes, {3, d, d}) ||
      !b.f32(w.conv1_b, "enc.conv.1.bias", {d}) || !b.f32(w.final_norm, "enc.final_norm.weight", {d})) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Layers are added as they bind, so a layer count the file does not back allocates nothing.
  w.enc_layers.clear();
  for (std::int32_t i = 0; i < h.enc_n_layers; ++i) {
    // The reference is good only until the next emplace_back, which may move the vector's storage.
    EncoderLayer& l = w.enc_layers.emplace_back();
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    if (!b.f32(l.attn_norm, p + "norm_attn.weight", {d}) || !b.weight(l.q_w, p + "attn.q.weight", {d, a}) ||
        !b.f32(l.q_b, p + "attn.q.bias", {a}) || !b.weight(l.k_w, p + "attn.k.weight", {d, a}) ||
        !b.weight(l.v_w, p + "attn.v.weight", {d, a}) || !b.f32(l.v_b, p + "attn.v.bias", {a}) ||
        !b.weight(l.out_w, p + "attn.out.weight", {a, d}) || !b.f32(l.out_b, p + "attn.out.bias", {d}) ||
        !b.f32(l.ffn_norm, p + "norm_ffn.weight", {d}) || !b.weight(l.gate, p + "ffn.gate.weight", {d, f}) ||
        !b.weight(l.up, p + "ffn.up.weight", {d, f}) || !b.weight(l.down, p + "ffn.down.weight", {f, d}) ||
        !b.f32(l.down_b, p + "ffn.down.bias", {d})) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The lookups accept any listed weight type for each tensor on its own, so a pair of different
    // types gets this far and is refused here.
    if (l.gate->type != l.up->type) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: enc ffn gate/up dtype mismatch at layer %d", i);
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status bind_decoder(Binder& b, const HParams& h, Weights& w) {
  const std::int64_t hidden = h.dec_hidden;
  const std::int64_t inter = h.dec_intermediate;
  const std::int64_t q_width = std::int64_t{h.dec_n_heads} * h.dec_head_dim;
  // With fewer key/value heads than query heads the two widths differ: 32 heads, 8 key/value heads
  // and a head size of 128 give 4096 and 1024.
  const std::int64_t kv_width = std::int64_t{h.dec_n_kv_heads} * h.dec_head_dim;
  if (!b.weight(w.proj1_w, "proj.linear_1.weight", {h.proj_input_dim, hidden}) ||
      !b.weight(w.proj2_w, "proj.linear_2.weight", {hidden, hidden}) ||
      !b.weight(w.token_embd, "dec.token_embd.weight", {hidden, h.vocab_size})) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  w.dec_layers.clear();
  for (std::int32_t i = 0; i < h.dec_n_layers; ++i) {
    // gate_up is not looked up, since it is made at load from gate and up; it is still null when
    // binding ends.
    DecoderLayer& l = w.dec_layers.emplace_back();
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    if (!b.f32(l.attn_norm, p + "norm_attn.weight", {hidden}) || !b.f32(l.ffn_norm, p + "norm_ffn.weight", {hidden}) ||
        !b.weight(l.q, p + "attn.q.weight", {hidden, q_width}) ||
        !b.weight(l.k, p + "attn.k.weight", {hidden, kv_width}) ||
        !b.weight(l.v, p + "attn.v.weight", {hidden, kv_width}) ||
        !b.weight(l.o, p + "attn.o.weight", {q_width, hidden}) ||
        !b.weight(l.gate, p + "ffn.gate.weight", {hidden, inter}) ||
        !b.weight(l.up, p + "ffn.up.weight", {hidden, inter}) ||
        !b.weight(l.down, p + "ffn.down.weight", {inter, hidden}) ||
        !b.weight(l.ada_1, p + "ada.linear_1.weight", {hidden, h.ada_hidden}) ||
        !b.weight(l.ada_2, p + "ada.linear_2.weight", {h.ada_hidden, hidden})) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // gate_up holds the rows of both tensors in one, which takes a single type.
    if (l.gate->type != l.up->type) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: dec ffn gate/up dtype mismatch at layer %d", i);
    }
  }
  // inv_freq holds one value per two embedding dimensions, so a time_embed_dim of 8 asks for 4.
  if (!b.f32(w.output_norm, "dec.output_norm.weight", {hidden}) ||
      !b.f32(w.inv_freq, "dec.time_embed.inv_freq", {h.time_embed_dim / 2})) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status bind_tensors(ggml_context* ctx, const HParams& h, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Binder b(ctx);
  if (transcribe_status status = bind_encoder(b, h, w); status != TRANSCRIBE_OK) return status;
  return bind_decoder(b, h, w);
}

}  // namespace transcribe::voxtral_realtime
