/*
 * Finds a canary model's weights by name in a ggml context and stores the tensor pointers in a
 * CanaryTensors table, checking element type and shape as it goes. bind_tensors drives the work in
 * model order: subsampling front, encoder blocks, optional projection, token embedding, decoder
 * layers, then the final norm and output head. The expected shapes are computed from the
 * hyperparameters, so those must be complete before the call. The helpers chain their lookups with
 * &&, so the first tensor that does not fit ends the walk and leaves the table partly filled.
 */
#include "speech-engine/families/canary/canary_tensors.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/loader/tensor_check.h"
#include "speech-engine/families/canary/canary_hparams.h"

#include <initializer_list>
#include <string>

namespace transcribe::canary {
namespace {

// Also used for two-dimensional tensors that must stay F32, such as the positional biases and the
// decoder's position table. Each list is initialised directly from braces at namespace scope, so
// its backing array lives as long as the list and can be passed on by value.
const std::initializer_list<ggml_type> kVector = {GGML_TYPE_F32};
// Convolution kernels accept no quantized type, unlike the matrices below.
const std::initializer_list<ggml_type> kKernel = {GGML_TYPE_F32, GGML_TYPE_F16};
const std::initializer_list<ggml_type> kMatrix = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                                  GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                                  GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

// The slot is taken by reference and is overwritten even when the lookup fails, in which case it
// becomes null. The bool result lets callers join lookups with &&, so nothing after a failed
// tensor is looked up.
bool bind(ggml_context* ctx, ggml_tensor*& slot, const char* name, std::initializer_list<ggml_type> types,
          std::initializer_list<std::int64_t> ne) {
  slot = transcribe_get_tensor_checked(ctx, name, types, ne, kLabel);
  return slot != nullptr;
}

// Builds full tensor names for one block: prefix "enc.blocks.", index 3 and suffix "norm_out.bias"
// give "enc.blocks.3.norm_out.bias". The returned pointer refers to a buffer that the next call
// rewrites, so a name must be used up before another is requested. The && chains guarantee this,
// because each bind call finishes before the next operand is evaluated; two names in one argument
// list would clash.
class BlockNames {
 public:
  BlockNames(const char* prefix, int index) : prefix_(std::string(prefix) + std::to_string(index) + ".") {}
  const char* operator()(const char* suffix) {
    name_ = prefix_ + suffix;
    return name_.c_str();
  }

