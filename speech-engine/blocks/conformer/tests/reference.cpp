/*
 * Computes the layers of a conformer with plain loops over host arrays, as expected values for
 * graph results. Host stores up to four dimensions, innermost first, in one flat vector, the same
 * order Rig::read() returns. Small layers such as linear() and layer_norm() are the parts from
 * which the feed-forward, attention and convolution modules are built, and worst_error() reduces a
 * comparison to one number. Most sums run in double and are rounded to float once per element,
 * which keeps the reference's own error small.
 */
#include "speech-engine/blocks/conformer/tests/reference.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace transcribe::conformer_test {

Host::Host(std::array<std::int64_t, 4> shape, std::vector<float> values) : ne(shape), v(std::move(values)) {
  if (static_cast<std::int64_t>(v.size()) != ne[0] * ne[1] * ne[2] * ne[3]) {
    throw std::invalid_argument("host tensor: value count differs from its shape");
  }
}

Host Host::zeros(std::array<std::int64_t, 4> shape) {
  return Host(shape, std::vector<float>(static_cast<std::size_t>(shape[0] * shape[1] * shape[2] * shape[3]), 0.0f));
}

// The first index runs fastest. With shape {4, 3, 2, 1}, at(1, 2, 1) is 1 + 4 * (2 + 3 * 1) =
// element 21. Indices are not checked, so callers must keep them within ne.
float& Host::at(std::int64_t i0, std::int64_t i1, std::int64_t i2, std::int64_t i3) {
  return v[static_cast<std::size_t>(i0 + ne[0] * (i1 + ne[1] * (i2 + ne[2] * i3)))];
}

float Host::at(std::int64_t i0, std::int64_t i1, std::int64_t i2, std::int64_t i3) const {
  return v[static_cast<std::size_t>(i0 + ne[0] * (i1 + ne[1] * (i2 + ne[2] * i3)))];
}

// Maps the innermost dimension from w.ne[0] to w.ne[1] for each frame and utterance. An empty b
// means no bias. The result has a fourth dimension of 1, so x must not use its own.
Host linear(const Host& w, const std::vector<float>& b, const Host& x) {
  const std::int64_t in = w.ne[0], out = w.ne[1];
  if (x.ne[0] != in) throw std::invalid_argument("linear: width mismatch");
  Host y = Host::zeros({out, x.ne[1], x.ne[2], 1});
  for (std::int64_t n = 0; n < x.ne[2]; ++n)
    for (std::int64_t t = 0; t < x.ne[1]; ++t)
      for (std::int64_t o = 0; o < out; ++o) {
        double acc = b.empty() ? 0.0 : b[static_cast<std::size_t>(o)];
        for (std::int64_t i = 0; i < in; ++i) acc += double(w.at(i, o)) * x.at(i, t, n);
        y.at(o, t, n) = static_cast<float>(acc);
      }
  return y;
}

// Normalizes each innermost row by itself, then applies the scale w and, if present, the shift b.
// The variance divides by d, not d - 1: the row {1, 3} has mean 2 and variance 1 and becomes about
// {-1, 1}.
Host layer_norm(const Host& x, const std::vector<float>& w, const std::vector<float>& b) {
  Host y = x;
  const std::int64_t d = x.ne[0];
  for (std::int64_t r = 0; r < x.ne[1] * x.ne[2] * x.ne[3]; ++r) {
    double mean = 0.0, var = 0.0;
    for (std::int64_t i = 0; i < d; ++i) mean += x.v[static_cast<std::size_t>(r * d + i)];
    mean /= static_cast<double>(d);
    for (std::int64_t i = 0; i < d; ++i) {
      const double dev = x.v[static_cast<std::size_t>(r * d + i)] - mean;
      var += dev * dev;
    }
    var /= static_cast<double>(d);
    for (std::int64_t i = 0; i < d; ++i) {
      const auto k = static_cast<std::size_t>(i);
      // The 1e-5 inside the root keeps a constant row finite: its deviations are 0, so the result
      // is just the shift.
      double value = (x.v[static_cast<std::size_t>(r * d + i)] - mean) / std::sqrt(var + 1e-5) * w[k];
      if (!b.empty()) value += b[k];
      y.v[static_cast<std::size_t>(r * d + i)] = static_cast<float>(value);
    }
  }
  return y;
}

// Only the element counts are compared; the result takes the shape of a.
Host add(const Host& a, const Host& b) {
  if (a.v.size() != b.v.size()) throw std::invalid_argument("add: size mismatch");
  Host y = a;
  for (std::size_t i = 0; i < y.v.size(); ++i) y.v[i] += b.v[i];
  return y;
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }
float silu(float x) { return x * sigmoid(x); }

