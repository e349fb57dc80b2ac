/*
 * Checks the second-order filter section three ways: against a plain recurrence in doubles,
 * against itself with the buffer cut in two, and by its gain at chosen frequencies. A section
 * holds coefficients and running state (z1, z2) together, and process() filters in place while
 * advancing that state, so each comparison starts from a section that has processed nothing.
 */
#include "core/preprocess/biquad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "core/preprocess/tests/test_signals.h"

namespace hesk::core {
namespace {

// The textbook difference equation in doubles, independent of the transposed form under test.
std::vector<double> direct_form_reference(const Biquad& f, const std::vector<float>& x) {
  std::vector<double> y(x.size());
  for (std::size_t n = 0; n < x.size(); ++n) {
    double acc = f.b0 * static_cast<double>(x[n]);
    // Samples before the buffer count as 0, so terms reaching back past n = 0 drop out, as in a
    // section whose state starts at zero.
    if (n >= 1) acc += f.b1 * static_cast<double>(x[n - 1]) - f.a1 * y[n - 1];
    if (n >= 2) acc += f.b2 * static_cast<double>(x[n - 2]) - f.a2 * y[n - 2];
    y[n] = acc;
  }
  return y;
}

TEST(Biquad, MatchesTheDifferenceEquation) {
  const Biquad filter{.b0 = 0.5f, .b1 = 0.25f, .b2 = 0.125f, .a1 = -0.5f, .a2 = 0.25f};
  const std::vector<float> input = test_signals::white_noise(200, 0.3f, 7);
  // process() advances the state, so it runs on a copy; the reference reads only the coefficients.
  Biquad section = filter;
  std::vector<float> output = input;
  section.process(output);
  const std::vector<double> expected = direct_form_reference(filter, input);
  for (std::size_t i = 0; i < output.size(); ++i) {
    ASSERT_NEAR(output[i], expected[i], 1e-5) << "sample " << i;
  }
}

TEST(Biquad, StateCarriesOverBetweenCalls) {
  const std::vector<float> input = test_signals::white_noise(300, 0.5f, 3);
  Biquad whole = high_pass_70hz_at_16k();
  std::vector<float> at_once = input;
  whole.process(at_once);

  Biquad split = high_pass_70hz_at_16k();
  std::vector<float> in_parts = input;
  split.process(std::span<float>(in_parts).first(101));
  split.process(std::span<float>(in_parts).subspan(101));
  // Exact equality is meant: the cut after 101 samples may not change even a rounding.
  EXPECT_EQ(in_parts, at_once);
  EXPECT_EQ(split.z1, whole.z1);
  EXPECT_EQ(split.z2, whole.z2);
}

// Steady-state amplitude of a sine after the filters, from the RMS of the second half.
double sine_gain(std::vector<Biquad> sections, double frequency, double rate) {
  const std::size_t count = static_cast<std::size_t>(rate);  // one second
  std::vector<float> signal =
      frequency == 0.0 ? std::vector<float>(count, 1.0f) : test_signals::sine(frequency, rate, count, 1.0f);
  // The sections came in by value, so table entries shared by several cases carry no state from
  // one case to the next.
  for (Biquad& s : sections) s.process(signal);
  const double settled = test_signals::rms(std::span<const float>(signal).subspan(count / 2));
  // A sine of amplitude A has RMS A/√2; for the constant input the RMS already is the amplitude.
  return frequency == 0.0 ? settled : settled * std::numbers::sqrt2;
}

TEST(Biquad, FilterResponsesHaveTheirCorners) {
  struct Case {
    std::string name;
    std::vector<Biquad> sections;
    double rate;
    double frequency;
    double expected_gain;
    double tolerance;
  };
  // Gains of sections in series multiply: 0.5412 × 1.30656 ≈ 0.7071, the gain expected of the pair
  // at 7.6 kHz.
  const auto low_pass_48k =
      std::vector<Biquad>{low_pass_7600hz(48000.0f, 0.5412f), low_pass_7600hz(48000.0f, 1.30656f)};
  const auto low_pass_44k =
      std::vector<Biquad>{low_pass_7600hz(44100.0f, 0.5412f), low_pass_7600hz(44100.0f, 1.30656f)};
  const auto high_pass = std::vector<Biquad>{high_pass_70hz_at_16k()};
  // Far below its corner a second-order high-pass falls with the square of the frequency: (20/70)²
  // ≈ 0.08, hence the 20 Hz row.
  const Case cases[] = {
      {"high-pass blocks DC", high_pass, 16000, 0, 0.0, 1e-3},
      {"high-pass is 3 dB down at 70 Hz", high_pass, 16000, 70, std::numbers::sqrt2 / 2, 0.01},
      {"high-pass passes 1 kHz", high_pass, 16000, 1000, 1.0, 0.01},
      {"high-pass damps 20 Hz", high_pass, 16000, 20, 0.08, 0.02},
      {"low-pass passes 1 kHz at 48 kHz", low_pass_48k, 48000, 1000, 1.0, 0.01},
      {"low-pass is 3 dB down at 7.6 kHz", low_pass_48k, 48000, 7600, std::numbers::sqrt2 / 2, 0.01},
      {"low-pass removes 16 kHz at 48 kHz", low_pass_48k, 48000, 16000, 0.0, 0.05},
      {"low-pass corner holds at 44.1 kHz", low_pass_44k, 44100, 7600, std::numbers::sqrt2 / 2, 0.01},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(sine_gain(c.sections, c.frequency, c.rate), c.expected_gain, c.tolerance) << c.name;
  }
}

}  // namespace
}  // namespace hesk::core
