/*
 * Fills the table of weight pointers from a ggml context, checking each tensor's element type and
 * exact shape on the way. bind_tensors takes the front end and subsampling weights first, then the
 * encoder blocks one by one, then the single head that head_kind selects. Every lookup passes
 * through bind, and the first failure ends the work, leaving the table partly filled, so it may be
 * used only after TRANSCRIBE_OK. Shapes come from the hyperparameters and are written in ggml
 * order, fastest dimension first.
 */
#include "speech-engine/families/gigaam/gigaam_tensors.h"

#include "speech-engine/core/loader/tensor_check.h"
#include "speech-engine/families/gigaam/gigaam_hparams.h"

#include <cstdio>
#include <initializer_list>

namespace transcribe::gigaam {
namespace {

// Biases, norm weights and the front end's tables are accepted in full float only.
const std::initializer_list<ggml_type> kF32 = {GGML_TYPE_F32};
// Convolution kernels may be halved to F16, but block-quantised types are refused. The CTC head is
// a convolution of width 1 and falls under the same rule.
const std::initializer_list<ggml_type> kConv = {GGML_TYPE_F32, GGML_TYPE_F16};
// Linear layers, the embedding and the LSTM matrices may also be quantised.
const std::initializer_list<ggml_type> kMatrix = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                                  GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                                  GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

// Stores the lookup result even when it is null, so a failed slot does not keep an older pointer.
// A shape {a, b} means b rows of a values, that is, a layer taking a inputs to b outputs.
bool bind(ggml_context* ctx, ggml_tensor*& slot, const char* name, std::initializer_list<ggml_type> types,
          std::initializer_list<std::int64_t> ne) {
  slot = transcribe_get_tensor_checked(ctx, name, types, ne, kLabel);
  return slot != nullptr;
}

// Builds tensor names in a fixed buffer. The returned pointer refers to that buffer and the next
// call overwrites it, so use each name before asking for another. The bind chains do so, because
// && finishes one call before starting the next.
class Names {
 public:
  // The prefix is a format string and needs exactly one int conversion. "enc.blocks.%d." with
  // index 3 becomes "enc.blocks.3.", and the suffix "norm_out.bias" then gives
  // "enc.blocks.3.norm_out.bias". Text beyond 63 characters is cut off.
  Names(const char* prefix, int index) { std::snprintf(prefix_, sizeof(prefix_), prefix, index); }
  const char* operator()(const char* suffix) {
    std::snprintf(name_, sizeof(name_), "%s%s", prefix_, suffix);
    return name_;
  }

