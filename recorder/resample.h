#pragma once
// The capture paths' one resampler: mono 32-bit float audio at a device's rate to the 16 kHz that
// every recogniser takes, by plain linear interpolation between neighbouring samples, without
// filtering (the takes are speech, and the conditioning applies its own filters later).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/base/result.h"

namespace hesk::recorder {

inline constexpr std::uint32_t kCaptureTargetRate = 16000;

// resample_capture_to_16k over a take that arrives in blocks while it records: the output
// equals resample_capture_to_16k of everything pushed, sample for sample, whatever the blocks.
// An output sample is written once both its neighbours have arrived; the last few wait for
// finish(). At 0 Hz (which no device reports) nothing comes out.
class CaptureResampler {
 public:
  explicit CaptureResampler(std::uint32_t rate);

  // Appends to `out` what `samples` complete.
  void push(std::span<const float> samples, std::vector<float>& out);
  // Appends the rest; nothing is taken after it.
  void finish(std::vector<float>& out);

  // The whole output's length for `n` samples in, saturating.
  std::size_t output_length(std::size_t n) const;

 private:
  float at(std::size_t index) const { return held_[index - held_from_]; }

  std::uint32_t rate_;
  double step_;
  std::size_t received_ = 0;
  std::size_t next_out_ = 0;
  std::size_t held_from_ = 0;  // input index of held_[0]
  std::vector<float> held_;    // the input from the next output's left neighbour on
  bool finished_ = false;
};

// ceil(n × 16000 / rate) samples; at exactly 16 kHz a copy. The last samples, whose right-hand
// neighbour lies past the end, repeat the last input value. A rate of 0 (which no device reports)
// and an output too large to allocate are errors.
support::Result<std::vector<float>> resample_capture_to_16k(std::span<const float> samples, std::uint32_t rate);

}  // namespace hesk::recorder
