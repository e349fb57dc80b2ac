/*
 * Chooses which server a host talks to and hands out one shared connection to it, opening a new
 * one under the mutex when the current one is no longer ready.
 */
#include "platform/audio/linux/detail/link.h"

#include <optional>
#include <string>
#include <utility>

#include "platform/audio/linux/pulse_audio.h"

namespace hesk::platform::pulse::detail {

ConnectionSettings Link::settings_for(const support::Env& env, PulseOptions options) {
  ConnectionSettings settings;
  settings.server = options.server;
  if (!settings.server) {
    if (std::optional<std::string> from_env = env.get("PULSE_SERVER"); from_env && !from_env->empty()) {
      settings.server = std::move(from_env);
    }
  }
  settings.client_name = std::move(options.client_name);
  settings.clock = options.clock ? std::move(options.clock) : support::real_clock();
  settings.request_timeout = options.request_timeout;
  return settings;
}

support::Result<std::shared_ptr<Connection>> Link::connection() {
  std::lock_guard lock(mutex_);
  if (current_) {
    Connection::Lock loop(*current_);
    if (current_->ready()) return current_;
  }
  // The loop lock's scope has ended by here, which matters because dropping the last reference
  // stops the loop thread. If opening fails, current_ stays empty and the next call tries again.
  current_.reset();
  TRY_ASSIGN(current_, Connection::open(settings_));
  return current_;
}

}  // namespace hesk::platform::pulse::detail
