/*
 * Looks up the encoder's tensors by name and stores their pointers in the weight records, checking
 * element type and size on the way. Each bind function makes a Binder with a name prefix and
 * chains its calls with &&, so the first failure ends the chain and gives false. Slots after the
 * failing one then keep their earlier values, so a record is complete only when the function
 * answers true.
 */
#include "speech-engine/blocks/conformer/layer_binding.h"

#include "speech-engine/core/loader/tensor_check.h"

#include <initializer_list>
#include <string>
#include <utility>

namespace transcribe::conformer {
namespace {

// At namespace scope the arrays behind these lists live as long as the program, so passing the
// lists by value, which copies no elements, leaves nothing dangling.
const std::initializer_list<ggml_type> kVector = {GGML_TYPE_F32};
const std::initializer_list<ggml_type> kKernel = {GGML_TYPE_F32, GGML_TYPE_F16};
const std::initializer_list<ggml_type> kMatrix = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                                  GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                                  GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

// Holds what stays the same through one chain of lookups. The context and label are borrowed
// pointers and must outlive the binder, while the prefix is its own copy.
class Binder {
 public:
  Binder(ggml_context* ctx, const char* label, std::string prefix)
      : ctx_(ctx), label_(label), prefix_(std::move(prefix)) {}

  // Joins prefix and suffix into the full name, for example "enc.blocks.3." and
  // "ff1.linear1.bias". The slot is written even on failure, when it becomes null.
  bool operator()(ggml_tensor*& slot, const char* suffix, std::initializer_list<ggml_type> types,
                  std::initializer_list<std::int64_t> ne) {
    const std::string name = prefix_ + suffix;
    slot = transcribe_get_tensor_checked(ctx_, name.c_str(), types, ne, label_);
    return slot != nullptr;
  }

 private:
  ggml_context* ctx_;
  const char* label_;
  std::string prefix_;
};

}  // namespace

bool bind_pre_encode(ggml_context* ctx, const EncoderShape& s, const char* label, PreEncodeWeights& w) {
  Binder b(ctx, label, "enc.pre_encode.");
  const std::int64_t c = s.channels;
  // Sizes are in ggml order, fastest dimension first. The [3, 3, 1, c] kernels have one input
  // channel per filter, while the [1, 1, c, c] ones mix channels. The output matrix takes channels
  // and remaining mel bins flattened together: 256 channels and 10 bins need 2560 inputs.
  return b(w.conv0_weight, "conv.0.weight", kKernel, {3, 3, 1, c}) && b(w.conv0_bias, "conv.0.bias", kVector, {c}) &&
         b(w.conv2_weight, "conv.2.weight", kKernel, {3, 3, 1, c}) && b(w.conv2_bias, "conv.2.bias", kVector, {c}) &&
         b(w.conv3_weight, "conv.3.weight", kKernel, {1, 1, c, c}) && b(w.conv3_bias, "conv.3.bias", kVector, {c}) &&
         b(w.conv5_weight, "conv.5.weight", kKernel, {3, 3, 1, c}) && b(w.conv5_bias, "conv.5.bias", kVector, {c}) &&
         b(w.conv6_weight, "conv.6.weight", kKernel, {1, 1, c, c}) && b(w.conv6_bias, "conv.6.bias", kVector, {c}) &&
         b(w.out_weight, "out.weight", kMatrix, {c * s.freq_bins, s.d_model}) &&
         b(w.out_bias, "out.bias", kVector, {s.d_model});
}

bool bind_encoder_layer(ggml_context* ctx, const EncoderShape& s, std::int32_t index, const char* label,
                        FamilyLayerWeights& l) {
  Binder b(ctx, label, "enc.blocks." + std::to_string(index) + ".");
  const std::int64_t d = s.d_model;
  const std::int64_t ff = s.d_ff;
  // Width of one head, such as 512 / 8 = 64. The division runs before the first lookup, so n_heads
  // must not be zero here.
  const std::int64_t hd = d / s.n_heads;
  // The indices are those of the family record, not of LayerWeights, and jump from 30 to 33
  // because fold_batch_norm fills the two between. Pointwise weights are checked as kernels, not
  // matrices, so quantised types are refused and promote_pointwise_weights need only look for F16.
  // The first pointwise kernel has 2 * d outputs, as listed for slot 21 in LayerWeights.
  return b(l[0], "norm_ff1.weight", kVector, {d}) && b(l[1], "norm_ff1.bias", kVector, {d}) &&
         b(l[2], "ff1.linear1.weight", kMatrix, {d, ff}) && b(l[3], "ff1.linear1.bias", kVector, {ff}) &&
         b(l[4], "ff1.linear2.weight", kMatrix, {ff, d}) && b(l[5], "ff1.linear2.bias", kVector, {d}) &&
         b(l[6], "norm_attn.weight", kVector, {d}) && b(l[7], "norm_attn.bias", kVector, {d}) &&
         b(l[8], "attn.linear_q.weight", kMatrix, {d, d}) && b(l[9], "attn.linear_q.bias", kVector, {d}) &&
         b(l[10], "attn.linear_k.weight", kMatrix, {d, d}) && b(l[11], "attn.linear_k.bias", kVector, {d}) &&
         b(l[12], "attn.linear_v.weight", kMatrix, {d, d}) && b(l[13], "attn.linear_v.bias", kVector, {d}) &&
         b(l[14], "attn.linear_out.weight", kMatrix, {d, d}) && b(l[15], "attn.linear_out.bias", kVector, {d}) &&
         b(l[16], "attn.linear_pos.weight", kMatrix, {d, d}) && b(l[17], "attn.pos_bias_u", kVector, {hd, s.n_heads}) &&
         b(l[18], "attn.pos_bias_v", kVector, {hd, s.n_heads}) && b(l[19], "norm_conv.weight", kVector, {d}) &&
         b(l[20], "norm_conv.bias", kVector, {d}) && b(l[21], "conv.pointwise1.weight", kKernel, {1, d, 2 * d}) &&
         b(l[22], "conv.pointwise1.bias", kVector, {2 * d}) &&
         b(l[23], "conv.depthwise.weight", kKernel, {s.conv_kernel, 1, d}) &&
         b(l[24], "conv.depthwise.bias", kVector, {d}) && b(l[25], "conv.pointwise2.weight", kKernel, {1, d, d}) &&
         b(l[26], "conv.pointwise2.bias", kVector, {d}) && b(l[27], "conv.bn.weight", kVector, {d}) &&
         b(l[28], "conv.bn.bias", kVector, {d}) && b(l[29], "conv.bn.running_mean", kVector, {d}) &&
         b(l[30], "conv.bn.running_var", kVector, {d}) && b(l[33], "norm_ff2.weight", kVector, {d}) &&
         b(l[34], "norm_ff2.bias", kVector, {d}) && b(l[35], "ff2.linear1.weight", kMatrix, {d, ff}) &&
         b(l[36], "ff2.linear1.bias", kVector, {ff}) && b(l[37], "ff2.linear2.weight", kMatrix, {ff, d}) &&
         b(l[38], "ff2.linear2.bias", kVector, {d}) && b(l[39], "norm_out.weight", kVector, {d}) &&
         b(l[40], "norm_out.bias", kVector, {d});
}

}  // namespace transcribe::conformer
