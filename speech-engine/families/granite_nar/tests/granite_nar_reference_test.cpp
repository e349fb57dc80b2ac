// The whole road against a double-precision plain loop written from the definitions: the
// self-conditioned encoder with its captures and BPE head, the pooled BPE CTC hypothesis, the
// windowed projector, one bidirectional decoder pass and its collapse. The loop starts from the
// session's stacked features (the front end has tests of its own). F16 and Q8_0 weights stay
// close to F32.
#include "speech-engine/families/granite_nar/granite_nar_graphs.h"
#include "speech-engine/families/granite_nar/tests/granite_nar_fixture.h"

#include "ggml-alloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace granite_nar_test {
namespace {

using test_granite_nar::TinyGraniteNar;

// Frames of `width` values each, frame after frame.
struct Frames {
  // The values lie frame after frame, so v holds T * width numbers and value i of frame t is at t
  // * width + i. There is no bounds check; callers keep both indices in range.
  std::int64_t T = 0;
  std::int64_t width = 0;
  std::vector<double> v;

  Frames() = default;
  Frames(std::int64_t t, std::int64_t w) : T(t), width(w), v(static_cast<std::size_t>(t * w), 0.0) {}
  double& at(std::int64_t t, std::int64_t i) { return v[static_cast<std::size_t>(t * width + i)]; }
  double at(std::int64_t t, std::int64_t i) const { return v[static_cast<std::size_t>(t * width + i)]; }
};

// Recomputes each stage in double with plain loops, reading weights by tensor name from the same
// tiny model that was written to the file. The stages chain as encoder, hypothesis and projector,
// then decode. It holds only references, so the model must outlive it.
class Reference {
 public:
  explicit Reference(const TinyGraniteNar& m) : m_(m), g_(m.geometry) {}

  const std::vector<float>& w(const std::string& name) const { return m_.at(name).values; }

