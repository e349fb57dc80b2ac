/*
 * Looks up every weight a parakeet model needs in the loaded ggml context and checks its type and
 * shape against the hyperparameters. Binding runs from the subsampling front through the encoder
 * layers to either the CTC or the transducer head, then the optional prompt network, and stops at
 * the first failure. The tables receive pointers only; the tensors stay in the context, which must
 * outlive them. The hyperparameters must be read beforehand, except the CTC class count, which is
 * taken from the file here. The subsampling size formulas also live here, because the front's
 * output width depends on them.
 */
#include "speech-engine/families/parakeet/parakeet_tensors.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/loader/tensor_check.h"
#include "speech-engine/families/parakeet/parakeet_hparams.h"

#include <cstdio>
#include <initializer_list>

namespace transcribe::parakeet {
namespace {

// Norms and biases must be plain F32, convolution kernels may also be F16, and only the matrices
// may be quantized. The array behind an initializer_list lives as long as the list it initializes,
// so these namespace-scope lists can be passed around freely.
const std::initializer_list<ggml_type> kF32 = {GGML_TYPE_F32};
const std::initializer_list<ggml_type> kConv = {GGML_TYPE_F32, GGML_TYPE_F16};
const std::initializer_list<ggml_type> kMatrix = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                                  GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                                  GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

// Binds one tensor; false (after the lookup's message) when it is missing or wrong.
bool bind(ggml_context* ctx, ggml_tensor*& slot, const char* name, std::initializer_list<ggml_type> types,
          std::initializer_list<std::int64_t> ne) {
  slot = transcribe_get_tensor_checked(ctx, name, types, ne, kLabel);
  return slot != nullptr;
}

// Both steps write into fixed buffers, so no string is allocated per tensor. Each call overwrites
// the previous name: the returned pointer is good until the next call, which suffices because
// every bind finishes before the next name is built.
class LayerNames {
 public:
  explicit LayerNames(const char* prefix, int index) { std::snprintf(prefix_, sizeof(prefix_), prefix, index); }
  const char* operator()(const char* suffix) {
    std::snprintf(name_, sizeof(name_), "%s%s", prefix_, suffix);
    return name_;
  }

