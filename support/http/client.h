#pragma once
// The HTTP client. It holds no connection between requests and no global state: each request
// is one exchange, with its deadlines on the injected clock and its proxy settings read from
// the injected environment. Safe to use from several threads at once.
//
//   HttpClient client({clock, env});
//   auto reply = client.send(Request::post(url).json_text(body).timeout(std::chrono::seconds(10)));
//   if (!reply) return support::request_failed("voice/polish", reply.error().display());
//
//   auto pending = client.send_async(Request::get(url));  // on the services' blocking pool
//   auto joined = pending.join();  // std::expected<HttpResult, TaskError>

#include <expected>
#include <memory>

#include "support/base/env.h"
#include "support/http/error.h"
#include "support/http/request.h"
#include "support/http/response.h"
#include "support/http/stream.h"
#include "support/runtime/cancellation.h"
#include "support/runtime/join_handle.h"
#include "support/runtime/worker_pool.h"
#include "support/time/clock.h"

namespace support::http {

struct HttpServices {
  std::shared_ptr<Clock> clock = nullptr;               // null: the real clock
  std::shared_ptr<const Env> env = nullptr;             // null: the process environment
  std::shared_ptr<WorkerPool> blocking_pool = nullptr;  // where send_async runs; needed only there
};

using HttpResult = std::expected<Response, HttpError>;
using StreamResult = std::expected<StreamEnd, HttpError>;

class HttpClient {
 public:
  explicit HttpClient(HttpServices services, RequestOptions defaults = {});

  // Blocks until the whole response has arrived or the request failed. Any status is a
  // response; see error_for_status() for treating 4xx and 5xx as errors. Cancelling `cancel`
  // ends the request at once with a Cancelled error.
  HttpResult send(const Request& request, const CancellationToken& cancel = {}) const;

  // Blocks while the handler receives the head and then the body as it arrives. A failure
  // after some pieces were delivered (the connection dropped) is still an error.
  StreamResult send_streaming(const Request& request, const StreamHandler& handler,
                              const CancellationToken& cancel = {}) const;

  // send() on the blocking pool of the services (panics when there is none). The handle's
  // cancel() cancels the request.
  JoinHandle<HttpResult> send_async(Request request) const;

  const RequestOptions& defaults() const { return defaults_; }
  const HttpServices& services() const { return services_; }

 private:
  HttpServices services_;
  RequestOptions defaults_;
  bool real_clock_ = false;
};

}  // namespace support::http
