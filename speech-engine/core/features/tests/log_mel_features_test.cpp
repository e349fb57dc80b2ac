/*
 * Tests the log-mel front end through its public interface: agreement with a slow reference, frame
 * counts, refusals, independence from the thread count, normalisation and window placement. Many
 * tests walk a table of cases, each made by editing a base configuration, and print the case name
 * on failure. The run helper starts from impossible output values, which lets the tests see
 * whether a failed compute wrote to them.
 */
#include "speech-engine/core/features/log_mel_features.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>

#include "speech-engine/core/features/tests/mel_reference.h"

namespace transcribe {
namespace {

using testing::reference_features;
using testing::test_signal;

// A frame of 400 is not a power of two, so this configuration runs the single-precision transform,
// while the defaults with 512 points run the double-precision one. Tests that use both cover both
// paths.
MelFrontendConfig whisper_config(int mels) {
  MelFrontendConfig c;
  c.num_mels = mels;
  c.n_fft = 400;
  c.win_length = 400;
  c.hop_length = 160;
  c.pre_emphasis = 0.0f;
  c.window = "hann_periodic";
  c.normalize = "per_utterance";
  return c;
}

// Takes the base by value, so the edit stays local and a case can be written as one expression.
MelFrontendConfig with(MelFrontendConfig c, const std::function<void(MelFrontendConfig&)>& change) {
  change(c);
  return c;
}

// The starting values are ones compute does not produce: it returns 0 or 1, and counts are not
// negative.
struct Output {
  int status = -1;
  std::vector<float> values;
  std::int32_t mels = -7;
  std::int32_t frames = -7;
};

// A thread count of 0 leaves the choice to compute.
Output run(const MelFrontend& frontend, const std::vector<float>& samples, int threads = 0) {
  Output out;
  out.status = frontend.compute(samples.data(), samples.size(), out.values, out.mels, out.frames, threads);
  return out;
}

// The fast front end against the double-precision direct-DFT reference. The tolerance is absolute,
// on the final features: 1e-5 where the frame length is a power of two (float storage of the power
// spectrum; about 1e-6 is seen), 5e-5 for other lengths, whose transform runs in single precision
// (up to about 5e-6 is seen).
TEST(MelFrontend, MatchesTheDirectDftReference) {
  // 12 bands of 201 bins, the shape that whisper_config(12) with n_fft 400 needs.
  std::vector<float> file_bank(static_cast<std::size_t>(12) * 201);
  for (std::size_t i = 0; i < file_bank.size(); ++i)
    file_bank[i] = (i % 7 == 0) ? 0.0f : 0.001f * static_cast<float>(i % 13);
  std::vector<float> file_window(300);
  for (std::size_t i = 0; i < file_window.size(); ++i) {
    // A Hamming shape, which ends at 0.08 instead of 0, so it cannot be mistaken for the built-in
    // Hann window.
    file_window[i] = static_cast<float>(0.54 - 0.46 * std::cos(2.0 * M_PI * static_cast<double>(i) / 299.0));
  }
  constexpr double kPowerOfTwo = 1e-5;
  constexpr double kOtherLength = 5e-5;
  struct Case {
    const char* name;
    MelFrontendConfig config;
    double tolerance;
  };
  const Case cases[] = {
      {"whisper 80 bands", whisper_config(80), kOtherLength},
      {"whisper 128 bands", whisper_config(128), kOtherLength},
      {"defaults (512-point, per-feature, pre-emphasis)", MelFrontendConfig{}, kPowerOfTwo},
      {"constant padding, per-feature", with(MelFrontendConfig{}, [](auto& c) { c.pad_mode = "constant"; }),
       kPowerOfTwo},
      {"no padding, no normalisation, log clamp, model window",
       with(MelFrontendConfig{},
            [&](auto& c) {
              // Without padding the model's window starts at the first sample of the frame, and
              // the natural log is floored at 1e-6 instead of offset.
              c.pad_mode = "none";
              c.normalize = "none";
              c.log_clamp_min = 1e-6f;
              c.win_length = 300;
              c.window_samples = file_window;
            }),
       kPowerOfTwo},
      {"reflect padding with a centred model window",
       with(MelFrontendConfig{},
            [&](auto& c) {
              // The same window, now centred because the signal is padded: it starts at (512 -
              // 300) / 2 = 106.
              c.win_length = 300;
              c.window_samples = file_window;
              c.normalize = "none";
            }),
       kPowerOfTwo},
      {"global normalisation, 256 points",
       with(MelFrontendConfig{},
            [](auto& c) {
              // The window fills the frame, and narrowed frequency limits leave bins at both ends
              // that no band uses.
              c.n_fft = 256;
              c.win_length = 256;
              c.hop_length = 128;
              c.num_mels = 40;
              c.f_min = 20.0f;
              c.f_max = 7600.0f;
              c.normalize = "global";
            }),
       kPowerOfTwo},
      {"filterbank from the model file",
       with(whisper_config(12),
            [&](auto& c) {
              // Zeros fall inside the rows of this bank as well as at some ends, so trimming spans
              // must not change the sums.
              c.mel_filterbank = file_bank;
              c.normalize = "none";
              c.pad_mode = "constant";
            }),
       kOtherLength},
      {"odd length 255",
       with(MelFrontendConfig{},
            [](auto& c) {
              // An odd length has 255 / 2 + 1 = 128 bins, and centring 200 samples in it leaves 27
              // zeros before the window and 28 after.
              c.n_fft = 255;
              c.win_length = 200;
              c.hop_length = 100;
              c.num_mels = 24;
            }),
       kOtherLength},
      {"480 points (radix 3 and 5)",
       with(whisper_config(64),
            [](auto& c) {
              // 480 is 2^5 * 3 * 5, so the transform cannot get by with halving alone.
              c.n_fft = 480;
              c.win_length = 480;
            }),
       kOtherLength},
      {"134 points (a prime factor of 67)",
       with(MelFrontendConfig{},
            [](auto& c) {
              // f_max goes down with the sample rate, to the highest frequency that 8000 Hz can
              // carry.
              c.sample_rate = 8000;
              c.f_max = 4000.0f;
              c.n_fft = 134;
              c.win_length = 120;
              c.hop_length = 80;
              c.num_mels = 10;
            }),
       kOtherLength},
  };
  // Long enough for each case; at hop 160 with padding it gives 4000 / 160 + 1 = 26 frames before
  // any is dropped.
  const std::vector<float> samples = test_signal(4000, 3);
  for (const Case& c : cases) {
    const MelFrontend frontend(c.config);
    const Output out = run(frontend, samples);
    const auto expected = reference_features(c.config, samples);
    ASSERT_TRUE(expected.has_value()) << c.name;
    ASSERT_EQ(out.status, 0) << c.name;
    ASSERT_EQ(out.mels, expected->n_mels) << c.name;
    ASSERT_EQ(out.frames, expected->n_frames) << c.name;
    // Guards the loop below, which reads both arrays with the same index.
    ASSERT_EQ(out.values.size(), expected->values.size()) << c.name;
    double worst = 0.0;
    for (std::size_t i = 0; i < out.values.size(); ++i) {
      // The largest error counts, not the average, so a single wrong value fails the case.
      worst = std::max(worst, std::abs(out.values[i] - expected->values[i]));
    }
    EXPECT_LT(worst, c.tolerance) << c.name;
  }
}

TEST(MelFrontend, FrameCountsFollowThePaddingMode) {
  struct Case {
    const char* name;
    MelFrontendConfig config;
    std::size_t samples;
    int status;
    int frames;
  };
  // Returns an edit that sets the mode. It captures the pointer, not the text, which works because
  // the callers pass string literals.
  const auto normalize = [](const char* mode) { return [mode](MelFrontendConfig& c) { c.normalize = mode; }; };
  // With n_fft 400 and hop 160, padded modes give n / 160 + 1 frames and no padding gives (n -
  // 400) / 160 + 1. So 480000 samples give 3001, or 3000 once per-utterance mode drops one; 159
  // give a single frame and are refused; 201, the least that reflect accepts, give 2, of which
  // per-utterance mode keeps 1.
  const Case cases[] = {
      {"30 s, centred", with(whisper_config(80), normalize("none")), 480000, 0, 3001},
      {"30 s, last frame dropped", whisper_config(80), 480000, 0, 3000},
      {"reflect needs more than half a frame", whisper_config(80), 200, 1, 0},
      {"reflect with half a frame and one", with(whisper_config(80), normalize("none")), 201, 0, 2},
      {"per-utterance with the shortest reflect input", whisper_config(80), 201, 0, 1},
      {"constant padding needs two frames", with(whisper_config(80), [](auto& c) { c.pad_mode = "constant"; }), 159, 1,
       0},
      {"constant padding with one hop",
       with(whisper_config(80), [](auto& c) { c.pad_mode = "constant", c.normalize = "none"; }), 160, 0, 2},
      {"no padding below the window", with(whisper_config(80), [](auto& c) { c.pad_mode = "none"; }), 399, 1, 0},
      {"no padding, exactly one window",
       with(whisper_config(80), [](auto& c) { c.pad_mode = "none", c.normalize = "per_feature"; }), 400, 0, 1},
      {"no padding, one window, per-utterance", with(whisper_config(80), [](auto& c) { c.pad_mode = "none"; }), 400, 1,
       0},
      {"no padding, one hop more", with(whisper_config(80), [](auto& c) { c.pad_mode = "none", c.normalize = "none"; }),
       560, 0, 2},
      {"no samples at all", MelFrontendConfig{}, 0, 1, 0},
  };
  for (const Case& c : cases) {
    const MelFrontend frontend(c.config);
    // For the case without samples data() may be null. The status is 1 either way, because zero
    // samples also come to fewer than two frames.
    const Output out = run(frontend, test_signal(c.samples, 5));
    EXPECT_EQ(out.status, c.status) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(out.frames, c.frames) << c.name;
      EXPECT_EQ(out.mels, c.config.num_mels) << c.name;
      EXPECT_EQ(out.values.size(), static_cast<std::size_t>(c.frames) * c.config.num_mels) << c.name;
    } else {
      // A failure leaves the outputs as they were.
      EXPECT_EQ(out.frames, -7) << c.name;
      EXPECT_EQ(out.mels, -7) << c.name;
      EXPECT_TRUE(out.values.empty()) << c.name;
    }
  }
}

// The output starts non-empty with distinct counts, so clearing the vector or zeroing a count on
// failure would be caught.
TEST(MelFrontend, NullSamplesFailWithoutTouchingTheOutput) {
  const MelFrontend frontend(whisper_config(80));
  std::vector<float> out = {1.0f, 2.0f};
  std::int32_t mels = 3;
  std::int32_t frames = 4;
  // 16000 samples would be enough, so the null pointer is the one reason to fail.
  EXPECT_EQ(frontend.compute(nullptr, 16000, out, mels, frames, 0), 1);
  EXPECT_EQ(out, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(mels, 3);
  EXPECT_EQ(frames, 4);
}

TEST(MelFrontend, BrokenConfigurationsGiveAFrontEndThatAlwaysFails) {
  struct Case {
    const char* name;
    std::function<void(MelFrontendConfig&)> change;
  };
  // The defaults are valid and each edit breaks them in one respect: 513 is one more than n_fft,
  // and an f_min of 8000 equals the default f_max, leaving an empty range.
  const Case cases[] = {
      {"window longer than the frame", [](auto& c) { c.win_length = 513; }},
      {"empty window", [](auto& c) { c.win_length = 0; }},
      {"no hop", [](auto& c) { c.hop_length = 0; }},
      {"no frame", [](auto& c) { c.n_fft = 0; }},
      {"negative frame", [](auto& c) { c.n_fft = -512; }},
      {"no bands", [](auto& c) { c.num_mels = 0; }},
      {"filterbank one value short", [](auto& c) { c.mel_filterbank.assign(128 * 257 - 1, 0.1f); }},
      {"empty frequency range", [](auto& c) { c.f_min = 8000.0f; }},
      {"no sample rate", [](auto& c) { c.sample_rate = 0; }},
      {"huge filterbank",
       [](auto& c) {
         // 2^29 + 1 bins times 128 bands is far over the limit of 2^28 weights, so the
         // configuration is refused before a window or bank of that size is allocated.
         c.n_fft = 1 << 30;
         c.win_length = 400;
       }},
  };
  const std::vector<float> samples = test_signal(16000, 1);
  for (const Case& c : cases) {
    const MelFrontend frontend(with(MelFrontendConfig{}, c.change));
    EXPECT_FALSE(frontend.usable()) << c.name;
    // One second of signal is plenty for a working front end, so status 1 here comes from the
    // configuration.
    const Output out = run(frontend, samples);
    EXPECT_EQ(out.status, 1) << c.name;
    EXPECT_TRUE(out.values.empty()) << c.name;
    EXPECT_EQ(out.frames, -7) << c.name;
  }
}

TEST(MelFrontend, ThreadCountDoesNotChangeAnyValue) {
  // Covers both transform precisions, two normalisations and two padding modes.
  const MelFrontendConfig configs[] = {
      whisper_config(80),
      MelFrontendConfig{},
      with(MelFrontendConfig{}, [](auto& c) { c.pad_mode = "constant"; }),
  };
  // Gives 48000 / 160 + 1 = 301 frames. A request for 1000 threads is therefore cut to 301 workers
  // with one frame each, and 2, 3 and 7 exercise uneven or larger blocks.
  const std::vector<float> samples = test_signal(48000, 9);
  for (const MelFrontendConfig& config : configs) {
    const MelFrontend frontend(config);
    const Output single = run(frontend, samples, 1);
    ASSERT_EQ(single.status, 0);
    for (const int threads : {2, 3, 0, 7, 64, 1000}) {
      const Output other = run(frontend, samples, threads);
      ASSERT_EQ(other.status, 0) << "threads " << threads;
      EXPECT_EQ(other.frames, single.frames) << "threads " << threads;
      // Bit for bit, not merely close.
      EXPECT_EQ(other.values, single.values) << config.n_fft << " with threads " << threads;
    }
  }
}

// A copy shares the plan but has its own window and filterbank vectors; both must work together as
// in the original.
TEST(MelFrontend, CopiesComputeTheSameFeatures) {
  const MelFrontend original(whisper_config(80));
  const MelFrontend copy = original;
  const std::vector<float> samples = test_signal(8000, 2);
  EXPECT_EQ(run(copy, samples).values, run(original, samples).values);
}

// Whisper scaling keeps every value within 2 of the maximum, and silence sits on the floor.
TEST(MelFrontend, PerUtteranceValuesSpanAtMostTwoFromTheFloor) {
  // Half speech, half silence: the maximum and the floor then both occur in one output.
  std::vector<float> samples(480000, 0.0f);
  const std::vector<float> speech = test_signal(240000, 4);
  std::copy(speech.begin(), speech.end(), samples.begin());
  const MelFrontend frontend(whisper_config(80));
  const Output out = run(frontend, samples);
  ASSERT_EQ(out.status, 0);
  ASSERT_EQ(out.frames, 3000);
  const auto [low, high] = std::minmax_element(out.values.begin(), out.values.end());
  // Silence lies far enough below the speech to be floored, so the spread is the full 2 and not
  // merely at most 2.
  EXPECT_NEAR(*high - *low, 2.0f, 1e-6f);
  // The silent second half is floored everywhere.
  for (int j = 0; j < 80; ++j) EXPECT_EQ(out.values[static_cast<std::size_t>(j) * 3000 + 2999], *low) << j;
}

TEST(MelFrontend, PerFeatureStatisticsSkipTheConstantPaddingFrame) {
  struct Case {
    const char* pad_mode;
    bool last_frame_zero;
  };
  // 16000 samples at hop 160 give 101 frames, and the last is centred on sample 16000, just past
  // the final one at 15999.
  const Case cases[] = {{"constant", true}, {"reflect", false}};
  const std::vector<float> samples = test_signal(16000, 6);
  for (const Case& c : cases) {
    const MelFrontend frontend(with(MelFrontendConfig{}, [&](auto& cfg) { cfg.pad_mode = c.pad_mode; }));
    const Output out = run(frontend, samples);
    ASSERT_EQ(out.status, 0) << c.pad_mode;
    // With constant padding the mean and deviation must come out right over the first 100 frames
    // alone; with reflect all 101 count.
    const int counted = c.last_frame_zero ? out.frames - 1 : out.frames;
    for (int j = 0; j < out.mels; ++j) {
      const float* row = out.values.data() + static_cast<std::size_t>(j) * out.frames;
      const double mean = std::accumulate(row, row + counted, 0.0) / counted;
      double squares = 0.0;
      for (int i = 0; i < counted; ++i) squares += (row[i] - mean) * (row[i] - mean);
      EXPECT_NEAR(mean, 0.0, 1e-5) << c.pad_mode << " band " << j;
      // The divisor is counted - 1. An implementation dividing by the full count would be off by
      // about 0.005 at 100 frames, outside the tolerance.
      EXPECT_NEAR(std::sqrt(squares / (counted - 1)), 1.0, 1e-3) << c.pad_mode << " band " << j;
      if (c.last_frame_zero) {
        EXPECT_EQ(row[out.frames - 1], 0.0f) << c.pad_mode << " band " << j;
      }
    }
  }
}

TEST(MelFrontend, NoNormalisationZeroesOnlyFramesCentredPastTheEnd) {
  struct Case {
    const char* pad_mode;
    int zero_frames;
  };
  // Both padded modes end with a frame centred at sample 16000, past the signal. Without padding
  // there are (16000 - 400) / 160 + 1 = 98 frames, which lie wholly inside it.
  const Case cases[] = {{"reflect", 1}, {"constant", 1}, {"none", 0}};
  const std::vector<float> samples = test_signal(16000, 8);
  for (const Case& c : cases) {
    const MelFrontend frontend(with(whisper_config(80), [&](auto& cfg) {
      cfg.pad_mode = c.pad_mode;
      cfg.normalize = "none";
    }));
    const Output out = run(frontend, samples);
    ASSERT_EQ(out.status, 0) << c.pad_mode;
    for (int i = 0; i < out.frames; ++i) {
      int zeros = 0;
      // Counts exact zeros. An ordinary log energy comes out as 0 only for an energy of about 1,
      // so the count tells a blanked frame from a computed one.
      for (int j = 0; j < out.mels; ++j) zeros += out.values[static_cast<std::size_t>(j) * out.frames + i] == 0.0f;
      // With zero_frames 0 this is false for every i, so no frame may contain a zero.
      const bool expect_zero = i >= out.frames - c.zero_frames;
      EXPECT_EQ(zeros, expect_zero ? out.mels : 0) << c.pad_mode << " frame " << i;
    }
  }
}

TEST(MelFrontend, LogClampFloorsQuietFramesOfTheNaturalLogOnly) {
  struct Case {
    const char* name;
    int n_fft;
    const char* normalize;
    float expected;  // the value of a silent frame
  };
  // Both transform paths must apply the same clamp, hence one length that is a power of two and
  // one that is not.
  const Case cases[] = {
      {"power of two, clamped", 512, "none", static_cast<float>(std::log(1e-3))},
      {"other length, clamped", 400, "none", static_cast<float>(std::log(1e-3))},
  };
  const std::vector<float> silence(8000, 0.0f);
  for (const Case& c : cases) {
    const auto config = [&](float clamp) {
      return with(MelFrontendConfig{}, [&](auto& cfg) {
        cfg.n_fft = c.n_fft;
        cfg.normalize = c.normalize;
        cfg.log_clamp_min = clamp;
      });
    };
    const Output clamped = run(MelFrontend(config(1e-3f)), silence);
    const Output plain = run(MelFrontend(config(0.0f)), silence);
    ASSERT_EQ(clamped.status, 0) << c.name;
    // With normalisation off, the first value is the bare logarithm of band 0 in frame 0.
    EXPECT_FLOAT_EQ(clamped.values[0], c.expected) << c.name;
    // Without a clamp, zero energy leaves just the offset: ln(2^-24), about -16.64.
    EXPECT_FLOAT_EQ(plain.values[0], static_cast<float>(std::log(std::ldexp(1.0, -24)))) << c.name;
  }
  // The log10 modes have their own floor and ignore the clamp.
  const std::vector<float> quiet = test_signal(8000, 11);
  for (const char* mode : {"per_utterance", "global"}) {
    const auto config = [&](float clamp) {
      return with(whisper_config(80), [&](auto& cfg) {
        cfg.normalize = mode;
        cfg.log_clamp_min = clamp;
      });
    };
    // A clamp of 10 would lift every energy below 10 if it were applied, so identical output shows
    // that it is ignored.
    EXPECT_EQ(run(MelFrontend(config(10.0f)), quiet).values, run(MelFrontend(config(0.0f)), quiet).values) << mode;
  }
}

// Each case lists the window's values and where they start; the positions around them must be
// zero.
TEST(MelFrontend, WindowsArePlacedByTheirSource) {
  struct Case {
    const char* name;
    MelFrontendConfig config;
    std::size_t offset;
    std::vector<double> values;
  };
  // The Hann values follow from 0.5 - 0.5 * cos(2 * pi * i / period). Periodic with length 4 and
  // symmetric with length 5 both have period 4, so they share 0, 0.5, 1, 0.5, and the symmetric
  // one adds a closing 0.
  const Case cases[] = {
      {"model window, no padding, starts the frame",
       with(MelFrontendConfig{},
            [](auto& c) {
              // The fifth sample, 9.0, lies past win_length and must not reach the window. The
              // default hop of 160 is longer than this frame, which the front end accepts.
              c.n_fft = 8, c.win_length = 4, c.pad_mode = "none", c.window_samples = {0.25f, 0.5f, 0.75f, 1.0f, 9.0f};
            }),
       0,
       {0.25, 0.5, 0.75, 1.0}},
      {"model window, reflect padding, centred",
       with(MelFrontendConfig{},
            [](auto& c) {
              // Reflect padding is the default here, so the window moves to (8 - 4) / 2 = 2.
              c.n_fft = 8, c.win_length = 4, c.window_samples = {0.25f, 0.5f, 0.75f, 1.0f};
            }),
       2,
       {0.25, 0.5, 0.75, 1.0}},
      {"short model window",
       with(MelFrontendConfig{},
            [](auto& c) {
              // The offset follows win_length, not the number of samples given: the two samples
              // sit at 2 and 3, and positions 4 and 5 stay zero.
              c.n_fft = 8, c.win_length = 4, c.window_samples = {0.5f, 0.5f};
            }),
       2,
       {0.5, 0.5, 0.0, 0.0}},
      {"periodic Hann, no padding, still centred",
       with(MelFrontendConfig{},
            [](auto& c) { c.n_fft = 8, c.win_length = 4, c.pad_mode = "none", c.window = "hann_periodic"; }),
       2,
       {0.0, 0.5, 1.0, 0.5}},
      {"symmetric Hann",
       with(MelFrontendConfig{}, [](auto& c) { c.n_fft = 9, c.win_length = 5; }),
       2,
       {0.0, 0.5, 1.0, 0.5, 0.0}},
      {"unknown window name is symmetric",
       with(MelFrontendConfig{}, [](auto& c) { c.n_fft = 5, c.win_length = 5, c.window = "hamming"; }),
       0,
       {0.0, 0.5, 1.0, 0.5, 0.0}},
  };
  for (const Case& c : cases) {
    const MelFrontend frontend(c.config);
    // Eight points have just 5 bins for the default 128 bands, so many filterbank rows are
    // entirely zero; that alone does not make a front end unusable.
    ASSERT_TRUE(frontend.usable()) << c.name;
    const std::vector<double>& window = frontend.window();
    ASSERT_EQ(window.size(), static_cast<std::size_t>(c.config.n_fft)) << c.name;
    for (std::size_t i = 0; i < window.size(); ++i) {
      const bool inside = i >= c.offset && i < c.offset + c.values.size();
      EXPECT_NEAR(window[i], inside ? c.values[i - c.offset] : 0.0, 1e-12) << c.name << " at " << i;
    }
  }
}

}  // namespace
}  // namespace transcribe