  // y = W x + b for a ggml [in, out] weight.
  Frames linear(const Frames& x, const std::string& weight, const std::string& bias, std::int64_t out) const {
    // The input index runs fastest in a ggml weight, so output o reads the x.width values that
    // start at o * x.width. An empty bias name means no bias.
    const std::vector<float>& W = w(weight);
    const std::vector<float>* b = bias.empty() ? nullptr : &w(bias);
    Frames y(x.T, out);
    for (std::int64_t t = 0; t < x.T; ++t) {
      for (std::int64_t o = 0; o < out; ++o) {
        double s = b != nullptr ? (*b)[static_cast<std::size_t>(o)] : 0.0;
        for (std::int64_t i = 0; i < x.width; ++i) s += W[static_cast<std::size_t>(o * x.width + i)] * x.at(t, i);
        y.at(t, o) = s;
      }
    }
    return y;
  }
  // Normalises each frame on its own, with the variance divided by the width and the epsilon added
  // under the root. The epsilon is a parameter because the encoder uses 1e-5 and the projector
  // 1e-6.
  Frames layer_norm(const Frames& x, const std::string& prefix, double eps) const {
    const std::vector<float>& gamma = w(prefix + ".weight");
    const std::vector<float>& beta = w(prefix + ".bias");
    Frames y(x.T, x.width);
    for (std::int64_t t = 0; t < x.T; ++t) {
      double mean = 0.0, var = 0.0;
      for (std::int64_t i = 0; i < x.width; ++i) mean += x.at(t, i);
      mean /= static_cast<double>(x.width);
      for (std::int64_t i = 0; i < x.width; ++i) var += (x.at(t, i) - mean) * (x.at(t, i) - mean);
      var /= static_cast<double>(x.width);
      for (std::int64_t i = 0; i < x.width; ++i) {
        y.at(t, i) = (x.at(t, i) - mean) / std::sqrt(var + eps) * gamma[static_cast<std::size_t>(i)] +
                     beta[static_cast<std::size_t>(i)];
      }
    }
    return y;
  }
  Frames rms_norm(const Frames& x, const std::string& weight) const {
    const std::vector<float>& gamma = w(weight);
    Frames y(x.T, x.width);
    for (std::int64_t t = 0; t < x.T; ++t) {
      double sq = 0.0;
      for (std::int64_t i = 0; i < x.width; ++i) sq += x.at(t, i) * x.at(t, i);
      // No mean is subtracted and there is no bias; the epsilon is added to the mean square before
      // the root.
      const double scale = 1.0 / std::sqrt(sq / static_cast<double>(x.width) + 1e-5);
      for (std::int64_t i = 0; i < x.width; ++i) y.at(t, i) = x.at(t, i) * scale * gamma[static_cast<std::size_t>(i)];
    }
    return y;
  }
  static double silu(double x) { return x / (1.0 + std::exp(-x)); }
  static double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
  // The tanh approximation of GELU, which differs slightly from the exact form with the error
  // function.
  static double gelu(double x) {
    return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)));
  }
  // Takes the first operand by value, so callers' frames stay unchanged. The scale applies to the
  // second operand only, which is how residual branches are weighted.
  static Frames add(Frames a, const Frames& b, double scale = 1.0) {
    for (std::size_t i = 0; i < a.v.size(); ++i) a.v[i] += scale * b.v[i];
    return a;
  }
  static std::vector<double> softmax(std::vector<double> s) {
    // Taking off the largest score keeps every exponent at or below 0, so exp cannot overflow.
    // Scores of minus infinity become exactly 0, provided that at least one score is finite.
    const double top = *std::max_element(s.begin(), s.end());
    double sum = 0.0;
    for (double& v : s) sum += (v = std::exp(v - top));
    for (double& v : s) v /= sum;
    return s;
  }

  // Norm, widen, SiLU and narrow, then add half of the result to the input. The encoder calls this
  // before attention and again after the convolution, each time with its own weights.
  Frames ffn_half(const Frames& x, const std::string& p, const std::string& which) const {
    const std::int64_t F = std::int64_t{g_.ff_mult} * g_.enc_hidden;
    Frames up = linear(layer_norm(x, p + "norm_" + which, 1e-5), p + which + "_up.weight", p + which + "_up.bias", F);
    for (double& v : up.v) v = silu(v);
    return add(x, linear(up, p + which + "_down.weight", p + which + "_down.bias", g_.enc_hidden), 0.5);
  }

  // Self-attention inside separate blocks of C frames, with a learned vector for each relative
  // distance. It returns the branch alone; the encoder adds the input.
  Frames shaw(const Frames& x, const std::string& p) const {
    const std::int64_t H = g_.enc_hidden, nh = g_.enc_heads, hd = g_.enc_head_dim, A = nh * hd;
    const std::int64_t C = g_.context_size, M = g_.max_pos_emb;
    // The block count is rounded up and valid is what the last block really holds, from 1 to C: 53
    // frames with C = 5 give 11 blocks and 53 - 50 = 3 valid frames.
    const std::int64_t NB = (x.T + C - 1) / C;
    const std::int64_t valid = x.T - C * (NB - 1);
    Frames z = layer_norm(x, p + "norm_attn", 1e-5);
    // The zeros are added after the norm. Normalising zero frames would turn them into the norm's
    // bias instead.
    Frames padded(NB * C, H);
    std::copy(z.v.begin(), z.v.end(), padded.v.begin());
    const Frames q = linear(padded, p + "attn_q.weight", "", A);
    // One matrix yields both: the first A values of a frame are its keys and the next A its
    // values.
    const Frames kv = linear(padded, p + "attn_kv.weight", "", 2 * A);
    const std::vector<float>& rel = w(p + "attn_rel_pos_emb.weight");
    Frames o(NB * C, A);
    for (std::int64_t n = 0; n < NB; ++n) {
      for (std::int64_t h = 0; h < nh; ++h) {
        for (std::int64_t i = 0; i < C; ++i) {
          std::vector<double> s(static_cast<std::size_t>(C));
          for (std::int64_t j = 0; j < C; ++j) {
            // The table is centred on row M, so i = 0 and j = 4 read row M - 4. Distances inside a
            // block stay below C, and C may not exceed M, so the row stays in the table.
            const std::int64_t row = M + std::clamp(i - j, -C, C);
            double dot = 0.0;
            for (std::int64_t e = 0; e < hd; ++e) {
              const double qv = q.at(n * C + i, h * hd + e);
              // The distance vector is added to the key before the product with the query, so it
              // affects the weights but not the values that are mixed.
              dot += qv * (kv.at(n * C + j, h * hd + e) + rel[static_cast<std::size_t>(row * hd + e)]);
            }
            s[static_cast<std::size_t>(j)] = dot / std::sqrt(static_cast<double>(hd));
            // Only the last block can hold padding. Masking its columns keeps real frames from
            // attending to zeros; since valid is at least 1, the softmax still has a finite score.
            if (n == NB - 1 && j >= valid) s[static_cast<std::size_t>(j)] = -std::numeric_limits<double>::infinity();
          }
          const std::vector<double> pr = softmax(s);
          for (std::int64_t e = 0; e < hd; ++e) {
            double acc = 0.0;
            for (std::int64_t j = 0; j < C; ++j)
              acc += pr[static_cast<std::size_t>(j)] * kv.at(n * C + j, A + h * hd + e);
            o.at(n * C + i, h * hd + e) = acc;
          }
        }
      }
    }
    // Rows computed for padding queries are dropped here, before the output projection.
    Frames kept(x.T, A);
    std::copy(o.v.begin(), o.v.begin() + static_cast<std::ptrdiff_t>(kept.v.size()), kept.v.begin());
    return linear(kept, p + "attn_out.weight", p + "attn_out.bias", H);
  }

  // Convolution branch: widen to twice the inner width, gate, filter each channel over time,
  // normalise, SiLU and project back. As with attention, the caller adds the input.
  Frames conv(const Frames& x, const std::string& p) const {
    const std::int64_t H = g_.enc_hidden, I = std::int64_t{g_.conv_expansion} * H, K = g_.conv_kernel;
    const Frames u =
        linear(layer_norm(x, p + "norm_conv", 1e-5), p + "conv_pointwise1.weight", p + "conv_pointwise1.bias", 2 * I);
    Frames gated(x.T, I);
    for (std::int64_t t = 0; t < x.T; ++t) {
      // The second half of the channels, squashed to 0..1, decides how much of the first half
      // passes.
      for (std::int64_t c = 0; c < I; ++c) gated.at(t, c) = u.at(t, c) * sigmoid(u.at(t, I + c));
    }
    const std::vector<float>& dw = w(p + "conv_depthwise.weight");
    const std::vector<float>& bw = w(p + "conv_bn.weight");
    const std::vector<float>& bb = w(p + "conv_bn.bias");
    const std::vector<float>& bm = w(p + "conv_bn.running_mean");
    const std::vector<float>& bv = w(p + "conv_bn.running_var");
    // Centres an odd kernel on its frame: K = 5 gives a pad of 2 and reads frames t - 2 to t + 2.
    const std::int64_t pad = (K - 1) / 2;
    Frames y(x.T, I);
    for (std::int64_t t = 0; t < x.T; ++t) {
      for (std::int64_t c = 0; c < I; ++c) {
        double s = 0.0;
        for (std::int64_t k = 0; k < K; ++k) {
          const std::int64_t src = t + k - pad;
          // Frames before the start and after the end count as zero, so the output keeps the
          // length T.
          if (src >= 0 && src < x.T) s += dw[static_cast<std::size_t>(k + K * c)] * gated.at(src, c);
        }
        const auto ci = static_cast<std::size_t>(c);
        // Uses the stored statistics in the same scale-and-shift form that the loader folds them
        // into.
        const double scale = bw[ci] / std::sqrt(double{bv[ci]} + 1e-5);
        y.at(t, c) = silu(s * scale + (bb[ci] - bm[ci] * scale));
      }
    }
    return linear(y, p + "conv_pointwise2.weight", p + "conv_pointwise2.bias", H);
  }

  // What the encoder hands on: the captured layers side by side for the projector, and the BPE
  // logits with a weight per frame for the hypothesis.
  struct Encoded {
    Frames cat;
    Frames bpe;
    std::vector<double> importance;
  };

  Encoded encoder(const Frames& features) const {
    // The character head follows block mid - 1: with 3 layers mid is 1, so it follows block 0. A
    // single layer would give mid 0, no block would match, and importance would stay empty.
    const std::int32_t L = g_.enc_layers, mid = L / 2;
    Frames x = linear(features, "enc.input_linear.weight", "enc.input_linear.bias", g_.enc_hidden);
    std::vector<Frames> slots(g_.layer_indices.size());
    Encoded out;
    for (std::int32_t i = 0; i < L; ++i) {
      const std::string p = "enc.blocks." + std::to_string(i) + ".";
      x = ffn_half(x, p, "ff1");
      x = add(x, shaw(x, p));
      x = add(x, conv(x, p));
      x = ffn_half(x, p, "ff2");
      x = layer_norm(x, p + "norm_post", 1e-5);
      if (i + 1 == mid) {
        const Frames logits = linear(x, "enc.ctc_proj.weight", "enc.ctc_proj.bias", g_.ctc_classes);
        Frames probs(x.T, g_.ctc_classes);
        for (std::int64_t t = 0; t < x.T; ++t) {
          const std::vector<double> row(logits.v.begin() + t * logits.width, logits.v.begin() + (t + 1) * logits.width);
          const std::vector<double> sm = softmax(row);
          std::copy(sm.begin(), sm.end(), probs.v.begin() + t * probs.width);
          // Class 0 is the blank of the character head, so a frame counts by the probability that
          // it is anything else.
          out.importance.push_back(1.0 - sm[0]);
        }
        // The character probabilities are fed back into the stream, so the blocks after this one
        // see the early guess.
        x = add(x, linear(probs, "enc.ctc_bypass.weight", "enc.ctc_bypass.bias", g_.enc_hidden));
      }
      for (std::size_t s = 0; s < slots.size(); ++s) {
        const std::int32_t e = g_.layer_indices[s];
        // Turns an entry into a block number: with 3 layers 2 means block 1 and -1 means block 2,
        // while 0 and 1 both mean block 0. The capture comes after the character feedback, so
        // block mid - 1 is stored with it included.
        if ((e > 0 ? e - 1 : e < 0 ? e + L : 0) == i) slots[s] = x;
      }
    }
    out.bpe = linear(x, "enc.ctc_bpe.weight", "enc.ctc_bpe.bias", m_.bpe_classes());
    out.cat = Frames(x.T, g_.enc_hidden * static_cast<std::int64_t>(slots.size()));
    for (std::int64_t t = 0; t < x.T; ++t) {
      for (std::size_t s = 0; s < slots.size(); ++s) {
        for (std::int64_t i = 0; i < g_.enc_hidden; ++i) {
          // Capture s fills the columns from s * enc_hidden, in the order of the index list and
          // not of the layers.
          out.cat.at(t, static_cast<std::int64_t>(s) * g_.enc_hidden + i) = slots[s].at(t, i);
        }
      }
    }
    return out;
  }

  // max_element returns the first of equal maxima, so ties go to the lowest class.
  static std::int64_t best(const std::vector<double>& row) {
    return std::max_element(row.begin(), row.end()) - row.begin();
  }

  // Decodes on the host side from encoder output: each window is pooled to one row, its best class
  // is taken, then repeats and blanks are dropped.
  std::vector<std::int32_t> hypothesis(const Encoded& e) const {
    const std::int64_t W = g_.bpe_pool_window, V = e.bpe.width, blank = g_.bpe_blank;
    std::vector<std::int32_t> ids;
    std::int64_t prev = -1;
    for (std::int64_t start = 0; start < e.bpe.T; start += W) {
      const std::int64_t end = std::min(e.bpe.T, start + W);
      double sum = 0.0;
      for (std::int64_t t = start; t < end; ++t) sum += e.importance[static_cast<std::size_t>(t)];
      std::int64_t gbest = blank;
      // A window with almost no importance keeps the blank set above, which also avoids dividing
      // by a sum near zero.
      if (sum > 1e-9) {
        std::vector<double> pooled(static_cast<std::size_t>(V), 0.0);
        for (std::int64_t t = start; t < end; ++t) {
          for (std::int64_t k = 0; k < V; ++k) {
            // The weights in a window add up to 1, so windows with little speech are pooled on the
            // same scale as the others.
            pooled[static_cast<std::size_t>(k)] += e.importance[static_cast<std::size_t>(t)] / sum * e.bpe.at(t, k);
          }
        }
        gbest = best(pooled);
        // When the blank is class 0 the tokens start at class 1, so class 3 becomes id 2; with
        // another blank the class is the id.
        if (gbest != blank && gbest != prev) ids.push_back(static_cast<std::int32_t>(blank == 0 ? gbest - 1 : gbest));
      }
      // Blank windows update this too, so the same token on both sides of a blank is written
      // twice.
      prev = gbest;
    }
    return ids;
  }

  // The decoder-width embeddings of the first `n_audio` queries.
  Frames projector(const Frames& cat, std::int64_t n_audio) const {
    // Each window of B frames yields Q embeddings: 6 / 2 = 3.
    const std::int64_t B = g_.block, R = g_.downsample, D = g_.prj_hidden, E = g_.enc_hidden, Q = B / R;
    const std::int64_t T = cat.T, NW = (T + B - 1) / B, heads = g_.prj_heads, dh = D / heads;
    const double eps = 1e-6;
    Frames joined(T, E * static_cast<std::int64_t>(g_.layer_indices.size()));
    for (std::size_t j = 0; j < g_.layer_indices.size(); ++j) {
      Frames part(T, E);
      for (std::int64_t t = 0; t < T; ++t) {
        for (std::int64_t i = 0; i < E; ++i) part.at(t, i) = cat.at(t, static_cast<std::int64_t>(j) * E + i);
      }
      // Each capture has a norm of its own, so they are split apart, normalised and joined again
      // before the shared projection.
      part = layer_norm(part, "prj.layer_norms." + std::to_string(j), eps);
      for (std::int64_t t = 0; t < T; ++t) {
        for (std::int64_t i = 0; i < E; ++i) joined.at(t, static_cast<std::int64_t>(j) * E + i) = part.at(t, i);
      }
    }
    Frames y = linear(joined, "prj.layer_projector.weight", "prj.layer_projector.bias", D);
    for (double& v : y.v) v = gelu(v);
    // The last window is filled with zeros after the activation, so a padding frame really is zero
    // and not a projected bias.
    Frames frames(B * NW, D);
    std::copy(y.v.begin(), y.v.end(), frames.v.begin());
    const std::vector<float>& positions = w("prj.window_positions");
    const std::vector<float>& query = w("prj.query");
    Frames result(n_audio, g_.hidden);
    std::int64_t written = 0;
    for (std::int64_t n = 0; n < NW; ++n) {
      // s is what attention reads, u starts as the averaged frames, and v starts as the learned
      // query. u + v is the running state throughout.
      Frames s(B, D), u(Q, D), v(Q, D);
      for (std::int64_t b = 0; b < B; ++b) {
        for (std::int64_t i = 0; i < D; ++i)
          s.at(b, i) = frames.at(n * B + b, i) + positions[static_cast<std::size_t>(b * D + i)];
      }
      for (std::int64_t q = 0; q < Q; ++q) {
        for (std::int64_t i = 0; i < D; ++i) {
          double mean = 0.0;
          // Averages the R frames that belong to this query, without position vectors: with R = 2,
          // query 1 takes frames 2 and 3 of the window.
          for (std::int64_t r = 0; r < R; ++r) mean += frames.at(n * B + q * R + r, i);
          u.at(q, i) = mean / static_cast<double>(R);
          v.at(q, i) = query[static_cast<std::size_t>(q * D + i)];
        }
      }
      for (std::int32_t l = 0; l < g_.prj_layers; ++l) {
        const std::string p = "prj.blocks." + std::to_string(l) + ".";
        // Adds in the previous layer's feed-forward output, or the learned query on the first
        // pass, before the norm.
        const Frames wq = add(u, v);
        const Frames a = layer_norm(wq, p + "norm_attn", eps);
        const Frames qs = linear(a, p + "cross_attn_q.weight", p + "cross_attn_q.bias", D);
        const Frames ks = linear(s, p + "cross_attn_k.weight", p + "cross_attn_k.bias", D);
        const Frames vs = linear(s, p + "cross_attn_v.weight", p + "cross_attn_v.bias", D);
        Frames ctx(Q, D);
        for (std::int64_t h = 0; h < heads; ++h) {
          for (std::int64_t q = 0; q < Q; ++q) {
            std::vector<double> sc(static_cast<std::size_t>(B));
            // All B frames are scored with no mask, so padding in the last window takes part
            // through its position vectors.
            for (std::int64_t b = 0; b < B; ++b) {
              double dot = 0.0;
              for (std::int64_t e = 0; e < dh; ++e) dot += qs.at(q, h * dh + e) * ks.at(b, h * dh + e);
              sc[static_cast<std::size_t>(b)] = dot / std::sqrt(static_cast<double>(dh));
            }
            const std::vector<double> pr = softmax(sc);
            for (std::int64_t e = 0; e < dh; ++e) {
              double acc = 0.0;
              for (std::int64_t b = 0; b < B; ++b) acc += pr[static_cast<std::size_t>(b)] * vs.at(b, h * dh + e);
              ctx.at(q, h * dh + e) = acc;
            }
          }
        }
        // u keeps the state after attention while v takes the feed-forward output alone; the sum
        // is made at the next layer or after the loop. With no layers, the output is simply the
        // normed average plus query.
        u = add(wq, linear(ctx, p + "cross_attn_o.weight", p + "cross_attn_o.bias", D));
        Frames hidden =
            linear(layer_norm(u, p + "norm_ffn", eps), p + "ffn_fc1.weight", p + "ffn_fc1.bias", D * g_.prj_mlp_ratio);
        for (double& x : hidden.v) x = silu(x);
        v = linear(hidden, p + "ffn_fc2.weight", p + "ffn_fc2.bias", D);
      }
      const Frames out =
          linear(layer_norm(add(u, v), "prj.out_norm", eps), "prj.out_linear.weight", "prj.out_linear.bias", g_.hidden);
      // Stops at n_audio, which cuts off the queries of the last window that have no real frames
      // behind them.
      for (std::int64_t q = 0; q < Q && written < n_audio; ++q, ++written) {
        for (std::int64_t i = 0; i < g_.hidden; ++i) result.at(written, i) = out.at(q, i);
      }
    }
    return result;
  }

  // The collapsed ids; `logits` receives the slots' logits, slot after slot.
  // `audio` is the projector's output.
  std::vector<std::int32_t> decode(const Frames& audio, const std::vector<std::int32_t>& slots,
                                   std::vector<double>& all_logits) const {
    // The audio embeddings take the first A positions and the text slots follow, in one sequence
    // of N.
    const std::int64_t D = g_.hidden, A = audio.T, N = A + static_cast<std::int64_t>(slots.size());
    const std::int64_t nh = g_.dec_heads, nkv = g_.kv_heads, hd = g_.head_dim, group = nh / nkv;
    const std::vector<float>& embd = w("dec.token_embd.weight");
    Frames x(N, D);
    for (std::int64_t t = 0; t < N; ++t) {
      for (std::int64_t i = 0; i < D; ++i) {
        // The run divides the audio by the multiplier that the graph applies to every position.
        x.at(t, i) = t < A ? audio.at(t, i)
                           : g_.embedding_multiplier *
                                 embd[static_cast<std::size_t>(slots[static_cast<std::size_t>(t - A)] * D + i)];
      }
    }
    // Rotates in place by position, pairing value i with value i + hd / 2 and not with its
    // neighbour. For i = 0 the angle is t itself; higher pairs turn more slowly.
    const auto rope = [&](Frames& f, std::int64_t heads) {
      for (std::int64_t t = 0; t < N; ++t) {
        for (std::int64_t h = 0; h < heads; ++h) {
          for (std::int64_t i = 0; i < hd / 2; ++i) {
            const double angle =
                static_cast<double>(t) *
                std::pow(double{g_.rope_theta}, -2.0 * static_cast<double>(i) / static_cast<double>(hd));
            // Both values are read before either is written, since the second result needs the old
            // first value.
            const double a = f.at(t, h * hd + i), b = f.at(t, h * hd + i + hd / 2);
            f.at(t, h * hd + i) = a * std::cos(angle) - b * std::sin(angle);
            f.at(t, h * hd + i + hd / 2) = a * std::sin(angle) + b * std::cos(angle);
          }
        }
      }
    };
    for (std::int32_t l = 0; l < g_.dec_layers; ++l) {
      const std::string p = "dec.blocks." + std::to_string(l) + ".";
      const Frames a = rms_norm(x, p + "norm_attn.weight");
      Frames q = linear(a, p + "attn.q.weight", "", nh * hd);
      Frames k = linear(a, p + "attn.k.weight", "", nkv * hd);
      const Frames v = linear(a, p + "attn.v.weight", "", nkv * hd);
      // Only queries and keys are rotated; the values carry no position.
      rope(q, nh);
      rope(k, nkv);
      Frames ctx(N, nh * hd);
      for (std::int64_t h = 0; h < nh; ++h) {
        // Several query heads share one key/value head: with 2 query heads and 1 key/value head
        // the group is 2 and both read head 0.
        const std::int64_t kh = h / group;
        for (std::int64_t i = 0; i < N; ++i) {
          std::vector<double> sc(static_cast<std::size_t>(N));
          // Every position looks at all N, later ones included; a causal mask here would break the
          // match with the one-pass decoder.
          for (std::int64_t j = 0; j < N; ++j) {
            double dot = 0.0;
            for (std::int64_t e = 0; e < hd; ++e) dot += q.at(i, h * hd + e) * k.at(j, kh * hd + e);
            // The model's own multiplier takes the place of 1 / sqrt(head width).
            sc[static_cast<std::size_t>(j)] = dot * g_.attention_multiplier;
          }
          const std::vector<double> pr = softmax(sc);
          for (std::int64_t e = 0; e < hd; ++e) {
            double acc = 0.0;
            for (std::int64_t j = 0; j < N; ++j) acc += pr[static_cast<std::size_t>(j)] * v.at(j, kh * hd + e);
            ctx.at(i, h * hd + e) = acc;
          }
        }
      }
      // Both branches of a layer are scaled by the residual multiplier before they are added.
      x = add(x, linear(ctx, p + "attn.o.weight", "", D), g_.residual_multiplier);
      const Frames f = rms_norm(x, p + "norm_ffn.weight");
      Frames gate = linear(f, p + "ffn.gate.weight", "", g_.intermediate);
      const Frames up = linear(f, p + "ffn.up.weight", "", g_.intermediate);
      for (std::size_t i = 0; i < gate.v.size(); ++i) gate.v[i] = silu(gate.v[i]) * up.v[i];
      x = add(x, linear(gate, p + "ffn.down.weight", "", D), g_.residual_multiplier);
    }
    const Frames hidden = rms_norm(x, "dec.output_norm.weight");
    const auto V = static_cast<std::int64_t>(m_.tokenizer.tokens.size());
    std::vector<std::int32_t> ids;
    std::int64_t prev = -1;
    all_logits.clear();
    // Only the text slots are scored, so the logits start at position A.
    for (std::int64_t t = A; t < N; ++t) {
      std::vector<double> logits(static_cast<std::size_t>(V));
      for (std::int64_t o = 0; o < V; ++o) {
        double s = 0.0;
        // The token table doubles as the output matrix, so there is no separate head tensor.
        for (std::int64_t i = 0; i < D; ++i) s += embd[static_cast<std::size_t>(o * D + i)] * hidden.at(t, i);
        logits[static_cast<std::size_t>(o)] = s / g_.logits_scaling;
      }
      all_logits.insert(all_logits.end(), logits.begin(), logits.end());
      const std::int64_t gbest = best(logits);
      // End ids and repeats are dropped as in collapse_argmax, and an end id between two equal
      // tokens keeps both.
      if (gbest != m_.tokenizer.eos_id && gbest != prev) ids.push_back(static_cast<std::int32_t>(gbest));
      prev = gbest;
    }
    return ids;
  }

 private:
  const TinyGraniteNar& m_;
  const test_granite_nar::Geometry& g_;
};

