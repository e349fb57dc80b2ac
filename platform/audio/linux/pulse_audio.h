#pragma once
// Microphone capture through a PulseAudio server (PipeWire's PulseAudio server speaks the same
// protocol). Every input is a PulseAudio source; monitors of outputs are not microphones and are
// left out, both as the default and in the listing. Friendly names are the sources' descriptions.
//
// Streams run on the connection's own event thread: the data and error callbacks run there.
// The server converts samples to whatever format a stream asks for, so a stream may run in any
// of the formats streams carry, whatever the source's own format.
//
// A server that goes away (it crashed or was restarted) ends every stream with a DeviceLost
// error; the host connects afresh on its next query, so a restarted server is picked up.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/input_device.h"
#include "support/base/env.h"
#include "support/base/result.h"
#include "support/time/clock.h"

namespace hesk::platform::pulse {

// How long one request to the server (connecting, a query, opening or starting a stream) may
// take. A local server answers in milliseconds; a server that accepts and then says nothing
// must not hang a recording start.
inline constexpr std::chrono::seconds kRequestTimeout{5};

struct PulseOptions {
  // The server to use, in PULSE_SERVER's form ("unix:/run/user/1000/pulse/native"). None: the
  // environment's PULSE_SERVER, else the client library's own search.
  std::optional<std::string> server;
  std::string client_name = "Tolvane";
  std::shared_ptr<support::Clock> clock = support::real_clock();
  std::chrono::steady_clock::duration request_timeout = kRequestTimeout;
};

// Connects to the server once, so a missing server is reported here with a sentence that says
// which server and why ("could not connect to the PulseAudio server at unix:...: Connection
// refused"). Never starts a server.
support::Result<std::shared_ptr<AudioHost>> make_pulse_audio_host(const support::Env& env, PulseOptions options = {});

}  // namespace hesk::platform::pulse
