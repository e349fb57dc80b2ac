#pragma once
// The fake workspace server's browser sign-in: the page the desktop program opens
// ("/auth/lark?callback_port={port}&state={state}"), which signs in with the account's e-mail and
// password, and where the browser goes once that worked: back to the program's loopback listener
// ("http://127.0.0.1:{port}/callback?state={state}&token={token}"), or, when the program gave no
// port, a page that shows the token to paste.

#include <optional>
#include <string>
#include <string_view>

namespace fake_workspace {

// What the sign-in page carries from its opening to its submission.
struct SignInRequest {
  std::string callback_port;  // as given; empty when the program had no listener
  std::string state;          // as given, handed back unchanged
};

// The sign-in form; `error` (when not empty) is shown above it. Every given value is escaped.
std::string sign_in_page(const SignInRequest& request, std::string_view error);

// The page that shows the token, for a sign-in without a callback port.
std::string token_page(std::string_view token);

// The loopback callback of a sign-in: always on 127.0.0.1, so no request can send the browser,
// and the token with it, anywhere else. None when the port is not a port number.
std::optional<std::string> callback_address(const SignInRequest& request, std::string_view token);

// The port as a number from 1 to 65535; none for anything else (signs, blanks, leading zeros
// included).
std::optional<int> port_number(std::string_view text);

}  // namespace fake_workspace
