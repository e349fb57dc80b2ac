#pragma once
// What the hosts and their devices ask the server about its sources and outputs. Each call holds
// the loop lock for its own duration.

#include <pulse/channelmap.h>
#include <pulse/sample.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/audio/linux/detail/connection.h"
#include "support/base/result.h"

namespace hesk::platform::pulse::detail {

struct SourceSnapshot {
  std::string name;         // the server's name, which streams connect to
  std::string description;  // the friendly name
  pa_sample_spec spec{};
  pa_channel_map map{};
  bool monitor = false;    // the monitor of an output, not a microphone
  bool unplugged = false;  // its active port reports nothing plugged in
};

// An output (a PulseAudio sink) and the source that mirrors what it plays.
struct SinkSnapshot {
  std::string name;
  std::string description;
  std::string monitor_source;  // empty when the sink has none
};

// The server's default source name; none when it has no default.
support::Result<std::optional<std::string>> default_source_name(Connection& connection);
// Every source, in the server's order.
support::Result<std::vector<SourceSnapshot>> list_sources(Connection& connection);
// The source of that name; none when the server has no such source.
support::Result<std::optional<SourceSnapshot>> find_source(Connection& connection, const std::string& name);

// The server's default sink name; none when it has no default.
support::Result<std::optional<std::string>> default_sink_name(Connection& connection);
// The sink of that name; none when the server has no such sink.
support::Result<std::optional<SinkSnapshot>> find_sink(Connection& connection, const std::string& name);

}  // namespace hesk::platform::pulse::detail
