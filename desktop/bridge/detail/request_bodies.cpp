/*
 * Turns request bodies into typed values or an error sentence. Each parser first goes through
 * parse_object, so text that is not JSON, or JSON that is not an object, is refused in one place
 * before any field is read. Unknown fields are ignored.
 */
#include "desktop/bridge/detail/request_bodies.h"

#include <algorithm>

namespace hesk::bridge::detail {

using support::json::Value;

const std::string_view kInvalidEventName = "an event name holds only letters, digits, '-', '/', ':' and '_'";

namespace {

support::Result<Value> parse_object(std::string_view body) {
  auto parsed = Value::parse(body);
  if (!parsed) return std::unexpected("the request body is not JSON: " + parsed.error().text());
  if (!parsed->is_object()) return std::unexpected(std::string("the request body is not a JSON object"));
  return std::move(*parsed);
}

// Shared by invoke and call, which differ only in the key that holds the name.
support::Result<NamedCall> parse_named(std::string_view body, std::string_view key) {
  TRY_ASSIGN(Value object, parse_object(body));
  const Value* name = object.find(key);
  if (!name || !name->is_string() || name->get_string()->empty()) {
    return std::unexpected("the request needs \"" + std::string(key) + "\" as a non-empty string");
  }
  NamedCall call;
  call.name = *name->get_string();
  const Value* args = object.find("args");
  // Only a missing "args" becomes an empty object; an explicit null is passed on as null.
  call.args = args ? *args : Value(support::json::Object{});
  return call;
}

}  // namespace

support::Result<NamedCall> parse_invoke(std::string_view body) { return parse_named(body, "command"); }

support::Result<NamedCall> parse_call(std::string_view body) { return parse_named(body, "operation"); }

support::Result<EmitBody> parse_emit(std::string_view body) {
  TRY_ASSIGN(Value object, parse_object(body));
  const Value* event = object.find("event");
  if (!event || !event->is_string()) return std::unexpected(std::string("the request needs \"event\" as a string"));
  // This also refuses the empty string, which the type check above lets through.
  if (!valid_event_name(*event->get_string())) return std::unexpected(std::string(kInvalidEventName));
  EmitBody out;
  out.event = *event->get_string();
  if (const Value* payload = object.find("payload")) out.payload = *payload;
  // A null target means the same as none. An empty string is an error, so it cannot pass for
  // "every window".
  if (const Value* target = object.find("target"); target && !target->is_null()) {
    if (!target->is_string() || target->get_string()->empty()) {
      return std::unexpected(std::string("\"target\" must be a window label or null"));
    }
    out.target = *target->get_string();
  }
  return out;
}

support::Result<void> parse_stream_request(std::string_view body) {
  // The fields are not looked at; only the shape of the body counts.
  TRY(parse_object(body));
  return {};
}

bool valid_event_name(std::string_view name) {
  // Plain ranges instead of isalnum keep the answer independent of the locale: "app:ready/1"
  // passes, while a space, a dot or any byte of a non-ASCII letter fails.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

}  // namespace hesk::bridge::detail
