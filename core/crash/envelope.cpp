#include "core/crash/envelope.h"

#include "support/json/value.h"

namespace hesk::core {

std::string encode_envelope(const CrashEvent& event, support::WallTime sent_at) {
  using support::json::Object;
  using support::json::Order;
  using support::json::Style;
  using support::json::Value;

  std::string payload = crash_event_to_json(event).dump(Style::compact, Order::sorted);
  Value header = Object{{"event_id", event.event_id}, {"sent_at", rfc3339_millis(sent_at)}};
  Value item = Object{{"length", payload.size()}, {"type", "event"}};

  std::string out = header.dump(Style::compact, Order::sorted);
  out += '\n';
  out += item.dump(Style::compact, Order::sorted);
  out += '\n';
  out += payload;
  out += '\n';
  return out;
}

}  // namespace hesk::core