 private:
  std::string prefix_;
  std::string name_;
};

bool bind_pre_encode(ggml_context* ctx, const CanaryHParams& h, conformer::PreEncodeWeights& w) {
  const std::int64_t c = h.subsampling_channels;
  // Mel bins left after subsampling, by integer division, so the factor must be nonzero. With 128
  // bins and a factor of 8, f is 16, and the output matrix takes c * 16 inputs per frame: all
  // channels of a frame laid end to end.
  const std::int64_t f = h.num_mels / h.subsampling_factor;
  // Shapes are in ggml order, fastest dimension first: kernel width, kernel height, input
  // channels, output channels. The 1 in conv.0 is the single input channel of the mel image, while
  // in conv.2 and conv.5 it marks depthwise kernels with one filter per channel. The 1x1 kernels
  // of conv.3 and conv.6 then mix the c channels.
  return bind(ctx, w.conv0_weight, "enc.pre_encode.conv.0.weight", kKernel, {3, 3, 1, c}) &&
         bind(ctx, w.conv0_bias, "enc.pre_encode.conv.0.bias", kVector, {c}) &&
         bind(ctx, w.conv2_weight, "enc.pre_encode.conv.2.weight", kKernel, {3, 3, 1, c}) &&
         bind(ctx, w.conv2_bias, "enc.pre_encode.conv.2.bias", kVector, {c}) &&
         bind(ctx, w.conv3_weight, "enc.pre_encode.conv.3.weight", kKernel, {1, 1, c, c}) &&
         bind(ctx, w.conv3_bias, "enc.pre_encode.conv.3.bias", kVector, {c}) &&
         bind(ctx, w.conv5_weight, "enc.pre_encode.conv.5.weight", kKernel, {3, 3, 1, c}) &&
         bind(ctx, w.conv5_bias, "enc.pre_encode.conv.5.bias", kVector, {c}) &&
         bind(ctx, w.conv6_weight, "enc.pre_encode.conv.6.weight", kKernel, {1, 1, c, c}) &&
         bind(ctx, w.conv6_bias, "enc.pre_encode.conv.6.bias", kVector, {c}) &&
         bind(ctx, w.out_weight, "enc.pre_encode.out.weight", kMatrix, {c * f, h.enc_d_model}) &&
         bind(ctx, w.out_bias, "enc.pre_encode.out.bias", kVector, {h.enc_d_model});
}

// Slots 0 to 30, then 33 to 40; 31 and 32 are filled by the batch-norm folding.
bool bind_encoder_block(ggml_context* ctx, const CanaryHParams& h, int index, CanaryEncoderLayer& l) {
  const std::int64_t d = h.enc_d_model;
  const std::int64_t ff = h.enc_d_ff;
  // Width of one attention head, for example 1024 / 8 = 128. The two positional biases are shaped
  // [hd, heads], so they cover the full width only when d divides evenly.
  const std::int64_t hd = d / h.enc_heads;
  BlockNames n("enc.blocks.", index);
  // Two places break the regular weight-and-bias pattern: linear_pos has no bias of its own, and
  // pos_bias_u and pos_bias_v are stored per head. The first pointwise convolution widens d to 2 *
  // d while the depthwise one after it expects d channels, so the graph has to halve them in
  // between. The batch norm brings its running mean and variance along, since the folding needs
  // all four vectors.
  return bind(ctx, l[0], n("norm_ff1.weight"), kVector, {d}) && bind(ctx, l[1], n("norm_ff1.bias"), kVector, {d}) &&
         bind(ctx, l[2], n("ff1.linear1.weight"), kMatrix, {d, ff}) &&
         bind(ctx, l[3], n("ff1.linear1.bias"), kVector, {ff}) &&
         bind(ctx, l[4], n("ff1.linear2.weight"), kMatrix, {ff, d}) &&
         bind(ctx, l[5], n("ff1.linear2.bias"), kVector, {d}) && bind(ctx, l[6], n("norm_attn.weight"), kVector, {d}) &&
         bind(ctx, l[7], n("norm_attn.bias"), kVector, {d}) &&
         bind(ctx, l[8], n("attn.linear_q.weight"), kMatrix, {d, d}) &&
         bind(ctx, l[9], n("attn.linear_q.bias"), kVector, {d}) &&
         bind(ctx, l[10], n("attn.linear_k.weight"), kMatrix, {d, d}) &&
         bind(ctx, l[11], n("attn.linear_k.bias"), kVector, {d}) &&
         bind(ctx, l[12], n("attn.linear_v.weight"), kMatrix, {d, d}) &&
         bind(ctx, l[13], n("attn.linear_v.bias"), kVector, {d}) &&
         bind(ctx, l[14], n("attn.linear_out.weight"), kMatrix, {d, d}) &&
         bind(ctx, l[15], n("attn.linear_out.bias"), kVector, {d}) &&
         bind(ctx, l[16], n("attn.linear_pos.weight"), kMatrix, {d, d}) &&
         bind(ctx, l[17], n("attn.pos_bias_u"), kVector, {hd, h.enc_heads}) &&
         bind(ctx, l[18], n("attn.pos_bias_v"), kVector, {hd, h.enc_heads}) &&
         bind(ctx, l[19], n("norm_conv.weight"), kVector, {d}) && bind(ctx, l[20], n("norm_conv.bias"), kVector, {d}) &&
         bind(ctx, l[21], n("conv.pointwise1.weight"), kKernel, {1, d, 2 * d}) &&
         bind(ctx, l[22], n("conv.pointwise1.bias"), kVector, {2 * d}) &&
         bind(ctx, l[23], n("conv.depthwise.weight"), kKernel, {h.conv_kernel, 1, d}) &&
         bind(ctx, l[24], n("conv.depthwise.bias"), kVector, {d}) &&
         bind(ctx, l[25], n("conv.pointwise2.weight"), kKernel, {1, d, d}) &&
         bind(ctx, l[26], n("conv.pointwise2.bias"), kVector, {d}) &&
         bind(ctx, l[27], n("conv.bn.weight"), kVector, {d}) && bind(ctx, l[28], n("conv.bn.bias"), kVector, {d}) &&
         bind(ctx, l[29], n("conv.bn.running_mean"), kVector, {d}) &&
         bind(ctx, l[30], n("conv.bn.running_var"), kVector, {d}) &&
         bind(ctx, l[33], n("norm_ff2.weight"), kVector, {d}) && bind(ctx, l[34], n("norm_ff2.bias"), kVector, {d}) &&
         bind(ctx, l[35], n("ff2.linear1.weight"), kMatrix, {d, ff}) &&
         bind(ctx, l[36], n("ff2.linear1.bias"), kVector, {ff}) &&
         bind(ctx, l[37], n("ff2.linear2.weight"), kMatrix, {ff, d}) &&
         bind(ctx, l[38], n("ff2.linear2.bias"), kVector, {d}) &&
         bind(ctx, l[39], n("norm_out.weight"), kVector, {d}) && bind(ctx, l[40], n("norm_out.bias"), kVector, {d});
}

bool bind_decoder_layer(ggml_context* ctx, const CanaryHParams& h, int index, CanaryDecoderLayer& l) {
  using namespace encdec;  // the decoder slot names
  const std::int64_t d = h.dec_d_model;
  BlockNames n("dec.layer.", index);
  // Relies on the bias slot following its weight slot directly; the slot constants must keep that
  // order for both lambdas.
  auto norm = [&](std::size_t slot, const char* weight, const char* bias) {
    return bind(ctx, l[slot], n(weight), kVector, {d}) && bind(ctx, l[slot + 1], n(bias), kVector, {d});
  };
  // Projections are square in the decoder width, and this includes the cross-attention keys and
  // values that read the encoder output. That output must therefore already have width
  // dec_d_model, either natively or through enc.proj.
  auto projection = [&](std::size_t slot, const char* weight, const char* bias) {
    return bind(ctx, l[slot], n(weight), kMatrix, {d, d}) && bind(ctx, l[slot + 1], n(bias), kVector, {d});
  };
  return norm(kNormSelfWeight, "norm1.weight", "norm1.bias") &&
         projection(kSelfQWeight, "self_attn.q.weight", "self_attn.q.bias") &&
         projection(kSelfKWeight, "self_attn.k.weight", "self_attn.k.bias") &&
         projection(kSelfVWeight, "self_attn.v.weight", "self_attn.v.bias") &&
         projection(kSelfOutWeight, "self_attn.o.weight", "self_attn.o.bias") &&
         norm(kNormCrossWeight, "norm2.weight", "norm2.bias") &&
         projection(kCrossQWeight, "cross_attn.q.weight", "cross_attn.q.bias") &&
         projection(kCrossKWeight, "cross_attn.k.weight", "cross_attn.k.bias") &&
         projection(kCrossVWeight, "cross_attn.v.weight", "cross_attn.v.bias") &&
         projection(kCrossOutWeight, "cross_attn.o.weight", "cross_attn.o.bias") &&
         norm(kNormFfWeight, "norm3.weight", "norm3.bias") &&
         bind(ctx, l[kFfInWeight], n("ffn.up.weight"), kMatrix, {d, h.dec_d_ff}) &&
         bind(ctx, l[kFfInBias], n("ffn.up.bias"), kVector, {h.dec_d_ff}) &&
         bind(ctx, l[kFfOutWeight], n("ffn.down.weight"), kMatrix, {h.dec_d_ff, d}) &&
         bind(ctx, l[kFfOutBias], n("ffn.down.bias"), kVector, {d});
}

// Does not go through bind: presence, element type and shape are tested one after the other, and
// each failure returns the load error itself. The required shape is [dec_d_model, vocab_size], so
// one token's embedding is a contiguous run of dec_d_model values.
transcribe_status bind_token_embedding(ggml_context* weights, const CanaryHParams& h, CanaryTensors& t) {
  t.token_embedding = ggml_get_tensor(weights, "dec.embed.token.weight");
  if (t.token_embedding == nullptr) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary: missing tensor \"dec.embed.token.weight\"");
  }
  if (!transcribe_check_matrix_type(t.token_embedding, "dec.embed.token.weight", kLabel)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const ggml_tensor* e = t.token_embedding;
  if (e->ne[0] != h.dec_d_model || e->ne[1] != h.vocab_size || e->ne[2] != 1 || e->ne[3] != 1) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
                static_cast<long long>(e->ne[0]), static_cast<long long>(e->ne[1]),
                static_cast<long long>(h.dec_d_model), static_cast<long long>(h.vocab_size));
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// The table borrows its pointers from the weights context, which must outlive it. After any error
// the table is only partly bound and must not be used to build graphs.
transcribe_status bind_tensors(ggml_context* weights, const CanaryHParams& h, CanaryTensors& t) {
  if (weights == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (!bind_pre_encode(weights, h, t.pre_encode)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Grown one block at a time, so a file that claims a huge depth fails at its first missing
  // block instead of allocating for all of them.
  t.enc_layers.clear();
  for (int i = 0; i < h.enc_layers; ++i) {
    // emplace_back returns a reference into the vector, which stays valid only until the next
    // growth; it is used up within this iteration. The new record is value-initialised, so slots
    // that are not bound here start from a defined state.
    if (!bind_encoder_block(weights, h, i, t.enc_layers.emplace_back(CanaryEncoderLayer{}))) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  // Reset first, so that a table bound earlier with a projection does not keep stale pointers when
  // this model has none.
  t.enc_proj_weight = nullptr;
  t.enc_proj_bias = nullptr;
  if (h.encoder_decoder_proj &&
      (!bind(weights, t.enc_proj_weight, "enc.proj.weight", kMatrix, {h.enc_d_model, h.dec_d_model}) ||
       !bind(weights, t.enc_proj_bias, "enc.proj.bias", kVector, {h.dec_d_model}))) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (transcribe_status status = bind_token_embedding(weights, h, t); status != TRANSCRIBE_OK) {
    return status;
  }
  if (!bind(weights, t.pos_enc, "dec.embed.pos_enc", kVector, {h.dec_d_model, h.max_position}) ||
      !bind(weights, t.embed_norm_weight, "dec.embed.norm.weight", kVector, {h.dec_d_model}) ||
      !bind(weights, t.embed_norm_bias, "dec.embed.norm.bias", kVector, {h.dec_d_model})) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Cleared and grown like the encoder layers, so binding into a used table replaces its layers
  // instead of appending to them.
  t.dec_layers.clear();
  for (int i = 0; i < h.dec_layers; ++i) {
    if (!bind_decoder_layer(weights, h, i, t.dec_layers.emplace_back(CanaryDecoderLayer{}))) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  // The head has the same shape as the token embedding but is looked up under its own name, so the
  // two are not shared here.
  if (!bind(weights, t.final_norm_weight, "dec.norm.weight", kVector, {h.dec_d_model}) ||
      !bind(weights, t.final_norm_bias, "dec.norm.bias", kVector, {h.dec_d_model}) ||
      !bind(weights, t.head_weight, "dec.head.weight", kMatrix, {h.dec_d_model, h.vocab_size}) ||
      !bind(weights, t.head_bias, "dec.head.bias", kVector, {h.vocab_size})) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::canary
