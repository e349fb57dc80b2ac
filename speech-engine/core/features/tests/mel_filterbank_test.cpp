/*
 * Checks transcribe_mel_filterbank against a slow double-precision reference, and on its own terms
 * through the area of the triangles. Both table-driven tests walk kBanks, so a new configuration
 * added there is compared and integrated without further code. A last test covers sizes that
 * cannot form a bank.
 */
#include "speech-engine/core/features/mel_filterbank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "speech-engine/core/features/tests/mel_reference.h"

namespace transcribe {

namespace {

struct BankCase {
  const char* name;
  int sample_rate;
  int n_fft;
  int n_mels;
  double f_min;
  double f_max;
};

// The fourth bank stays on the linear part of the mel scale: 900 Hz is 13.5 mel, so each triangle
// is 75 Hz wide and spans about 9.6 bins of 7.8125 Hz.
const BankCase kBanks[] = {
    {"16 kHz, 400 points, 80 bands", 16000, 400, 80, 0.0, 8000.0},
    {"16 kHz, 400 points, 128 bands", 16000, 400, 128, 0.0, 8000.0},
    {"16 kHz, 512 points, 64 bands from 20 Hz", 16000, 512, 64, 20.0, 7600.0},
    {"8 kHz, 1024 points, 23 bands, all below 1 kHz", 8000, 1024, 23, 0.0, 900.0},
    {"44.1 kHz, 2048 points, 40 bands", 44100, 2048, 40, 30.0, 16000.0},
};

TEST(MelFilterbank, MatchesTheSlaneyTriangles) {
  for (const BankCase& c : kBanks) {
    std::vector<float> bank;
    transcribe_mel_filterbank(c.sample_rate, c.n_fft, c.n_mels, c.f_min, c.f_max, bank);
    const std::vector<double> expected =
        transcribe::testing::reference_filterbank(c.sample_rate, c.n_fft, c.n_mels, c.f_min, c.f_max);
    // Must stop the test on a mismatch, since the loop below indexes both vectors by the size of
    // one.
    ASSERT_EQ(bank.size(), expected.size()) << c.name;
    for (std::size_t i = 0; i < bank.size(); ++i) {
      ASSERT_NEAR(bank[i], expected[i], 1e-6 * std::abs(expected[i]) + 1e-12) << c.name << " index " << i;
    }
  }
}

// Area normalisation: a triangle sampled at 8 bins or more sums to about 1 / bin width
// (within 1% here; the sampling of the corners costs the rest).
TEST(MelFilterbank, WideBandsEncloseUnitArea) {
  for (const BankCase& c : kBanks) {
    std::vector<float> bank;
    transcribe_mel_filterbank(c.sample_rate, c.n_fft, c.n_mels, c.f_min, c.f_max, bank);
    const int n_freq = c.n_fft / 2 + 1;
    const double bin_hz = static_cast<double>(c.sample_rate) / c.n_fft;
    int checked = 0;
    for (int j = 0; j < c.n_mels; ++j) {
      const float* row = bank.data() + static_cast<std::size_t>(j) * n_freq;
      const int nonzero = static_cast<int>(std::count_if(row, row + n_freq, [](float w) { return w > 0.0f; }));
      // Narrow triangles hit too few bins for the sum to approximate the integral, so they are
      // skipped.
      if (nonzero < 8) continue;
      double area = 0.0;
      for (int k = 0; k < n_freq; ++k) area += row[k] * bin_hz;
      EXPECT_NEAR(area, 1.0, 0.02) << c.name << " band " << j;
      ++checked;
    }
    // Without this a bank whose bands were all skipped would pass unchecked.
    EXPECT_GT(checked, 0) << c.name;
  }
}

TEST(MelFilterbank, NonsenseSizesGiveNothing) {
  // Starts non-empty, so an empty result proves that the call cleared old contents.
  std::vector<float> bank(5, 1.0f);
  transcribe_mel_filterbank(16000, 0, 80, 0.0, 8000.0, bank);
  EXPECT_TRUE(bank.empty());
  bank.assign(5, 1.0f);
  transcribe_mel_filterbank(16000, 400, 0, 0.0, 8000.0, bank);
  EXPECT_TRUE(bank.empty());
}

}  // namespace

}  // namespace transcribe
