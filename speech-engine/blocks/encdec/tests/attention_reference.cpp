/*
 * Recomputes projections and attention with scalar loops over host vectors, giving the tests
 * expected values that owe nothing to graph building. Sums run in double and are narrowed to float
 * at the end, which keeps the reference's own rounding small. The mask and F16 helpers prepare
 * inputs in the form the attention loop and the caches use, and the difference helper reduces a
 * comparison to one number that a tolerance can bound.
 */
#include "speech-engine/blocks/encdec/tests/attention_reference.h"

#include "ggml.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace transcribe::encdec_test {

std::vector<float> linear(const std::vector<float>& w, const std::vector<float>& b, const std::vector<float>& x,
                          int d_in, int d_out, int n) {
  std::vector<float> y(static_cast<std::size_t>(d_out) * n);
  for (int t = 0; t < n; ++t) {
    for (int o = 0; o < d_out; ++o) {
      double sum = b.empty() ? 0.0 : b[o];
      for (int i = 0; i < d_in; ++i) {
        const double weight = w[static_cast<std::size_t>(o) * d_in + i];
        sum += weight * x[static_cast<std::size_t>(t) * d_in + i];
      }
      y[static_cast<std::size_t>(t) * d_out + o] = static_cast<float>(sum);
    }
  }
  return y;
}

std::vector<float> attention(const std::vector<float>& q, const std::vector<float>& keys,
                             const std::vector<float>& values, const std::vector<float>& mask, int d, int n_head,
                             int n_q, int n_kv) {
  const int head_dim = d / n_head;
  const double scale = 1.0 / std::sqrt(static_cast<double>(head_dim));
  std::vector<float> out(static_cast<std::size_t>(d) * n_q, 0.0f);
  std::vector<double> score(static_cast<std::size_t>(n_kv));
  for (int t = 0; t < n_q; ++t) {
    for (int h = 0; h < n_head; ++h) {
      const float* qv = &q[static_cast<std::size_t>(t) * d + h * head_dim];
      double best = -std::numeric_limits<double>::infinity();
      for (int j = 0; j < n_kv; ++j) {
        const float* kv = &keys[static_cast<std::size_t>(j) * d + h * head_dim];
        double dot = 0.0;
        for (int i = 0; i < head_dim; ++i) {
          dot += static_cast<double>(qv[i]) * kv[i];
        }
        // The mask is added after scaling, so a value of minus infinity removes position j
        // whatever its dot product.
        const double m = mask.empty() ? 0.0 : mask[static_cast<std::size_t>(t) * n_kv + j];
        score[j] = dot * scale + m;
        best = std::max(best, score[j]);
      }
      // With every key masked, best stays minus infinity and subtracting it would give NaN.
      // Skipping leaves this head's part of the output at its initial zeros.
      if (std::isinf(best)) {
        continue;
      }
      double total = 0.0;
      for (int j = 0; j < n_kv; ++j) {
        // Subtracting the largest score makes the largest term exp(0) = 1, so nothing overflows
        // and total is at least 1. Scores 1000 and 999 become 1 and about 0.37.
        score[j] = std::exp(score[j] - best);
        total += score[j];
      }
      for (int i = 0; i < head_dim; ++i) {
        double acc = 0.0;
        for (int j = 0; j < n_kv; ++j) {
          acc += score[j] * values[static_cast<std::size_t>(j) * d + h * head_dim + i];
        }
        out[static_cast<std::size_t>(t) * d + h * head_dim + i] = static_cast<float>(acc / total);
      }
    }
  }
  return out;
}

std::vector<float> round_to_f16(std::vector<float> values) {
  for (float& v : values) {
    v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
  }
  return values;
}

std::vector<float> prefix_mask(const std::vector<int>& visible, int n_kv) {
  std::vector<float> mask(visible.size() * static_cast<std::size_t>(n_kv));
  for (std::size_t t = 0; t < visible.size(); ++t) {
    for (int j = 0; j < n_kv; ++j) {
      // For visible[t] = 3 and n_kv = 6 the row is three zeros followed by three minus infinities.
      mask[t * n_kv + j] = j < visible[t] ? 0.0f : -std::numeric_limits<float>::infinity();
    }
  }
  return mask;
}

float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) {
    return std::numeric_limits<float>::infinity();
  }
  float worst = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const float diff = std::fabs(a[i] - b[i]);
    // std::max would keep worst when compared with NaN and hide it, so NaN is turned into a
    // difference no tolerance accepts.
    if (std::isnan(diff)) {
      return std::numeric_limits<float>::infinity();
    }
    worst = std::max(worst, diff);
  }
  return worst;
}

}  // namespace transcribe::encdec_test
