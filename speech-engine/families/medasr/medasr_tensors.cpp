/*
 * Resolves the model's weights by name into a table of tensor pointers, then turns each block's
 * batch norm into plain host vectors. bind_tensors goes first and records the raw batch-norm
 * tensors in the caller's catalogue, stopping at the first tensor that fails its check.
 * fuse_batch_norm follows and reads actual values, so the weight data must have been loaded into
 * its buffers between the two calls. It uses the catalogue up, and from then on the runs need only
 * the scale and shift lists.
 */
#include "speech-engine/families/medasr/medasr_tensors.h"

#include "speech-engine/blocks/conformer/load_rewrites.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/loader/tensor_check.h"
#include "speech-engine/families/medasr/medasr_hparams.h"

#include <cstdio>
#include <initializer_list>

namespace transcribe::medasr {
namespace {

// Three levels of freedom in element type: norms, biases and front-end tables must be F32,
// convolution kernels may also be F16, and only the matrices may be quantised. At namespace scope
// the arrays behind these lists live as long as the lists, so handing a list on by value copies no
// elements.
const std::initializer_list<ggml_type> kF32 = {GGML_TYPE_F32};
const std::initializer_list<ggml_type> kConv = {GGML_TYPE_F32, GGML_TYPE_F16};
const std::initializer_list<ggml_type> kMatrix = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                                  GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                                  GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

// Writes the slot even when the lookup fails, leaving it null. The bool result lets callers chain
// lookups so that the first failure ends the chain.
bool bind(ggml_context* ctx, ggml_tensor*& slot, const char* name, std::initializer_list<ggml_type> types,
          std::initializer_list<std::int64_t> ne) {
  slot = transcribe_get_tensor_checked(ctx, name, types, ne, kLabel);
  return slot != nullptr;
}

// "enc.blocks.<i>.<suffix>", formed in a 128-byte buffer.
class BlockNames {
 public:
  explicit BlockNames(int block) : block_(block) {}
  // Block 3 with "attn_q.weight" gives "enc.blocks.3.attn_q.weight". The pointer refers to the
  // object's one buffer, so the next call overwrites it; use each name before asking for another.
  // A longer name would be cut at 127 characters.
  const char* operator()(const char* suffix) {
    std::snprintf(name_, sizeof(name_), "enc.blocks.%d.%s", block_, suffix);
    return name_;
  }

