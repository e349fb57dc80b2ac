#pragma once
// The site of a browser dictation: the page's host and the browser's executable name go to the
// backend, which counts them in its site usage. Nothing here can affect the dictation.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/backend_client/backend_states.h"
#include "desktop/backend_client/endpoint.h"
#include "support/base/result.h"
#include "support/http/client.h"

namespace hesk::backend_client {

// {"host":...,"target_app":...}, in this order.
std::string site_context_body(std::string_view host, std::string_view target_app);

// POST "/v1/site-context", no time-out; any answer, whatever its status, is success. Error:
// "record site failed: {}".
support::Result<> send_site_context(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                    std::string_view host, std::string_view target_app);

// Reads the foreground browser's host (blocking; none when it cannot be read, or when the
// blocking work that ran it failed).
using BrowserSiteReader = std::function<std::optional<std::string>()>;

// The task the dictation pipeline starts for a browser dictation and never waits for: reads the
// host, copies the endpoint and sends it. Every failure (no host, a
// poisoned or empty backend state, a transport error) ends it without a trace.
void record_site_context(const support::http::HttpClient& client, BackendState& backend, std::string target_app,
                         const BrowserSiteReader& read_active_browser_site);

}  // namespace hesk::backend_client
