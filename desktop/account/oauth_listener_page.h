#pragma once
// The page every request to the sign-in listener gets: one that says the sign-in is connected
// when the request carried our token, and one that says it did not complete for any other.

#include <string>
#include <string_view>

namespace hesk::account {

enum class CallbackOutcome {
  Connected,  // the token arrived: the browser's part is done
  Refused,    // a request without a usable token or the listener's state: nothing was signed in
};

// A small dark card telling the user what became of the sign-in.
std::string callback_page_html(CallbackOutcome outcome);

// The whole HTTP response: 200 for a connection, 400 for a refusal; HTML in UTF-8, the page's
// length in bytes, "Connection: close".
std::string callback_response(CallbackOutcome outcome);

// Writes callback_response(outcome) to the connection and shuts down its sending side; a failure
// ends the writing and is not reported.
void write_callback_page(int connection, CallbackOutcome outcome);

}  // namespace hesk::account