 private:
  int block_;
  char name_[128];
};

}  // namespace

transcribe_status bind_block_tensors(ggml_context* weights, const MedAsrHParams& h, int block, MedAsrBlockTensors& b,
                                     RawBatchNorm& bn) {
  const std::int64_t d = h.hidden;
  const std::int64_t ff = h.intermediate;
  BlockNames n(block);
  // Shapes are in ggml order, fastest dimension first: a matrix is {input width, output width} and
  // a kernel {width, input channels, output channels}. With hidden 512, conv_pointwise1 must be
  // {1, 512, 1024}. The && chain also orders the lookups, so each name is consumed before the
  // shared buffer is rewritten, and slots after a failure keep their old values.
  const bool ok = bind(weights, b.norm_ff1, n("norm_ff1.weight"), kF32, {d}) &&
                  bind(weights, b.ff1_up, n("ff1_up.weight"), kMatrix, {d, ff}) &&
                  bind(weights, b.ff1_down, n("ff1_down.weight"), kMatrix, {ff, d}) &&
                  bind(weights, b.norm_attn, n("norm_attn.weight"), kF32, {d}) &&
                  bind(weights, b.attn_q, n("attn_q.weight"), kMatrix, {d, d}) &&
                  bind(weights, b.attn_k, n("attn_k.weight"), kMatrix, {d, d}) &&
                  bind(weights, b.attn_v, n("attn_v.weight"), kMatrix, {d, d}) &&
                  bind(weights, b.attn_o, n("attn_o.weight"), kMatrix, {d, d}) &&
                  bind(weights, b.norm_conv, n("norm_conv.weight"), kF32, {d}) &&
                  bind(weights, b.conv_pointwise1, n("conv_pointwise1.weight"), kConv, {1, d, 2 * d}) &&
                  bind(weights, b.conv_depthwise, n("conv_depthwise.weight"), kConv, {h.conv_kernel, 1, d}) &&
                  bind(weights, b.conv_pointwise2, n("conv_pointwise2.weight"), kConv, {1, d, d}) &&
                  bind(weights, bn.weight, n("conv_bn.weight"), kF32, {d}) &&
                  bind(weights, bn.bias, n("conv_bn.bias"), kF32, {d}) &&
                  bind(weights, bn.running_mean, n("conv_bn.running_mean"), kF32, {d}) &&
                  bind(weights, bn.running_var, n("conv_bn.running_var"), kF32, {d}) &&
                  bind(weights, b.norm_ff2, n("norm_ff2.weight"), kF32, {d}) &&
                  bind(weights, b.ff2_up, n("ff2_up.weight"), kMatrix, {d, ff}) &&
                  bind(weights, b.ff2_down, n("ff2_down.weight"), kMatrix, {ff, d}) &&
                  bind(weights, b.norm_post, n("norm_post.weight"), kF32, {d});
  return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status bind_tensors(ggml_context* weights, const MedAsrHParams& h, MedAsrTensors& t,
                               BatchNormCatalogue& catalogue) {
  if (weights == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const std::int64_t d = h.hidden;
  // Number of bins in the spectrum of a real signal: an n_fft of 512 gives 257.
  const std::int64_t n_freq = h.n_fft / 2 + 1;
  if (!bind(weights, t.mel_filterbank, "frontend.mel_filterbank", kF32, {h.num_mels, n_freq}) ||
      !bind(weights, t.window, "frontend.window", kF32, {h.win_length}) ||
      !bind(weights, t.dense_0_weight, "enc.subsampling.dense_0.weight", kMatrix, {h.num_mel_bins, d}) ||
      !bind(weights, t.dense_0_bias, "enc.subsampling.dense_0.bias", kF32, {d}) ||
      !bind(weights, t.conv_0_weight, "enc.subsampling.conv_0.weight", kConv, {h.sub_kernel, d, d}) ||
      !bind(weights, t.conv_0_bias, "enc.subsampling.conv_0.bias", kF32, {d}) ||
      !bind(weights, t.conv_1_weight, "enc.subsampling.conv_1.weight", kConv, {h.sub_kernel, d, h.sub_channels}) ||
      !bind(weights, t.conv_1_bias, "enc.subsampling.conv_1.bias", kF32, {h.sub_channels}) ||
      !bind(weights, t.dense_1_weight, "enc.subsampling.dense_1.weight", kMatrix, {h.sub_channels, d}) ||
      !bind(weights, t.dense_1_bias, "enc.subsampling.dense_1.bias", kF32, {d})) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Grown block by block, so a file claiming a huge depth fails at its first missing block instead
  // of reserving room for all of them.
  t.blocks.clear();
  // Both lists are emptied so that binding again starts afresh and entry i of each belongs to
  // block i.
  catalogue.clear();
  for (int i = 0; i < h.n_layers; ++i) {
    // The references from emplace_back are used up within this call, before the next round can
    // move the elements. After a failure the half-bound block stays as the last entry, so the
    // table is not to be used.
    if (transcribe_status status = bind_block_tensors(weights, h, i, t.blocks.emplace_back(), catalogue.emplace_back());
        status != TRANSCRIBE_OK) {
      return status;
    }
  }
  // The CTC projection is stored as a convolution of width 1, so it takes the kernel types and not
  // the quantised ones.
  const bool ok = bind(weights, t.out_norm, "enc.out_norm.weight", kF32, {d}) &&
                  bind(weights, t.ctc_weight, "ctc.proj.weight", kConv, {1, d, h.vocab_size}) &&
                  bind(weights, t.ctc_bias, "ctc.proj.bias", kF32, {h.vocab_size});
  return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

// Batch norm at inference is linear per channel, so it reduces to x * scale + shift, with scale =
// weight / sqrt(var + epsilon) and shift = bias - mean * scale. Leaving epsilon aside, weight 2,
// bias 1, mean 3 and var 4 give scale 1 and shift -2; an input of 5 becomes 3 either way.
transcribe_status fuse_batch_norm(const MedAsrHParams& h, MedAsrTensors& t, BatchNormCatalogue& catalogue) {
  if (h.n_layers < 1 || h.hidden < 1) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // Also catches a second call with the same catalogue, since the first one emptied it. The scale
  // and shift lists are still untouched at this point.
  if (catalogue.size() != static_cast<std::size_t>(h.n_layers)) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "medasr fuse_batch_norm: raw BN catalog size %zu != n_layers %d",
                catalogue.size(), h.n_layers);
  }
  const std::size_t d = static_cast<std::size_t>(h.hidden);
  t.bn_scale.assign(catalogue.size(), std::vector<float>(d, 0.0f));
  t.bn_shift.assign(catalogue.size(), std::vector<float>(d, 0.0f));
  std::vector<float> weight, bias, mean, var;
  for (std::size_t l = 0; l < catalogue.size(); ++l) {
    const RawBatchNorm& bn = catalogue[l];
    // All four must hold exactly one value per channel, because they are combined index by index.
    if (!conformer::read_f32_values(bn.weight, weight) || !conformer::read_f32_values(bn.bias, bias) ||
        !conformer::read_f32_values(bn.running_mean, mean) || !conformer::read_f32_values(bn.running_var, var) ||
        weight.size() != d || bias.size() != d || mean.size() != d || var.size() != d) {
      // Leaves the catalogue as it was and the lists filled only up to this layer, with zeros
      // after it.
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "medasr fuse_batch_norm: missing raw BN tensor at layer %d",
                  static_cast<int>(l));
    }
    conformer::fold_batch_norm_values(weight, bias, mean, var, t.bn_scale[l], t.bn_shift[l]);
  }
  catalogue.clear();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::medasr
