/*
 * Recomputes two parts of the network with plain scalar loops in double precision. On the encoder
 * path, mel frames pass through two convolutions, then through layers of windowed attention and
 * gated feed-forward, and finally groups of frames are normed, joined and projected to one token
 * per group. On the delay path, a delay count becomes an embedding and then one set of scaled norm
 * weights per decoder layer. Both paths look up their weights by name in the tiny model, keep
 * nothing between calls and narrow to float only when a result is stored.
 */
#include "speech-engine/families/voxtral_realtime/tests/voxtral_realtime_reference.h"

#include <cmath>
#include <string>

namespace voxtral_realtime_test {
namespace {

using Rows = std::vector<std::vector<double>>;

// Widens a stored tensor to double, so the loops below add next to no rounding error of their own.
std::vector<double> values(const test_voxtral_realtime::TinyVoxtralRealtime& m, const std::string& name) {
  const std::vector<float>& v = m.at(name).values;
  return {v.begin(), v.end()};
}

// The exact erf form, which differs slightly from the common tanh approximation.
double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }
double silu(double x) { return x / (1.0 + std::exp(-x)); }

// W [in, out] in ggml order (out rows of in values) times x, plus b when given.
std::vector<double> linear(const std::vector<double>& w, const std::vector<double>& x,
                           const std::vector<double>* b = nullptr) {
  // The row count follows from the weight's size: 32 weights and 8 inputs give 4 outputs. x must
  // not be empty, because its length is the divisor.
  const std::size_t in = x.size();
  std::vector<double> y(w.size() / in, 0.0);
  for (std::size_t r = 0; r < y.size(); ++r) {
    for (std::size_t i = 0; i < in; ++i) y[r] += w[r * in + i] * x[i];
    if (b != nullptr) y[r] += (*b)[r];
  }
  return y;
}

// Divides x by its root mean square and scales by w, without subtracting a mean. For x = {3, 4}
// the mean square is 12.5, so with unit weights the result is about {0.85, 1.13}. eps keeps an
// all-zero x from dividing by zero.
std::vector<double> rms(const std::vector<double>& x, const std::vector<double>& w, double eps) {
  double sum = 0.0;
  for (const double v : x) sum += v * v;
  const double inv = 1.0 / std::sqrt(sum / static_cast<double>(x.size()) + eps);
  std::vector<double> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i] * inv * w[i];
  return y;
}

// Causal convolution: kernel [3, in, out], left padding `pad`, stride.
Rows conv(const Rows& x, const std::vector<double>& w, const std::vector<double>& b, int stride, int pad) {
  const std::size_t in = x.front().size();
  const std::size_t out = b.size();
  const std::int64_t T = static_cast<std::int64_t>(x.size());
  // With stride 1 and pad 2 the length is kept: 10 frames give (10 + 2 - 3) / 1 + 1 = 10. With
  // stride 2 and pad 1 it halves: 10 frames give 8 / 2 + 1 = 5.
  const std::int64_t T_out = (T + pad - 3) / stride + 1;
  Rows y(static_cast<std::size_t>(T_out), std::vector<double>(out, 0.0));
  for (std::int64_t t = 0; t < T_out; ++t) {
    for (std::size_t o = 0; o < out; ++o) {
      double sum = b[o];
      for (std::size_t c = 0; c < in; ++c) {
        for (std::int64_t k = 0; k < 3; ++k) {
          // With stride 2 and pad 1, output 0 reads inputs -1, 0 and 1, and output 1 reads 1, 2
          // and 3. Positions outside the input count as zeros, so they are skipped.
          const std::int64_t s = t * stride - pad + k;
          if (s >= 0 && s < T)
            sum += w[static_cast<std::size_t>(k) + 3 * (c + in * o)] * x[static_cast<std::size_t>(s)][c];
        }
      }
      y[static_cast<std::size_t>(t)][o] = gelu(sum);
    }
  }
  return y;
}

