#pragma once
// Frames of the pre-emphasised, padded signal, read straight from the caller's samples so that
// no padded copy of a long recording is ever built.

#include <cstddef>
#include <cstdint>

#include "speech-engine/core/features/detail/log_mel_plan.h"

namespace transcribe::detail {

template <typename T>
class PaddedSignal {
 public:
  // `left` samples of padding come before the signal; with reflect padding `right` mirrored
  // samples follow it. Everything else outside the signal reads as 0 (a frame of an odd length
  // may reach one sample past the mirrored padding).
  PaddedSignal(const float* samples, std::uint64_t n, float pre_emphasis, PadMode mode, std::uint64_t left,
               std::uint64_t right)
      : x_(samples), n_(n), a_(static_cast<T>(pre_emphasis)), mode_(mode), left_(left), right_(right) {}

  // window[k] * P[start + k] for k < length.
  void windowed_frame(std::uint64_t start, int length, const T* window, T* out) const {
    if (start >= left_ && start - left_ + static_cast<std::uint64_t>(length) <= n_) {
      // The common case, kept free of per-sample branches so that it vectorises.
      const float* x = x_ + (start - left_);
      if (a_ == T(0)) {
        for (int k = 0; k < length; ++k) out[k] = static_cast<T>(x[k]) * window[k];
        return;
      }
      int k = 0;
      if (start == left_ && length > 0) {
        out[0] = static_cast<T>(x[0]) * window[0];  // y[0] has no previous sample
        k = 1;
      }
      for (; k < length; ++k) out[k] = (static_cast<T>(x[k]) - a_ * static_cast<T>(x[k - 1])) * window[k];
      return;
    }
    for (int k = 0; k < length; ++k) out[k] = padded(start + static_cast<std::uint64_t>(k)) * window[k];
  }

 private:
  // y[t], with y[0] = x[0] and y[t] = x[t] - a x[t-1], in the precision of T.
  T emphasised(std::uint64_t t) const {
    const T current = static_cast<T>(x_[t]);
    if (a_ == T(0) || t == 0) return current;
    return current - a_ * static_cast<T>(x_[t - 1]);
  }

  T padded(std::uint64_t j) const {
    if (j < left_) return mode_ == PadMode::reflect ? emphasised(left_ - j) : T(0);
    const std::uint64_t t = j - left_;
    if (t < n_) return emphasised(t);
    const std::uint64_t k = t - n_;
    if (mode_ == PadMode::reflect && k < right_) return emphasised(n_ - 2 - k);
    return T(0);
  }

  const float* x_;
  std::uint64_t n_;
  T a_;
  PadMode mode_;
  std::uint64_t left_;
  std::uint64_t right_;
};

}  // namespace transcribe::detail
