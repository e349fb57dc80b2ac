// The fbank front end against a double-precision loop of its definition (frames, DC removal,
// pre-emphasis, Hamming window, a direct DFT, the HTK-mel triangles, the log floor, low-frame-rate
// stacking and CMVN), and its edge cases.
#include "speech-engine/families/sensevoice/sanm/fbank_lfr_frontend.h"
#include "speech-engine/core/features/tests/mel_reference.h"
#include "speech-engine/core/testing/engine_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>
#include <thread>

namespace transcribe::sensevoice {
namespace {

using transcribe::testing::reference_power_spectrum;
using transcribe::testing::test_signal;

// The defaults give windows of 400 samples every 160 at 16 kHz, with 8 mels to keep the direct
// reference loop cheap. feature_dim follows from the other sizes, so a test that wants a mismatch
// has to change it afterwards.
FbankLfrConfig config(std::int32_t lfr_m, std::int32_t lfr_n, bool cmvn, std::int32_t num_mels = 8,
                      std::int32_t win = 400, std::int32_t hop = 160) {
  FbankLfrConfig c;
  c.num_mels = num_mels;
  c.sample_rate = 16000;
  c.win_length = win;
  c.hop_length = hop;
  c.lfr_m = lfr_m;
  c.lfr_n = lfr_n;
  c.feature_dim = num_mels * lfr_m;
  c.upscale_samples = true;
  c.apply_cmvn = cmvn;
  if (cmvn) {
    // Shift and scale repeat with periods 7 and 5, so a pair recurs only after 35 columns and
    // reading a neighbouring column's values changes the result.
    for (std::int32_t k = 0; k < c.feature_dim; ++k) {
      c.cmvn_shift.push_back(-20.0f + 0.25f * static_cast<float>(k % 7));
      c.cmvn_scale.push_back(0.1f + 0.01f * static_cast<float>(k % 5));
    }
  }
  return c;
}

// The scale is written out again here so that the expected values do not depend on the code under
// test.
double mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }
double hz(double m) { return 700.0 * (std::exp(m / 1127.0) - 1.0); }

// Triangle weight of bin frequency f for filter m between 20 Hz and Nyquist.
double triangle(double f, int m, int num_mels, double rate) {
  const double step = (mel(rate / 2) - mel(20.0)) / (num_mels + 1);
  const double left = hz(mel(20.0) + m * step), centre = hz(mel(20.0) + (m + 1) * step),
               right = hz(mel(20.0) + (m + 2) * step);
  if (f <= left || f >= right) return 0.0;
  return f <= centre ? (f - left) / (centre - left) : (right - f) / (right - centre);
}

// Rows of feature_dim values, in double throughout.
std::vector<double> reference_fbank(const FbankLfrConfig& c, const std::vector<float>& pcm) {
  if (pcm.size() < static_cast<std::size_t>(c.win_length)) return {};
  int n_fft = 1;
  while (n_fft < c.win_length) n_fft *= 2;
  const int frames = static_cast<int>((pcm.size() - c.win_length) / c.hop_length + 1);
  std::vector<std::vector<double>> fbank(static_cast<std::size_t>(frames));
  for (int t = 0; t < frames; ++t) {
    // Sized to n_fft and zeroed, so the samples past the window are the same padding that the
    // front end gives its FFT.
    std::vector<double> x(static_cast<std::size_t>(n_fft), 0.0);
    double mean = 0.0;
    for (int i = 0; i < c.win_length; ++i) {
      x[i] = pcm[static_cast<std::size_t>(t * c.hop_length + i)] * (c.upscale_samples ? 32768.0 : 1.0);
      mean += x[i];
    }
    mean /= c.win_length;
    for (int i = 0; i < c.win_length; ++i) x[i] -= mean;
    // Backwards, as each step needs the neighbour's value from before the emphasis.
    for (int i = c.win_length - 1; i >= 1; --i) x[i] -= 0.97 * x[i - 1];
    x[0] *= 0.03;
    for (int i = 0; i < c.win_length; ++i) {
      // A window of one sample would otherwise divide zero by zero.
      x[i] *= c.win_length == 1 ? 1.0 : 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * i / (c.win_length - 1));
    }
    const std::vector<double> power = reference_power_spectrum(x);
    for (int m = 0; m < c.num_mels; ++m) {
      double e = 0.0;
      for (std::size_t k = 0; k < power.size(); ++k) {
        // Evaluates the triangle at each bin's frequency instead of reading a stored bank, so
        // mistakes in the bank's layout show up too.
        e += power[k] * triangle(static_cast<double>(k) * c.sample_rate / n_fft, m, c.num_mels, c.sample_rate);
      }
      fbank[t].push_back(std::log(std::max(e, static_cast<double>(FLT_EPSILON))));
    }
  }
  std::vector<double> out;
  const int pad = (c.lfr_m - 1) / 2;
  for (int r = 0; r < (frames + c.lfr_n - 1) / c.lfr_n; ++r) {
    for (int j = 0; j < c.lfr_m; ++j) {
      const int s = std::clamp(r * c.lfr_n + j - pad, 0, frames - 1);
      for (int m = 0; m < c.num_mels; ++m) {
        // CMVN is indexed by the column of the stacked row, not by mel: block 2, mel 3 of 8 uses
        // entry 19.
        const std::size_t k = static_cast<std::size_t>(j * c.num_mels + m);
        const double v = fbank[s][m];
        out.push_back(c.apply_cmvn ? (v + c.cmvn_shift[k]) * c.cmvn_scale[k] : v);
      }
    }
  }
  return out;
}

