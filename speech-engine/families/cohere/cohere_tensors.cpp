/*
 * Fills the tensor table from a ggml context, looking each tensor up by name and checking its
 * element type and shape against the hyperparameters. The walk goes from the subsampling front
 * through the encoder layers, projection, embeddings and decoder blocks to the final norm and head
 * bias. The token embedding has to come before the head bias, because its second dimension
 * supplies the vocabulary size. The first failure ends the walk and leaves the table partly
 * filled, so its pointers are for use after TRANSCRIBE_OK.
 */
#include "speech-engine/families/cohere/cohere_tensors.h"

#include "speech-engine/blocks/conformer/layer_binding.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/loader/tensor_check.h"
#include "speech-engine/families/cohere/cohere_hparams.h"

#include <initializer_list>
#include <string>

namespace transcribe::cohere {
namespace {

// Norms, biases and the position table have to be F32; a quantised or half-precision copy is
// refused.
const std::initializer_list<ggml_type> kVector = {GGML_TYPE_F32};
const std::initializer_list<ggml_type> kMatrix = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                                  GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                                  GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

// The slot is overwritten on failure too, so a tensor that fails the check leaves null there
// rather than an old pointer. The bool result lets callers chain lookups with && and stop at the
// first failure.
bool bind(ggml_context* ctx, ggml_tensor*& slot, const char* name, std::initializer_list<ggml_type> types,
          std::initializer_list<std::int64_t> ne) {
  slot = transcribe_get_tensor_checked(ctx, name, types, ne, kLabel);
  return slot != nullptr;
}

// Prefix "dec.blocks.", index 3 and suffix "norm_ff.bias" give "dec.blocks.3.norm_ff.bias". The
// returned pointer refers to name_, which the next call overwrites, so a name has to be used up
// before another is made.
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

conformer::EncoderShape encoder_shape(const CohereHParams& h) {
  conformer::EncoderShape shape;
  shape.d_model = h.d_model;
  shape.d_ff = h.d_ff;
  shape.n_heads = h.enc_heads;
  shape.conv_kernel = h.conv_kernel;
  shape.channels = h.subsampling_channels;
  // Integer division drops a remainder: 80 mels with a factor of 8 give 10 bins. The factor must
  // not be zero.
  shape.freq_bins = h.num_mels / h.subsampling_factor;
  return shape;
}

bool bind_decoder_block(ggml_context* ctx, const CohereHParams& h, int index, CohereDecoderLayer& l) {
  const std::int64_t hid = h.hidden;
  BlockNames n("dec.blocks.", index);
  // Relies on the slot of a bias following directly after that of its weight. The && also finishes
  // the weight lookup before n(bias) reuses the name buffer.
  auto norm = [&](std::size_t slot, const char* weight, const char* bias) {
    return bind(ctx, l[slot], n(weight), kVector, {hid}) && bind(ctx, l[slot + 1], n(bias), kVector, {hid});
  };
  auto projection = [&](std::size_t slot, const char* weight, const char* bias) {
    return bind(ctx, l[slot], n(weight), kMatrix, {hid, hid}) && bind(ctx, l[slot + 1], n(bias), kVector, {hid});
  };
  // In the feed-forward shapes ne[0] is the input width: the first matrix goes from hid to inner,
  // the second back, and each bias has the output width.
  return norm(kNormSelfWeight, "norm_self.weight", "norm_self.bias") &&
         projection(kSelfQWeight, "self_attn.q.weight", "self_attn.q.bias") &&
         projection(kSelfKWeight, "self_attn.k.weight", "self_attn.k.bias") &&
         projection(kSelfVWeight, "self_attn.v.weight", "self_attn.v.bias") &&
         projection(kSelfOutWeight, "self_attn.out.weight", "self_attn.out.bias") &&
         norm(kNormCrossWeight, "norm_cross.weight", "norm_cross.bias") &&
         projection(kCrossQWeight, "cross_attn.q.weight", "cross_attn.q.bias") &&
         projection(kCrossKWeight, "cross_attn.k.weight", "cross_attn.k.bias") &&
         projection(kCrossVWeight, "cross_attn.v.weight", "cross_attn.v.bias") &&
         projection(kCrossOutWeight, "cross_attn.out.weight", "cross_attn.out.bias") &&
         norm(kNormFfWeight, "norm_ff.weight", "norm_ff.bias") &&
         bind(ctx, l[kFfInWeight], n("ff.dense_in.weight"), kMatrix, {hid, h.inner}) &&
         bind(ctx, l[kFfInBias], n("ff.dense_in.bias"), kVector, {h.inner}) &&
         bind(ctx, l[kFfOutWeight], n("ff.dense_out.weight"), kMatrix, {h.inner, hid}) &&
         bind(ctx, l[kFfOutBias], n("ff.dense_out.bias"), kVector, {hid});
}

}  // namespace

transcribe_status bind_tensors(ggml_context* weights, const CohereHParams& h, CohereTensors& t) {
  if (weights == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const conformer::EncoderShape shape = encoder_shape(h);
  if (!conformer::bind_pre_encode(weights, shape, kLabel, t.pre_encode)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Grown one block at a time, so a file that claims a huge depth fails at its first missing
  // block instead of allocating for all of them.
  t.enc_layers.clear();
  for (int i = 0; i < h.enc_layers; ++i) {
    // The reference from emplace_back is used within this call; a later growth of the vector may
    // move the element.
    if (!conformer::bind_encoder_layer(weights, shape, i, kLabel, t.enc_layers.emplace_back(CohereEncoderLayer{}))) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  if (!bind(weights, t.enc_dec_proj_weight, "enc_dec_proj.weight", kMatrix, {h.d_model, h.hidden}) ||
      !bind(weights, t.enc_dec_proj_bias, "enc_dec_proj.bias", kVector, {h.hidden})) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // bind() needs a complete shape, but the vocabulary size is read from this tensor, so presence,
  // type and ne[0] are checked by hand, with the null check ahead of the first dereference.
  t.token_embedding = ggml_get_tensor(weights, "dec.embed.token.weight");
  if (t.token_embedding == nullptr) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "cohere: missing tensor \"dec.embed.token.weight\"");
  }
  if (!transcribe_check_matrix_type(t.token_embedding, "dec.embed.token.weight", kLabel)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (t.token_embedding->ne[0] != h.hidden) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "cohere: dec.embed.token.weight ne[0]=%lld, expected %lld",
                static_cast<long long>(t.token_embedding->ne[0]), static_cast<long long>(h.hidden));
  }
  // The embedding doubles as the output projection, so the head bias below needs one value for
  // each of its rows.
  const std::int64_t vocab = t.token_embedding->ne[1];
  if (!bind(weights, t.pos_enc, "dec.embed.pos_enc", kVector, {h.hidden, h.max_seq_len}) ||
      !bind(weights, t.embed_norm_weight, "dec.embed.norm.weight", kVector, {h.hidden}) ||
      !bind(weights, t.embed_norm_bias, "dec.embed.norm.bias", kVector, {h.hidden})) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  t.dec_layers.clear();
  for (int i = 0; i < h.dec_layers; ++i) {
    if (!bind_decoder_block(weights, h, i, t.dec_layers.emplace_back(CohereDecoderLayer{}))) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  if (!bind(weights, t.final_norm_weight, "dec.final_norm.weight", kVector, {h.hidden}) ||
      !bind(weights, t.final_norm_bias, "dec.final_norm.bias", kVector, {h.hidden}) ||
      !bind(weights, t.head_bias, "head.bias", kVector, {vocab})) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::cohere
