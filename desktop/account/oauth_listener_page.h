#pragma once
// The page every request to the sign-in listener gets, whatever it asked for.

#include <string>
#include <string_view>

namespace hesk::account {

// A small dark card telling the user the browser's part is done.
extern const std::string_view kCallbackPageHtml;

// The whole HTTP response: 200, HTML in UTF-8, the page's length in bytes, "Connection: close".
std::string callback_response();

// Writes callback_response() to the connection and shuts down its sending side; a failure ends
// the writing and is not reported.
void write_callback_page(int connection);

}  // namespace hesk::account
