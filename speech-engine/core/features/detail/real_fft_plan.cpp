/*
 * Computes power spectra of real frames from tables built in the constructors. ComplexFftPlan
 * factors its length into radices and derives from them an input permutation and a list of stages.
 * RealFftPlan::power_spectrum loads the frame into the workspace in that permuted order, lets
 * transform_permuted run the stages in place, and turns the result into squared magnitudes. For
 * even lengths it first separates the spectra of the even and odd samples. The plans are not
 * modified after construction; what changes per call lives in the workspace or on the stack.
 */
#include "speech-engine/core/features/detail/real_fft_plan.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace transcribe::detail {
namespace {

// Radices in stage order: fours first, at most one 2, then odd primes ascending, so 200 gives 4,
// 2, 5, 5 and 1 gives an empty list. n must be at least 1, which the constructor's clamp ensures;
// 0 would never leave the first loop.
std::vector<int> factorize(int n) {
  std::vector<int> factors;
  while (n % 4 == 0) {
    factors.push_back(4);
    n /= 4;
  }
  if (n % 2 == 0) {
    factors.push_back(2);
    n /= 2;
  }
  for (int p = 3; n > 1; p += 2) {
    // Once p * p exceeds n, no smaller factor can be left: for n = 7 the first trial, 3, already
    // ends the search. The product is widened because it can exceed int for a large prime.
    if (static_cast<long long>(p) * p > n) {
      factors.push_back(n);  // what remains is prime
      break;
    }
    // A composite p such as 9 never divides here, because its prime factors were taken out
    // earlier.
    while (n % p == 0) {
      factors.push_back(p);
      n /= p;
    }
  }
  return factors;
}

// exp(-2 pi i num / den), with the angle reduced exactly before the trigonometry.
template <typename T>
Complex<T> unit_root(long long num, long long den) {
  const double angle = -2.0 * std::numbers::pi * static_cast<double>(num % den) / static_cast<double>(den);
  return {static_cast<T>(std::cos(angle)), static_cast<T>(std::sin(angle))};
}

template <typename T>
Complex<T> mul(Complex<T> a, Complex<T> b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

}  // namespace

// Grows the permutation and the stages together, from sub-transforms of length 1 up to n. Length 1
// has no stages and the permutation {0}, which makes the transform the identity.
template <typename T>
ComplexFftPlan<T>::ComplexFftPlan(int n) : n_(n < 1 ? 1 : n) {
  sin3_ = static_cast<T>(std::sin(2.0 * std::numbers::pi / 3.0));
  for (int i = 0; i < 2; ++i) {
    cos5_[i] = static_cast<T>(std::cos(2.0 * std::numbers::pi * (i + 1) / 5.0));
    sin5_[i] = static_cast<T>(std::sin(2.0 * std::numbers::pi * (i + 1) / 5.0));
  }
  const std::vector<int> factors = factorize(n_);
  permutation_ = {0};
  int span = 1;
  for (const int radix : factors) {
    // Splitting by the stage's radix: sub-sequence q takes every radix-th element from q.
    std::vector<int> next(static_cast<std::size_t>(span) * radix);
    // For n = 6 the radices are 2 and 3: {0} becomes {0, 1}, then {0, 3, 1, 4, 2, 5}. Each run of
    // two now holds inputs three apart, which is what the radix-2 stage combines first.
    for (int q = 0; q < radix; ++q) {
      for (int p = 0; p < span; ++p) next[static_cast<std::size_t>(q) * span + p] = radix * permutation_[p] + q;
    }
    permutation_ = std::move(next);

    Stage stage;
    stage.radix = radix;
    stage.span = span;
    const long long length = static_cast<long long>(span) * radix;
    // The row for j = 0 is all ones and the transform skips it; it is stored so that row j starts
    // at j * (radix - 1).
    stage.twiddles.reserve(static_cast<std::size_t>(span) * (radix - 1));
    for (int j = 0; j < span; ++j) {
      for (int q = 1; q < radix; ++q) stage.twiddles.push_back(unit_root<T>(static_cast<long long>(j) * q, length));
    }
    // Radices up to 5 have butterflies written out in transform_permuted; only larger primes need
    // these tables.
    if (radix > 5) {
      for (int k = 0; k < radix; ++k) {
        const double angle = 2.0 * std::numbers::pi * k / radix;
        stage.cos_k.push_back(static_cast<T>(std::cos(angle)));
        stage.sin_k.push_back(static_cast<T>(std::sin(angle)));
      }
    }
    // Sizes the scratch space of butterfly_odd, which needs radix - 1 values.
    max_radix_ = std::max(max_radix_, radix);
    stages_.push_back(std::move(stage));
    span *= radix;
  }
}

// One odd-radix butterfly on a[q * span], pairing q with radix - q so that each pair costs one
// real multiplication per table value instead of a complex one.
template <typename T>
void ComplexFftPlan<T>::butterfly_odd(const Stage& stage, Complex<T>* a, Complex<T>* scratch) const {
  const int r = stage.radix;
  const int m = stage.span;
  const int half = r / 2;
  Complex<T>* sums = scratch;          // a_q + a_{r-q}
  Complex<T>* diffs = scratch + half;  // a_q - a_{r-q}
  // Copied because a[0] is overwritten before the loop over t, which still needs the original. The
  // other inputs survive in sums and diffs, so the outputs may replace them in place.
  const Complex<T> a0 = a[0];
  Complex<T> y0 = a0;
  for (int q = 1; q <= half; ++q) {
    const Complex<T> x = a[q * m];
    const Complex<T> z = a[(r - q) * m];
    sums[q - 1] = {x.re + z.re, x.im + z.im};
    diffs[q - 1] = {x.re - z.re, x.im - z.im};
    y0.re += sums[q - 1].re;
    y0.im += sums[q - 1].im;
  }
  a[0] = y0;
  for (int t = 1; t <= half; ++t) {
    // y_t = C - i S and y_{r-t} = C + i S, with C = a0 + sum s_q cos and S = sum d_q sin.
    Complex<T> c = a0;
    Complex<T> s{T(0), T(0)};
    // One subtraction is enough since t and k are both below r: with r = 7 and t = 3, k runs 3, 6,
    // 2.
    int k = 0;  // t * q mod r, stepped without a division
    for (int q = 0; q < half; ++q) {
      k += t;
      if (k >= r) k -= r;
      c.re += sums[q].re * stage.cos_k[static_cast<std::size_t>(k)];
      c.im += sums[q].im * stage.cos_k[static_cast<std::size_t>(k)];
      s.re += diffs[q].re * stage.sin_k[static_cast<std::size_t>(k)];
      s.im += diffs[q].im * stage.sin_k[static_cast<std::size_t>(k)];
    }
    a[t * m] = {c.re + s.im, c.im - s.re};
    a[(r - t) * m] = {c.re - s.im, c.im + s.re};
  }
}

// Each stage merges r neighbouring sub-transforms of length m into one of length r * m, so the
// stages must run in the order they were built. Scratch is local and the plan is only read, so
// threads can share a plan if each brings its own data.
template <typename T>
void ComplexFftPlan<T>::transform_permuted(Complex<T>* data) const {
  // Small on the stack: the largest radix is a prime factor of the frame length.
  std::vector<Complex<T>> scratch_heap;
  Complex<T> scratch_small[32];
  Complex<T>* scratch = scratch_small;
  if (max_radix_ > 32) {
    scratch_heap.resize(static_cast<std::size_t>(max_radix_));
    scratch = scratch_heap.data();
  }
  for (const Stage& stage : stages_) {
    const int r = stage.radix;
    const int m = stage.span;
    const int length = r * m;
    for (int block = 0; block < n_; block += length) {
      for (int j = 0; j < m; ++j) {
        const Complex<T>* tw = stage.twiddles.data() + static_cast<std::size_t>(j) * (r - 1);
        Complex<T>* a = data + block + j;
        // For j = 0 all twiddles are 1, so the multiplication is left out.
        if (j != 0) {
          for (int q = 1; q < r; ++q) a[q * m] = mul(a[q * m], tw[q - 1]);
        }
        if (r == 4) {
          // The inputs are copied first, because the outputs go back to the same four places.
          const Complex<T> a0 = a[0], a1 = a[m], a2 = a[2 * m], a3 = a[3 * m];
          const Complex<T> t0{a0.re + a2.re, a0.im + a2.im};
          const Complex<T> t1{a0.re - a2.re, a0.im - a2.im};
          const Complex<T> t2{a1.re + a3.re, a1.im + a3.im};
          const Complex<T> t3{a1.re - a3.re, a1.im - a3.im};
          a[0] = {t0.re + t2.re, t0.im + t2.im};
          a[2 * m] = {t0.re - t2.re, t0.im - t2.im};
          // Multiplying by -i maps (re, im) to (im, -re), so the radix-4 step needs only
          // additions. Swapping these signs with those of a[3 * m] would give the inverse
          // transform's direction.
          a[m] = {t1.re + t3.im, t1.im - t3.re};
          a[3 * m] = {t1.re - t3.im, t1.im + t3.re};
        } else if (r == 2) {
          const Complex<T> a0 = a[0], a1 = a[m];
          a[0] = {a0.re + a1.re, a0.im + a1.im};
          a[m] = {a0.re - a1.re, a0.im - a1.im};
        } else if (r == 3) {
          // cos(2 pi / 3) = -1/2; sin(2 pi / 3) = sqrt(3) / 2.
          const Complex<T> a0 = a[0];
          const Complex<T> s1{a[m].re + a[2 * m].re, a[m].im + a[2 * m].im};
          const Complex<T> d1{(a[m].re - a[2 * m].re) * sin3_, (a[m].im - a[2 * m].im) * sin3_};
          const Complex<T> c{a0.re - T(0.5) * s1.re, a0.im - T(0.5) * s1.im};
          a[0] = {a0.re + s1.re, a0.im + s1.im};
          a[m] = {c.re + d1.im, c.im - d1.re};
          a[2 * m] = {c.re - d1.im, c.im + d1.re};
        } else if (r == 5) {
          const Complex<T> a0 = a[0];
          // Inputs 1 and 4, then 2 and 3, are paired as sums and differences; outputs 1 and 4 then
          // share c1 and t1, and outputs 2 and 3 share c2 and t2.
          const Complex<T> s1{a[m].re + a[4 * m].re, a[m].im + a[4 * m].im};
          const Complex<T> d1{a[m].re - a[4 * m].re, a[m].im - a[4 * m].im};
          const Complex<T> s2{a[2 * m].re + a[3 * m].re, a[2 * m].im + a[3 * m].im};
          const Complex<T> d2{a[2 * m].re - a[3 * m].re, a[2 * m].im - a[3 * m].im};
          // cos(4 pi 2 / 5) = cos(2 pi / 5) and sin(4 pi 2 / 5) = -sin(2 pi / 5).
          const Complex<T> c1{a0.re + s1.re * cos5_[0] + s2.re * cos5_[1], a0.im + s1.im * cos5_[0] + s2.im * cos5_[1]};
          const Complex<T> c2{a0.re + s1.re * cos5_[1] + s2.re * cos5_[0], a0.im + s1.im * cos5_[1] + s2.im * cos5_[0]};
          const Complex<T> t1{d1.re * sin5_[0] + d2.re * sin5_[1], d1.im * sin5_[0] + d2.im * sin5_[1]};
          const Complex<T> t2{d1.re * sin5_[1] - d2.re * sin5_[0], d1.im * sin5_[1] - d2.im * sin5_[0]};
          a[0] = {a0.re + s1.re + s2.re, a0.im + s1.im + s2.im};
          a[m] = {c1.re + t1.im, c1.im - t1.re};
          a[4 * m] = {c1.re - t1.im, c1.im + t1.re};
          a[2 * m] = {c2.re + t2.im, c2.im - t2.re};
          a[3 * m] = {c2.re - t2.im, c2.im + t2.re};
        } else {
          butterfly_odd(stage, a, scratch);
        }
      }
    }
  }
}

// The initialisers build on each other, so n_, packed_ and complex_ must stay declared in this
// order. A length of 400 gets a 200-point complex plan and 201 unpacking twiddles, as bin N/2 is
// included; an odd length needs none.
template <typename T>
RealFftPlan<T>::RealFftPlan(int n) : n_(n < 1 ? 1 : n), packed_(n_ % 2 == 0), complex_(packed_ ? n_ / 2 : n_) {
  if (packed_) {
    unpack_twiddles_.reserve(static_cast<std::size_t>(n_ / 2 + 1));
    for (int k = 0; k <= n_ / 2; ++k) unpack_twiddles_.push_back(unit_root<T>(k, n_));
  }
}

// The buffer fits this plan's length, and power_spectrum does not check it, so a workspace should
// not be passed to a longer plan.
template <typename T>
typename RealFftPlan<T>::Workspace RealFftPlan<T>::make_workspace() const {
  Workspace workspace;
  workspace.buffer.resize(static_cast<std::size_t>(complex_.size()));
  return workspace;
}

template <typename T>
void RealFftPlan<T>::power_spectrum(const T* frame, float* power, Workspace& workspace) const {
  Complex<T>* z = workspace.buffer.data();
  const std::vector<int>& permutation = complex_.permutation();
  const int m = complex_.size();
  if (!packed_) {
    for (int p = 0; p < m; ++p) z[p] = {frame[permutation[p]], T(0)};
    complex_.transform_permuted(z);
    // The spectrum of real input is conjugate symmetric, so the bins above n / 2 would only repeat
    // these powers.
    for (int k = 0; k < n_freq(); ++k) power[k] = static_cast<float>(z[k].re * z[k].re + z[k].im * z[k].im);
    return;
  }
  for (int p = 0; p < m; ++p) {
    const int source = 2 * permutation[p];
    z[p] = {frame[source], frame[source + 1]};
  }
  complex_.transform_permuted(z);
  // X_k = E_k + W^k O_k with E = (Z_k + conj Z_{m-k}) / 2 and O = -i (Z_k - conj Z_{m-k}) / 2.
  for (int k = 0; k <= m; ++k) {
    // Z repeats with period m, so index m wraps to 0. At k = 0 and k = m both operands are z[0],
    // and the powers become (re + im)^2 and (re - im)^2, the zero-frequency and Nyquist bins.
    const Complex<T> zk = z[k == m ? 0 : k];
    const Complex<T> zc = z[k == 0 ? 0 : m - k];
    // zc is loaded without conjugation; the signs of its imaginary part here and in odd account
    // for it.
    const Complex<T> even{(zk.re + zc.re) * T(0.5), (zk.im - zc.im) * T(0.5)};
    const Complex<T> odd{(zk.im + zc.im) * T(0.5), -(zk.re - zc.re) * T(0.5)};
    const Complex<T> rotated = mul(unpack_twiddles_[static_cast<std::size_t>(k)], odd);
    const T re = even.re + rotated.re;
    const T im = even.im + rotated.im;
    power[k] = static_cast<float>(re * re + im * im);
  }
}

// The member definitions are in this source file and the header declares these instantiations
// extern, so another T would not link without a line here.
template class ComplexFftPlan<float>;
template class ComplexFftPlan<double>;
template class RealFftPlan<float>;
template class RealFftPlan<double>;

}  // namespace transcribe::detail