 private:
  char prefix_[64];
  char name_[128];
};

// Shapes are in ggml order, innermost dimension first. Kernels of shape {3, 3, 1, c} have one
// input channel per filter, and the {1, 1, c, c} ones mix the channels between them.
bool bind_pre_encode(ggml_context* ctx, const ParakeetHParams& h, conformer::PreEncodeWeights& w) {
  const std::int64_t c = h.subsampling_channels;
  // The projection takes all channels of all remaining mel bins at once. With 128 mels and 256
  // channels, the symmetric front leaves 16 bins and 4096 inputs, the causal one 17 bins and 4352,
  // so the wrong style shows up as a shape error.
  const std::int64_t f = subsampled_mels(h.num_mels, h.att_context_style == kStyleChunkedLimited);
  return bind(ctx, w.conv0_weight, "enc.pre_encode.conv.0.weight", kConv, {3, 3, 1, c}) &&
         bind(ctx, w.conv0_bias, "enc.pre_encode.conv.0.bias", kF32, {c}) &&
         bind(ctx, w.conv2_weight, "enc.pre_encode.conv.2.weight", kConv, {3, 3, 1, c}) &&
         bind(ctx, w.conv2_bias, "enc.pre_encode.conv.2.bias", kF32, {c}) &&
         bind(ctx, w.conv3_weight, "enc.pre_encode.conv.3.weight", kConv, {1, 1, c, c}) &&
         bind(ctx, w.conv3_bias, "enc.pre_encode.conv.3.bias", kF32, {c}) &&
         bind(ctx, w.conv5_weight, "enc.pre_encode.conv.5.weight", kConv, {3, 3, 1, c}) &&
         bind(ctx, w.conv5_bias, "enc.pre_encode.conv.5.bias", kF32, {c}) &&
         bind(ctx, w.conv6_weight, "enc.pre_encode.conv.6.weight", kConv, {1, 1, c, c}) &&
         bind(ctx, w.conv6_bias, "enc.pre_encode.conv.6.bias", kF32, {c}) &&
         bind(ctx, w.out_weight, "enc.pre_encode.out.weight", kMatrix, {c * f, h.d_model}) &&
         bind(ctx, w.out_bias, "enc.pre_encode.out.bias", kF32, {h.d_model});
}

// The slot numbers are a fixed layout shared with the code that reads the layer table, so they
// must not be renumbered here alone. The && chain stops at the first tensor that fails. Heads must
// divide the width evenly for the two position biases to have the right size.
bool bind_layer(ggml_context* ctx, const ParakeetHParams& h, int index, ParakeetLayerTensors& l) {
  const std::int64_t d = h.d_model;
  const std::int64_t ff = h.d_ff;
  const std::int64_t k = h.conv_kernel;
  LayerNames n("enc.blocks.%d.", index);
  bool ok = bind(ctx, l[0], n("norm_ff1.weight"), kF32, {d}) && bind(ctx, l[1], n("norm_ff1.bias"), kF32, {d}) &&
            bind(ctx, l[2], n("ff1.linear1.weight"), kMatrix, {d, ff}) &&
            bind(ctx, l[4], n("ff1.linear2.weight"), kMatrix, {ff, d}) &&
            bind(ctx, l[6], n("norm_attn.weight"), kF32, {d}) && bind(ctx, l[7], n("norm_attn.bias"), kF32, {d}) &&
            bind(ctx, l[8], n("attn.linear_q.weight"), kMatrix, {d, d}) &&
            bind(ctx, l[10], n("attn.linear_k.weight"), kMatrix, {d, d}) &&
            bind(ctx, l[12], n("attn.linear_v.weight"), kMatrix, {d, d}) &&
            bind(ctx, l[14], n("attn.linear_out.weight"), kMatrix, {d, d}) &&
            bind(ctx, l[16], n("attn.linear_pos.weight"), kMatrix, {d, d}) &&
            bind(ctx, l[17], n("attn.pos_bias_u"), kF32, {d / h.n_heads, h.n_heads}) &&
            bind(ctx, l[18], n("attn.pos_bias_v"), kF32, {d / h.n_heads, h.n_heads}) &&
            bind(ctx, l[19], n("norm_conv.weight"), kF32, {d}) && bind(ctx, l[20], n("norm_conv.bias"), kF32, {d}) &&
            bind(ctx, l[21], n("conv.pointwise1.weight"), kConv, {1, d, 2 * d}) &&
            bind(ctx, l[23], n("conv.depthwise.weight"), kConv, {k, 1, d}) &&
            bind(ctx, l[25], n("conv.pointwise2.weight"), kConv, {1, d, d}) &&
            bind(ctx, l[27], n("conv.bn.weight"), kF32, {d}) && bind(ctx, l[28], n("conv.bn.bias"), kF32, {d});
  // Running mean and variance exist only for batch norm. With layer norm, the conv.bn weight and
  // bias bound above serve as its scale and offset, and slots 29 and 30 are not bound.
  if (ok && !h.conv_norm_is_layer_norm) {
    ok =
        bind(ctx, l[29], n("conv.bn.running_mean"), kF32, {d}) && bind(ctx, l[30], n("conv.bn.running_var"), kF32, {d});
  }
  ok = ok && bind(ctx, l[33], n("norm_ff2.weight"), kF32, {d}) && bind(ctx, l[34], n("norm_ff2.bias"), kF32, {d}) &&
       bind(ctx, l[35], n("ff2.linear1.weight"), kMatrix, {d, ff}) &&
       bind(ctx, l[37], n("ff2.linear2.weight"), kMatrix, {ff, d}) &&
       bind(ctx, l[39], n("norm_out.weight"), kF32, {d}) && bind(ctx, l[40], n("norm_out.bias"), kF32, {d});
  // Models without biases skip these slots, which keep the value they had when the layer entry was
  // created. The norm, position and batch norm tensors above are required either way.
  if (ok && h.use_bias) {
    ok = bind(ctx, l[3], n("ff1.linear1.bias"), kF32, {ff}) && bind(ctx, l[5], n("ff1.linear2.bias"), kF32, {d}) &&
         bind(ctx, l[9], n("attn.linear_q.bias"), kF32, {d}) && bind(ctx, l[11], n("attn.linear_k.bias"), kF32, {d}) &&
         bind(ctx, l[13], n("attn.linear_v.bias"), kF32, {d}) &&
         bind(ctx, l[15], n("attn.linear_out.bias"), kF32, {d}) &&
         bind(ctx, l[22], n("conv.pointwise1.bias"), kF32, {2 * d}) &&
         bind(ctx, l[24], n("conv.depthwise.bias"), kF32, {d}) &&
         bind(ctx, l[26], n("conv.pointwise2.bias"), kF32, {d}) &&
         bind(ctx, l[36], n("ff2.linear1.bias"), kF32, {ff}) && bind(ctx, l[38], n("ff2.linear2.bias"), kF32, {d});
  }
  return ok;
}

bool bind_transducer(ggml_context* ctx, const ParakeetHParams& h, ParakeetTensors& t) {
  const std::int64_t hid = h.pred_hidden;
  const std::int64_t j = h.joint_hidden;
  // The joint network scores the whole prediction vocabulary plus the extra outputs: 1025 entries
  // and 5 extras make 1030 columns.
  const std::int64_t n_out = static_cast<std::int64_t>(h.pred_vocab) + h.joint_num_extra_outputs;
  if (!bind(ctx, t.pred_embed, "pred.embed.weight", kMatrix, {hid, h.pred_vocab})) return false;
  // Grown one layer at a time, so a file that claims a huge depth fails at its first missing
  // layer instead of allocating for all of them.
  t.lstm.clear();
  for (int i = 0; i < h.pred_layers; ++i) {
    LstmLayerTensors& l = t.lstm.emplace_back();
    LayerNames n("pred.lstm.%d.", i);
    // The factor 4 covers the LSTM's three gates and its cell candidate, stored together in one
    // matrix. The reference l stays valid only until the next emplace_back, so it is not kept
    // beyond this iteration.
    if (!bind(ctx, l.wx, n("Wx"), kMatrix, {hid, 4 * hid}) || !bind(ctx, l.wh, n("Wh"), kMatrix, {hid, 4 * hid}) ||
        !bind(ctx, l.bias, n("bias"), kF32, {4 * hid})) {
      return false;
    }
  }
  return bind(ctx, t.joint_enc_weight, "joint.enc.weight", kMatrix, {h.d_model, j}) &&
         bind(ctx, t.joint_enc_bias, "joint.enc.bias", kF32, {j}) &&
         bind(ctx, t.joint_pred_weight, "joint.pred.weight", kMatrix, {hid, j}) &&
         bind(ctx, t.joint_pred_bias, "joint.pred.bias", kF32, {j}) &&
         bind(ctx, t.joint_out_weight, "joint.out.weight", kMatrix, {j, n_out}) &&
         bind(ctx, t.joint_out_bias, "joint.out.bias", kF32, {n_out});
}

// The class count is stored nowhere but in the weight's shape, so the tensor is first fetched
// unchecked, its third dimension read, and then the full shape bound against it. Only after both
// tensors pass is h.n_classes written.
transcribe_status bind_ctc(ggml_context* ctx, ParakeetHParams& h, ParakeetTensors& t) {
  ggml_tensor* raw = ggml_get_tensor(ctx, "head.ctc.weight");
  if (raw == nullptr) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet: missing tensor \"head.ctc.weight\"");
  }
  const std::int64_t n_classes = raw->ne[2];
  // One class would be the blank alone, with nothing to recognise. The upper bound protects the
  // narrowing to 32 bits below.
  if (n_classes <= 1 || n_classes > INT32_MAX) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1",
                static_cast<long long>(n_classes));
  }
  if (!bind(ctx, t.ctc_weight, "head.ctc.weight", kMatrix, {1, h.d_model, n_classes}) ||
      !bind(ctx, t.ctc_bias, "head.ctc.bias", kF32, {n_classes})) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  h.n_classes = static_cast<std::int32_t>(n_classes);
  return TRANSCRIBE_OK;
}

}  // namespace