// Compares the float pipeline with the double reference over several stackings, with and without
// CMVN and sample scaling. The 400-sample windows are padded to 512 points, while the 256-sample
// window fills its FFT exactly.
TEST(FbankLfrFrontend, MatchesTheDoublePrecisionDefinition) {
  struct Case {
    const char* name;
    FbankLfrConfig config;
    std::size_t samples;
    double tolerance;
  };
  FbankLfrConfig plain_scale = config(3, 2, true);
  plain_scale.upscale_samples = false;
  const Case cases[] = {
      {"sensevoice stacking 7 at a hop of 6", config(7, 6, true, 80), 16000, 2e-3},
      {"stacking 3 at a hop of 2", config(3, 2, true), 8000, 2e-3},
      {"stacking 5 at a hop of 3", config(5, 3, true), 5000, 2e-3},
      {"one frame per row, no CMVN", config(1, 1, false), 3000, 1e-3},
      {"samples at their float scale", plain_scale, 4000, 2e-3},
      {"a power-of-two window", config(3, 2, false, 16, 256, 128), 4000, 1e-3},
  };
  for (const Case& c : cases) {
    const FbankLfrFrontend frontend(c.config);
    const std::vector<float> pcm = test_signal(c.samples, 11);
    std::vector<float> out;
    const int rows = compute_fbank(frontend, pcm.data(), pcm.size(), out);
    const std::vector<double> expected = reference_fbank(c.config, pcm);
    // Without this, two empty results would agree and the case would pass with nothing compared.
    ASSERT_GT(rows, 0) << c.name;
    ASSERT_EQ(out.size(), expected.size()) << c.name;
    EXPECT_EQ(out.size(), static_cast<std::size_t>(rows) * static_cast<std::size_t>(c.config.feature_dim)) << c.name;
    double worst = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Divides the error by what is allowed, which grows with the value: at an expected -3 and a
      // tolerance of 2e-3 it is 0.008. A result of up to 1 therefore passes for small and large
      // values alike.
      worst = std::max(worst, std::abs(out[i] - expected[i]) / (c.tolerance * (1.0 + std::abs(expected[i]))));
    }
    EXPECT_LE(worst, 1.0) << c.name;
  }
}

