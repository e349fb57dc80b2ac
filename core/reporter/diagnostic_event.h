#pragma once
// One line of the diagnostics queue: the event as compact JSON with its members in key order.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/app_version.h"
#include "core/reporter/diagnostic_severity.h"
#include "support/json/value.h"
#include "support/time/clock.h"

namespace hesk::core {

// What the build fixes about every event.
inline constexpr std::string_view kDiagnosticsOs = "linux";
inline constexpr std::string_view kDiagnosticsArch = "x86_64";

struct DiagnosticEvent {
  std::string event_type;
  DiagnosticSeverity severity = DiagnosticSeverity::Info;
  std::string channel;
  std::string phase;
  std::uint64_t seq = 0;
  std::uint64_t ts = 0;
  support::json::Value context;
};

// Whole seconds since 1970 on the wall clock; 0 for an earlier reading.
std::uint64_t unix_seconds(support::WallTime wall);

// The event's ten members as one compact JSON line without the line feed.
std::string diagnostic_event_line(const DiagnosticEvent& event);

}  // namespace hesk::core
