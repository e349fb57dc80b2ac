#pragma once
// Sample-rate conversion of mono 32-bit float audio: plain linear interpolation, and the
// conversion to the recogniser's 16 kHz with an anti-aliasing low-pass when coming down.
//
// Neither reports an error. A source rate of 0 Hz describes no audio and gives an empty buffer;
// so does an output too large to allocate. Both cases are logged as warnings.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/preprocess/biquad.h"

namespace hesk::core {

inline constexpr std::uint32_t kSpeechRate = 16000;

// resample_linear over a stream that arrives in pieces: the output equals resample_linear of
// everything pushed, sample for sample, whatever the pieces. An output sample is written as
// soon as both its neighbours have arrived; the ones whose right-hand neighbour would lie past
// the end wait for finish(). Pushing after finish() starts nothing new.
class LinearResampler {
 public:
  LinearResampler(std::uint32_t from_rate, std::uint32_t to_rate);

  // Appends to `out` what `samples` complete.
  void push(std::span<const float> samples, std::vector<float>& out);
  // Appends the rest. At 0 Hz in there is no output at all.
  void finish(std::vector<float>& out);

  // The whole output's length for `n` samples in.
  std::size_t output_length(std::size_t n) const;

 private:
  float at(std::size_t index) const { return held_[index - held_from_]; }
  void emit(std::size_t last, std::vector<float>& out);

  std::uint32_t from_rate_;
  std::uint32_t to_rate_;
  double ratio_;
  std::size_t received_ = 0;   // input samples so far
  std::size_t next_out_ = 0;   // index of the next output sample
  std::size_t held_from_ = 0;  // input index of held_[0]
  std::vector<float> held_;    // the input from the next output's left neighbour on
  bool finished_ = false;
};

// `samples` at `from_rate` Hz, linearly interpolated to `to_rate` Hz. The output holds
// ceil(n × to / from) samples; positions at or past the last input sample repeat it.
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate);

// The fourth-order low-pass at 7.6 kHz that resample_to_16k runs before coming down from `rate`
// (above 16 kHz). Its state carries over between calls, so a stream may be filtered in pieces.
class AntiAliasLowPass {
 public:
  explicit AntiAliasLowPass(std::uint32_t rate);
  void process(std::span<float> samples);

 private:
  Biquad first_;
  Biquad second_;
};

// `samples` at `rate` Hz brought to 16 kHz. Above 16 kHz a fourth-order low-pass at 7.6 kHz
// runs first; below it the samples are only interpolated; at 16 kHz they are copied.
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate);

}  // namespace hesk::core
