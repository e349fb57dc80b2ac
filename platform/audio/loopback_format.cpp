/*
 * Builds mix format descriptions from a few numbers: the float and extensible builders start from
 * the PCM one and overwrite what differs, so the frame size is worked out in one place.
 */
#include <string>

#include "platform/audio/loopback_capture.h"

namespace hesk::platform {

LoopbackMixFormat pcm_mix_format(std::uint32_t sample_rate, std::uint16_t channels, std::uint16_t bits) {
  LoopbackMixFormat format;
  format.format_tag = kFormatTagPcm;
  format.channels = channels;
  format.sample_rate = sample_rate;
  // Whole bytes per sample times channels: 6 channels of 24 bits give 6 * 3 = 18.
  format.block_align = static_cast<std::uint16_t>(channels * (bits / 8));
  format.bits_per_sample = bits;
  return format;
}

LoopbackMixFormat float_mix_format(std::uint32_t sample_rate, std::uint16_t channels) {
  LoopbackMixFormat format = pcm_mix_format(sample_rate, channels, 32);
  format.format_tag = kFormatTagFloat;
  return format;
}

LoopbackMixFormat extensible_mix_format(std::uint32_t sample_rate, std::uint16_t channels, std::uint16_t container_bits,
                                        std::uint16_t valid_bits, std::string_view sub_format) {
  LoopbackMixFormat format = pcm_mix_format(sample_rate, channels, container_bits);
  format.format_tag = kFormatTagExtensible;
  // Leaves block_align alone, as that follows the container: 24 valid bits in stereo 32-bit
  // containers still take 8 bytes a frame.
  format.valid_bits_per_sample = valid_bits;
  format.extension_size = kExtensibleExtensionSize;
  format.sub_format = std::string(sub_format);
  return format;
}

}  // namespace hesk::platform