std::vector<float> to_float(const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); }

// The decoder's logits for the session's audio embeddings and `slots`, from the family's graph.
std::vector<float> graph_logits(transcribe::granite_nar::GraniteNarSession& s, const std::vector<std::int32_t>& slots) {
  const auto& m = s.nar();
  // The last field tells ggml not to allocate tensor data, so the memory holds only descriptions
  // and the scheduler supplies the buffers.
  ggml_context* ctx = ggml_init(ggml_init_params{128 * 1024 * 1024, nullptr, true});
  transcribe::granite_nar::GraniteNarDecoderGraph g;
  transcribe::granite_nar::decoder(g, ctx, m.weights, m.hparams, s.n_audio, static_cast<std::int32_t>(slots.size()));
  std::vector<float> logits;
  // The session's own run left its graph in this scheduler, so that is cleared before another one
  // is allocated.
  ggml_backend_sched_reset(s.sched);
  if (g.graph != nullptr && ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    std::vector<std::int32_t> positions(static_cast<std::size_t>(g.n_total));
    for (std::int32_t i = 0; i < g.n_total; ++i) positions[static_cast<std::size_t>(i)] = i;
    ggml_backend_tensor_set(g.audio_in, s.audio_embeds.data(), 0, ggml_nbytes(g.audio_in));
    ggml_backend_tensor_set(g.text_ids, slots.data(), 0, ggml_nbytes(g.text_ids));
    // The scheduler gives a buffer only to tensors the graph uses, and setting one without a
    // buffer would abort.
    if (g.positions->buffer != nullptr)
      ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) == GGML_STATUS_SUCCESS) {
      logits.resize(static_cast<std::size_t>(ggml_nelements(g.logits)));
      ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    }
  }
  // The logits were copied out above; the graph's tensors go with this context. On a failed step
  // the vector returned is empty.
  ggml_free(ctx);
  return logits;
}