// Norm, widening projection, SiLU and narrowing projection, with half of the result added to the
// input that was not normed.
Host ffn_half_step(const Host& x, const FfnRef& f) {
  Host h = linear(f.up_w, f.up_b, layer_norm(x, f.norm_w, f.norm_b));
  for (float& e : h.v) e = silu(e);
  Host o = linear(f.down_w, f.down_b, h);
  Host y = x;
  for (std::size_t i = 0; i < y.v.size(); ++i) y.v[i] += 0.5f * o.v[i];
  return y;
}

namespace {

// Integer division drops a last partial stride: 12 inputs with kernel 3, stride 2 and padding 1
// give 11 / 2 + 1 = 6. The padded input must be at least as long as the dilated kernel.
std::int64_t out_len(std::int64_t in, std::int64_t k, int stride, int pad, int dilation) {
  return (in + 2 * pad - dilation * (k - 1) - 1) / stride + 1;
}

}  // namespace

// Takes a kernel [K, C_in, C_out] and x as [T, C_in, N]. The kernel is not flipped, as is usual
// for neural network convolutions.
Host conv1d(const Host& kernel, const Host& x, int stride, int padding, int dilation) {
  const std::int64_t k_n = kernel.ne[0], c_in = kernel.ne[1], c_out = kernel.ne[2];
  const std::int64_t t_out = out_len(x.ne[0], k_n, stride, padding, dilation);
  Host y = Host::zeros({t_out, c_out, x.ne[2], 1});
  for (std::int64_t n = 0; n < x.ne[2]; ++n)
    for (std::int64_t co = 0; co < c_out; ++co)
      for (std::int64_t t = 0; t < t_out; ++t) {
        double acc = 0.0;
        for (std::int64_t ci = 0; ci < c_in; ++ci)
          for (std::int64_t k = 0; k < k_n; ++k) {
            const std::int64_t src = t * stride + k * dilation - padding;
            // Positions outside the input count as zeros, so padding needs no padded copy.
            if (src >= 0 && src < x.ne[0]) acc += double(kernel.at(k, ci, co)) * x.at(src, ci, n);
          }
        y.at(t, co, n) = static_cast<float>(acc);
      }
  return y;
}

Host conv1d_depthwise(const Host& kernel, const Host& x, int stride, int padding, int dilation) {
  const std::int64_t k_n = kernel.ne[0], c = x.ne[1];
  const std::int64_t t_out = out_len(x.ne[0], k_n, stride, padding, dilation);
  Host y = Host::zeros({t_out, c, x.ne[2], 1});
  for (std::int64_t n = 0; n < x.ne[2]; ++n)
    for (std::int64_t ch = 0; ch < c; ++ch)
      for (std::int64_t t = 0; t < t_out; ++t) {
        double acc = 0.0;
        for (std::int64_t k = 0; k < k_n; ++k) {
          const std::int64_t src = t * stride + k * dilation - padding;
          // The flat index skips the kernel's declared shape, so [K, C] and [K, 1, C] both work.
          if (src >= 0 && src < x.ne[0])
            acc += double(kernel.v[static_cast<std::size_t>(k + k_n * ch)]) * x.at(src, ch, n);
        }
        y.at(t, ch, n) = static_cast<float>(acc);
      }
  return y;
}

namespace {

Host conv2d_impl(const Host& kernel, const Host& x, int stride, int pad, bool depthwise) {
  const std::int64_t kw_n = kernel.ne[0], kh_n = kernel.ne[1];
  const std::int64_t c_in = x.ne[2];
  const std::int64_t c_out = depthwise ? c_in : kernel.ne[3];
  const std::int64_t ow_n = out_len(x.ne[0], kw_n, stride, pad, 1);
  const std::int64_t oh_n = out_len(x.ne[1], kh_n, stride, pad, 1);
  Host y = Host::zeros({ow_n, oh_n, c_out, x.ne[3]});
  for (std::int64_t n = 0; n < x.ne[3]; ++n)
    for (std::int64_t oc = 0; oc < c_out; ++oc)
      for (std::int64_t oh = 0; oh < oh_n; ++oh)
        for (std::int64_t ow = 0; ow < ow_n; ++ow) {
          double acc = 0.0;
          // A depthwise output channel reads only the input channel of the same number, while a
          // full convolution sums over all of them. The depthwise kernel has one input channel,
          // hence the index 0 below.
          const std::int64_t ic_first = depthwise ? oc : 0;
          const std::int64_t ic_last = depthwise ? oc + 1 : c_in;
          for (std::int64_t ic = ic_first; ic < ic_last; ++ic)
            for (std::int64_t kh = 0; kh < kh_n; ++kh)
              for (std::int64_t kw = 0; kw < kw_n; ++kw) {
                const std::int64_t sx = ow * stride + kw - pad;
                const std::int64_t sy = oh * stride + kh - pad;
                if (sx < 0 || sy < 0 || sx >= x.ne[0] || sy >= x.ne[1]) continue;
                const float k = depthwise ? kernel.at(kw, kh, 0, oc) : kernel.at(kw, kh, ic, oc);
                acc += double(k) * x.at(sx, sy, ic, n);
              }
          y.at(ow, oh, oc, n) = static_cast<float>(acc);
        }
  return y;
}

}  // namespace

