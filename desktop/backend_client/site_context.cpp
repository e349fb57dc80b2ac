/*
 * Reports the site of a browser dictation in one pass: the host is read, the endpoint is taken
 * from the shared backend state, and one JSON POST carries host and application. The first step
 * that yields nothing ends the pass.
 */
#include "desktop/backend_client/site_context.h"

#include "desktop/backend_client/request.h"
#include "support/base/result.h"
#include "support/json/value.h"

namespace hesk::backend_client {

std::string site_context_body(std::string_view host, std::string_view target_app) {
  using support::json::Object;
  return support::json::Value(Object{{"host", host}, {"target_app", target_app}}).dump();
}

support::Result<> send_site_context(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                    std::string_view host, std::string_view target_app) {
  auto request = backend_request(support::http::Method::Post, endpoint, "/v1/site-context");
  request.json_text(site_context_body(host, target_app));
  TRY(send_to_backend(client, request, "record site"));
  return {};
}

// target_app is taken by value, so the task owns its text; client and backend are references and
// must outlive the run.
void record_site_context(const support::http::HttpClient& client, BackendState& backend, std::string target_app,
                         const BrowserSiteReader& read_active_browser_site) {
  std::optional<std::string> host = read_active_browser_site();
  if (!host) return;
  auto endpoint = current_backend_endpoint(backend);
  if (!endpoint) return;
  (void)send_site_context(client, *endpoint, *host, target_app);
}

}  // namespace hesk::backend_client