// One model shape with the audio length to run and the error allowed in the encoder output; later
// stages get a multiple of that error.
struct RoadCase {
  const char* name;
  std::function<void(test_granite_nar::Geometry&)> edit;
  std::int32_t samples;
  double tolerance;
};

TEST(GraniteNarReference, TheWholeRoadMatchesThePlainLoop) {
  const RoadCase cases[] = {
      // 53 frames in blocks of 5: a last block of 3 behind zero padding.
      {"padded last block", [](test_granite_nar::Geometry& g) { g.context_size = 5; }, kSecond + 800, 2e-3},
      // 50 frames in blocks of 5: no padding; two layers, so block 0 carries the character head.
      {"two layers, whole blocks",
       [](test_granite_nar::Geometry& g) {
         g.context_size = 5;
         g.enc_layers = 2;
         g.layer_indices = {1, -1};
         g.seed = 11;
       },
       kSecond, 2e-3},
      // No projector layers, one key/value head per query head, a blank that is a token.
      {"bare projector, other blank",
       [](test_granite_nar::Geometry& g) {
         g.prj_layers = 0;
         g.kv_heads = 2;
         g.bpe_blank = 3;
         g.logits_scaling = 1.0f;
         g.seed = 12;
       },
       kSecond / 2, 2e-3},
      // Half-precision storage: the values the file holds, products at the kernels' precision.
      {"F16 weights",
       [](test_granite_nar::Geometry& g) {
         g.matrix_type = GGML_TYPE_F16;
         g.conv_type = GGML_TYPE_F16;
         g.table_type = GGML_TYPE_F16;
         g.embedding_type = GGML_TYPE_F16;
         g.seed = 13;
       },
       kSecond, 2e-2},
  };
  for (const RoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_granite_nar::Geometry g;
    // Set before the edit, so a case may replace it with its own seed. The same seed also shapes
    // the audio.
    g.seed = 3;
    c.edit(g);
    const TinyGraniteNar model = test_granite_nar::make_tiny_granite_nar(g);
    transcribe::testing::TempDir dir;
    ModelPtr loaded = load_ok(dir, model);
    ASSERT_TRUE(loaded);
    SessionPtr session = open_session(loaded.get());
    ASSERT_EQ(run(session.get(), test_audio(c.samples, g.seed)), TRANSCRIBE_OK);
    auto& s = as_nar(session.get());

    const Reference ref(model);
    Frames features(s.n_frames, 2 * g.n_mels);
    // The reference starts from the features the session computed, so a difference found below
    // comes from the stages after them.
    features.v.assign(s.features.begin(), s.features.end());
    const Reference::Encoded encoded = ref.encoder(features);
    EXPECT_LE(worst_error(s.enc_out, to_float(encoded.cat.v), c.tolerance, c.tolerance), 1.0);
    EXPECT_LE(worst_error(s.bpe_logits, to_float(encoded.bpe.v), c.tolerance, c.tolerance), 1.0);
    const std::vector<std::int32_t> hypothesis = ref.hypothesis(encoded);
    // With no tokens the comparison of text slots would prove little, so such a seed fails the
    // case.
    ASSERT_FALSE(hypothesis.empty());
    // Three embeddings per window begun, but no more than one per two frames: 53 frames give min(9
    // x 3, 26) = 26, and 50 give min(27, 25) = 25.
    const std::int64_t n_audio = std::min<std::int64_t>((s.n_frames + g.block - 1) / g.block * 3, s.n_frames / 2);
    ASSERT_EQ(s.n_audio, n_audio);
    Frames audio = ref.projector(encoded.cat, n_audio);
    std::vector<double> unscaled = audio.v;
    // The session stores its embeddings already divided by the multiplier that the decoder graph
    // applies again, so the reference is divided for this comparison only; decode takes the
    // undivided ones.
    for (double& v : unscaled) v /= g.embedding_multiplier;
    EXPECT_LE(worst_error(s.audio_embeds, to_float(unscaled), 2.5 * c.tolerance, 2.5 * c.tolerance), 1.0);
    // Builds the slots without calling text_slots: 2n + 1 places, at least 8, all end ids, with
    // the tokens at odd places.
    std::vector<std::int32_t> slots(std::max<std::size_t>(2 * hypothesis.size() + 1, 8), model.tokenizer.eos_id);
    for (std::size_t i = 0; i < hypothesis.size(); ++i) slots[2 * i + 1] = hypothesis[i];
    std::vector<double> want_logits;
    const std::vector<std::int32_t> ids = ref.decode(audio, slots, want_logits);
    // Each side decodes its own audio embeddings, so earlier differences add up here, hence the
    // widest tolerance.
    EXPECT_LE(worst_error(graph_logits(s, slots), to_float(want_logits), 5 * c.tolerance, 5 * c.tolerance), 1.0);
    EXPECT_EQ(session->text, loaded->tokenizer()->decode(ids.data(), static_cast<std::int32_t>(ids.size())));
    EXPECT_FALSE(session->text.empty());
  }
}

