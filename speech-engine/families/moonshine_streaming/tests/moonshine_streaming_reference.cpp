/*
 * Recomputes the tiny model's encoder, adapter and decoder with plain loops in double precision,
 * as an expected result that shares no graph code with the engine. Audio goes through
 * reference_encoder, its final frames through reference_adapter, and the adapted frames with the
 * tokens through reference_decoder, whose rows reference_argmax turns into token ids. Values
 * travel as flat vectors with one row per time step, so the row count is the size divided by the
 * width. Nothing is cached between calls: the decoder takes the whole token sequence each time.
 */
#include "speech-engine/families/moonshine_streaming/tests/moonshine_streaming_reference.h"

#include <cmath>
#include <limits>

namespace moonshine_streaming_test {
namespace {

using test_moonshine_streaming::TinyMoonshineStreaming;
using Rows = std::vector<double>;

// The reference points into the model, so it is valid only while the model keeps that tensor.
const std::vector<float>& weights(const TinyMoonshineStreaming& m, const std::string& name) {
  return m.at(name).values;
}

// y[t][o] = Σ_i W[o·in + i] x[t][i] (+ b[o]), for a weight stored [in, out].
Rows linear(const std::vector<float>& w, const std::vector<float>* b, const Rows& x, std::int64_t in,
            std::int64_t out) {
  // The row count is derived from the size, so x must hold whole rows of width in.
  const std::int64_t n = static_cast<std::int64_t>(x.size()) / in;
  Rows y(static_cast<std::size_t>(n * out), 0.0);
  for (std::int64_t t = 0; t < n; ++t) {
    for (std::int64_t o = 0; o < out; ++o) {
      double sum = b != nullptr ? (*b)[static_cast<std::size_t>(o)] : 0.0;
      for (std::int64_t i = 0; i < in; ++i) sum += double(w[static_cast<std::size_t>(o * in + i)]) * x[t * in + i];
      y[static_cast<std::size_t>(t * out + o)] = sum;
    }
  }
  return y;
}

// Normalises each row on its own, never across time. The variance divides by the width, not the
// width minus one: row {1, 3} has mean 2 and variance 1 and becomes about {-1, 1}. An empty w
// means no learned scale. With eps inside the root a constant row yields zeros instead of dividing
// by zero.
Rows layer_norm(const Rows& x, const std::vector<float>& w, std::int64_t width, double eps = 1e-5) {
  Rows y(x.size());
  for (std::size_t t = 0; t < x.size() / static_cast<std::size_t>(width); ++t) {
    double mean = 0.0, var = 0.0;
    for (std::int64_t c = 0; c < width; ++c) mean += x[t * width + c];
    mean /= double(width);
    for (std::int64_t c = 0; c < width; ++c) var += (x[t * width + c] - mean) * (x[t * width + c] - mean);
    var /= double(width);
    for (std::int64_t c = 0; c < width; ++c) {
      const double scale = w.empty() ? 1.0 : double(w[static_cast<std::size_t>(c)]);
      y[t * width + c] = (x[t * width + c] - mean) / std::sqrt(var + eps) * scale;
    }
  }
  return y;
}

double silu(double x) { return x / (1.0 + std::exp(-x)); }
// The exact form with the error function, not the tanh approximation, which would differ slightly.
double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// Residual step; y must have at least as many values as x.
void add_into(Rows& x, const Rows& y) {
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += y[i];
}

// Causal stride-2 convolution with four zeros before the first frame: x [L, C_in] -> [L_out, C_out].
Rows causal_conv(const TinyMoonshineStreaming& m, const std::string& name, const Rows& x, std::int64_t c_in,
                 std::int64_t c_out) {
  const std::vector<float>& k = weights(m, name + ".weight");
  const std::vector<float>& b = weights(m, name + ".bias");
  const std::int64_t L = static_cast<std::int64_t>(x.size()) / c_in;
  // Rounds up: 5 frames give 3 and 4 give 2.
  const std::int64_t L_out = (L + 1) / 2;
  Rows y(static_cast<std::size_t>(L_out * c_out));
  for (std::int64_t t = 0; t < L_out; ++t) {
    for (std::int64_t o = 0; o < c_out; ++o) {
      double sum = b[static_cast<std::size_t>(o)];
      for (std::int64_t i = 0; i < c_in; ++i) {
        for (std::int64_t j = 0; j < 5; ++j) {
          // The last of the five taps sits on frame 2t, so output t never sees a later frame.
          // Output 0 reads frames -4 to 0 and output 1 reads -2 to 2.
          const std::int64_t at = 2 * t + j - 4;
          // Skipping a frame before the start is the same as multiplying by a zero of padding.
          if (at < 0 || at >= L) continue;
          // In the kernel the tap index runs fastest, then the input channel, then the output
          // channel.
          sum += double(k[static_cast<std::size_t>(j + 5 * (i + c_in * o))]) * x[at * c_in + i];
        }
      }
      y[static_cast<std::size_t>(t * c_out + o)] = sum;
    }
  }
  return y;
}

// Multi-head attention of queries [n_q, H·hd] over keys and values [n_k, H·hd]; `open(i, j)`
// tells whether query i sees key j.
template <typename Open>
Rows attention(const Rows& q, const Rows& k, const Rows& v, std::int64_t H, std::int64_t hd, Open open) {
  const std::int64_t width = H * hd;
  const std::int64_t n_q = static_cast<std::int64_t>(q.size()) / width;
  const std::int64_t n_k = static_cast<std::int64_t>(k.size()) / width;
  Rows out(q.size(), 0.0);
  std::vector<double> p(static_cast<std::size_t>(n_k));
  for (std::int64_t h = 0; h < H; ++h) {
    for (std::int64_t i = 0; i < n_q; ++i) {
      // The highest score is subtracted before exp, so the largest term is 1 and big scores can't
      // overflow.
      double best = -std::numeric_limits<double>::infinity();
      for (std::int64_t j = 0; j < n_k; ++j) {
        if (!open(i, j)) {
          p[j] = -std::numeric_limits<double>::infinity();
          continue;
        }
        double dot = 0.0;
        for (std::int64_t c = 0; c < hd; ++c) dot += q[i * width + h * hd + c] * k[j * width + h * hd + c];
        p[j] = dot / std::sqrt(double(hd));
        best = std::max(best, p[j]);
      }
      double total = 0.0;
      for (std::int64_t j = 0; j < n_k; ++j) {
        // Closed keys carry minus infinity from the loop above and get a weight of exactly 0.
        p[j] = std::isinf(p[j]) ? 0.0 : std::exp(p[j] - best);
        total += p[j];
      }
      for (std::int64_t j = 0; j < n_k; ++j) {
        // Needs at least one open key per query, otherwise total is 0. The causal rule meets this
        // through j = i, and a window does when its left size is at least 1. With no keys at all
        // the output stays zero.
        for (std::int64_t c = 0; c < hd; ++c) out[i * width + h * hd + c] += p[j] / total * v[j * width + h * hd + c];
      }
    }
  }
  return out;
}

// Rotates the first n_rot values of each head of row j in adjacent pairs at position j.
void rope(Rows& x, std::int64_t H, std::int64_t hd, std::int32_t n_rot, double theta) {
  // Works in place and takes the row index as the position, so x must start at the first token of
  // the sequence.
  const std::int64_t width = H * hd;
  for (std::int64_t j = 0; j < static_cast<std::int64_t>(x.size()) / width; ++j) {
    for (std::int64_t h = 0; h < H; ++h) {
      // Values from n_rot on are left as they are in each head.
      for (std::int32_t i = 0; i + 1 < n_rot; i += 2) {
        // Pair 0 turns by j radians and later pairs more slowly; row 0 isn't turned at all. With
        // n_rot 6 and theta 10000 the second pair turns by about 0.046 j.
        const double angle = double(j) * std::pow(theta, -double(i) / double(n_rot));
        double& a = x[j * width + h * hd + i];
        double& b = x[j * width + h * hd + i + 1];
        // Both old values are saved because a and b are references, and the second formula still
        // needs the a from before the first.
        const double a0 = a, b0 = b;
        a = a0 * std::cos(angle) - b0 * std::sin(angle);
        b = a0 * std::sin(angle) + b0 * std::cos(angle);
      }
    }
  }
}

}  // namespace

// With left 4 and right 2, query 5 sees keys 2 to 6: three before it, itself and one after. A
// right size of 0 or 1 gives no look-ahead.
bool reference_window_open(std::int32_t q, std::int32_t k, std::int32_t left, std::int32_t right) {
  // The query itself and left - 1 frames before it; right - 1 frames after it.
  if (k <= q) return q - k <= left - 1;
  return k - q <= right - 1;
}

EncoderReference reference_encoder(const TinyMoonshineStreaming& m, const std::vector<float>& audio) {
  const test_moonshine_streaming::Geometry& g = m.geometry;
  const std::int64_t fl = g.frame_len;
  const std::int64_t d = g.enc_d_model;
  // Rounds down, so samples that don't fill a last frame are ignored.
  const std::int64_t t0 = static_cast<std::int64_t>(audio.size()) / fl;
  Rows x(static_cast<std::size_t>(t0 * fl));
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = audio[i];
  // Each frame is normalised without a learned scale, using the 1e-6 the loader also gives as the
  // default cmvn_eps.
  x = layer_norm(x, {}, fl, 1e-6);
  // The model stores the logarithm, so the factor is positive whatever the weight. The asinh that
  // follows is nearly linear for small values and flattens large ones, keeping their sign.
  const double k = std::exp(double(weights(m, "enc.embedder.comp.log_k")[0]));
  for (double& v : x) v = std::asinh(k * v);
  x = linear(weights(m, "enc.embedder.linear.weight"), nullptr, x, fl, d);
  for (double& v : x) v = silu(v);
  EncoderReference r;
  // Kept after the activation but before the convolutions, so it has one row per audio frame,
  // unlike the final output.
  r.linear = x;
  x = causal_conv(m, "enc.embedder.conv1", x, d, 2 * d);
  for (double& v : x) v = silu(v);
  x = causal_conv(m, "enc.embedder.conv2", x, 2 * d, d);
  // Two halvings that round up: 10 audio frames become 5 and then 3.
  const std::int64_t T = static_cast<std::int64_t>(x.size()) / d;
  // Can be smaller than d, which is why the attention output is projected back before it is added
  // to x.
  const std::int64_t inner = std::int64_t{g.enc_heads} * g.enc_head_dim;
  for (int l = 0; l < g.enc_layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    // The norm is applied to the branch only; the residual is added to the x that was not
    // normalised.
    const Rows a = layer_norm(x, weights(m, p + "norm_attn.weight"), d);
    const Rows q = linear(weights(m, p + "attn.q.weight"), nullptr, a, d, inner);
    const Rows kk = linear(weights(m, p + "attn.k.weight"), nullptr, a, d, inner);
    const Rows v = linear(weights(m, p + "attn.v.weight"), nullptr, a, d, inner);
    // Windows are stored as left, right pairs per layer and count frames after the convolutions,
    // not audio frames.
    const std::int32_t left = g.sliding_windows[2 * l];
    const std::int32_t right = g.sliding_windows[2 * l + 1];
    const Rows att = attention(q, kk, v, g.enc_heads, g.enc_head_dim, [&](std::int64_t i, std::int64_t j) {
      return reference_window_open(static_cast<std::int32_t>(i), static_cast<std::int32_t>(j), left, right);
    });
    add_into(x, linear(weights(m, p + "attn.out.weight"), nullptr, att, inner, d));
    const Rows b = layer_norm(x, weights(m, p + "norm_ffn.weight"), d);
    Rows f = linear(weights(m, p + "ffn.fc1.weight"), &weights(m, p + "ffn.fc1.bias"), b, d, g.enc_ffn);
    for (double& v2 : f) v2 = gelu(v2);
    add_into(x, linear(weights(m, p + "ffn.fc2.weight"), &weights(m, p + "ffn.fc2.bias"), f, g.enc_ffn, d));
  }
  r.final = layer_norm(x, weights(m, "enc.final_norm.weight"), d);
  r.n_frames = static_cast<std::int32_t>(T);
  return r;
}

// first_position lets a later piece of a stream be checked alone: two frames at position 3 take
// table rows 3 and 4. The last position used must lie inside the table.
std::vector<double> reference_adapter(const TinyMoonshineStreaming& m, const std::vector<double>& frames,
                                      std::int32_t first_position) {
  const test_moonshine_streaming::Geometry& g = m.geometry;
  const std::int64_t d = g.enc_d_model;
  const std::vector<float>& table = weights(m, "adapter.pos_emb.weight");
  Rows y = frames;
  for (std::int64_t t = 0; t < static_cast<std::int64_t>(frames.size()) / d; ++t) {
    for (std::int64_t c = 0; c < d; ++c) y[t * d + c] += table[static_cast<std::size_t>((first_position + t) * d + c)];
  }
  // Positions are added at the encoder width, so the projection has to come after them. Without it
  // the frames keep that width, and the decoder can only take them if both widths are equal.
  if (g.adapter_has_proj) y = linear(weights(m, "adapter.proj.weight"), nullptr, y, d, g.dec_d_model);
  return y;
}

std::vector<double> reference_decoder(const TinyMoonshineStreaming& m, const std::vector<double>& adapted,
                                      const std::vector<std::int32_t>& tokens) {
  const test_moonshine_streaming::Geometry& g = m.geometry;
  const std::int64_t D = g.dec_d_model;
  const std::int64_t H = g.dec_heads;
  const std::int64_t hd = D / H;
  // Cuts the rotated part down to an even count, as values turn in pairs: head width 8 with factor
  // 0.8 gives 6.4, then 6.
  const std::int32_t n_rot = static_cast<std::int32_t>(static_cast<float>(hd) * g.rotary_factor) & ~1;
  const std::vector<float>& embd = weights(m, "dec.token_embd.weight");
  Rows x;
  for (const std::int32_t t : tokens) {
    // Token ids must lie inside the vocabulary, since they index the table directly.
    for (std::int64_t c = 0; c < D; ++c) x.push_back(embd[static_cast<std::size_t>(t * D + c)]);
  }
  for (int l = 0; l < g.dec_layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    const Rows a = layer_norm(x, weights(m, p + "norm_self.weight"), D);
    Rows q = linear(weights(m, p + "self_attn.q.weight"), nullptr, a, D, D);
    Rows k = linear(weights(m, p + "self_attn.k.weight"), nullptr, a, D, D);
    const Rows v = linear(weights(m, p + "self_attn.v.weight"), nullptr, a, D, D);
    // Only the queries and keys of self-attention are rotated. The values aren't, and
    // cross-attention gets its positions from the adapter's table.
    rope(q, H, hd, n_rot, 10000.0);
    rope(k, H, hd, n_rot, 10000.0);
    const Rows self = attention(q, k, v, H, hd, [](std::int64_t i, std::int64_t j) { return j <= i; });
    add_into(x, linear(weights(m, p + "self_attn.out.weight"), nullptr, self, D, D));
    const Rows b = layer_norm(x, weights(m, p + "norm_cross.weight"), D);
    const Rows cq = linear(weights(m, p + "cross_attn.q.weight"), nullptr, b, D, D);
    // Keys and values come from the adapted frames, which must have the decoder's width.
    const Rows ck = linear(weights(m, p + "cross_attn.k.weight"), nullptr, adapted, D, D);
    const Rows cv = linear(weights(m, p + "cross_attn.v.weight"), nullptr, adapted, D, D);
    const Rows cross = attention(cq, ck, cv, H, hd, [](std::int64_t, std::int64_t) { return true; });
    add_into(x, linear(weights(m, p + "cross_attn.out.weight"), nullptr, cross, D, D));
    const Rows c = layer_norm(x, weights(m, p + "norm_ffn.weight"), D);
    // Twice the inner width, to hold the values and their gates side by side.
    const Rows h = linear(weights(m, p + "ffn.fc1.weight"), &weights(m, p + "ffn.fc1.bias"), c, D, 2 * g.dec_ffn);
    Rows gated(static_cast<std::size_t>(tokens.size()) * g.dec_ffn);
    for (std::size_t t = 0; t < tokens.size(); ++t) {
      for (std::int64_t j = 0; j < g.dec_ffn; ++j) {
        // The first half is the value and the second half, through SiLU, its gate. With an inner
        // width of 16, column 3 is multiplied by the gate from column 19.
        gated[t * g.dec_ffn + j] = silu(h[t * 2 * g.dec_ffn + g.dec_ffn + j]) * h[t * 2 * g.dec_ffn + j];
      }
    }
    add_into(x, linear(weights(m, p + "ffn.fc2.weight"), &weights(m, p + "ffn.fc2.bias"), gated, g.dec_ffn, D));
  }
  x = layer_norm(x, weights(m, "dec.final_norm.weight"), D);
  // One row of vocab_size scores per input token; the last row scores the token that comes next.
  return linear(weights(m, "dec.lm_head.weight"), nullptr, x, D, g.vocab_size);
}

std::int32_t reference_argmax(const std::vector<double>& rows, std::int64_t width, std::int64_t j) {
  std::int32_t best = 0;
  for (std::int64_t i = 1; i < width; ++i) {
    // The strict comparison lets the lowest id win a tie.
    if (rows[j * width + i] > rows[j * width + best]) best = static_cast<std::int32_t>(i);
  }
  return best;
}

std::vector<float> to_float(const std::vector<double>& values) { return {values.begin(), values.end()}; }

}  // namespace moonshine_streaming_test
