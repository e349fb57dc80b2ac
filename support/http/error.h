#pragma once
// The HTTP client's error: what went wrong, for which URL, in a sentence. A status outside
// 2xx is not an error of the transport; error_for_status() turns one into an error for the
// callers that want that.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/base/error_value.h"
#include "support/http/response.h"
#include "support/time/clock.h"

namespace support::http {

enum class HttpErrorKind : std::uint8_t {
  InvalidRequest = 0,    // bad URL, header or option: nothing was sent
  Connect = 1,           // the host could not be resolved or reached
  Timeout = 2,           // a deadline of the request passed (see timeout_phase)
  TooManyRedirects = 3,  // more redirects than the policy allows
  Tls = 4,               // handshake or certificate failure
  Body = 5,              // the connection failed while the response body was arriving
  Decode = 6,            // the response arrived but could not be decoded
  Status = 7,            // made by error_for_status from a 4xx or 5xx response
  Other = 8,             // anything else (closed without a reply, a protocol error...)
  Cancelled = 9,         // the caller's cancellation token fired
  Redirect = 10,         // a redirect the client will not follow (see detail/redirect.h)
};

// Which deadline passed.
enum class TimeoutPhase : std::uint8_t { Connect = 0, Read = 1, Total = 2 };

class HttpError : public support::ErrorValue<HttpError, HttpErrorKind> {
 public:
  static HttpError invalid_request(std::string url, std::string detail);
  static HttpError connect(std::string url, std::string detail);
  static HttpError timeout(std::string url, TimeoutPhase phase, Duration after);
  static HttpError too_many_redirects(std::string url, std::size_t limit);
  static HttpError tls(std::string url, std::string detail);
  static HttpError body(std::string url, std::string detail);
  static HttpError decode(std::string url, std::string detail);
  static HttpError status(const Response& response);
  static HttpError other(std::string url, std::string detail);
  static HttpError cancelled(std::string url);
  // `url` answered with a redirect to `target` that is not followed, for `reason`.
  static HttpError redirect_refused(std::string url, std::string target, std::string reason);

  // The URL as requested, with any user name and password removed.
  const std::string& url() const { return url_; }
  // The lower layer's description (empty for kinds that have none).
  const std::string& detail() const { return detail_; }

  bool is_timeout() const { return kind() == HttpErrorKind::Timeout; }
  // A failure to reach the server: refused, unresolved, or the connect deadline passed.
  bool is_connect() const;
  bool is_status() const { return kind() == HttpErrorKind::Status; }
  bool is_cancelled() const { return kind() == HttpErrorKind::Cancelled; }
  std::optional<TimeoutPhase> timeout_phase() const { return phase_; }
  // Status errors: the status code and the response body.
  std::optional<int> status_code() const { return status_; }
  const std::string& response_body() const { return body_; }

  // One sentence, starting in lower case so it reads well after "… failed: ".
  std::string display() const;
  std::string debug() const;

 private:
  HttpError(HttpErrorKind kind, std::string url, std::string detail);

  std::string url_;
  std::string detail_;
  std::optional<TimeoutPhase> phase_;
  Duration after_{};
  std::size_t redirect_limit_ = 0;
  std::string redirect_target_;
  std::optional<int> status_;
  std::string body_;
};

// The response itself when its status is below 400; a Status error for 4xx and 5xx.
std::expected<Response, HttpError> error_for_status(Response response);

// `url` without the user name and password of its authority.
std::string redact_url(std::string_view url);

// "30 s", "1.5 s", "250 ms".
std::string describe_duration(Duration d);

}  // namespace support::http
