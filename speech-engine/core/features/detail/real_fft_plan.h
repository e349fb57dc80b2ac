#pragma once
// Power spectra of real frames of any length, with every table computed once up front.
//
// An even length N is transformed as a complex sequence of N/2 points (even samples as real
// parts, odd samples as imaginary parts) and unpacked; an odd length goes through the complex
// transform directly. The complex transform is an iterative mixed-radix decimation in time
// (radix 4, 2 and odd primes) over a precomputed input permutation and per-stage twiddles.

#include <cstddef>
#include <vector>

namespace transcribe::detail {

template <typename T>
struct Complex {
  T re;
  T im;
};

template <typename T>
class ComplexFftPlan {
 public:
  explicit ComplexFftPlan(int n);

  int size() const { return n_; }

  // Position p of the permuted input must hold input element permutation()[p].
  const std::vector<int>& permutation() const { return permutation_; }

  // Forward transform, in place, of data already in permuted order; the result is in natural order.
  void transform_permuted(Complex<T>* data) const;

 private:
  struct Stage {
    int radix;
    int span;                          // length of the sub-transforms this stage combines
    std::vector<Complex<T>> twiddles;  // [j * (radix - 1) + q - 1] = exp(-2 pi i j q / (radix * span))
    // For odd radices above 5: cos and sin of 2 pi k / radix for k < radix.
    std::vector<T> cos_k;
    std::vector<T> sin_k;
  };

  void butterfly_odd(const Stage& stage, Complex<T>* a, Complex<T>* scratch) const;

  int n_;
  int max_radix_ = 1;
  T sin3_ = T(0);   // sin(2 pi / 3)
  T cos5_[2] = {};  // cos(2 pi / 5), cos(4 pi / 5)
  T sin5_[2] = {};  // sin(2 pi / 5), sin(4 pi / 5)
  std::vector<int> permutation_;
  std::vector<Stage> stages_;
};

template <typename T>
class RealFftPlan {
 public:
  explicit RealFftPlan(int n);

  int size() const { return n_; }
  int n_freq() const { return n_ / 2 + 1; }

  // Scratch space for one thread; reuse it across frames.
  struct Workspace {
    std::vector<Complex<T>> buffer;
  };
  Workspace make_workspace() const;

  // power[k] = |X_k|^2 for k < n_freq(), X the forward DFT of frame[0 .. n).
  void power_spectrum(const T* frame, float* power, Workspace& workspace) const;

 private:
  int n_;
  bool packed_;  // even length: transform N/2 packed points
  ComplexFftPlan<T> complex_;
  std::vector<Complex<T>> unpack_twiddles_;  // [k] = exp(-2 pi i k / N), k <= N/2
};

extern template class ComplexFftPlan<float>;
extern template class ComplexFftPlan<double>;
extern template class RealFftPlan<float>;
extern template class RealFftPlan<double>;

}  // namespace transcribe::detail