// Rotary position embedding, applied in place to each head. Value i is paired with value i + half,
// not with its neighbour, so weights laid out for interleaved pairs would give other scores. For
// width 4 and theta 10000 the two pairs turn by pos and pos / 100; position 0 changes nothing.
void rotate(std::vector<double>& v, std::int32_t heads, std::int32_t width, std::int64_t pos, double theta) {
  const std::int32_t half = width / 2;
  for (std::int32_t h = 0; h < heads; ++h) {
    double* head = v.data() + static_cast<std::size_t>(h) * static_cast<std::size_t>(width);
    for (std::int32_t i = 0; i < half; ++i) {
      const double angle = static_cast<double>(pos) * std::pow(theta, -2.0 * i / width);
      const double a = head[i];
      const double b = head[i + half];
      head[i] = a * std::cos(angle) - b * std::sin(angle);
      head[i + half] = a * std::sin(angle) + b * std::cos(angle);
    }
  }
}

}  // namespace

std::vector<std::vector<float>> reference_encoder(const test_voxtral_realtime::TinyVoxtralRealtime& m,
                                                  const std::vector<std::vector<float>>& mel) {
  const test_voxtral_realtime::Geometry& g = m.geometry;
  Rows x;
  for (const std::vector<float>& frame : mel) x.emplace_back(frame.begin(), frame.end());
  // The first convolution keeps the frame count and the second halves it. conv already applies the
  // GELU, so no activation follows here.
  x = conv(x, values(m, "enc.conv.0.weight"), values(m, "enc.conv.0.bias"), 1, 2);
  x = conv(x, values(m, "enc.conv.1.weight"), values(m, "enc.conv.1.bias"), 2, 1);
  const std::size_t T = x.size();
  const double eps = 1e-5;
  const std::int32_t E = g.enc_head_dim;
  for (std::int32_t l = 0; l < g.enc_layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    const std::vector<double> qb = values(m, p + "attn.q.bias"), vb = values(m, p + "attn.v.bias");
    const std::vector<double> ob = values(m, p + "attn.out.bias"), db = values(m, p + "ffn.down.bias");
    // Queries, keys and values of the whole layer come from the layer's input before any frame is
    // updated. The key projection has no bias, unlike the other two.
    Rows q(T), k(T), v(T);
    for (std::size_t t = 0; t < T; ++t) {
      const std::vector<double> h = rms(x[t], values(m, p + "norm_attn.weight"), eps);
      q[t] = linear(values(m, p + "attn.q.weight"), h, &qb);
      k[t] = linear(values(m, p + "attn.k.weight"), h);
      v[t] = linear(values(m, p + "attn.v.weight"), h, &vb);
      rotate(q[t], g.enc_heads, E, static_cast<std::int64_t>(t), 10000.0);
      rotate(k[t], g.enc_heads, E, static_cast<std::int64_t>(t), 10000.0);
    }
    // Starts as a copy of the input, which makes both additions below residual ones.
    Rows next = x;
    for (std::size_t i = 0; i < T; ++i) {
      std::vector<double> att(q[i].size(), 0.0);
      for (std::int32_t h = 0; h < g.enc_heads; ++h) {
        const std::size_t o = static_cast<std::size_t>(h) * static_cast<std::size_t>(E);
        // The window includes the frame itself: with enc_window 4, frame 5 attends to frames 2 to
        // 5, and frame 1 to frames 0 and 1.
        const std::size_t first = i + 1 >= static_cast<std::size_t>(g.enc_window) ? i + 1 - g.enc_window : 0;
        std::vector<double> score;
        double top = -1e300;
        for (std::size_t j = first; j <= i; ++j) {
          double s = 0.0;
          for (std::int32_t e = 0; e < E; ++e) s += q[i][o + e] * k[j][o + e];
          score.push_back(s / std::sqrt(static_cast<double>(E)));
          top = std::max(top, score.back());
        }
        double total = 0.0;
        // Softmax in place: each score is overwritten by its exponential while the sum is taken.
        // Subtracting the largest score first makes the largest term exactly 1, so nothing
        // overflows and total is at least 1.
        for (double& s : score) total += (s = std::exp(s - top));
        for (std::size_t j = first; j <= i; ++j) {
          for (std::int32_t e = 0; e < E; ++e) att[o + e] += score[j - first] / total * v[j][o + e];
        }
      }
      const std::vector<double> out = linear(values(m, p + "attn.out.weight"), att, &ob);
      for (std::size_t c = 0; c < out.size(); ++c) next[i][c] += out[c];
      // The feed-forward norm reads the sum that already includes the attention output, so this
      // step has to follow the addition above.
      const std::vector<double> f = rms(next[i], values(m, p + "norm_ffn.weight"), eps);
      std::vector<double> gate = linear(values(m, p + "ffn.gate.weight"), f);
      const std::vector<double> up = linear(values(m, p + "ffn.up.weight"), f);
      for (std::size_t c = 0; c < gate.size(); ++c) gate[c] = silu(gate[c]) * up[c];
      const std::vector<double> down = linear(values(m, p + "ffn.down.weight"), gate, &db);
      for (std::size_t c = 0; c < down.size(); ++c) next[i][c] += down[c];
    }
    x = next;
  }
  // Whole groups only: with a downsample of 4, 10 frames give 2 tokens and the last 2 frames are
  // dropped.
  const std::size_t tokens = T / static_cast<std::size_t>(g.downsample);
  std::vector<std::vector<float>> result;
  for (std::size_t t = 0; t < tokens; ++t) {
    std::vector<double> z;
    for (std::int32_t s = 0; s < g.downsample; ++s) {
      // The final norm works on single frames before they are joined; norming the joined vector
      // would mix the scales of the group's frames.
      const std::vector<double> e = rms(x[t * g.downsample + s], values(m, "enc.final_norm.weight"), eps);
      z.insert(z.end(), e.begin(), e.end());
    }
    std::vector<double> h = linear(values(m, "proj.linear_1.weight"), z);
    for (double& v : h) v = gelu(v);
    const std::vector<double> out = linear(values(m, "proj.linear_2.weight"), h);
    result.emplace_back(out.begin(), out.end());
  }
  return result;
}

