#pragma once
// Loopback capture: what the default playback device plays, read back as a stream of packets.
// Meeting capture records it as the system track and the echo gate keeps it as its speaker
// reference. Opening takes five steps that each fail with their own text (the endpoint, its
// activation, the mix format, initialising the loopback stream, the capture client), so a caller
// can say which step failed. The stream is polled: the caller asks for the next packet's size,
// takes the packet, hands it back, and pauses itself when nothing is pending.
//
// Packets come in the endpoint's mix format, described by a LoopbackMixFormat the caller must
// decode itself (the layer converts nothing once the format is chosen).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/base/result.h"

namespace hesk::platform {

// The format tags a mix format can carry.
inline constexpr std::uint16_t kFormatTagPcm = 1;
inline constexpr std::uint16_t kFormatTagFloat = 3;
inline constexpr std::uint16_t kFormatTagExtensible = 0xFFFE;
// The extension an extensible format carries: valid bits, channel mask and sub-format.
inline constexpr std::uint16_t kExtensibleExtensionSize = 22;
// The sub-formats of an extensible format, as hyphenated lower-case GUIDs.
inline constexpr std::string_view kSubFormatPcm = "00000001-0000-0010-8000-00aa00389b71";
inline constexpr std::string_view kSubFormatFloat = "00000003-0000-0010-8000-00aa00389b71";

// The endpoint's mix format. Nothing here is checked: a layer reports what the endpoint says,
// invalid values included, and the caller decides what it can decode.
struct LoopbackMixFormat {
  std::uint16_t format_tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;  // Hz
  std::uint16_t block_align = 0;  // bytes per frame
  std::uint16_t bits_per_sample = 0;
  // Extensible formats only (0 otherwise): the bits that carry the sample, the extension's size
  // and the sub-format GUID.
  std::uint16_t valid_bits_per_sample = 0;
  std::uint16_t extension_size = 0;
  std::string sub_format;

  bool operator==(const LoopbackMixFormat&) const = default;
};

// Plain formats: interleaved little-endian samples in containers of bits / 8 bytes.
LoopbackMixFormat pcm_mix_format(std::uint32_t sample_rate, std::uint16_t channels, std::uint16_t bits);
LoopbackMixFormat float_mix_format(std::uint32_t sample_rate, std::uint16_t channels);
// An extensible format: `container_bits` wide containers of which `valid_bits` carry the sample.
LoopbackMixFormat extensible_mix_format(std::uint32_t sample_rate, std::uint16_t channels, std::uint16_t container_bits,
                                        std::uint16_t valid_bits, std::string_view sub_format);

// One packet, valid until it is released or the next one is taken.
struct LoopbackPacket {
  std::uint32_t frames = 0;
  // `frames * block_align` bytes, or null: the layer has no data for this stretch.
  const std::uint8_t* data = nullptr;
  // Nothing was playing (or the data was lost): treat the packet as `frames` frames of silence.
  bool silent = false;
};

// The polling side of an initialised stream.
class LoopbackPackets {
 public:
  virtual ~LoopbackPackets() = default;
  // The frame count of the next pending packet; 0 when none is pending. A stream that has ended
  // (the device or the whole audio service went away) fails here with the layer's text.
  virtual support::Result<std::uint32_t> next_packet_size() = 0;
  // The next pending packet.
  virtual support::Result<LoopbackPacket> get_buffer() = 0;
  // Hands back the packet taken last; `frames` is its frame count (0 for an empty one).
  virtual support::Result<void> release_buffer(std::uint32_t frames) = 0;
};

// A loopback stream on one endpoint.
class LoopbackClient {
 public:
  // Stops the stream; the packet reader must be gone first.
  virtual ~LoopbackClient() = default;
  virtual support::Result<LoopbackMixFormat> mix_format() = 0;
  // Sets up the loopback stream in the mix format (shared with every other player and reader)
  // with room for `buffer_ms` of audio. Once only.
  virtual support::Result<void> initialize(std::uint32_t buffer_ms) = 0;
  // The packet reader of the initialised stream.
  virtual support::Result<std::unique_ptr<LoopbackPackets>> capture_client() = 0;
  // Packets arrive only between start and stop; the stream can be started again.
  virtual support::Result<void> start() = 0;
  virtual support::Result<void> stop() = 0;
};

// The playback endpoint whose output is read back.
class LoopbackEndpoint {
 public:
  virtual ~LoopbackEndpoint() = default;
  // Each client is its own stream; several can read the same endpoint at once.
  virtual support::Result<std::unique_ptr<LoopbackClient>> activate() = 0;
};

class LoopbackHost {
 public:
  virtual ~LoopbackHost() = default;
  // The default playback device. Fails when there is none or the audio service is unreachable.
  virtual support::Result<std::unique_ptr<LoopbackEndpoint>> default_playback_endpoint() = 0;
};

}  // namespace hesk::platform