TEST(GraniteNarReference, ReducedPrecisionWeightsStayCloseToF32) {
  const std::vector<float> pcm = test_audio(kSecond);
  std::vector<float> reference_out, reference_audio;
  // F32 must come first, because its pass fills the reference that the other two are compared
  // with.
  for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    SCOPED_TRACE(ggml_type_name(type));
    test_granite_nar::Geometry g;
    g.seed = 5;
    g.matrix_type = type;
    // The loader refuses Q8_0 for the depthwise kernel, so the quantised pass stores convolutions
    // as F16.
    g.conv_type = type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    g.enc_hidden = 32;  // Q8_0 rows are whole blocks of 32
    g.enc_head_dim = 16;
    g.prj_hidden = 32;
    g.hidden = 32;
    g.intermediate = 32;
    g.head_dim = 16;
    g.dec_heads = 2;
    transcribe::testing::TempDir dir;
    ModelPtr model = load_ok(dir, test_granite_nar::make_tiny_granite_nar(g));
    ASSERT_TRUE(model);
    SessionPtr session = open_session(model.get());
    ASSERT_EQ(run(session.get(), pcm), TRANSCRIBE_OK);
    const auto& s = as_nar(session.get());
    if (type == GGML_TYPE_F32) {
      reference_out = s.enc_out;
      reference_audio = s.audio_embeds;
      continue;
    }
    ASSERT_EQ(s.enc_out.size(), reference_out.size());
    EXPECT_LE(worst_error(s.enc_out, reference_out, 0.1, 0.1), 1.0);
    // The audio is compared only when the F32 pass produced some and both have the same length.
    if (!reference_audio.empty() && s.audio_embeds.size() == reference_audio.size()) {
      EXPECT_LE(worst_error(s.audio_embeds, reference_audio, 0.15, 0.15), 1.0);
    }
  }
}

}  // namespace
}  // namespace granite_nar_test