std::vector<std::vector<float>> reference_ada(const test_voxtral_realtime::TinyVoxtralRealtime& m, std::int32_t delay) {
  const test_voxtral_realtime::Geometry& g = m.geometry;
  const std::vector<double> inv_freq = values(m, "dec.time_embed.inv_freq");
  std::vector<double> t(static_cast<std::size_t>(g.hidden), 0.0);
  const std::size_t n = inv_freq.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Cosines fill the first n entries and sines the next n, so hidden must be at least twice the
    // number of frequencies.
    t[i] = std::cos(inv_freq[i] * delay);
    t[n + i] = std::sin(inv_freq[i] * delay);
  }
  std::vector<std::vector<float>> norms;
  for (std::int32_t l = 0; l < g.dec_layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    std::vector<double> h = linear(values(m, p + "ada.linear_1.weight"), t);
    for (double& v : h) v = gelu(v);
    const std::vector<double> a = linear(values(m, p + "ada.linear_2.weight"), h);
    const std::vector<double> norm = values(m, p + "norm_ffn.weight");
    std::vector<float> scaled(a.size());
    // The scale is an offset from 1, so an adapter output of 0 leaves the norm weight as stored,
    // and 0.5 makes it half as large again.
    for (std::size_t i = 0; i < a.size(); ++i) scaled[i] = static_cast<float>((1.0 + a[i]) * norm[i]);
    norms.push_back(scaled);
  }
  return norms;
}

}  // namespace voxtral_realtime_test
