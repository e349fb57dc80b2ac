/*
 * Checks event names against a fixed set of ASCII characters and quotes a refused name in the
 * error.
 */
#include "platform/shell/events.h"

#include "support/base/text.h"

namespace hesk::platform {
namespace {

// Spelled-out ranges do not depend on the locale, and the bytes of non-ASCII characters fail them.
bool allowed_in_event_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
         c == ':' || c == '_';
}

}  // namespace

support::Result<void> check_event_name(std::string_view name) {
  bool valid = !name.empty();
  for (char c : name) valid = valid && allowed_in_event_name(c);
  if (!valid) return std::unexpected("invalid event name: " + support::debug_quote(name));
  return support::ok();
}

}  // namespace hesk::platform