// Checks which frames land in which block, using single-frame rows from the same samples as the
// source to compare with.
TEST(FbankLfrFrontend, FrameCountsAndStacking) {
  // Per-frame features (one frame per row) to compare the stacked rows with.
  const std::vector<float> pcm = test_signal(400 + 6 * 160, 5);  // exactly 7 frames
  std::vector<float> frames;
  ASSERT_EQ(compute_fbank(FbankLfrFrontend(config(1, 1, false)), pcm.data(), pcm.size(), frames), 7);
  auto frame = [&](int s) { return std::vector<float>(frames.begin() + s * 8, frames.begin() + (s + 1) * 8); };

  std::vector<float> rows;
  // Seven frames at a hop of 3 round up to (7 + 2) / 3 = 3 rows.
  ASSERT_EQ(compute_fbank(FbankLfrFrontend(config(5, 3, false)), pcm.data(), pcm.size(), rows), 3);
  // With 5 frames stacked, pad is 2, so row r starts at frame 3r - 2. Row 0 would cover -2 to 2
  // and row 2 would cover 4 to 8; the clamp to 0..6 gives the repeats at both ends.
  const int sources[3][5] = {{0, 0, 0, 1, 2}, {1, 2, 3, 4, 5}, {4, 5, 6, 6, 6}};
  for (int r = 0; r < 3; ++r) {
    for (int j = 0; j < 5; ++j) {
      const auto begin = rows.begin() + (r * 5 + j) * 8;
      // Exact equality holds because stacking copies the floats and CMVN is off.
      EXPECT_EQ(std::vector<float>(begin, begin + 8), frame(sources[r][j])) << "row " << r << " block " << j;
    }
  }

  struct Edge {
    const char* name;
    std::size_t samples;
    int rows;
  };
  const Edge edges[] = {{"one window: one row", 400, 1}, {"one sample short: none", 399, 0}, {"no samples", 0, 0}};
  // Rows here are 7 x 8 = 56 floats wide, the width checked below.
  const FbankLfrFrontend stacked(config(7, 6, false));
  for (const Edge& e : edges) {
    // Starts with stale values, so an empty result proves that the call cleared them.
    std::vector<float> out(3, 1.0f);
    EXPECT_EQ(compute_fbank(stacked, pcm.data(), e.samples, out), e.rows) << e.name;
    EXPECT_EQ(out.size(), static_cast<std::size_t>(e.rows * 56)) << e.name;
    if (e.rows == 1) {
      // With a single frame each source index clamps to 0, so blocks 1 to 6 must repeat block 0.
      for (int j = 1; j < 7; ++j) {
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + 8, out.begin() + j * 8)) << "seven copies of frame 0";
      }
    }
  }
  std::vector<float> out(3, 1.0f);
  // The sample count alone would be enough for frames, so the null pointer is what yields 0 here.
  EXPECT_EQ(compute_fbank(stacked, nullptr, 1000, out), 0);
  EXPECT_TRUE(out.empty());
}

// Zero samples have zero energy in each filter, so each output must be the log of the floor. The
// second half runs one signal with and without CMVN and applies the formula by hand to the raw
// rows.
TEST(FbankLfrFrontend, SilenceSitsOnTheLogFloorAndCmvnShiftsAndScales) {
  const std::vector<float> silence(2000, 0.0f);
  std::vector<float> out;
  ASSERT_GT(compute_fbank(FbankLfrFrontend(config(3, 2, false)), silence.data(), silence.size(), out), 0);
  for (const float v : out) EXPECT_FLOAT_EQ(v, std::log(FLT_EPSILON));
  // Pins the floor to a literal, so a change of the constant or of the logarithm's base is
  // noticed.
  EXPECT_NEAR(out[0], -15.942385f, 1e-5f);

  const std::vector<float> pcm = test_signal(3000, 2);
  const FbankLfrConfig with = config(3, 2, true);
  std::vector<float> raw, normalised;
  compute_fbank(FbankLfrFrontend(config(3, 2, false)), pcm.data(), pcm.size(), raw);
  compute_fbank(FbankLfrFrontend(with), pcm.data(), pcm.size(), normalised);
  ASSERT_EQ(raw.size(), normalised.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A row is 8 mels x 3 frames = 24 columns, and CMVN starts over with each row.
    const std::size_t k = i % 24;
    EXPECT_FLOAT_EQ(normalised[i], (raw[i] + with.cmvn_shift[k]) * with.cmvn_scale[k]) << i;
  }
}

