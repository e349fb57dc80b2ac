#pragma once
// Loopback capture through a PulseAudio server: the default output (sink) is the endpoint and
// its monitor source the loopback stream. Each client is its own record stream on the monitor,
// so several can read the same output at once.
//
// The stream runs in the monitor's own sample format when it is one the mix-format descriptor
// can describe (16-, 24- and 32-bit integers, 24 bits in 32-bit containers, 32-bit float; any
// channel count), so nothing is converted; any other format is converted by the server to 32-bit
// float. A server that goes away ends the stream: the next loop call fails with the reason.

#include <memory>

#include "platform/audio/linux/pulse_audio.h"
#include "platform/audio/loopback_capture.h"
#include "support/base/env.h"
#include "support/base/result.h"

namespace hesk::platform::pulse {

// Connects on each request for the default output, so a missing server is reported by that step
// ("could not connect to ...") and a restarted one is picked up. Never starts a server.
std::shared_ptr<LoopbackHost> make_pulse_loopback_host(const support::Env& env, PulseOptions options = {});

}  // namespace hesk::platform::pulse
