/*
 * Computes the encoder and decoder outputs of a tiny model with plain loops and small helpers,
 * straight from its stored float values. Audio passes through three strided convolutions and a
 * stack of self-attention blocks; the encoder's final result is what the decoder expects as
 * encoder_out, together with the token ids. The decoder works on the whole token sequence at once
 * and keeps no cache, giving one column of logits per token, from which an argmax can be taken.
 * Activations are laid out as [features, time], except around conv1d, which takes [time,
 * channels].
 */
#include "speech-engine/families/moonshine/tests/moonshine_reference.h"

#include "speech-engine/blocks/encdec/tests/attention_reference.h"

#include <cmath>
#include <string>

namespace moonshine_test {
namespace {

using transcribe::conformer_test::add;
using transcribe::conformer_test::conv1d;
using transcribe::conformer_test::layer_norm;
using transcribe::conformer_test::linear;
using transcribe::conformer_test::silu;

// Pads the shape with ones to four dimensions, so a {16, 32} matrix becomes {16, 32, 1, 1}; a
// tensor may have four dimensions at most.
Host weight(const test_moonshine::TinyMoonshine& m, const std::string& name) {
  const test_whisper::Tensor& t = m.at(name);
  std::array<std::int64_t, 4> ne{1, 1, 1, 1};
  for (std::size_t i = 0; i < t.ne.size(); ++i) ne[i] = t.ne[i];
  return Host(ne, t.values);
}

std::vector<float> values(const test_moonshine::TinyMoonshine& m, const std::string& name) { return m.at(name).values; }

// Switches between the [time, channels] layout of conv1d and the [features, time] layout used
// everywhere else.
Host transpose(const Host& x) {
  Host y = Host::zeros({x.ne[1], x.ne[0], 1, 1});
  for (std::int64_t i = 0; i < x.ne[0]; ++i)
    for (std::int64_t j = 0; j < x.ne[1]; ++j) y.at(j, i) = x.at(i, j);
  return y;
}

// The exact form with erf, not the tanh approximation, which would give slightly different values.
double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// Rotates the first n_rot values of every head of every column (adjacent pairs) by its position.
void rotate(Host& x, int heads, int n_rot, double theta) {
  const std::int64_t hd = x.ne[0] / heads;
  for (std::int64_t t = 0; t < x.ne[1]; ++t)
    for (int h = 0; h < heads; ++h)
      for (int i = 0; i < n_rot / 2; ++i) {
        // The exponent is scaled by n_rot and not by the head width. With n_rot 4 and theta 10000,
        // pair 0 turns by t and pair 1 by t / 100; column 0 is left unchanged.
        const double angle = static_cast<double>(t) * std::pow(theta, -2.0 * i / n_rot);
        float& a = x.at(h * hd + 2 * i, t);
        float& b = x.at(h * hd + 2 * i + 1, t);
        // Both old values are saved because a and b are references, and the second assignment
        // still needs the old a.
        const double x0 = a, x1 = b;
        a = static_cast<float>(x0 * std::cos(angle) - x1 * std::sin(angle));
        b = static_cast<float>(x0 * std::sin(angle) + x1 * std::cos(angle));
      }
}

// Rounds the rotated part of a head down to an even count, as values are rotated in pairs. A head
// of 8 with factor 0.9 gives 7.2, then 7, then 6; the remaining 2 values carry no position.
int rotary(const test_moonshine::Geometry& g, int heads) {
  return static_cast<int>(static_cast<float>(g.d_model / heads) * g.rotary_factor) & ~1;
}

// Multi-head attention of q [D, n_q] over keys and values [D, n_kv], through the output weight.
Host attend(const Host& q, const Host& k, const Host& v, const std::vector<float>& mask, int heads, const Host& out_w) {
  const int d = static_cast<int>(q.ne[0]);
  const std::vector<float> o = transcribe::encdec_test::attention(q.v, k.v, v.v, mask, d, heads,
                                                                  static_cast<int>(q.ne[1]), static_cast<int>(k.ne[1]));
  return linear(out_w, {}, Host({d, q.ne[1], 1, 1}, o));
}

// Takes and returns [channels, time]. The bias is added per channel after the convolution and
// before GELU, so the activation sees the full sum.
Host stem_conv(const Host& x, const Host& kernel, const std::vector<float>& bias, int stride) {
  Host y = conv1d(kernel, transpose(x), stride, 0, 1);  // [L, C]
  for (std::int64_t c = 0; c < y.ne[1]; ++c)
    for (std::int64_t t = 0; t < y.ne[0]; ++t)
      y.at(t, c) = static_cast<float>(gelu(static_cast<double>(y.at(t, c)) + bias[static_cast<std::size_t>(c)]));
  return transpose(y);
}

}  // namespace

EncoderReference reference_encoder(const test_moonshine::TinyMoonshine& m, const std::vector<float>& audio) {
  const test_moonshine::Geometry& g = m.geometry;
  EncoderReference r;
  Host x({static_cast<std::int64_t>(audio.size()), 1, 1, 1}, audio);
  Host c = conv1d(weight(m, "enc.conv.0.weight"), x, g.strides[0], 0, 1);
  // The first convolution differs from the other two: it has no bias and uses tanh.
  for (float& e : c.v) e = static_cast<float>(std::tanh(static_cast<double>(e)));
  r.conv1 = transpose(c);
  // One mean and one variance are taken over all channels and time steps together, which is
  // GroupNorm with a single group. The variance divides by the full count, not by one less.
  double mean = 0.0, var = 0.0;
  for (const float e : r.conv1.v) mean += e;
  mean /= static_cast<double>(r.conv1.v.size());
  for (const float e : r.conv1.v) var += (e - mean) * (e - mean);
  var /= static_cast<double>(r.conv1.v.size());
  const std::vector<float> gw = values(m, "enc.conv.norm.weight");
  const std::vector<float> gb = values(m, "enc.conv.norm.bias");
  r.groupnorm = r.conv1;
  for (std::int64_t t = 0; t < r.groupnorm.ne[1]; ++t)
    for (std::int64_t ch = 0; ch < r.groupnorm.ne[0]; ++ch) {
      // The small constant inside the root keeps the division finite when the input is constant,
      // as with silent audio.
      const double n = (r.conv1.at(ch, t) - mean) / std::sqrt(var + 1e-5);
      r.groupnorm.at(ch, t) =
          static_cast<float>(n * gw[static_cast<std::size_t>(ch)] + gb[static_cast<std::size_t>(ch)]);
    }
  r.conv2 = stem_conv(r.groupnorm, weight(m, "enc.conv.1.weight"), values(m, "enc.conv.1.bias"), g.strides[1]);
  r.conv3 = stem_conv(r.conv2, weight(m, "enc.conv.2.weight"), values(m, "enc.conv.2.bias"), g.strides[2]);

  Host h = r.conv3;
  const int n_rot = rotary(g, g.enc_heads);
  for (int i = 0; i < g.enc_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    // The norm is applied to the input of attention only; the residual below adds to h as it was
    // before the norm. These norms have a weight but no bias.
    const Host n = layer_norm(h, values(m, p + "norm_attn.weight"), {});
    Host q = linear(weight(m, p + "attn.q.weight"), {}, n);
    Host k = linear(weight(m, p + "attn.k.weight"), {}, n);
    // Queries and keys are rotated but values are not, so position affects the attention weights
    // and not the content that is mixed.
    rotate(q, g.enc_heads, n_rot, 10000.0);
    rotate(k, g.enc_heads, n_rot, 10000.0);
    const Host v = linear(weight(m, p + "attn.v.weight"), {}, n);
    const Host a = add(h, attend(q, k, v, {}, g.enc_heads, weight(m, p + "attn.out.weight")));
    Host f = linear(weight(m, p + "ffn.fc1.weight"), values(m, p + "ffn.fc1.bias"),
                    layer_norm(a, values(m, p + "norm_ffn.weight"), {}));
    for (float& e : f.v) e = static_cast<float>(gelu(e));
    h = add(a, linear(weight(m, p + "ffn.fc2.weight"), values(m, p + "ffn.fc2.bias"), f));
  }
  r.final = layer_norm(h, values(m, "enc.final_norm.weight"), {});
  return r;
}

Host reference_decoder(const test_moonshine::TinyMoonshine& m, const Host& encoder_out,
                       const std::vector<std::int32_t>& tokens) {
  const test_moonshine::Geometry& g = m.geometry;
  const std::int64_t d = g.d_model;
  const std::int64_t n = static_cast<std::int64_t>(tokens.size());
  const Host embd = weight(m, "dec.token_embd.weight");
  Host x = Host::zeros({d, n, 1, 1});
  // Each token id picks a column of the embedding, so ids must lie in [0, vocab_size).
  for (std::int64_t t = 0; t < n; ++t)
    for (std::int64_t c = 0; c < d; ++c) x.at(c, t) = embd.at(c, tokens[static_cast<std::size_t>(t)]);
  // Row t belongs to query t: 0 lets a key through and minus infinity shuts it out. For 3 tokens,
  // row 1 is 0, 0, -inf, so a token sees itself and earlier ones.
  std::vector<float> causal(static_cast<std::size_t>(n * n), -INFINITY);
  for (std::int64_t t = 0; t < n; ++t)
    for (std::int64_t k = 0; k <= t; ++k) causal[static_cast<std::size_t>(t * n + k)] = 0.0f;
  const int n_rot = rotary(g, g.dec_heads);
  for (int i = 0; i < g.dec_layers; ++i) {
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    Host s = layer_norm(x, values(m, p + "norm_self.weight"), {});
    Host q = linear(weight(m, p + "self_attn.q.weight"), {}, s);
    Host k = linear(weight(m, p + "self_attn.k.weight"), {}, s);
    // Positions count from the first column, so tokens must be the sequence from its start and not
    // a later slice.
    rotate(q, g.dec_heads, n_rot, 10000.0);
    rotate(k, g.dec_heads, n_rot, 10000.0);
    const Host v = linear(weight(m, p + "self_attn.v.weight"), {}, s);
    const Host a = add(x, attend(q, k, v, causal, g.dec_heads, weight(m, p + "self_attn.out.weight")));
    const Host c = layer_norm(a, values(m, p + "norm_cross.weight"), {});
    // Cross-attention takes keys and values from the encoder output, with no rotation and no mask,
    // so every token can look at all audio frames.
    const Host cq = linear(weight(m, p + "cross_attn.q.weight"), {}, c);
    const Host ck = linear(weight(m, p + "cross_attn.k.weight"), {}, encoder_out);
    const Host cv = linear(weight(m, p + "cross_attn.v.weight"), {}, encoder_out);
    const Host b = add(a, attend(cq, ck, cv, {}, g.dec_heads, weight(m, p + "cross_attn.out.weight")));
    const Host hidden = linear(weight(m, p + "ffn.fc1.weight"), values(m, p + "ffn.fc1.bias"),
                               layer_norm(b, values(m, p + "norm_ffn.weight"), {}));
    // The first matrix yields twice dec_ffn rows: the lower half holds the values and the upper
    // half, through SiLU, their gates. With dec_ffn 16, row 0 is multiplied by the SiLU of row 16.
    Host gated = Host::zeros({g.dec_ffn, n, 1, 1});
    for (std::int64_t t = 0; t < n; ++t)
      for (std::int64_t j = 0; j < g.dec_ffn; ++j) {
        gated.at(j, t) = static_cast<float>(silu(hidden.at(g.dec_ffn + j, t)) * double(hidden.at(j, t)));
      }
    x = add(b, linear(weight(m, p + "ffn.fc2.weight"), values(m, p + "ffn.fc2.bias"), gated));
  }
  x = layer_norm(x, values(m, "dec.final_norm.weight"), {});
  Host logits = Host::zeros({g.vocab_size, n, 1, 1});
  for (std::int64_t t = 0; t < n; ++t)
    for (std::int64_t v = 0; v < g.vocab_size; ++v) {
      double acc = 0.0;
      // The token embedding serves as the output matrix too, so a logit is the dot product of a
      // token's embedding with the final state.
      for (std::int64_t c = 0; c < d; ++c) acc += double(embd.at(c, v)) * x.at(c, t);
      logits.at(v, t) = static_cast<float>(acc);
    }
  return logits;
}

// The strict comparison makes the lowest id win a tie: equal logits for ids 2 and 5 give 2.
std::int32_t reference_argmax(const Host& logits, std::int64_t j) {
  std::int32_t best = 0;
  for (std::int64_t v = 1; v < logits.ne[0]; ++v) {
    if (logits.at(v, j) > logits.at(best, j)) best = static_cast<std::int32_t>(v);
  }
  return best;
}

}  // namespace moonshine_test