Host conv2d(const Host& kernel, const Host& x, int stride, int pad) {
  return conv2d_impl(kernel, x, stride, pad, false);
}

Host conv2d_depthwise(const Host& kernel, const Host& x, int stride, int pad) {
  return conv2d_impl(kernel, x, stride, pad, true);
}

// Scores each query frame i against each key frame j by content, with pos_u, and by relative
// position, with pos_v, one head at a time. Inputs are [d, T, N], and head h owns the hd values
// from h * hd on. Projected keys or values, when given, replace the projection of kv_in; they must
// cover the same number of frames, as t_kv is taken from the keys.
Host rel_pos_attention(const AttentionRef& a, const Host& q_in, const Host& kv_in, const Host& pos,
                       const Host* projected_keys, const Host* projected_values) {
  const std::int64_t d = q_in.ne[0];
  const std::int64_t hd = d / a.n_head;
  const std::int64_t t_q = q_in.ne[1];
  const std::int64_t n_utt = q_in.ne[2];
  const Host q = linear(a.wq, a.bq, q_in);
  const Host k = projected_keys != nullptr ? *projected_keys : linear(a.wk, a.bk, kv_in);
  const Host v = projected_values != nullptr ? *projected_values : linear(a.wv, a.bv, kv_in);
  // The position projection has no bias, and its result is shared by all utterances.
  const Host p = linear(a.wpos, {}, pos);
  const std::int64_t t_kv = k.ne[1];
  const std::int64_t n_pos = p.ne[1];
  const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
  const double neg_inf = -std::numeric_limits<double>::infinity();

  Host out = Host::zeros({d, t_q, n_utt, 1});
  std::vector<double> s(static_cast<std::size_t>(t_kv));
  for (std::int64_t n = 0; n < n_utt; ++n)
    for (std::int64_t h = 0; h < a.n_head; ++h)
      for (std::int64_t i = 0; i < t_q; ++i) {
        for (std::int64_t j = 0; j < t_kv; ++j) {
          const std::int64_t r = j - i;
          // Without a window, column 0 belongs to the last query and the first key, so pos needs
          // t_q + t_kv - 1 columns: four queries and six keys use columns 0 to 8.
          std::int64_t column = t_q - 1 + r;
          bool visible = true;
          if (a.window) {
            visible = r >= -a.window->first && r <= a.window->second;
            // With a window the columns start at its left edge: {2, 1} lets r run from -2 to 1 and
            // uses columns 0 to 3.
            column = a.window->first + r;
          }
          double score = neg_inf;
          if (visible) {
            if (column < 0 || column >= n_pos) throw std::invalid_argument("position out of range");
            double ac = 0.0, bd = 0.0;
            for (std::int64_t e = 0; e < hd; ++e) {
              const double qe = q.at(h * hd + e, i, n);
              ac += (qe + a.pos_u.at(e, h)) * k.at(h * hd + e, j, n);
              bd += (qe + a.pos_v.at(e, h)) * p.at(h * hd + e, column);
            }
            double extra = 0.0;
            // mask_a depends on key and query and is shared by the utterances, while mask_b
            // depends on key and utterance. Both are added before scaling; minus infinity hides a
            // key regardless of the scale.
            if (a.mask_a) extra += a.mask_a->at(j, i);
            if (a.mask_b) extra += a.mask_b->at(j, 0, 0, n);
            score = scale * (ac + bd + extra);
          }
          s[static_cast<std::size_t>(j)] = score;
        }
        const double top = *std::max_element(s.begin(), s.end());
        // Without this exit the softmax would compute infinity minus infinity and give NaN. The
        // row stays zero here, though the output projection below still adds its bias.
        if (top == neg_inf) continue;  // nothing visible: zeros
        double sum = 0.0;
        for (double& e : s) {
          // Subtracting the largest score makes the largest term exp(0) = 1, so nothing overflows
          // and the sum is at least 1.
          e = std::exp(e - top);
          sum += e;
        }
        for (std::int64_t e = 0; e < hd; ++e) {
          double acc = 0.0;
          for (std::int64_t j = 0; j < t_kv; ++j) acc += s[static_cast<std::size_t>(j)] * v.at(h * hd + e, j, n);
          out.at(h * hd + e, i, n) = static_cast<float>(acc / sum);
        }
      }
  return linear(a.wo, a.bo, out);
}

