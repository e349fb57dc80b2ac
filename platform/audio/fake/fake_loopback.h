#pragma once
// A scriptable loopback layer for tests. The host reports a mix format the test chose (invalid
// ones too) and plays the packets the test scripted, in any encoding. Any opening step or loop
// call fails on request with the test's text. Nothing runs on its own: packets are pending only
// while a stream is started, and every client of the host reads from the same script.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/loopback_capture.h"

namespace hesk::platform::fake {

// Every call of the layer, for failing one on request.
enum class LoopbackCall {
  Endpoint,
  Activate,
  MixFormat,
  Initialize,
  CaptureClient,
  Start,
  Stop,
  NextPacketSize,
  GetBuffer,
  ReleaseBuffer,
};

struct FakePacket {
  std::uint32_t frames = 0;
  std::vector<std::uint8_t> bytes;  // what get_buffer points at
  bool silent = false;
  bool null_data = false;  // get_buffer hands out a null data pointer
};

// Packets of interleaved samples, little-endian, `channels` to a frame.
FakePacket f32_packet(std::span<const float> samples, std::uint16_t channels);
FakePacket i16_packet(std::span<const std::int16_t> samples, std::uint16_t channels);
// 24-bit values (-2^23 to 2^23 - 1), packed three bytes each.
FakePacket i24_packet(std::span<const std::int32_t> samples, std::uint16_t channels);
FakePacket i32_packet(std::span<const std::int32_t> samples, std::uint16_t channels);
// 24-bit values in the top three bytes of four-byte containers.
FakePacket i24_in_32_packet(std::span<const std::int32_t> samples, std::uint16_t channels);
// Flagged silent; its bytes are loud, so a reader that decodes them anyway is caught.
FakePacket silent_packet(std::uint32_t frames, std::uint16_t block_align);
// Unflagged, with a null data pointer.
FakePacket null_data_packet(std::uint32_t frames);

class FakeLoopbackHost final : public LoopbackHost {
 public:
  explicit FakeLoopbackHost(LoopbackMixFormat format = float_mix_format(48000, 2));
  ~FakeLoopbackHost() override;

  // --- script ---
  void set_mix_format(LoopbackMixFormat format);
  // Every later call of `call` fails with `text`, until cleared.
  void fail(LoopbackCall call, std::string text);
  void clear_failure(LoopbackCall call);
  // Appended to the packets still waiting.
  void script_packets(std::vector<FakePacket> packets);

  // --- what happened ---
  // "endpoint", "activate", "mix_format", "initialize 1000ms", "capture_client", "start", "stop",
  // "get_buffer 480", "release 480", in order (packet-size polls are not listed).
  std::vector<std::string> events() const;
  bool started() const;
  std::size_t packets_waiting() const;
  std::size_t packets_released() const;
  // Clients that have not been destroyed.
  int live_clients() const;

  support::Result<std::unique_ptr<LoopbackEndpoint>> default_playback_endpoint() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace hesk::platform::fake
