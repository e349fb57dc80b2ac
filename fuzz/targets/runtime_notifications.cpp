// One text frame of the runtime notification server. A frame reaches the windows only as a
// forwarded event: the status bar is brought up for it and then exactly that event is emitted,
// with the frame's payload (an empty object without one). Every other frame touches nothing.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/backend_client/fake/fake_notification_host.h"
#include "desktop/backend_client/runtime_notifications.h"
#include "fuzz/fuzz_support.h"
#include "support/json/value.h"

FUZZ_ENTRY(runtime_notifications)(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame = tolvane_fuzz::as_text(data, size);
  hesk::backend_client::FakeNotificationHost host;
  hesk::backend_client::handle_server_message(frame, host);
  const auto calls = host.calls();
  if (calls.empty()) return 0;
  FUZZ_CHECK(calls.size() == 2);
  FUZZ_CHECK(calls[0].what == "present" && calls[1].what == "emit");
  FUZZ_CHECK(calls[0].name == calls[1].name);
  const auto parsed = support::json::Value::parse(frame);
  FUZZ_CHECK(parsed.has_value() && parsed->is_object());
  const support::json::Value* type = parsed->find("type");
  FUZZ_CHECK(type != nullptr && type->get_string() != nullptr && *type->get_string() == calls[1].name);
  const support::json::Value* payload = parsed->find("payload");
  FUZZ_CHECK(calls[1].payload == (payload != nullptr ? payload->dump() : std::string("{}")));
  return 0;
}