 private:
  char prefix_[64];
  char name_[128];
};

// Binds the prediction network and the joint. Encoder width and prediction width may differ, since
// each is projected to joint_hidden before the output layer maps that to the classes.
bool bind_transducer(ggml_context* ctx, const GigaamHParams& h, GigaamTensors& t) {
  const std::int64_t hid = h.pred_hidden;
  const std::int64_t j = h.joint_hidden;
  const std::int64_t v = h.joint_num_classes;
  if (!bind(ctx, t.pred_embed, "pred.embed.weight", kMatrix, {hid, h.pred_vocab})) return false;
  // Grown one layer at a time, so a file claiming a huge depth fails at its first missing layer
  // instead of reserving room for all of them.
  t.lstm.clear();
  for (int l = 0; l < h.pred_n_layers; ++l) {
    GigaamLstmLayer& layer = t.lstm.emplace_back();
    Names n("pred.lstm.%d.", l);
    // The four gates are stacked in one matrix, hence 4 * hid outputs: with hid = 2, Wx has 8 rows
    // of 2 values. The input width is hid for every layer, which fits both the embedding and the
    // output of a layer below. One bias serves both matrices.
    if (!bind(ctx, layer.wx, n("Wx"), kMatrix, {hid, 4 * hid}) ||
        !bind(ctx, layer.wh, n("Wh"), kMatrix, {hid, 4 * hid}) || !bind(ctx, layer.bias, n("bias"), kF32, {4 * hid})) {
      return false;
    }
  }
  return bind(ctx, t.joint_enc_weight, "joint.enc.weight", kMatrix, {h.d_model, j}) &&
         bind(ctx, t.joint_enc_bias, "joint.enc.bias", kF32, {j}) &&
         bind(ctx, t.joint_pred_weight, "joint.pred.weight", kMatrix, {hid, j}) &&
         bind(ctx, t.joint_pred_bias, "joint.pred.bias", kF32, {j}) &&
         bind(ctx, t.joint_out_weight, "joint.out.weight", kMatrix, {j, v}) &&
         bind(ctx, t.joint_out_bias, "joint.out.bias", kF32, {v});
}

}  // namespace

// Binds one encoder block. The context is not tested for null here; bind_tensors does that before
// it calls this.
transcribe_status bind_block_tensors(ggml_context* weights, const GigaamHParams& h, int block, GigaamBlockTensors& b) {
  const std::int64_t d = h.d_model;
  const std::int64_t ff = h.d_ff;
  Names n("enc.blocks.%d.", block);
  // Each feed-forward pair widens d to ff and narrows it back. The first pointwise convolution
  // yields 2 * d channels while the later ones take d, so the graph has to halve the width in
  // between. The depthwise kernel has a middle dimension of 1, as each channel is filtered by
  // itself. The chain stops at the first failure and later slots keep their former values.
  const bool ok = bind(weights, b.norm_ff1_weight, n("norm_ff1.weight"), kF32, {d}) &&
                  bind(weights, b.norm_ff1_bias, n("norm_ff1.bias"), kF32, {d}) &&
                  bind(weights, b.ff1_linear1_weight, n("ff1.linear1.weight"), kMatrix, {d, ff}) &&
                  bind(weights, b.ff1_linear1_bias, n("ff1.linear1.bias"), kF32, {ff}) &&
                  bind(weights, b.ff1_linear2_weight, n("ff1.linear2.weight"), kMatrix, {ff, d}) &&
                  bind(weights, b.ff1_linear2_bias, n("ff1.linear2.bias"), kF32, {d}) &&
                  bind(weights, b.norm_conv_weight, n("norm_conv.weight"), kF32, {d}) &&
                  bind(weights, b.norm_conv_bias, n("norm_conv.bias"), kF32, {d}) &&
                  bind(weights, b.conv_pointwise1_weight, n("conv.pointwise1.weight"), kConv, {1, d, 2 * d}) &&
                  bind(weights, b.conv_pointwise1_bias, n("conv.pointwise1.bias"), kF32, {2 * d}) &&
                  bind(weights, b.conv_depthwise_weight, n("conv.depthwise.weight"), kConv, {h.conv_kernel, 1, d}) &&
                  bind(weights, b.conv_depthwise_bias, n("conv.depthwise.bias"), kF32, {d}) &&
                  bind(weights, b.conv_ln_weight, n("conv.ln.weight"), kF32, {d}) &&
                  bind(weights, b.conv_ln_bias, n("conv.ln.bias"), kF32, {d}) &&
                  bind(weights, b.conv_pointwise2_weight, n("conv.pointwise2.weight"), kConv, {1, d, d}) &&
                  bind(weights, b.conv_pointwise2_bias, n("conv.pointwise2.bias"), kF32, {d}) &&
                  bind(weights, b.norm_attn_weight, n("norm_attn.weight"), kF32, {d}) &&
                  bind(weights, b.norm_attn_bias, n("norm_attn.bias"), kF32, {d}) &&
                  bind(weights, b.attn_q_weight, n("attn.linear_q.weight"), kMatrix, {d, d}) &&
                  bind(weights, b.attn_q_bias, n("attn.linear_q.bias"), kF32, {d}) &&
                  bind(weights, b.attn_k_weight, n("attn.linear_k.weight"), kMatrix, {d, d}) &&
                  bind(weights, b.attn_k_bias, n("attn.linear_k.bias"), kF32, {d}) &&
                  bind(weights, b.attn_v_weight, n("attn.linear_v.weight"), kMatrix, {d, d}) &&
                  bind(weights, b.attn_v_bias, n("attn.linear_v.bias"), kF32, {d}) &&
                  bind(weights, b.attn_out_weight, n("attn.linear_out.weight"), kMatrix, {d, d}) &&
                  bind(weights, b.attn_out_bias, n("attn.linear_out.bias"), kF32, {d}) &&
                  bind(weights, b.norm_ff2_weight, n("norm_ff2.weight"), kF32, {d}) &&
                  bind(weights, b.norm_ff2_bias, n("norm_ff2.bias"), kF32, {d}) &&
                  bind(weights, b.ff2_linear1_weight, n("ff2.linear1.weight"), kMatrix, {d, ff}) &&
                  bind(weights, b.ff2_linear1_bias, n("ff2.linear1.bias"), kF32, {ff}) &&
                  bind(weights, b.ff2_linear2_weight, n("ff2.linear2.weight"), kMatrix, {ff, d}) &&
                  bind(weights, b.ff2_linear2_bias, n("ff2.linear2.bias"), kF32, {d}) &&
                  bind(weights, b.norm_out_weight, n("norm_out.weight"), kF32, {d}) &&
                  bind(weights, b.norm_out_bias, n("norm_out.bias"), kF32, {d});
  return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status bind_tensors(ggml_context* weights, const GigaamHParams& h, GigaamTensors& t) {
  if (weights == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const std::int64_t d = h.d_model;
  // A real signal's spectrum has n_fft / 2 + 1 distinct bins, for example 161 for n_fft = 320.
  const std::int64_t n_freq = h.n_fft / 2 + 1;
  if (!bind(weights, t.mel_filterbank, "frontend.mel_filterbank", kF32, {n_freq, h.num_mels}) ||
      !bind(weights, t.window, "frontend.window", kF32, {h.win_length}) ||
      !bind(weights, t.pre_conv0_weight, "enc.pre_encode.conv.0.weight", kConv, {h.subs_kernel_size, h.feat_in, d}) ||
      !bind(weights, t.pre_conv0_bias, "enc.pre_encode.conv.0.bias", kF32, {d}) ||
      !bind(weights, t.pre_conv2_weight, "enc.pre_encode.conv.2.weight", kConv, {h.subs_kernel_size, d, d}) ||
      !bind(weights, t.pre_conv2_bias, "enc.pre_encode.conv.2.bias", kF32, {d})) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Grown block by block for the same reason as the LSTM layers.
  t.blocks.clear();
  for (int i = 0; i < h.n_layers; ++i) {
    // The reference from emplace_back is used up before the next block is added. Growth may move
    // earlier blocks, so do not keep pointers to them until the loop is done.
    if (transcribe_status status = bind_block_tensors(weights, h, i, t.blocks.emplace_back());
        status != TRANSCRIBE_OK) {
      return status;
    }
  }
  // The slots of the head not selected are left untouched, so in a fresh table they stay null. Any
  // kind other than kHeadCtc is bound as a transducer.
  if (h.head_kind == kHeadCtc) {
    const bool ok = bind(weights, t.ctc_weight, "head.ctc.weight", kConv, {1, d, h.head_num_classes}) &&
                    bind(weights, t.ctc_bias, "head.ctc.bias", kF32, {h.head_num_classes});
    return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return bind_transducer(weights, h, t) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace transcribe::gigaam