// Output size of a convolution with kernel 3 and stride 2, where pad is the total over both sides.
// Causal padding adds one more, so even sizes come out one larger: 80 gives 41 instead of 40,
// while 41 gives 21 both ways.
std::int64_t subsampled_once(std::int64_t n, bool causal) {
  const std::int64_t pad = causal ? 3 : 2;
  return (n + pad - 3) / 2 + 1;
}

std::int64_t subsampled_mels(std::int64_t num_mels, bool causal) {
  std::int64_t f = num_mels;
  // Three halvings make the factor of 8. From 80 mels the causal front goes 41, 21, 11 and the
  // symmetric one 40, 20, 10.
  for (int stage = 0; stage < 3; ++stage) {
    f = subsampled_once(f, causal);
  }
  return f;
}

// On failure the table may be partly filled and must not be used.
transcribe_status bind_tensors(ggml_context* weights, ParakeetHParams& h, ParakeetTensors& t) {
  if (weights == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (!bind_pre_encode(weights, h, t.pre_encode)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  t.layers.clear();
  // Entries are added one by one, so a file that claims far too many layers fails at the first
  // missing one before memory is spent on the rest.
  for (int i = 0; i < h.n_layers; ++i) {
    if (!bind_layer(weights, h, i, t.layers.emplace_back())) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  // Any head kind other than CTC is bound as a transducer.
  if (h.head_kind == kHeadCtc) {
    if (transcribe_status status = bind_ctc(weights, h, t); status != TRANSCRIBE_OK) {
      return status;
    }
  } else if (!bind_transducer(weights, h, t)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (h.prompt_enabled) {
    const std::int64_t d = h.d_model;
    // The first matrix takes a frame widened by num_prompts inputs and the second returns to
    // d_model, so the result has the width of an ordinary encoder frame.
    if (!bind(weights, t.prompt_mlp0_weight, "prompt.mlp.0.weight", kMatrix, {d + h.num_prompts, h.prompt_hidden}) ||
        !bind(weights, t.prompt_mlp0_bias, "prompt.mlp.0.bias", kF32, {h.prompt_hidden}) ||
        !bind(weights, t.prompt_mlp2_weight, "prompt.mlp.2.weight", kMatrix, {h.prompt_hidden, d}) ||
        !bind(weights, t.prompt_mlp2_bias, "prompt.mlp.2.bias", kF32, {d})) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  return TRANSCRIBE_OK;
}

conformer::LayerWeights to_conformer_layer(const ParakeetLayerTensors& layer, bool conv_layer_norm) {
  conformer::LayerWeights weights;
  conformer::layer_weights_from(weights, layer);
  // The layer-norm fields point to the same two tensors as the batch-norm slots, because the file
  // stores either kind under the conv.bn names. Without layer norm they keep their defaults.
  if (conv_layer_norm) {
    weights.conv_ln_weight = layer[kConvBnWeight];
    weights.conv_ln_bias = layer[kConvBnBias];
  }
  return weights;
}

}  // namespace transcribe::parakeet
