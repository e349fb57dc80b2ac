#pragma once
// The bodies of the bridge's requests, read strictly; every error is the sentence of a 400.

#include <optional>
#include <string>
#include <string_view>

#include "support/base/result.h"
#include "support/json/value.h"

namespace hesk::bridge::detail {

struct NamedCall {
  std::string name;
  support::json::Value args;  // an empty object when the body has none
};

// {"command": text, "args": any}
support::Result<NamedCall> parse_invoke(std::string_view body);
// {"operation": text, "args": any}
support::Result<NamedCall> parse_call(std::string_view body);

struct EmitBody {
  std::string event;
  support::json::Value payload;       // null when the body has none
  std::optional<std::string> target;  // none: every window
};

// {"event": name, "payload": any, "target": label or null}
support::Result<EmitBody> parse_emit(std::string_view body);

// Any JSON object.
support::Result<void> parse_stream_request(std::string_view body);

// Letters, digits and "-/:_", at least one: what every event name of the catalogue is made of.
bool valid_event_name(std::string_view name);

extern const std::string_view kInvalidEventName;

}  // namespace hesk::bridge::detail
