/*
 * Draws the weights of one block and stores each twice, as a rig leaf for the graph and as a host
 * array for the reference loops, with equal values in both. The constructor fills both sides
 * through vec() and mat(), and block_reference() then chains the host arrays through the loops of
 * the reference code. Each drawn array uses up one value of seed_, so adding, removing or
 * reordering a draw changes every array drawn after it.
 */
#include "speech-engine/blocks/conformer/tests/layer_fixture.h"

namespace transcribe::conformer_test {
namespace {

// Sends values through F16 and back, so the host copy holds exactly what an F16 leaf stores and a
// comparison does not count the rounding of the weights as error.
std::vector<float> rounded(std::vector<float> values, ggml_type type) {
  if (type == GGML_TYPE_F16) {
    for (float& v : values) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
  }
  return values;
}

}  // namespace

ggml_tensor* LayerFixture::vec(Rig& rig, std::vector<float>& host, std::int64_t n, float scale, float offset) {
  host = random_values(static_cast<std::size_t>(n), seed_++, scale);
  for (float& v : host) v += offset;
  return rig.leaf({n}, host);
}

// The host copy is [in, out] while the leaf may carry extra unit dimensions, as with {1, dm, 2 *
// dm, 1} for a pointwise convolution. Unit dimensions do not change the element order, so one
// value array serves both shapes.
ggml_tensor* LayerFixture::mat(Rig& rig, Host& host, std::array<std::int64_t, 4> tensor_ne, std::int64_t in,
                               std::int64_t out, ggml_type type, float scale) {
  std::vector<float> values = rounded(random_values(static_cast<std::size_t>(in * out), seed_++, scale), type);
  host = Host({in, out, 1, 1}, values);
  return rig.leaf({tensor_ne[0], tensor_ne[1], tensor_ne[2], tensor_ne[3]}, values, type);
}

LayerFixture::LayerFixture(Rig& rig, LayerDims d, std::uint32_t seed, bool conv_ln, ggml_type matrix_type)
    : dims(d), conv_layer_norm(conv_ln), seed_(seed) {
  const std::int64_t dm = d.d_model, ff = d.d_ff, hd = d.d_model / d.n_head;
  // Shrinks weights as the width grows, so that sums over dm terms stay moderate; dm = 8 gives
  // about 0.21.
  const float wscale = 0.6f / std::sqrt(static_cast<float>(dm));
  auto& w = weights;
  auto ffn = [&](FfnRef& r, ggml_tensor*& nw, ggml_tensor*& nb, ggml_tensor*& uw, ggml_tensor*& ub, ggml_tensor*& dw,
                 ggml_tensor*& db) {
    nw = vec(rig, r.norm_w, dm, 0.2f, 1.0f);
    nb = vec(rig, r.norm_b, dm, 0.2f);
    uw = mat(rig, r.up_w, {dm, ff, 1, 1}, dm, ff, matrix_type, wscale * 2);
    ub = vec(rig, r.up_b, ff, 0.2f);
    dw = mat(rig, r.down_w, {ff, dm, 1, 1}, ff, dm, matrix_type, wscale);
    db = vec(rig, r.down_b, dm, 0.2f);
  };
  ffn(ff1, w.norm_ff1_weight, w.norm_ff1_bias, w.ff1_up_weight, w.ff1_up_bias, w.ff1_down_weight, w.ff1_down_bias);
  w.norm_attn_weight = vec(rig, norm_attn_w, dm, 0.2f, 1.0f);
  w.norm_attn_bias = vec(rig, norm_attn_b, dm, 0.2f);
  attention.n_head = static_cast<int>(d.n_head);
  w.attn_q_weight = mat(rig, attention.wq, {dm, dm, 1, 1}, dm, dm, matrix_type, wscale * 3);
  w.attn_q_bias = vec(rig, attention.bq, dm, 0.2f);
  w.attn_k_weight = mat(rig, attention.wk, {dm, dm, 1, 1}, dm, dm, matrix_type, wscale * 3);
  w.attn_k_bias = vec(rig, attention.bk, dm, 0.2f);
  w.attn_v_weight = mat(rig, attention.wv, {dm, dm, 1, 1}, dm, dm, matrix_type, wscale * 2);
  w.attn_v_bias = vec(rig, attention.bv, dm, 0.2f);
  w.attn_out_weight = mat(rig, attention.wo, {dm, dm, 1, 1}, dm, dm, matrix_type, wscale * 2);
  w.attn_out_bias = vec(rig, attention.bo, dm, 0.2f);
  w.attn_pos_weight = mat(rig, attention.wpos, {dm, dm, 1, 1}, dm, dm, matrix_type, wscale * 3);
  {
    std::vector<float> u, v;
    // The bias holds one row of hd values per head. The dm drawn values fill it only if d_model is
    // a multiple of n_head; otherwise the Host constructor below throws.
    w.pos_bias_u = rig.leaf({hd, d.n_head}, u = random_values(static_cast<std::size_t>(dm), seed_++, 0.3f));
    w.pos_bias_v = rig.leaf({hd, d.n_head}, v = random_values(static_cast<std::size_t>(dm), seed_++, 0.3f));
    attention.pos_u = Host({hd, d.n_head, 1, 1}, u);
    attention.pos_v = Host({hd, d.n_head, 1, 1}, v);
  }
  w.norm_conv_weight = vec(rig, norm_conv_w, dm, 0.2f, 1.0f);
  w.norm_conv_bias = vec(rig, norm_conv_b, dm, 0.2f);
  w.conv_pw1_weight = mat(rig, conv.pw1, {1, dm, 2 * dm, 1}, dm, 2 * dm, matrix_type, wscale * 2);
  w.conv_pw1_bias = vec(rig, conv.pw1_b, 2 * dm, 0.2f);
  {
    // The depthwise kernel stays F32 whatever matrix_type is, so it needs no rounding.
    const std::vector<float> dwv = random_values(static_cast<std::size_t>(d.kernel * dm), seed_++, 0.5f);
    w.conv_dw_weight = rig.leaf({d.kernel, 1, dm}, dwv);
    conv.dw = Host({d.kernel, dm, 1, 1}, dwv);
  }
  w.conv_dw_bias = vec(rig, conv.dw_b, dm, 0.2f);
  w.conv_pw2_weight = mat(rig, conv.pw2, {1, dm, dm, 1}, dm, dm, matrix_type, wscale * 2);
  w.conv_pw2_bias = vec(rig, conv.pw2_b, dm, 0.2f);
  conv.layer_norm = conv_ln;
  if (conv_ln) {
    w.conv_ln_weight = vec(rig, conv.scale, dm, 0.2f, 1.0f);
    w.conv_ln_bias = vec(rig, conv.shift, dm, 0.2f);
  } else {
    w.conv_bn_scale = vec(rig, conv.scale, dm, 0.3f, 1.0f);
    w.conv_bn_shift = vec(rig, conv.shift, dm, 0.3f);
  }
  // Symmetric padding keeps the frame count for an odd kernel: kernel 3 pads 1 on each side, and T
  // + 2 inputs give T outputs.
  conv.left = conv.right = static_cast<int>((d.kernel - 1) / 2);
  ffn(ff2, w.norm_ff2_weight, w.norm_ff2_bias, w.ff2_up_weight, w.ff2_up_bias, w.ff2_down_weight, w.ff2_down_bias);
  w.norm_out_weight = vec(rig, norm_out_w, dm, 0.2f, 1.0f);
  w.norm_out_bias = vec(rig, norm_out_b, dm, 0.2f);
}

conformer::EncoderConfig LayerFixture::config() const {
  conformer::EncoderConfig c;
  c.d_model = static_cast<std::int32_t>(dims.d_model);
  c.n_head = static_cast<std::int32_t>(dims.n_head);
  c.conv_kernel = static_cast<std::int32_t>(dims.kernel);
  c.conv_norm_kind = conv_layer_norm ? conformer::kConvNormLayerNorm : 0;
  return c;
}

// The caller keeps first + count within x.ne[1], as the copy does no range check of its own.
Host frames(const Host& x, std::int64_t first, std::int64_t count) {
  Host y = Host::zeros({x.ne[0], count, x.ne[2], 1});
  for (std::int64_t n = 0; n < x.ne[2]; ++n)
    for (std::int64_t t = 0; t < count; ++t)
      for (std::int64_t i = 0; i < x.ne[0]; ++i) y.at(i, t, n) = x.at(i, first + t, n);
  return y;
}

// Both tensors need the same width and utterance count; the sizes other than the frame count are
// taken from a.
Host concat_frames(const Host& a, const Host& b) {
  Host y = Host::zeros({a.ne[0], a.ne[1] + b.ne[1], a.ne[2], 1});
  for (std::int64_t n = 0; n < a.ne[2]; ++n)
    for (std::int64_t i = 0; i < a.ne[0]; ++i) {
      for (std::int64_t t = 0; t < a.ne[1]; ++t) y.at(i, t, n) = a.at(i, t, n);
      for (std::int64_t t = 0; t < b.ne[1]; ++t) y.at(i, a.ne[1] + t, n) = b.at(i, t, n);
    }
  return y;
}

// Runs a half-step feed-forward, attention, convolution and a second half-step feed-forward, each
// added to its input, then the final norm.
Host block_reference(const LayerFixture& f, const Host& x, const Host& pos, BlockAttentionInputs streaming,
                     Host* normed_attention_input) {
  const Host x1 = ffn_half_step(x, f.ff1);
  const Host y = layer_norm(x1, f.norm_attn_w, f.norm_attn_b);
  if (normed_attention_input != nullptr) *normed_attention_input = y;
  Host attn;
  // Key and value prefixes take precedence over kv_prefix and must be given together, since both
  // are dereferenced here. Two cached frames before four new ones give six keys for four queries.
  if (streaming.k_prefix != nullptr) {
    const Host keys = concat_frames(*streaming.k_prefix, linear(f.attention.wk, f.attention.bk, y));
    const Host values = concat_frames(*streaming.v_prefix, linear(f.attention.wv, f.attention.bv, y));
    attn = rel_pos_attention(f.attention, y, y, pos, &keys, &values);
  } else if (streaming.kv_prefix != nullptr) {
    // An input cache holds normed frames, so it is joined to y before the projection, whereas the
    // K/V prefixes are joined after it.
    attn = rel_pos_attention(f.attention, y, concat_frames(*streaming.kv_prefix, y), pos);
  } else {
    attn = rel_pos_attention(f.attention, y, y, pos);
  }
  const Host x2 = add(x1, attn);
  const Host x3 = add(x2, conv_module(f.conv, layer_norm(x2, f.norm_conv_w, f.norm_conv_b)));
  const Host x4 = ffn_half_step(x3, f.ff2);
  return layer_norm(x4, f.norm_out_w, f.norm_out_b);
}

}  // namespace transcribe::conformer_test
