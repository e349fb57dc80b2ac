/*
 * Runs a whole conformer encoder with plain loops, reading its weights by name from a test model,
 * to give expected values for the engine's graph. The mel input goes through the strided
 * subsampling front, whose shortened frame count then sizes one position table. That table is
 * shared by all layers, and each block's output is the next block's input. The model is only read,
 * so the sole order that matters is subsampling, then positions, then blocks.
 */
#include "speech-engine/blocks/conformer/tests/encoder_reference.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace transcribe::conformer_test {
namespace {

using Model = test_whisper::TensorSet;

const std::vector<float>& values(const Model& m, const std::string& name) { return m.at(name).values; }

// Works on its own copy of x and adds bias[c] to each value of channel c, so bias needs ne[2]
// entries. With relu, -2 plus a bias of 0.5 gives -1.5 and is stored as 0. Only the first item
// along ne[3] is touched.
Host channel_bias(Host x, const std::vector<float>& bias, bool relu) {
  for (std::int64_t c = 0; c < x.ne[2]; ++c)
    for (std::int64_t h = 0; h < x.ne[1]; ++h)
      for (std::int64_t w = 0; w < x.ne[0]; ++w) {
        float& v = x.at(w, h, c);
        v += bias[static_cast<std::size_t>(c)];
        if (relu) v = std::max(v, 0.0f);
      }
  return x;
}

Host subsample(const Model& m, std::int64_t bins, const std::vector<float>& mel, std::int64_t n_frames) {
  Host x = Host::zeros({bins, n_frames, 1, 1});
  // The mel matrix stores all frames of a bin together, while the convolution wants bins running
  // fastest, so this loop transposes it.
  for (std::int64_t b = 0; b < bins; ++b)
    for (std::int64_t t = 0; t < n_frames; ++t) x.at(b, t) = mel[static_cast<std::size_t>(b * n_frames + t)];
  const std::string p = "enc.pre_encode.conv.";
  x = channel_bias(conv2d(host_tensor(m, p + "0.weight"), x, 2, 1), values(m, p + "0.bias"), true);
  // Together with the convolution above, these make three halvings of both axes: with width-3
  // kernels, 128 bins become 64, 32 and 16. The ReLU follows the pointwise step only, not the
  // depthwise one.
  for (const auto& [dw, pw] : {std::pair{"2", "3"}, std::pair{"5", "6"}}) {
    x = channel_bias(conv2d_depthwise(host_tensor(m, p + dw + ".weight"), x, 2, 1), values(m, p + dw + ".bias"), false);
    x = channel_bias(conv2d(host_tensor(m, p + pw + ".weight"), x, 1, 0), values(m, p + pw + ".bias"), true);
  }
  const std::int64_t f = x.ne[0], t_enc = x.ne[1], c = x.ne[2];
  Host flat = Host::zeros({f * c, t_enc, 1, 1});
  // Each frame becomes one row with the bins of channel 0 first, then channel 1, and so on. With f
  // = 16, bin 3 of channel 2 lands at 2 * 16 + 3 = 35. The output weight's columns depend on this
  // order.
  for (std::int64_t t = 0; t < t_enc; ++t)
    for (std::int64_t ch = 0; ch < c; ++ch)
      for (std::int64_t i = 0; i < f; ++i) flat.at(ch * f + i, t) = x.at(i, t, ch);
  return linear(host_tensor(m, "enc.pre_encode.out.weight"), values(m, "enc.pre_encode.out.bias"), flat);
}

// Row l at relative position T - 1 - l, in double precision.
Host positions(std::int64_t d, std::int64_t t_enc) {
  // For t_enc = 3 the five rows stand for positions 2, 1, 0, -1, -2. Sine and cosine fill columns
  // in pairs, so d has to be even for every column to be set.
  const std::int64_t n = 2 * t_enc - 1;
  Host pos = Host::zeros({d, n, 1, 1});
  for (std::int64_t l = 0; l < n; ++l)
    for (std::int64_t i = 0; i < d / 2; ++i) {
      const double angle = static_cast<double>(t_enc - 1 - l) * std::pow(10000.0, -2.0 * i / static_cast<double>(d));
      pos.at(2 * i, l) = static_cast<float>(std::sin(angle));
      pos.at(2 * i + 1, l) = static_cast<float>(std::cos(angle));
    }
  return pos;
}

Host block(const Model& m, const EncoderRefShape& s, int layer, const Host& x, const Host& pos) {
  const std::int64_t d = s.d_model;
  const std::string p = "enc.blocks." + std::to_string(layer) + ".";
  auto v = [&](const std::string& name) { return values(m, p + name); };
  auto ffn = [&](const std::string& which) {
    return FfnRef{v("norm_" + which + ".weight"),
                  v("norm_" + which + ".bias"),
                  host_tensor(m, p + which + ".linear1.weight"),
                  v(which + ".linear1.bias"),
                  host_tensor(m, p + which + ".linear2.weight"),
                  v(which + ".linear2.bias")};
  };
  AttentionRef a;
  a.n_head = static_cast<int>(s.n_heads);
  a.wq = host_tensor(m, p + "attn.linear_q.weight");
  a.wk = host_tensor(m, p + "attn.linear_k.weight");
  a.wv = host_tensor(m, p + "attn.linear_v.weight");
  a.wo = host_tensor(m, p + "attn.linear_out.weight");
  a.wpos = host_tensor(m, p + "attn.linear_pos.weight");
  a.bq = v("attn.linear_q.bias");
  a.bk = v("attn.linear_k.bias");
  a.bv = v("attn.linear_v.bias");
  a.bo = v("attn.linear_out.bias");
  a.pos_u = host_tensor(m, p + "attn.pos_bias_u");
  a.pos_v = host_tensor(m, p + "attn.pos_bias_v");
  ConvModuleRef conv;
  // The first pointwise step widens to 2 * d for the gate, which halves it again; this is why the
  // second one takes d inputs.
  conv.pw1 = Host({d, 2 * d, 1, 1}, v("conv.pointwise1.weight"));
  conv.pw1_b = v("conv.pointwise1.bias");
  conv.dw = Host({s.conv_kernel, d, 1, 1}, v("conv.depthwise.weight"));
  conv.dw_b = v("conv.depthwise.bias");
  conv.pw2 = Host({d, d, 1, 1}, v("conv.pointwise2.weight"));
  conv.pw2_b = v("conv.pointwise2.bias");
  for (std::size_t c = 0; c < static_cast<std::size_t>(d); ++c) {
    // Folds batch norm into x * scale + shift. With weight 2, variance 4, mean 1 and bias 0.5,
    // scale is about 1 and shift about 0.5 - 1 = -0.5. The 1e-5 keeps a zero variance from
    // dividing by zero.
    const double scale = v("conv.bn.weight")[c] / std::sqrt(static_cast<double>(v("conv.bn.running_var")[c]) + 1e-5);
    conv.scale.push_back(static_cast<float>(scale));
    conv.shift.push_back(static_cast<float>(v("conv.bn.bias")[c] - v("conv.bn.running_mean")[c] * scale));
  }
  // Equal pads keep the frame count for an odd kernel, for example 4 + 4 for width 9.
  conv.left = conv.right = static_cast<int>((s.conv_kernel - 1) / 2);
  const Host x1 = ffn_half_step(x, ffn("ff1"));
  const Host y = layer_norm(x1, v("norm_attn.weight"), v("norm_attn.bias"));
  // Attention and convolution read a normalised input, but their results are added to the value
  // before that norm. The closing norm has no residual around it.
  const Host x2 = add(x1, rel_pos_attention(a, y, y, pos));
  const Host normed = layer_norm(x2, v("norm_conv.weight"), v("norm_conv.bias"));
  const Host x3 = add(x2, conv_module(conv, normed));
  const Host x4 = ffn_half_step(x3, ffn("ff2"));
  return layer_norm(x4, v("norm_out.weight"), v("norm_out.bias"));
}

}  // namespace

Host host_tensor(const Model& m, const std::string& name) {
  const test_whisper::Tensor& t = m.at(name);
  // Sizes the tensor does not list stay 1, so a two-dimensional weight becomes [a, b, 1, 1]. At
  // most four sizes fit.
  std::array<std::int64_t, 4> ne{1, 1, 1, 1};
  for (std::size_t i = 0; i < t.ne.size(); ++i) ne[i] = t.ne[i];
  return Host(ne, t.values);
}

Host reference_conformer(const Model& m, const EncoderRefShape& s, const std::vector<float>& mel,
                         std::int64_t n_frames) {
  Host x = subsample(m, s.n_mels, mel, n_frames);
  const Host pos = positions(s.d_model, x.ne[1]);
  for (int layer = 0; layer < s.n_layers; ++layer) x = block(m, s, layer, x, pos);
  return x;
}

}  // namespace transcribe::conformer_test
