#pragma once
// A test that runs against its own private PulseAudio server and a host connected to it; it is
// skipped, saying why, where the server program is missing.

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "platform/audio/linux/pulse_audio.h"
#include "support/base/env.h"
#include "testing/pulse/pulse_server.h"
#include "testing/system_parts/skip.h"

namespace hesk::platform::pulse {

class PulseServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = test_pulse::PulseServer::unavailable_reason()) SKIP_WITHOUT_SYSTEM_PART(*reason);
  }

  // Starts the server with `options` and connects `host` to it.
  void start_server(test_pulse::PulseServerOptions options = {}) {
    auto started = test_pulse::PulseServer::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    PulseOptions pulse;
    pulse.server = server->address();
    auto made = make_pulse_audio_host(support::Env::hermetic(), pulse);
    ASSERT_TRUE(made) << made.error() << "\n" << server->log();
    host = std::move(*made);
  }

  std::unique_ptr<test_pulse::PulseServer> server;
  std::shared_ptr<AudioHost> host;
};

}  // namespace hesk::platform::pulse
