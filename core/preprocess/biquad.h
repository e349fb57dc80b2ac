#pragma once
// One second-order filter section in the transposed direct form II, all in 32-bit floats.

#include <span>

namespace hesk::core {

struct Biquad {
  // Coefficients with a0 normalised to 1.
  float b0 = 1.0f;
  float b1 = 0.0f;
  float b2 = 0.0f;
  float a1 = 0.0f;
  float a2 = 0.0f;
  // State; it carries over between calls on the same section.
  float z1 = 0.0f;
  float z2 = 0.0f;

  // Filters `samples` in place, sample by sample, updating the state.
  void process(std::span<float> samples);
};

// The rumble and DC filter of the conditioning chain: a second-order Butterworth high-pass with
// its corner at 70 Hz for 16 kHz audio. Fresh state.
Biquad high_pass_70hz_at_16k();

// A low-pass section with its corner at 7.6 kHz for audio at `sample_rate` (Hz, above 0) and
// quality `q`. Fresh state.
Biquad low_pass_7600hz(float sample_rate, float q);

}  // namespace hesk::core
