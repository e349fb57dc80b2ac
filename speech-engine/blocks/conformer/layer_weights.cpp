/*
 * Connects slot numbers to the named members of LayerWeights, and uses that link to copy family
 * records and to report unusable arguments. The member table and the label table are both indexed
 * by slot, so they must keep the same order. The copy expects the batch norm to be folded already,
 * and the refusal checks answer true when the builder has to stop.
 */
#include "speech-engine/blocks/conformer/encoder_records.h"

#include "speech-engine/blocks/conformer/detail/weight_checks.h"
#include "speech-engine/core/log/engine_log.h"

namespace transcribe::conformer {

// Entry i must be the member whose slot comment says i. Too many entries fail to compile, but a
// swapped pair of entries compiles and would silently exchange two weights.
const std::array<ggml_tensor * LayerWeights::*, kLayerWeightSlots> kLayerWeightMembers = {
    &LayerWeights::norm_ff1_weight,  &LayerWeights::norm_ff1_bias,    &LayerWeights::ff1_up_weight,
    &LayerWeights::ff1_up_bias,      &LayerWeights::ff1_down_weight,  &LayerWeights::ff1_down_bias,
    &LayerWeights::norm_attn_weight, &LayerWeights::norm_attn_bias,   &LayerWeights::attn_q_weight,
    &LayerWeights::attn_q_bias,      &LayerWeights::attn_k_weight,    &LayerWeights::attn_k_bias,
    &LayerWeights::attn_v_weight,    &LayerWeights::attn_v_bias,      &LayerWeights::attn_out_weight,
    &LayerWeights::attn_out_bias,    &LayerWeights::attn_pos_weight,  &LayerWeights::pos_bias_u,
    &LayerWeights::pos_bias_v,       &LayerWeights::norm_conv_weight, &LayerWeights::norm_conv_bias,
    &LayerWeights::conv_pw1_weight,  &LayerWeights::conv_pw1_bias,    &LayerWeights::conv_dw_weight,
    &LayerWeights::conv_dw_bias,     &LayerWeights::conv_pw2_weight,  &LayerWeights::conv_pw2_bias,
    &LayerWeights::conv_bn_scale,    &LayerWeights::conv_bn_shift,    &LayerWeights::conv_ln_weight,
    &LayerWeights::conv_ln_bias,     &LayerWeights::norm_ff2_weight,  &LayerWeights::norm_ff2_bias,
    &LayerWeights::ff2_up_weight,    &LayerWeights::ff2_up_bias,      &LayerWeights::ff2_down_weight,
    &LayerWeights::ff2_down_bias,    &LayerWeights::norm_out_weight,  &LayerWeights::norm_out_bias,
};

// Overwrites all 39 slots, so a reused destination keeps nothing from an earlier layer. Only
// tensor pointers are copied: a slot replaced in the family record afterwards does not reach the
// destination, so load-time rewrites have to run first.
LayerWeights& layer_weights_from(LayerWeights& destination, const FamilyLayerWeights& source) {
  for (std::size_t slot = 0; slot <= 26; ++slot) {
    destination.*kLayerWeightMembers[slot] = source[slot];
  }
  // The family keeps the raw batch norm in 27-30; the block only uses its folded form.
  destination.conv_bn_scale = source[31];
  // The layer-norm slots are cleared because the family record has no place for them.
  destination.conv_bn_shift = source[32];
  destination.conv_ln_weight = nullptr;
  destination.conv_ln_bias = nullptr;
  // Past the norms the family numbering runs two ahead: its slot 33 lands in 31 and its slot 40 in
  // 38.
  for (std::size_t slot = 31; slot <= 38; ++slot) {
    destination.*kLayerWeightMembers[slot] = source[slot + 2];
  }
  return destination;
}

namespace detail {

// Labels follow the names used at loading, without the block prefix, except 27 to 30, which have
// descriptive words instead. A number outside the table gives "?", so a message can still be
// printed.
const char* slot_label(int slot) {
  static constexpr const char* kLabels[kLayerWeightSlots] = {
      "norm_ff1.weight",        "norm_ff1.bias",          "ff1.linear1.weight",     "ff1.linear1.bias",
      "ff1.linear2.weight",     "ff1.linear2.bias",       "norm_attn.weight",       "norm_attn.bias",
      "attn.linear_q.weight",   "attn.linear_q.bias",     "attn.linear_k.weight",   "attn.linear_k.bias",
      "attn.linear_v.weight",   "attn.linear_v.bias",     "attn.linear_out.weight", "attn.linear_out.bias",
      "attn.linear_pos.weight", "attn.pos_bias_u",        "attn.pos_bias_v",        "norm_conv.weight",
      "norm_conv.bias",         "conv.pointwise1.weight", "conv.pointwise1.bias",   "conv.depthwise.weight",
      "conv.depthwise.bias",    "conv.pointwise2.weight", "conv.pointwise2.bias",   "conv batch-norm scale",
      "conv batch-norm shift",  "conv layer-norm weight", "conv layer-norm bias",   "norm_ff2.weight",
      "norm_ff2.bias",          "ff2.linear1.weight",     "ff2.linear1.bias",       "ff2.linear2.weight",
      "ff2.linear2.bias",       "norm_out.weight",        "norm_out.bias",
  };
  return slot >= 0 && slot < static_cast<int>(kLayerWeightSlots) ? kLabels[slot] : "?";
}

// Stops at the first null slot, so the list's order decides which one is reported. Slot numbers
// must lie in 0 to 38, as the member lookup does no range check of its own.
bool refuse_missing(const char* op, const LayerWeights& weights, std::initializer_list<int> slots) {
  for (const int slot : slots) {
    if (weights.*kLayerWeightMembers[static_cast<std::size_t>(slot)] == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: missing weight slot %d (%s)", op, slot, slot_label(slot));
      return true;
    }
  }
  return false;
}

bool refuse_geometry(const char* op, const EncoderConfig& config, const ggml_tensor* hidden) {
  // The sign tests come first so that the remainder is never taken by zero. A width of 512 passes
  // with 8 heads but is refused with 7, which leave a remainder of 1.
  if (config.d_model <= 0 || config.n_head <= 0 || config.d_model % config.n_head != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: d_model %d does not split into %d heads", op, config.d_model,
                   config.n_head);
    return true;
  }
  if (hidden == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: null input", op);
    return true;
  }
  // Has to follow the null test, as it reads the tensor. The cast in the message makes the 64-bit
  // size match %lld on every platform.
  if (hidden->ne[0] != config.d_model) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: input width %lld differs from d_model %d", op,
                   static_cast<long long>(hidden->ne[0]), config.d_model);
    return true;
  }
  return false;
}

}  // namespace detail
}  // namespace transcribe::conformer
