// The sign-in listener's request parser, over whatever a local program or a page sends to its
// port. A token comes only from a GET of "/callback" to this listener that carries the
// listener's state, is never blank, and is text the request holds; another state, or none,
// gives nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/account/oauth_listener_request.h"
#include "fuzz/fuzz_support.h"
#include "support/base/text.h"

namespace {

constexpr std::uint16_t kPort = 48123;
constexpr std::string_view kState = "q7Zt0pState";
constexpr std::string_view kOtherState = "q7Zt0pStatf";

}  // namespace

FUZZ_ENTRY(oauth_callback)(const std::uint8_t* data, std::size_t size) {
  const std::string_view head = tolvane_fuzz::as_text(data, size);
  const auto token = hesk::account::callback_token(head, kPort, kState);
  FUZZ_CHECK(!hesk::account::callback_token(head, kPort, "").has_value());
  if (!token) return 0;
  FUZZ_CHECK(!token->empty());
  FUZZ_CHECK(support::trim(*token) == *token);
  const std::string text = support::from_utf8_lossy(head);
  const std::string_view request_line = std::string_view(text).substr(0, text.find('\n'));
  FUZZ_CHECK(request_line.find("GET") != std::string_view::npos);
  FUZZ_CHECK(request_line.find("/callback?") != std::string_view::npos);
  FUZZ_CHECK(text.find(*token) != std::string::npos);
  FUZZ_CHECK(text.find(std::string("state=") + std::string(kState)) != std::string::npos);
  // The state is what admits the request: a guess one character off is refused.
  FUZZ_CHECK(!hesk::account::callback_token(head, kPort, kOtherState).has_value());
  return 0;
}
