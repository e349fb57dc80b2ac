/*
 * Builds the HTTP client's error values and turns them into text. The factories share one private
 * constructor, which strips credentials from the URL, and some then fill in fields that only their
 * kind uses: a timeout's phase and duration, a redirect limit or target, a status and body.
 * display() chooses its sentence by kind and reads those same fields, so a new kind needs a
 * factory, a case there and a case in kind_name(). error_for_status() leads from a received
 * response to a Status error.
 */
#include "support/http/error.h"

#include <chrono>

#include <fmt/format.h>

namespace support::http {

namespace {

std::string_view kind_name(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::InvalidRequest: return "InvalidRequest";
    case HttpErrorKind::Connect: return "Connect";
    case HttpErrorKind::Timeout: return "Timeout";
    case HttpErrorKind::TooManyRedirects: return "TooManyRedirects";
    case HttpErrorKind::Tls: return "Tls";
    case HttpErrorKind::Body: return "Body";
    case HttpErrorKind::Decode: return "Decode";
    case HttpErrorKind::Status: return "Status";
    case HttpErrorKind::Other: return "Other";
    case HttpErrorKind::Cancelled: return "Cancelled";
    case HttpErrorKind::Redirect: return "Redirect";
  }
  return "Unknown";
}

}  // namespace

std::string redact_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::size_t authority_start = scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string_view authority = url.substr(authority_start, authority_end - authority_start);
  // The last '@' ends the user information, so a password that itself holds an '@' is removed
  // whole: "u:p@q@host" leaves "host".
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority_start));
  out += authority.substr(at + 1);
  out += url.substr(authority_end);
  return out;
}

std::string describe_duration(Duration d) {
  using namespace std::chrono;
  // Anything finer than a millisecond is cut off here, not rounded.
  auto ms = duration_cast<milliseconds>(d).count();
  if (ms < 1000) return fmt::format("{} ms", ms);
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  // 1500 ms gives "1.500", then "1.5". Whole seconds have already returned above, so one of the
  // three decimals is nonzero and the loop stops before it reaches the point.
  std::string text = fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0);
  while (text.back() == '0') text.pop_back();
  return text + " s";
}

HttpError::HttpError(HttpErrorKind kind, std::string url, std::string detail)
    : ErrorValue(kind), url_(redact_url(url)), detail_(std::move(detail)) {}

HttpError HttpError::invalid_request(std::string url, std::string detail) {
  return HttpError(HttpErrorKind::InvalidRequest, std::move(url), std::move(detail));
}
HttpError HttpError::connect(std::string url, std::string detail) {
  return HttpError(HttpErrorKind::Connect, std::move(url), std::move(detail));
}
HttpError HttpError::timeout(std::string url, TimeoutPhase phase, Duration after) {
  HttpError error(HttpErrorKind::Timeout, std::move(url), {});
  error.phase_ = phase;
  error.after_ = after;
  return error;
}
HttpError HttpError::too_many_redirects(std::string url, std::size_t limit) {
  HttpError error(HttpErrorKind::TooManyRedirects, std::move(url), {});
  error.redirect_limit_ = limit;
  return error;
}
HttpError HttpError::tls(std::string url, std::string detail) {
  return HttpError(HttpErrorKind::Tls, std::move(url), std::move(detail));
}
HttpError HttpError::body(std::string url, std::string detail) {
  return HttpError(HttpErrorKind::Body, std::move(url), std::move(detail));
}
HttpError HttpError::decode(std::string url, std::string detail) {
  return HttpError(HttpErrorKind::Decode, std::move(url), std::move(detail));
}
// Copies the body as well as the status, so the error stays usable after the response is gone. The
// detail stays empty, and display() prints the status but not the body.
HttpError HttpError::status(const Response& response) {
  HttpError error(HttpErrorKind::Status, response.url, {});
  error.status_ = response.status;
  error.body_ = response.body;
  return error;
}
HttpError HttpError::other(std::string url, std::string detail) {
  return HttpError(HttpErrorKind::Other, std::move(url), std::move(detail));
}
HttpError HttpError::cancelled(std::string url) { return HttpError(HttpErrorKind::Cancelled, std::move(url), {}); }
HttpError HttpError::redirect_refused(std::string url, std::string target, std::string reason) {
  HttpError error(HttpErrorKind::Redirect, std::move(url), std::move(reason));
  // The constructor redacts only the first URL, so the target needs its own pass before display()
  // prints it.
  error.redirect_target_ = redact_url(target);
  return error;
}

// A timeout counts only in its Connect phase; one in the Read or Total phase does not.
bool HttpError::is_connect() const {
  return kind() == HttpErrorKind::Connect || (kind() == HttpErrorKind::Timeout && phase_ == TimeoutPhase::Connect);
}

std::string HttpError::display() const {
  switch (kind()) {
    case HttpErrorKind::InvalidRequest: return fmt::format("invalid request for {}: {}", url_, detail_);
    case HttpErrorKind::Connect: return fmt::format("could not connect to {}: {}", url_, detail_);
    case HttpErrorKind::Timeout:
      // An unset phase reads as Total, whose case breaks out to the general sentence below the
      // inner switch.
      switch (phase_.value_or(TimeoutPhase::Total)) {
        case TimeoutPhase::Connect:
          return fmt::format("connecting to {} timed out after {}", url_, describe_duration(after_));
        case TimeoutPhase::Read:
          return fmt::format("request to {} timed out: no data for {}", url_, describe_duration(after_));
        case TimeoutPhase::Total: break;
      }
      return fmt::format("request to {} timed out after {}", url_, describe_duration(after_));
    case HttpErrorKind::TooManyRedirects:
      return fmt::format("too many redirects (more than {}) from {}", redirect_limit_, url_);
    case HttpErrorKind::Tls: return fmt::format("TLS failure with {}: {}", url_, detail_);
    case HttpErrorKind::Body: return fmt::format("reading the response body from {} failed: {}", url_, detail_);
    case HttpErrorKind::Decode: return fmt::format("could not decode the response from {}: {}", url_, detail_);
    case HttpErrorKind::Status: return fmt::format("HTTP status {} from {}", status_text(status_.value_or(0)), url_);
    case HttpErrorKind::Other: return fmt::format("request to {} failed: {}", url_, detail_);
    case HttpErrorKind::Cancelled: return fmt::format("request to {} was cancelled", url_);
    case HttpErrorKind::Redirect:
      return fmt::format("refused the redirect from {} to {}: {}", url_, redirect_target_, detail_);
  }
  return fmt::format("request to {} failed", url_);
}

std::string HttpError::debug() const {
  return fmt::format("HttpError {{ kind: {}, url: {}, detail: {}, display: {} }}", kind_name(kind()), url_, detail_,
                     display());
}

std::expected<Response, HttpError> error_for_status(Response response) {
  // The limit is 400, so a 304 is handed back as a normal response while a 404 becomes an error.
  if (response.status >= 400) return std::unexpected(HttpError::status(response));
  return response;
}

}  // namespace support::http
