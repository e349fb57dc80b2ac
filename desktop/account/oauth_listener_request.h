#pragma once
// What the sign-in listener accepts from a connection: the token of a browser sent back to
// "GET /callback?token=..." on our own port, and nothing from any other request.
//
// Any local program, or a page that finds the port, can reach the listener, so it takes only
// what a browser sent back to us looks like: the method GET, the path exactly "/callback" and a
// Host header naming this listener ("127.0.0.1:{port}" or "localhost:{port}"), which a page
// reaching us under another name (DNS rebinding) cannot forge. That still cannot tell a
// browser from a local program; only a value that the workspace server's sign-in page sends
// back unchanged could, and that page is not ours.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hesk::account {

// The token of a request whose first bytes are `head` (one read; what did not fit is lost),
// sent to the listener on `port`. The token is the first "token=" piece of the query whose value
// is not blank, with white space around it trimmed and used as written otherwise: escapes are
// not decoded and "+" stays. None for any other request.
std::optional<std::string> callback_token(std::string_view head, std::uint16_t port);

}  // namespace hesk::account
