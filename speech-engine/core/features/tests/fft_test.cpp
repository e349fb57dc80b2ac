/*
 * Checks the in-place complex FFT and the real-input power spectrum plan against directly summed
 * transforms. Inputs are pseudo-random with fixed seeds, so a failing length fails again on the
 * next run.
 */
#include "speech-engine/core/features/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "speech-engine/core/features/detail/real_fft_plan.h"
#include "speech-engine/core/features/tests/mel_reference.h"

namespace transcribe {

namespace {

// Direct DFT of interleaved complex doubles.
std::vector<double> naive_dft(const std::vector<double>& data) {
  // Each complex value takes two doubles, real part first.
  const std::size_t n = data.size() / 2;
  std::vector<double> out(data.size());
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t t = 0; t < n; ++t) {
      // The exponential repeats every n steps, so k * t is reduced modulo n first; a small angle
      // keeps cos and sin accurate where the product would reach 4095 * 4095.
      const double angle = -2.0 * std::numbers::pi * static_cast<double>((k * t) % n) / static_cast<double>(n);
      out[2 * k] += data[2 * t] * std::cos(angle) - data[2 * t + 1] * std::sin(angle);
      out[2 * k + 1] += data[2 * t] * std::sin(angle) + data[2 * t + 1] * std::cos(angle);
    }
  }
  return out;
}

std::vector<double> random_values(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<double> out(count);
  for (double& v : out) v = value(random);
  return out;
}

TEST(TranscribeFft, MatchesADirectDftForEveryPowerOfTwo) {
  for (int n = 2; n <= 4096; n *= 2) {
    std::vector<double> data = random_values(2 * static_cast<std::size_t>(n), static_cast<std::uint32_t>(n));
    // Must be computed before the transform, which overwrites data.
    const std::vector<double> expected = naive_dft(data);
    ASSERT_TRUE(transcribe_fft(data.data(), n));
    double worst = 0.0;
    for (std::size_t i = 0; i < data.size(); ++i) worst = std::max(worst, std::abs(data[i] - expected[i]));
    // Rounding grows with log2(n) butterflies of values up to sqrt(n) in size.
    EXPECT_LT(worst, 1e-11 * n) << "n=" << n;
  }
}

// An impulse at t = 0 contributes a factor of 1 to each bin, so the spectrum is exactly 1 + 0i.
// Scaling by 1/n would show up here as 0.0625.
TEST(TranscribeFft, ImpulseGivesAFlatSpectrum) {
  std::vector<double> data(2 * 16, 0.0);
  data[0] = 1.0;
  ASSERT_TRUE(transcribe_fft(data.data(), 16));
  for (int k = 0; k < 16; ++k) {
    EXPECT_DOUBLE_EQ(data[2 * k], 1.0) << k;
    EXPECT_DOUBLE_EQ(data[2 * k + 1], 0.0) << k;
  }
}

TEST(TranscribeFft, LengthsWithoutButterfliesOrNotPowersOfTwoLeaveTheData) {
  struct Case {
    int n;
    bool transformed;
  };
  // Lengths of 1 or less count as done with nothing to do and return true; lengths above 1 that
  // are not powers of two return false. In both groups the data must stay as it was.
  const Case cases[] = {{0, true}, {1, true}, {-4, true}, {3, false}, {6, false}, {12, false}, {1000, false}};
  for (const Case& c : cases) {
    // Room for the longest case, 1000 complex values; the whole buffer is compared, so a stray
    // write past a shorter n is noticed too.
    std::vector<double> data = random_values(2 * 1000, 7);
    const std::vector<double> before = data;
    EXPECT_EQ(transcribe_fft(data.data(), c.n), c.transformed) << "n=" << c.n;
    EXPECT_EQ(data, before) << "n=" << c.n;
  }
}

// The front end's own transform, for every length it may meet: odd, even, prime factors above
// the stack scratch, and both precisions.
template <typename T>
void check_real_plan(int n, double tolerance) {
  const std::vector<double> input = random_values(static_cast<std::size_t>(n), static_cast<std::uint32_t>(n + 100));
  std::vector<T> frame(input.begin(), input.end());
  // The reference gets the frame after its conversion to T, so the float run is not blamed for
  // rounding of the input.
  const std::vector<double> expected =
      transcribe::testing::reference_power_spectrum(std::vector<double>(frame.begin(), frame.end()));
  const transcribe::detail::RealFftPlan<T> plan(n);
  auto workspace = plan.make_workspace();
  std::vector<float> power(static_cast<std::size_t>(plan.n_freq()));
  plan.power_spectrum(frame.data(), power.data(), workspace);
  ASSERT_EQ(power.size(), expected.size());
  for (std::size_t k = 0; k < power.size(); ++k) {
    // The tolerance is relative for large bins, absolute near zero, and grows with the length.
    ASSERT_NEAR(power[k], expected[k], tolerance * (1.0 + expected[k]) * n) << "n=" << n << " k=" << k;
  }
}

TEST(RealFftPlan, PowerSpectrumMatchesADirectDft) {
  std::vector<int> lengths;
  for (int n = 1; n <= 70; ++n) lengths.push_back(n);
  // Beyond the first 70 lengths these add large prime factors (74 = 2 * 37, 134 = 2 * 67, 582 = 2
  // * 97 * 3), an odd composite (255), powers of two, and mixes of 2, 3 and 5 such as 480.
  for (const int n : {74, 128, 134, 200, 255, 256, 400, 480, 512, 1000, 1024, 2 * 97 * 3}) lengths.push_back(n);
  for (const int n : lengths) {
    check_real_plan<double>(n, 1e-7);  // the power is stored as float
    check_real_plan<float>(n, 2e-6);
  }
}

}  // namespace

}  // namespace transcribe