// Gated pointwise convolution, depthwise convolution, norm, SiLU and a second pointwise
// convolution on [c, T, N]. The frame count is kept when left + right = K - 1: with T = 5, K = 3
// and one frame on each side, the last read is index 4 + 2 = 6 of 7. A kernel longer than left +
// right + 1 would read past the padded frames.
Host conv_module(const ConvModuleRef& m, const Host& normed, Host* padded_input) {
  const std::int64_t c = normed.ne[0], t_n = normed.ne[1], n_utt = normed.ne[2];
  const Host h = linear(m.pw1, m.pw1_b, normed);
  const std::int64_t padded_len = m.left + t_n + m.right;
  Host xp = Host::zeros({padded_len, c, n_utt, 1});
  for (std::int64_t n = 0; n < n_utt; ++n)
    for (std::int64_t ch = 0; ch < c; ++ch) {
      // Cached frames enter after the gate, so the cache must hold gated values, at least m.left
      // frames of them. Without a cache the left side stays zero.
      for (std::int64_t t = 0; t < m.left && m.cache; ++t) xp.at(t, ch, n) = m.cache->at(t, ch, n);
      for (std::int64_t t = 0; t < t_n; ++t) {
        // The first c channels are the signal and the next c are its gate. Padding frames are
        // zeroed before the depthwise convolution so that they cannot leak into neighbouring
        // frames.
        float g = h.at(ch, t, n) * sigmoid(h.at(ch + c, t, n));
        if (m.pad_mask) g *= m.pad_mask->at(t, 0, n);
        xp.at(m.left + t, ch, n) = g;
      }
    }
  const std::int64_t k_n = m.dw.ne[0];
  Host z = Host::zeros({c, t_n, n_utt, 1});  // channels first, for the norm and the last product
  for (std::int64_t n = 0; n < n_utt; ++n)
    for (std::int64_t t = 0; t < t_n; ++t)
      for (std::int64_t ch = 0; ch < c; ++ch) {
        double acc = m.dw_b.empty() ? 0.0 : m.dw_b[static_cast<std::size_t>(ch)];
        for (std::int64_t k = 0; k < k_n; ++k) acc += double(m.dw.at(k, ch)) * xp.at(t + k, ch, n);
        z.at(ch, t, n) = static_cast<float>(acc);
      }
  if (m.layer_norm) {
    z = layer_norm(z, m.scale, m.shift);
  } else {
    // The other norm is a fixed scale and shift per channel, with no statistics taken from the
    // input.
    for (std::int64_t r = 0; r < t_n * n_utt; ++r)
      for (std::int64_t ch = 0; ch < c; ++ch) {
        float& e = z.v[static_cast<std::size_t>(r * c + ch)];
        e = e * m.scale[static_cast<std::size_t>(ch)] + m.shift[static_cast<std::size_t>(ch)];
      }
  }
  for (float& e : z.v) e = silu(e);
  if (padded_input != nullptr) *padded_input = xp;
  return linear(m.pw2, m.pw2_b, z);
}

// Returns the largest error in units of its tolerance, so a result up to 1 passes. With both
// tolerances at 0.01, expecting 2 and getting 2.01 gives 0.01 / 0.03, about 0.33. Different sizes
// count as an infinite error.
double worst_error(const std::vector<float>& actual, const std::vector<float>& expected, double abs_tol,
                   double rel_tol) {
  if (actual.size() != expected.size()) return std::numeric_limits<double>::infinity();
  double worst = 0.0;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const double err = std::fabs(double(actual[i]) - expected[i]);
    // std::max(worst, NaN) would return worst and hide the NaN, so it is caught first.
    if (std::isnan(err)) return std::numeric_limits<double>::infinity();
    worst = std::max(worst, err / (abs_tol + rel_tol * std::fabs(expected[i])));
  }
  return worst;
}

}  // namespace transcribe::conformer_test
