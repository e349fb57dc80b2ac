/*
 * Turns the hyperparameters into expected tensor shapes and fills the weight slots by name,
 * encoder first, then decoder. The convolution stem and the conformer blocks go to the shared
 * conformer binder; the projector and the decoder go through one checked lookup here. The checks
 * are chained with short-circuit logic, so the first mismatch ends the whole bind and later slots
 * keep what they held. Shapes follow ggml order, input width first.
 */
#include "speech-engine/families/canary_qwen/canary_qwen_tensors.h"

#include "speech-engine/blocks/conformer/layer_binding.h"
#include "speech-engine/core/loader/tensor_check.h"
#include "speech-engine/families/canary_qwen/canary_qwen_hparams.h"

#include <initializer_list>
#include <string>

namespace transcribe::canary_qwen {
namespace {

const std::initializer_list<ggml_type> kVector = {GGML_TYPE_F32};
const std::initializer_list<ggml_type> kMatrix = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                                  GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                                  GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

// The slot is overwritten even on failure, with null, so a failed lookup leaves no earlier pointer
// in it.
bool bind(ggml_context* ctx, ggml_tensor*& slot, const std::string& name, std::initializer_list<ggml_type> types,
          std::initializer_list<std::int64_t> ne) {
  slot = transcribe_get_tensor_checked(ctx, name.c_str(), types, ne, kLabel);
  return slot != nullptr;
}

bool bind_encoder(ggml_context* ctx, const CanaryQwenHParams& h, CanaryQwenWeights& w) {
  conformer::EncoderShape shape;
  shape.d_model = h.enc_d_model;
  shape.d_ff = h.enc_d_ff;
  shape.n_heads = h.enc_n_heads;
  shape.conv_kernel = h.enc_conv_kernel;
  shape.channels = h.enc_subsampling_channels;
  // Integer division: 128 mel bins and a factor of 8 would give 16. The factor must not be zero
  // here.
  shape.freq_bins = h.fe_num_mels / h.enc_subsampling_factor;
  if (!conformer::bind_pre_encode(ctx, shape, kLabel, w.pre_encode)) return false;
  // Grown one block at a time, so a file claiming a huge depth fails at its first missing block
  // instead of allocating for all of them.
  w.enc_layers.clear();
  for (std::int32_t i = 0; i < h.enc_n_layers; ++i) {
    if (!conformer::bind_encoder_layer(ctx, shape, i, kLabel, w.enc_layers.emplace_back(CanaryQwenEncLayer{}))) {
      return false;
    }
  }
  const std::int64_t d = h.enc_d_model;
  const std::int64_t p = h.perception_output_dim;
  return bind(ctx, w.proj_w, "enc.proj.weight", kMatrix, {d, p}) && bind(ctx, w.proj_b, "enc.proj.bias", kVector, {p});
}

bool bind_decoder(ggml_context* ctx, const CanaryQwenHParams& h, CanaryQwenWeights& w) {
  const std::int64_t H = h.dec_hidden_size;
  const std::int64_t I = h.dec_intermediate_size;
  const std::int64_t D = h.dec_head_dim;
  // Widened before multiplying, so the product is formed in 64 bits. With 2 key/value heads of
  // width 16, G is 32, which may be less than H.
  const std::int64_t G = std::int64_t{h.dec_n_kv_heads} * D;
  if (!bind(ctx, w.token_embd, "dec.token_embd.weight", kMatrix, {H, h.dec_vocab_size}) ||
      !bind(ctx, w.output_norm, "dec.output_norm.weight", kVector, {H})) {
    return false;
  }
  // Cleared so that binding into the same weights twice does not append a second set of layers.
  w.dec_layers.clear();
  for (std::int32_t i = 0; i < h.dec_n_layers; ++i) {
    CanaryQwenDecLayer& l = w.dec_layers.emplace_back();
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    // q and o are checked as H by H, so the query heads together span exactly the hidden size,
    // while q_norm and k_norm cover a single head's width. gate_up stays null here.
    if (!bind(ctx, l.norm_attn, p + "norm_attn.weight", kVector, {H}) ||
        !bind(ctx, l.norm_ffn, p + "norm_ffn.weight", kVector, {H}) ||
        !bind(ctx, l.q, p + "attn.q.weight", kMatrix, {H, H}) ||
        !bind(ctx, l.k, p + "attn.k.weight", kMatrix, {H, G}) ||
        !bind(ctx, l.v, p + "attn.v.weight", kMatrix, {H, G}) ||
        !bind(ctx, l.o, p + "attn.o.weight", kMatrix, {H, H}) ||
        !bind(ctx, l.q_norm, p + "attn.q_norm.weight", kVector, {D}) ||
        !bind(ctx, l.k_norm, p + "attn.k_norm.weight", kVector, {D}) ||
        !bind(ctx, l.gate, p + "ffn.gate.weight", kMatrix, {H, I}) ||
        !bind(ctx, l.up, p + "ffn.up.weight", kMatrix, {H, I}) ||
        !bind(ctx, l.down, p + "ffn.down.weight", kMatrix, {I, H})) {
      return false;
    }
  }
  return true;
}

}  // namespace

// On failure w is left partly filled, so its slots are usable only after TRANSCRIBE_OK.
transcribe_status bind_tensors(ggml_context* ctx, const CanaryQwenHParams& h, CanaryQwenWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return bind_encoder(ctx, h, w) && bind_decoder(ctx, h, w) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace transcribe::canary_qwen
