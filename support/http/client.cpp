/*
 * Puts the public client calls on top of detail::run_transfer, which does the actual exchange. The
 * constructor fills in the missing clock and environment, so the send methods can use both without
 * checking. send() collects the body through a handler of its own, send_streaming() passes the
 * caller's handler on, and send_async() runs send() as a pool job.
 */
#include "support/http/client.h"

#include "support/base/panic.h"
#include "support/base/result.h"
#include "support/http/detail/transfer.h"

namespace support::http {

HttpClient::HttpClient(HttpServices services, RequestOptions defaults)
    : services_(std::move(services)), defaults_(std::move(defaults)) {
  if (!services_.clock) services_.clock = real_clock();
  if (!services_.env) services_.env = std::make_shared<const Env>(Env::process());
  // Compared after the default is filled in. run_transfer uses the result to choose how far curl's
  // own time-outs lie behind the deadlines.
  real_clock_ = services_.clock == real_clock();
}

HttpResult HttpClient::send(const Request& request, const CancellationToken& cancel) const {
  Response response;
  StreamHandler collect;
  // Capturing the response by reference works because run_transfer blocks until the last piece has
  // been delivered.
  collect.on_chunk = [&response](std::string_view piece) {
    response.body.append(piece);
    return Flow::Continue;
  };
  TRY_ASSIGN(auto end, detail::run_transfer(request, detail::resolve_options(request.options, defaults_),
                                            *services_.env, *services_.clock, real_clock_, collect, cancel));
  response.status = end.head.status;
  response.headers = std::move(end.head.headers);
  response.url = std::move(end.head.url);
  return response;
}

StreamResult HttpClient::send_streaming(const Request& request, const StreamHandler& handler,
                                        const CancellationToken& cancel) const {
  return detail::run_transfer(request, detail::resolve_options(request.options, defaults_), *services_.env,
                              *services_.clock, real_clock_, handler, cancel);
}

JoinHandle<HttpResult> HttpClient::send_async(Request request) const {
  if (!services_.blocking_pool) panic("HttpClient::send_async needs a blocking pool in its services");
  // The job must not own its pool: as the last owner it would destroy the pool on one of the
  // pool's own workers, which cannot join itself.
  HttpClient client = *this;
  client.services_.blocking_pool = nullptr;
  return services_.blocking_pool->spawn_with_token(
      [client = std::move(client), request = std::move(request)](const CancellationToken& token) {
        // The job owns its copies of client and request, so it does not depend on this object
        // still existing.
        return client.send(request, token);
      });
}

}  // namespace support::http
