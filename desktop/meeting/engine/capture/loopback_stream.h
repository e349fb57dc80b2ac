#pragma once
// Opening a loopback stream on the default output and polling it, as both loopback readers (the
// system-audio track and the echo gate's speaker reference) do; only their wording differs.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "desktop/meeting/engine/capture/loopback_format.h"
#include "platform/audio/loopback_capture.h"
#include "support/base/result.h"

namespace hesk::meeting {

// The stream's buffer: capture survives stalls of the reading thread up to this long.
inline constexpr std::uint32_t kLoopbackBufferMs = 1000;

// An opened stream: the reader is declared last so it goes first, as the client requires.
struct OpenLoopback {
  std::unique_ptr<platform::LoopbackClient> client;
  std::unique_ptr<platform::LoopbackPackets> packets;
  LoopbackStreamFormat format;
};

// The endpoint, its client, the mix format (checked in `texts`' words), the 1-second stream and
// its reader; every failure wrapped in `wrapper` (a format string with one field).
support::Result<OpenLoopback> open_loopback(platform::LoopbackHost& host, const MixFormatTexts& texts,
                                            std::string_view wrapper);

// Reads every pending packet, hands each one's mono samples to `on_samples` and releases it.
// Fails with "system audio packet size read failed: {}", "system audio packet read failed: {}" or
// "system audio packet release failed: {}".
support::Result<void> drain_loopback_packets(OpenLoopback& stream,
                                             const std::function<void(std::vector<float>)>& on_samples);

}  // namespace hesk::meeting
