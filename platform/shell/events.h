#pragma once
// The event bus between the core and the pages. The core emits to every window or to one; pages
// emit to every window and to the core, whose listeners also hear what the core emits to every
// window (so core code can follow the core's own events, as the notch sidecar's forwarding does).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/base/result.h"
#include "support/json/value.h"

namespace hesk::platform {

// Who put an event on the bus.
struct EventSource {
  std::optional<std::string> window;  // the sending page's window label; none for the core
  bool from_core() const { return !window.has_value(); }
  friend bool operator==(const EventSource&, const EventSource&) = default;
};

using EventHandler = std::function<void(const support::json::Value& payload, const EventSource& source)>;

// Names a listener for unlisten(); 0 is never given out.
using ListenerId = std::uint64_t;

// Event names are ASCII letters, digits and "-", "/", ":", "_", at least one of them, so that
// "deep-link://new-url" and "meeting/request-stop" pass. Fails with
// "invalid event name: <quoted name>".
support::Result<void> check_event_name(std::string_view name);

}  // namespace hesk::platform
