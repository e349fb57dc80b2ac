/*
 * Decides whether a device's mix format can be decoded and turns its packets into mono floats.
 * describe_loopback_mix_format makes the LoopbackStreamFormat that decode_loopback_packet works
 * from, and the decoder repeats none of its checks: it counts on nonzero channels, whole
 * containers per frame and a container wide enough for the encoding. Refusals are built from the
 * caller's MixFormatTexts, so different captures share the checks but not the wording.
 */
#include "desktop/meeting/engine/capture/loopback_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace hesk::meeting {

std::string_view wasapi_sample_format_name(WasapiSampleFormat format) {
  switch (format) {
    case WasapiSampleFormat::F32: return "F32";
    case WasapiSampleFormat::I16: return "I16";
    case WasapiSampleFormat::I24: return "I24";
    case WasapiSampleFormat::I32: return "I32";
  }
  return "F32";
}

// These are lower bounds, not exact sizes: a 24-bit sample may be packed in 3 bytes or sit in a
// container of 4.
std::uint16_t wasapi_min_container_bytes(WasapiSampleFormat format) {
  switch (format) {
    case WasapiSampleFormat::I16: return 2;
    case WasapiSampleFormat::I24: return 3;
    case WasapiSampleFormat::F32:
    case WasapiSampleFormat::I32: return 4;
  }
  return 4;
}

support::Result<WasapiSampleFormat> wasapi_pcm_format(std::uint16_t bits_per_sample) {
  switch (bits_per_sample) {
    case 16: return WasapiSampleFormat::I16;
    case 24: return WasapiSampleFormat::I24;
    case 32: return WasapiSampleFormat::I32;
    default: return std::unexpected(fmt::format("unsupported system audio PCM bits_per_sample={}", bits_per_sample));
  }
}

// The entries follow the member order of MixFormatTexts. The strings are parsed only when a
// refusal is formatted, so a wrong field count would not show up when building.
const MixFormatTexts kSystemAudioMixFormatTexts{
    "invalid system audio mix format: channels={}, sample_rate={}, block_align={}",
    "unsupported system audio mix format tag={}, bits_per_sample={}",
    "unsupported system audio extensible subformat: {}",
    "invalid system audio sample container: channels={}, block_align={}, sample_format={}",
    wasapi_pcm_format,
};

namespace {

support::Result<WasapiSampleFormat> sample_format_of(const platform::LoopbackMixFormat& mix,
                                                     const MixFormatTexts& texts) {
  if (mix.format_tag == platform::kFormatTagPcm) return texts.pcm_format(mix.bits_per_sample);
  if (mix.format_tag == platform::kFormatTagFloat) return WasapiSampleFormat::F32;
  // The sub-format and valid bits are looked at only when the extension is large enough to hold
  // them; a shorter one ends in the tag refusal below.
  if (mix.format_tag == platform::kFormatTagExtensible && mix.extension_size >= platform::kExtensibleExtensionSize) {
    if (mix.sub_format == platform::kSubFormatFloat) return WasapiSampleFormat::F32;
    if (mix.sub_format == platform::kSubFormatPcm) {
      // Zero valid bits means the field was left unset, so the container's bits decide. 24 valid
      // bits in a 32-bit container give I24.
      return texts.pcm_format(mix.valid_bits_per_sample != 0 ? mix.valid_bits_per_sample : mix.bits_per_sample);
    }
    return std::unexpected(fmt::format(fmt::runtime(texts.subformat), mix.sub_format));
  }
  return std::unexpected(fmt::format(fmt::runtime(texts.tag), mix.format_tag, mix.bits_per_sample));
}

// Builds the value from the lowest byte up. The count must be 1 to 4, as 0 would shift by the full
// 32 bits. The three bytes 00 00 80 give 0x800000, which moves up by 8 and back down to -8388608.
std::int32_t read_le(const std::uint8_t* bytes, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
  // Sign-extend from the container's top bit.
  const unsigned shift = static_cast<unsigned>(32 - 8 * count);
  return static_cast<std::int32_t>(value << shift) >> shift;
}

float decode_channel(const std::uint8_t* bytes, const LoopbackStreamFormat& format) {
  if (format.sample_format == WasapiSampleFormat::F32) {
    // Copied byte by byte because the packet need not be aligned for a float.
    float value = 0;
    std::memcpy(&value, bytes, sizeof value);
    // NaN and infinity become 0, so one bad channel cannot spoil the frame's mean.
    return std::isfinite(value) ? std::clamp(value, -1.0f, 1.0f) : 0.0f;
  }
  // Integer samples are read by their container, whatever their valid bits.
  switch (format.container_bytes) {
    // Each factor maps the container's lowest value to -1. The product is taken in double because
    // a float cannot hold all 32-bit integers exactly.
    case 4: return static_cast<float>(static_cast<double>(read_le(bytes, 4)) * 0x1p-31);
    case 3: return static_cast<float>(static_cast<double>(read_le(bytes, 3)) * 0x1p-23);
    default: return static_cast<float>(static_cast<double>(read_le(bytes, 2)) * 0x1p-15);
  }
}

}  // namespace

support::Result<LoopbackStreamFormat> describe_loopback_mix_format(const platform::LoopbackMixFormat& mix,
                                                                   const MixFormatTexts& texts) {
  // These checks come first because the channel count is a divisor below.
  if (mix.sample_rate == 0 || mix.channels == 0 || mix.block_align == 0) {
    return std::unexpected(fmt::format(fmt::runtime(texts.invalid), mix.channels, mix.sample_rate, mix.block_align));
  }
  TRY_ASSIGN(WasapiSampleFormat sample_format, sample_format_of(mix, texts));
  const std::uint16_t container = mix.block_align / mix.channels;
  // Float formats were accepted without a look at their bits, so this also refuses 64-bit ones: a
  // block_align of 16 over 2 channels gives a container of 8.
  if (mix.block_align % mix.channels != 0 || container > 4 || container < wasapi_min_container_bytes(sample_format)) {
    return std::unexpected(fmt::format(fmt::runtime(texts.container), mix.channels, mix.block_align,
                                       wasapi_sample_format_name(sample_format)));
  }
  return LoopbackStreamFormat{mix.sample_rate, mix.channels, mix.block_align, container, sample_format};
}

std::vector<float> decode_loopback_packet(const platform::LoopbackPacket& packet, const LoopbackStreamFormat& format) {
  if (packet.silent || packet.data == nullptr) return std::vector<float>(packet.frames, 0.0f);
  std::vector<float> mono(packet.frames);
  for (std::uint32_t frame = 0; frame < packet.frames; ++frame) {
    const std::uint8_t* bytes = packet.data + static_cast<std::size_t>(frame) * format.block_align;
    float sum = 0;
    for (std::uint16_t channel = 0; channel < format.native_channels; ++channel) {
      sum += decode_channel(bytes + static_cast<std::size_t>(channel) * format.container_bytes, format);
    }
    // The mean, unlike the sum, stays within [-1, 1]: 0.5 and -0.25 give 0.125.
    mono[frame] = sum / static_cast<float>(format.native_channels);
  }
  return mono;
}

}  // namespace hesk::meeting
