/*
 * Folds interleaved microphone blocks into mono floats. The three converters share one frame
 * walker and differ only in the per-frame function they hand it, which averages the channels and,
 * for integer formats, scales by 1/32768. Nothing is kept between calls, so each block stands
 * alone.
 */
#include "desktop/meeting/engine/capture/mic_mixdown.h"

namespace hesk::meeting {

namespace {

constexpr float kI16Scale = 1.0f / 32768.0f;

// `frame_value` gives one frame's output from its first sample.
template <class Sample, class FrameValue>
std::vector<float> mix_frames(std::span<const Sample> block, std::uint16_t channels, FrameValue frame_value) {
  // At least 1, so the division below is defined for a channel count of 0. Seven samples at 2
  // channels give 3 frames, and the seventh sample is dropped.
  const std::size_t width = channels <= 1 ? 1 : channels;
  const std::size_t frames = block.size() / width;
  std::vector<float> mono;
  mono.reserve(frames);
  for (std::size_t frame = 0; frame < frames; ++frame) mono.push_back(frame_value(block.subspan(frame * width, width)));
  return mono;
}

}  // namespace

std::vector<float> mic_mono_from_f32(std::span<const float> block, std::uint16_t channels) {
  return mix_frames(block, channels, [](std::span<const float> frame) {
    if (frame.size() == 1) return frame[0];
    float sum = 0;
    for (float value : frame) sum += value;
    return sum / static_cast<float>(frame.size());
  });
}

std::vector<float> mic_mono_from_i16(std::span<const std::int16_t> block, std::uint16_t channels) {
  return mix_frames(block, channels, [](std::span<const std::int16_t> frame) {
    // Summed as integers and scaled once: 16384 and -8192 sum to 8192, average 4096 and give
    // 0.125.
    std::int64_t sum = 0;
    for (std::int16_t value : frame) sum += value;
    return static_cast<float>(sum) / static_cast<float>(frame.size()) * kI16Scale;
  });
}

std::vector<float> mic_mono_from_u16(std::span<const std::uint16_t> block, std::uint16_t channels) {
  return mix_frames(block, channels, [](std::span<const std::uint16_t> frame) {
    float sum = 0;
    // Centring comes first: 0 becomes -1.0, 32768 becomes 0 and 49152 becomes 0.5.
    for (std::uint16_t value : frame) sum += (static_cast<float>(value) - 32768.0f) * kI16Scale;
    return sum / static_cast<float>(frame.size());
  });
}

}  // namespace hesk::meeting
