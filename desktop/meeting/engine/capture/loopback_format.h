#pragma once
// What a loopback stream's mix format means to the capture: which encodings it can decode, the
// checks a mix format must pass, and the decoding of one packet into mono samples at the
// device rate. The system-audio track and the echo gate's speaker reference share all of it and
// differ only in the wording of their refusals.

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/audio/loopback_capture.h"
#include "support/base/result.h"

namespace hesk::meeting {

// The sample encodings a loopback capture decodes.
enum class WasapiSampleFormat : std::uint8_t { F32, I16, I24, I32 };

// "F32", "I16", "I24", "I32".
std::string_view wasapi_sample_format_name(WasapiSampleFormat format);
// The smallest container, in bytes per sample of one channel, that holds the encoding.
std::uint16_t wasapi_min_container_bytes(WasapiSampleFormat format);

// 16, 24 and 32 bits; otherwise "unsupported system audio PCM bits_per_sample={bits}".
support::Result<WasapiSampleFormat> wasapi_pcm_format(std::uint16_t bits_per_sample);

// A mix format the capture accepted.
struct LoopbackStreamFormat {
  std::uint32_t native_rate = 0;
  std::uint16_t native_channels = 0;
  std::uint16_t block_align = 0;      // bytes per frame
  std::uint16_t container_bytes = 0;  // block_align / channels
  WasapiSampleFormat sample_format = WasapiSampleFormat::F32;

  bool operator==(const LoopbackStreamFormat&) const = default;
};

// The refusal texts of one capture; each is a format string whose fields come in the order
// named.
struct MixFormatTexts {
  std::string_view invalid;    // channels, sample_rate, block_align
  std::string_view tag;        // tag, bits_per_sample
  std::string_view subformat;  // the sub-format GUID
  std::string_view container;  // channels, block_align, sample_format
  support::Result<WasapiSampleFormat> (*pcm_format)(std::uint16_t bits_per_sample);
};

// The system-audio track's wording.
extern const MixFormatTexts kSystemAudioMixFormatTexts;

// Accepts the mix format or says, in `texts`' words, why it cannot be decoded.
support::Result<LoopbackStreamFormat> describe_loopback_mix_format(const platform::LoopbackMixFormat& mix,
                                                                   const MixFormatTexts& texts);

// One sample per frame, the mean of its channels, each in [-1, 1]. A packet flagged silent or
// without data gives `frames` zeros. `packet.data` must hold `frames * block_align` bytes.
std::vector<float> decode_loopback_packet(const platform::LoopbackPacket& packet, const LoopbackStreamFormat& format);

}  // namespace hesk::meeting
