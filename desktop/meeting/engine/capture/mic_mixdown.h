#pragma once
// The microphone's interleaved blocks as mono: one sample per whole frame (the mean of its
// channels), a trailing partial frame ignored. A channel count of 0 or 1 passes every sample.

#include <cstdint>
#include <span>
#include <vector>

namespace hesk::meeting {

std::vector<float> mic_mono_from_f32(std::span<const float> block, std::uint16_t channels);
// Values scaled by 1/32768.
std::vector<float> mic_mono_from_i16(std::span<const std::int16_t> block, std::uint16_t channels);
// Values centred on 32768, then scaled by 1/32768.
std::vector<float> mic_mono_from_u16(std::span<const std::uint16_t> block, std::uint16_t channels);

}  // namespace hesk::meeting