TEST(FbankLfrFrontend, DerivedSizesWindowAndFilters) {
  struct Case {
    std::int32_t win;
    std::int32_t n_fft;
  };
  // Covers rounding up (400, 513 and 3), exact powers of two that must stay (512), and the
  // smallest window, whose FFT has one point.
  for (const Case c : {Case{400, 512}, Case{512, 512}, Case{513, 1024}, Case{1, 1}, Case{3, 4}}) {
    const FbankLfrFrontend f(config(1, 1, false, 8, c.win, 1));
    EXPECT_EQ(f.n_fft, c.n_fft) << c.win;
    ASSERT_EQ(f.window.size(), static_cast<std::size_t>(c.win)) << c.win;
    EXPECT_EQ(f.mel_bank.size(), static_cast<std::size_t>(8 * (c.n_fft / 2 + 1))) << c.win;
  }
  EXPECT_EQ(FbankLfrFrontend(config(1, 1, false, 8, 1, 1)).window, std::vector<float>{1.0f});
  const FbankLfrFrontend f(config(1, 1, false));
  // Both ends are 0.54 - 0.46 = 0.08, which holds only for the symmetric form that divides by n -
  // 1.
  EXPECT_FLOAT_EQ(f.window[0], 0.08f);
  EXPECT_FLOAT_EQ(f.window[399], 0.08f);
  // The peak of a 400-point window lies at 199.5, between two samples, so the value comes close to
  // 1 without reaching it.
  EXPECT_NEAR(f.window[200], 1.0f, 1e-4f);

  // The filters against their definition; at 64 points many low filters fall between two bins.
  const std::vector<float> bank = mel_filterbank(16000, 64, 40, 20.0f, 0.0f);
  // 64 points at 16 kHz give 64 / 2 + 1 = 33 bins, 250 Hz apart.
  ASSERT_EQ(bank.size(), 40u * 33u);
  int empty_filters = 0;
  for (int m = 0; m < 40; ++m) {
    bool empty = true;
    for (int k = 0; k < 33; ++k) {
      const float w = bank[static_cast<std::size_t>(m * 33 + k)];
      EXPECT_NEAR(w, triangle(k * 250.0, m, 40, 16000), 1e-6) << m << " " << k;
      empty = empty && w == 0.0f;
    }
    empty_filters += empty ? 1 : 0;
  }
  // Makes sure that the narrow-filter case really occurs in this bank.
  EXPECT_GT(empty_filters, 0);
  // Such a filter's energy is the floor.
  FbankLfrConfig narrow = config(1, 1, false, 40, 64, 32);
  const std::vector<float> pcm = test_signal(640, 4);
  std::vector<float> out;
  ASSERT_GT(compute_fbank(FbankLfrFrontend(narrow), pcm.data(), pcm.size(), out), 0);
  // The first filter spans roughly 20 to 113 Hz, between the bins at 0 and 250 Hz, so it collects
  // nothing whatever the signal.
  EXPECT_FLOAT_EQ(out[0], std::log(FLT_EPSILON));
}

// Each case spoils one size of a working configuration. usable() must say so, and compute_fbank
// must return 0 with its output emptied.
TEST(FbankLfrFrontend, SizesThatDoNotFitMakeNoFrame) {
  struct Case {
    const char* name;
    std::function<void(FbankLfrConfig&)> change;
  };
  // The working row width is 8 x 3 = 24, so 23 is off by one. A zero window makes the constructor
  // return before it derives anything, while the other cases are caught by the comparisons in
  // usable().
  const Case cases[] = {
      {"row width not mels x stack", [](FbankLfrConfig& c) { c.feature_dim = 23; }},
      {"short CMVN shift", [](FbankLfrConfig& c) { c.cmvn_shift.pop_back(); }},
      {"no CMVN scale", [](FbankLfrConfig& c) { c.cmvn_scale.clear(); }},
      {"no hop", [](FbankLfrConfig& c) { c.hop_length = 0; }},
      {"no stack", [](FbankLfrConfig& c) { c.lfr_m = 0; }},
      {"no window", [](FbankLfrConfig& c) { c.win_length = 0; }},
  };
  const std::vector<float> pcm = test_signal(4000, 1);
  for (const Case& c : cases) {
    // CMVN is on because the lengths of its vectors are checked only then.
    FbankLfrConfig cfg = config(3, 2, true);
    c.change(cfg);
    const FbankLfrFrontend f(cfg);
    EXPECT_FALSE(f.usable()) << c.name;
    std::vector<float> out(2, 0.0f);
    EXPECT_EQ(compute_fbank(f, pcm.data(), pcm.size(), out), 0) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

// Four threads read one const front end at once, and each must get the very floats that a lone
// call gives.
TEST(FbankLfrFrontend, ThreadsSharingOneFrontEndAgree) {
  const FbankLfrFrontend f(config(7, 6, true, 80));
  const std::vector<float> pcm = test_signal(24000, 9);
  std::vector<float> alone;
  compute_fbank(f, pcm.data(), pcm.size(), alone);
  // Sized before the threads start, so each writes to its own element and no growth moves the
  // vectors under them.
  std::vector<std::vector<float>> outs(4);
  std::vector<std::thread> threads;
  for (auto& out : outs) threads.emplace_back([&] { compute_fbank(f, pcm.data(), pcm.size(), out); });
  for (auto& t : threads) t.join();
  for (const auto& out : outs) EXPECT_EQ(out, alone);
}

}  // namespace
}  // namespace transcribe::sensevoice
