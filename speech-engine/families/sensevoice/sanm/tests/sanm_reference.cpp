/*
 * Computes one SAN-M layer with plain loops, as the yardstick for the graph tests. reference_layer
 * normalises the input, runs attention with the memory block, normalises again and adds the
 * feed-forward; make_values supplies reproducible weights for it. Sums inside the norm and the
 * attention run in double, while results between steps are stored as float in Host arrays. Nothing
 * is masked or batched: the frame count is taken from x, so a caller cuts an utterance to its true
 * length first.
 */
#include "speech-engine/families/sensevoice/sanm/tests/sanm_reference.h"

#include "speech-engine/blocks/conformer/tests/graph_rig.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace transcribe::sensevoice::sanm_test {
Host norm(const Host& x, const std::vector<float>& w, const std::vector<float>& b) {
  Host y = x;
  const std::int64_t d = x.ne[0];
  for (std::int64_t t = 0; t < x.ne[1]; ++t) {
    double mean = 0.0, var = 0.0;
    for (std::int64_t i = 0; i < d; ++i) mean += x.at(i, t);
    mean /= static_cast<double>(d);
    for (std::int64_t i = 0; i < d; ++i) var += (x.at(i, t) - mean) * (x.at(i, t) - mean);
    var /= static_cast<double>(d);
    for (std::int64_t i = 0; i < d; ++i) {
      // The variance is divided by d, not d - 1, and the epsilon sits inside the square root, so a
      // constant column gives just the bias instead of dividing by zero.
      y.at(i, t) = static_cast<float>((x.at(i, t) - mean) / std::sqrt(var + 1e-12) * w[static_cast<std::size_t>(i)] +
                                      b[static_cast<std::size_t>(i)]);
    }
  }
  return y;
}

namespace {

// Returns the projected attention output plus the memory block, without any residual from x. The
// heads split d_model evenly, so d_model has to be a multiple of heads: 16 over 4 heads gives 4
// channels each.
Host attention(const Shape& s, const LayerValues& v, const Host& x) {
  const std::int64_t d = s.d_model, hd = d / s.heads, t = x.ne[1];
  const Host qkv = conformer_test::linear(Host({s.d_in, 3 * d, 1, 1}, v.qkv_w), v.qkv_b, x);
  // One projected column holds queries, keys and values in that order; with d = 16 they start at
  // rows 0, 16 and 32.
  auto q = [&](std::int64_t c, std::int64_t i) { return static_cast<double>(qkv.at(c, i)); };
  auto k = [&](std::int64_t c, std::int64_t j) { return static_cast<double>(qkv.at(d + c, j)); };
  auto val = [&](std::int64_t c, std::int64_t j) { return static_cast<double>(qkv.at(2 * d + c, j)); };
  Host merged = Host::zeros({d, t, 1, 1});
  for (std::int64_t h = 0; h < s.heads; ++h) {
    for (std::int64_t i = 0; i < t; ++i) {
      std::vector<double> p(static_cast<std::size_t>(t));
      double top = -std::numeric_limits<double>::infinity(), sum = 0.0;
      for (std::int64_t j = 0; j < t; ++j) {
        double dot = 0.0;
        for (std::int64_t e = 0; e < hd; ++e) dot += q(h * hd + e, i) * k(h * hd + e, j);
        p[static_cast<std::size_t>(j)] = dot / std::sqrt(static_cast<double>(hd));
        top = std::max(top, p[static_cast<std::size_t>(j)]);
      }
      // Taking the largest score off first makes the biggest exponential exactly 1, so large
      // scores cannot overflow and sum is at least 1.
      for (double& e : p) sum += (e = std::exp(e - top));
      for (std::int64_t e = 0; e < hd; ++e) {
        double o = 0.0;
        for (std::int64_t j = 0; j < t; ++j) o += p[static_cast<std::size_t>(j)] / sum * val(h * hd + e, j);
        merged.at(h * hd + e, i) = static_cast<float>(o);
      }
    }
  }
  Host out = conformer_test::linear(Host({d, d, 1, 1}, v.out_w), v.out_b, merged);
  const std::int64_t pad = (s.kernel - 1) / 2;
  for (std::int64_t c = 0; c < d; ++c) {
    for (std::int64_t i = 0; i < t; ++i) {
      // The memory starts from the value itself, so the taps add to an identity term. It reads the
      // values before they are weighted by attention and joins after the output projection, so
      // out_w never touches it.
      double memory = val(c, i);
      for (std::int64_t tap = 0; tap < s.kernel; ++tap) {
        const std::int64_t src = i + tap - pad;
        // Sources outside the utterance count as zero. With five taps pad is 2, so frame 0 reads
        // sources -2 to 2 and skips the first two taps.
        if (src >= 0 && src < t) memory += v.fsmn[static_cast<std::size_t>(c * s.kernel + tap)] * val(c, src);
      }
      out.at(c, i) = static_cast<float>(out.at(c, i) + memory);
    }
  }
  return out;
}

Host ffn(const Shape& s, const LayerValues& v, const Host& x) {
  Host h = conformer_test::linear(Host({s.d_model, s.d_ff, 1, 1}, v.fc1_w), v.fc1_b, x);
  for (float& e : h.v) e = std::max(e, 0.0f);
  return conformer_test::linear(Host({s.d_ff, s.d_model, 1, 1}, v.fc2_w), v.fc2_b, h);
}

}  // namespace

Host reference_layer(const Shape& s, const LayerValues& v, const Host& x, bool first) {
  const Host a = attention(s, v, norm(x, v.norm_attn_w, v.norm_attn_b));
  // The first layer may change the width, for example 12 to 16, and then x could not be added to
  // a.
  const Host h = first ? a : conformer_test::add(x, a);
  return conformer_test::add(h, ffn(s, v, norm(h, v.norm_ffn_w, v.norm_ffn_b)));
}

LayerValues make_values(const Shape& s, std::uint32_t seed) {
  // Each call raises the seed, so every array gets its own stream. Braced initialisers are
  // evaluated left to right, which fixes the assignment: seed 21 gives 22 to norm_attn_w and 34 to
  // fc2_b. The offset centres the norm weights on 1.
  auto r = [&](std::int64_t n, float scale, float offset = 0.0f) {
    std::vector<float> v = conformer_test::random_values(static_cast<std::size_t>(n), ++seed, scale);
    for (float& x : v) x += offset;
    return v;
  };
  const std::int64_t d = s.d_model;
  return LayerValues{r(s.d_in, 0.2f, 1.0f),
                     r(s.d_in, 0.1f),
                     r(s.d_in * 3 * d, 0.5f),
                     r(3 * d, 0.1f),
                     r(d * d, 0.4f),
                     r(d, 0.1f),
                     r(s.kernel * d, 0.5f),
                     r(d, 0.2f, 1.0f),
                     r(d, 0.1f),
                     r(d * s.d_ff, 0.4f),
                     r(s.d_ff, 0.1f),
                     r(s.d_ff * d, 0.3f),
                     r(d, 0.1f)};
}

}  // namespace transcribe::sensevoice::sanm_test
