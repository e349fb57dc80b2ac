#pragma once
// Sample-rate conversion of mono 32-bit float audio: plain linear interpolation, and the
// conversion to the recogniser's 16 kHz with an anti-aliasing low-pass when coming down.
//
// Neither reports an error. A source rate of 0 Hz describes no audio and gives an empty buffer;
// so does an output too large to allocate. Both cases are logged as warnings.

#include <cstdint>
#include <span>
#include <vector>

namespace hesk::core {

inline constexpr std::uint32_t kSpeechRate = 16000;

// `samples` at `from_rate` Hz, linearly interpolated to `to_rate` Hz. The output holds
// ceil(n × to / from) samples; positions at or past the last input sample repeat it.
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate);

// `samples` at `rate` Hz brought to 16 kHz. Above 16 kHz a fourth-order low-pass at 7.6 kHz
// runs first; below it the samples are only interpolated; at 16 kHz they are copied.
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate);

}  // namespace hesk::core
