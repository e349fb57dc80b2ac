// ALiBi head slopes shared by soft_max and flash attention.
#pragma once

#include <cmath>
#include <cstdint>

namespace ggml_core {

// Slope of every head for a given max_bias; 1 for all heads when max_bias is 0.
class AlibiSlopes {
 public:
  AlibiSlopes(float max_bias, int64_t n_head) : max_bias_(max_bias) {
    if (max_bias_ > 0.0f) {
      n_head_log2_ = static_cast<int64_t>(1) << static_cast<int>(std::floor(std::log2(static_cast<double>(n_head))));
      m0_ = std::pow(2.0f, -max_bias_ / static_cast<float>(n_head_log2_));
      m1_ = std::pow(2.0f, -(max_bias_ / 2.0f) / static_cast<float>(n_head_log2_));
    }
  }

  float operator()(int64_t head) const {
    if (max_bias_ <= 0.0f) {
      return 1.0f;
    }
    return head < n_head_log2_ ? std::pow(m0_, static_cast<float>(head + 1))
                               : std::pow(m1_, static_cast<float>(2 * (head - n_head_log2_) + 1));
  }

 private:
  float max_bias_;
  int64_t n_head_log2_ = 1;
  float m0_ = 1.0f;
  float m1_ = 1.0f;
};

}  // namespace ggml_core
