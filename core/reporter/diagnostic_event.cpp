#include "core/reporter/diagnostic_event.h"

#include <chrono>

namespace hesk::core {

std::uint64_t unix_seconds(support::WallTime wall) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::string diagnostic_event_line(const DiagnosticEvent& event) {
  namespace json = support::json;
  json::Object object;
  object.reserve(10);
  object.append_unchecked("app_version", json::Value(kHeskVersion));
  object.append_unchecked("arch", json::Value(kDiagnosticsArch));
  object.append_unchecked("channel", json::Value(event.channel));
  object.append_unchecked("context", event.context);
  object.append_unchecked("event_type", json::Value(event.event_type));
  object.append_unchecked("os", json::Value(kDiagnosticsOs));
  object.append_unchecked("phase", json::Value(event.phase));
  object.append_unchecked("seq", json::Value(event.seq));
  object.append_unchecked("severity", json::Value(severity_text(event.severity)));
  object.append_unchecked("ts", json::Value(event.ts));
  // Sorted order also reaches every object nested in the caller's context.
  return json::Value(std::move(object)).dump(json::Style::compact, json::Order::sorted);
}

}  // namespace hesk::core
