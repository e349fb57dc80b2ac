#pragma once
// The connection a host and everything it hands out share. A connection the server has dropped
// is replaced on the next request; streams keep the connection they were opened on.

#include <memory>
#include <mutex>

#include "platform/audio/linux/detail/connection.h"
#include "support/base/env.h"
#include "support/base/result.h"

namespace hesk::platform::pulse {
struct PulseOptions;
}

namespace hesk::platform::pulse::detail {

class Link {
 public:
  explicit Link(ConnectionSettings settings) : settings_(std::move(settings)) {}

  // The settings a host connects with: the options' server, else PULSE_SERVER from `env`.
  static ConnectionSettings settings_for(const support::Env& env, PulseOptions options);

  // The current connection, opened afresh when there is none or the server dropped it.
  support::Result<std::shared_ptr<Connection>> connection();

 private:
  ConnectionSettings settings_;
  std::mutex mutex_;
  std::shared_ptr<Connection> current_;
};

}  // namespace hesk::platform::pulse::detail
