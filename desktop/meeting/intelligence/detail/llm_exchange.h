#pragma once
// One meeting language-model request with its retries: up to three attempts, the later ones only
// after a transport failure, a 429 or a 5xx, each after its pause on the clock. A 2xx reply ends
// the attempts whatever its body holds; its body goes to the caller's sink as it arrives.

#include <functional>
#include <string>
#include <string_view>

#include "support/base/result.h"
#include "support/http/client.h"
#include "support/time/clock.h"

namespace hesk::meeting::detail {

struct LlmExchangeTexts {
  std::string_view errored_warning;    // a transport failure that will be retried
  std::string_view transient_warning;  // a status that will be retried
  std::string_view timeout_hint;       // after the last attempt timed out
};

// Receives the body of the 2xx reply; Stop ends the transfer.
using LlmBodySink = std::function<support::http::Flow(std::string_view piece)>;

// The end of the 2xx reply's body (a failure there included: that reply is never retried), or the
// user's text for the final transport failure or error status. `credential` is the value of the
// request's authorization header: an error body quoting it, or any key-shaped token, is masked
// before it becomes that text.
support::Result<support::http::StreamResult> exchange_with_retries(
    const support::http::HttpClient& client, const support::http::Request& request, std::string_view provider,
    std::string_view credential, const LlmExchangeTexts& texts, support::Clock& clock, const LlmBodySink& sink);

}  // namespace hesk::meeting::detail
