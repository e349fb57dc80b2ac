#pragma once
// What the sign-in listener accepts from a connection: the token of a browser sent back to
// "GET /callback?state=...&token=..." on our own port, and nothing from any other request.
//
// Any local program, or a page that finds the port, can reach the listener, so it takes only
// what a browser sent back to us looks like: the method GET, the path exactly "/callback" and a
// Host header naming this listener ("127.0.0.1:{port}" or "localhost:{port}"), which a page
// reaching us under another name (DNS rebinding) cannot forge. Above all the query must carry
// the listener's own random state, which only the sign-in page we opened was given and sends
// back unchanged: without it any page could finish a sign-in the user never started.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hesk::account {

// Whether `bytes` hold a whole request head: a blank line ends it (a line feed, with or without
// a carriage return before it, right after another).
bool request_head_ended(std::string_view bytes);

// The token of a request whose first bytes are `head` (what did not fit is lost),
// sent to the listener on `port` whose state is `state`. The token is the first "token=" piece
// of the query whose value is not blank, with white space around it trimmed and used as written
// otherwise: escapes are not decoded and "+" stays. The first "state=" piece must equal `state`
// exactly (compared in constant time). None for any other request, and for any request when
// `state` is empty.
std::optional<std::string> callback_token(std::string_view head, std::uint16_t port, std::string_view state);

}  // namespace hesk::account
