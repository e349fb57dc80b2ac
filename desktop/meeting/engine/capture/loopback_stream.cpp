/*
 * Opens a loopback stream on the default output and empties its queue of pending packets on
 * request. open_steps runs the set-up in the order the platform objects depend on each other and
 * returns at the first failure, which open_loopback puts into the caller's wording. The
 * OpenLoopback it yields carries the accepted format along with the reader, so draining can decode
 * each packet without asking the device again.
 */
#include "desktop/meeting/engine/capture/loopback_stream.h"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace hesk::meeting {

namespace {

// The opening steps' own texts; the wrapper goes around them.
support::Result<OpenLoopback> open_steps(platform::LoopbackHost& host, const MixFormatTexts& texts) {
  auto endpoint = host.default_playback_endpoint();
  if (!endpoint) return std::unexpected(fmt::format("default output device lookup failed: {}", endpoint.error()));
  auto client = (*endpoint)->activate();
  if (!client) return std::unexpected(fmt::format("output device activation failed: {}", client.error()));
  auto mix = (*client)->mix_format();
  if (!mix) return std::unexpected(fmt::format("output mix format read failed: {}", mix.error()));
  // Checked before the stream is initialized, so a format that cannot be decoded is refused
  // without setting one up.
  TRY_ASSIGN(LoopbackStreamFormat format, describe_loopback_mix_format(*mix, texts));
  if (auto initialized = (*client)->initialize(kLoopbackBufferMs); !initialized) {
    return std::unexpected(fmt::format("loopback stream set-up failed: {}", initialized.error()));
  }
  auto packets = (*client)->capture_client();
  if (!packets) return std::unexpected(fmt::format("loopback packet reader set-up failed: {}", packets.error()));
  return OpenLoopback{std::move(*client), std::move(*packets), format};
}

}  // namespace

support::Result<OpenLoopback> open_loopback(platform::LoopbackHost& host, const MixFormatTexts& texts,
                                            std::string_view wrapper) {
  auto opened = open_steps(host, texts);
  if (!opened) return std::unexpected(fmt::format(fmt::runtime(wrapper), opened.error()));
  return opened;
}

support::Result<void> drain_loopback_packets(OpenLoopback& stream,
                                             const std::function<void(std::vector<float>)>& on_samples) {
  auto pending = stream.packets->next_packet_size();
  if (!pending) return std::unexpected(fmt::format("system audio packet size read failed: {}", pending.error()));
  // The size only tells whether a packet is waiting; the frame count used below is the packet's
  // own.
  while (*pending != 0) {
    auto packet = stream.packets->get_buffer();
    if (!packet) return std::unexpected(fmt::format("system audio packet read failed: {}", packet.error()));
    // Decoding copies the samples into a new vector, so the receiver may keep them after the
    // buffer is released. An empty packet is not handed on but is still released.
    if (packet->frames != 0) on_samples(decode_loopback_packet(*packet, stream.format));
    if (auto released = stream.packets->release_buffer(packet->frames); !released) {
      return std::unexpected(fmt::format("system audio packet release failed: {}", released.error()));
    }
    // Asked again after each release, so packets that arrive during the loop are read in the same
    // call.
    pending = stream.packets->next_packet_size();
    if (!pending) return std::unexpected(fmt::format("system audio packet size read failed: {}", pending.error()));
  }
  return support::ok();
}

}  // namespace hesk::meeting
