// The assistant server's answers besides the chat stream: the thread list and one thread's
// messages (any JSON value, then the walk to the last answer) and the body of a refused chat. A
// refusal always names something, and its body's own "error" string when that names anything.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/assistant/kelo_threads.h"
#include "desktop/backend_client/assistant_routes.h"
#include "fuzz/fuzz_support.h"
#include "support/base/text.h"

namespace bc = hesk::backend_client;

FUZZ_ENTRY(assistant_replies)(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = tolvane_fuzz::as_text(data, size);
  auto reply = bc::read_assistant_reply(body);
  if (reply) {
    (void)hesk::assistant::last_assistant_content(*reply);
  } else {
    FUZZ_CHECK(reply.error().starts_with("bad response: "));
  }

  const int status = 400 + (size > 0 ? data[0] % 200 : 0);
  const std::string refusal = bc::assistant_refusal_text(status, body);
  FUZZ_CHECK(!support::trim(refusal).empty());
  if (support::trim(body).empty()) FUZZ_CHECK(refusal == "Kelo error (" + std::to_string(status) + ")");
  if (reply) {
    const support::json::Value* error = reply->find("error");
    const auto text = error ? error->as_string() : std::nullopt;
    if (text && !support::trim(*text).empty()) FUZZ_CHECK(refusal == *text);
  }
  return 0;
}
