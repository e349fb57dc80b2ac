/*
 * Carries out an exchange with curl, one Transfer object for each hop. run_transfer loops over the
 * hops and asks redirected_request for the next request until a final answer or an error comes.
 * Inside a hop, run() drives a curl multi handle, whose callbacks feed the head parser and the
 * caller's handler on the same thread. Timers on the injected clock and the cancellation token
 * only set atomic flags and wake the loop, which then decides how the hop ends. The total deadline
 * spans all hops, while the connect and read deadlines start anew with each.
 */
#include "support/http/detail/transfer.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <variant>

#include "support/base/catch_all.h"
#include "support/base/result.h"
#include "support/http/detail/head_parser.h"
#include "support/http/detail/proxy.h"
#include "support/http/detail/redirect.h"

namespace support::http::detail {

namespace {

using namespace std::chrono_literals;

// Bound on one wait inside curl; a deadline on the clock wakes the wait sooner.
constexpr int kPollSliceMs = 1000;
// curl's own time-outs stand behind the clock's deadlines, only so that a transfer cannot run
// forever if a wake-up were ever lost. On a test clock, real time has nothing to do with the
// deadlines, so the net is set far out of the way.
constexpr Duration kRealClockSafetyMargin = 30s;
constexpr Duration kOtherClockSafetyMargin = 10min;

void ensure_curl_global() {
  // The one process-wide initialisation curl needs before any handle exists.
  static std::once_flag once;
  // call_once makes other threads wait until the first one has finished the initialisation, so no
  // handle is created halfway through it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long to_curl_ms(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // curl reads 0 as "no limit given", so a duration under one millisecond is rounded up to 1 and
  // does not lose its bound.
  return ms < 1 ? 1L : static_cast<long>(ms);
}

// The parts of a checked URL that choose_proxy needs, with the host free of IPv6 brackets.
struct Target {
  std::string scheme;
  std::string host;
};

std::expected<Target, HttpError> parse_target(const std::string& url) {
  // c_str() would end at the NUL and curl would see a shorter URL than the caller gave.
  if (url.find('\0') != std::string::npos) {
    return std::unexpected(HttpError::invalid_request(url, "the URL contains a NUL byte"));
  }
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::unexpected(HttpError::other(url, "out of memory"));
  Target target;
  CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  char* part = nullptr;
  if (rc == CURLUE_OK && curl_url_get(parsed, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    target.scheme = part;
    curl_free(part);
    part = nullptr;
  }
  if (rc == CURLUE_OK && curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    target.host = part;
    curl_free(part);
  }
  // Released before the result is judged, so each return below leaves nothing behind.
  curl_url_cleanup(parsed);
  if (rc != CURLUE_OK) {
    return std::unexpected(
        HttpError::invalid_request(url, std::string("not a valid URL (") + curl_url_strerror(rc) + ")"));
  }
  if (target.scheme != "http" && target.scheme != "https") {
    return std::unexpected(
        HttpError::invalid_request(url, "the scheme \"" + target.scheme + "\" is not http or https"));
  }
  // curl hands out IPv6 hosts in brackets, while choose_proxy expects them without: "[::1]"
  // becomes "::1".
  if (target.host.starts_with('[') && target.host.ends_with(']')) {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  return target;
}

bool is_token_char(unsigned char c) {
  // Leaves out control characters, the blank, DEL and, since the byte is unsigned, everything from
  // 128 up.
  if (c <= 32 || c >= 127) return false;
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  return kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool has_line_break(std::string_view text) {
  // The length 3 is given because the set holds a NUL; without it the view would end before that
  // NUL and only CR and LF would be looked for.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Names and values are later joined into one C string for each header line. A line break in a
// value would begin another line, and a NUL would cut the text short, so both are refused here.
std::expected<void, HttpError> check_header(const std::string& url, std::string_view name, std::string_view value) {
  if (name.empty()) return std::unexpected(HttpError::invalid_request(url, "a header has no name"));
  for (unsigned char c : name) {
    if (!is_token_char(c)) {
      return std::unexpected(
          HttpError::invalid_request(url, "the header name \"" + std::string(name) + "\" is not valid"));
    }
  }
  if (has_line_break(value)) {
    return std::unexpected(HttpError::invalid_request(
        url, "the value of header \"" + std::string(name) + "\" contains a line break or NUL"));
  }
  return {};
}

bool is_tls_error(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT: return true;
    default: return false;
  }
}

// One hop of an exchange: either the final answer (delivered to the handler) or a redirect to
// follow, whose head and body the handler never sees.
struct Hop {
  // Filled in only for the final answer; when redirect_to is set it stays empty.
  StreamEnd end;
  int redirect_status = 0;
  std::optional<std::string> redirect_to;  // absolute; none for the final answer
};

// Owns the curl handles and the state of a single hop. It keeps references to its arguments, so
// they must outlive it, and run() is meant for one call, since nothing is reset afterwards.
class Transfer {
 public:
  // `started` is when the exchange's first hop began: the total deadline counts from there.
  Transfer(const Request& request, const EffectiveOptions& options, const Env& env, Clock& clock, bool real_clock,
           const StreamHandler& handler, const CancellationToken& cancel, SteadyTime started)
      : request_(request),
        options_(options),
        env_(env),
        clock_(clock),
        real_clock_(real_clock),
        handler_(handler),
        cancel_(cancel),
        exchange_start_(started) {}

  ~Transfer() {
    // The easy handle has to leave the multi handle before it is cleaned up. The form and the
    // header list go after it, because it points to them until then. Any of these may still be
    // null when run() returned early.
    if (added_) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    curl_mime_free(mime_);
    curl_slist_free_all(header_list_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  // curl holds `this` as the user pointer of its callbacks, so the object must stay where it is.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  std::expected<Hop, HttpError> run();

  // Called from curl's callbacks, on the thread running run().
  std::size_t on_header(std::string_view line);
  // Returns the piece's size to go on; anything else makes curl abort the transfer.
  std::size_t on_body(std::string_view piece);
  void on_connected() { connected_ = true; }
  void on_callback_failed() { callback_failed_ = true; }
  // Reads the optional without a check: ssl_ctx_callback is its one caller and is installed only
  // when the option is set.
  const std::string& extra_ca_file() const { return *options_.extra_ca_file; }

 private:
  std::expected<void, HttpError> configure(const Target& target);
  std::expected<void, HttpError> configure_body();
  std::expected<void, HttpError> configure_headers();
  Flow deliver_head();
  // This answer is a redirect the client follows itself.
  bool is_followed_redirect();
  std::optional<std::string> redirect_target() const;
  HttpError map_error(CURLcode code) const;
  TimerHandle arm(SteadyTime at, std::atomic<bool>& flag);

  template <class T>
  void set(CURLoption option, T value) {
    // Remembers the first failure only, so the configure methods can set option after option and
    // configure() checks once at the end. An option set after that check would fail unnoticed.
    CURLcode rc = curl_easy_setopt(easy_, option, value);
    if (rc != CURLE_OK && setup_failure_ == CURLE_OK) setup_failure_ = rc;
  }

  const Request& request_;
  const EffectiveOptions& options_;
  const Env& env_;
  Clock& clock_;
  const bool real_clock_;
  const StreamHandler& handler_;
  const CancellationToken& cancel_;

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* header_list_ = nullptr;
  curl_mime* mime_ = nullptr;
  bool added_ = false;
  CURLcode setup_failure_ = CURLE_OK;
  // curl writes its message here during the transfer, so the buffer lives as long as the handle;
  // map_error prefers it to the general text for the code.
  char error_buffer_[CURL_ERROR_SIZE] = {};

  HeadParser parser_;
  ResponseHead head_;
  bool head_delivered_ = false;
  // Tells an abort the handler asked for from a real write error, as curl reports the same code
  // for both.
  bool stopped_ = false;
  bool callback_failed_ = false;
  std::uint64_t body_bytes_ = 0;
  // Empty until first asked. By then the final head is in, so the answer is kept and the headers
  // are not searched again for every body piece.
  std::optional<bool> followed_redirect_;
  const SteadyTime exchange_start_;
  // When this hop began. The connect deadline counts from here, not from exchange_start_.
  SteadyTime start_{};
  // Moved on by received header lines and body pieces; the read deadline is measured from it.
  SteadyTime last_activity_{};

  // Set by timers on the clock's thread; everything else stays on the transfer's thread.
  std::atomic<bool> total_due_{false};
  std::atomic<bool> connect_due_{false};
  std::atomic<bool> idle_due_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> cancelled_{false};
};

// The C callbacks: nothing may unwind into curl, so each one goes through run_catching and a
// failure aborts the transfer (run() then reports it).
std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // The optional keeps a failure apart from a valid count, so on_callback_failed() runs only when
  // something was thrown.
  auto result = support::run_catching<std::optional<std::size_t>>(std::nullopt, [&] {
    return std::optional(transfer->on_header({data, size * count}));
  });
  if (!result) transfer->on_callback_failed();
  // Returning 0 for a non-empty line does not match its size, which is how curl is told to abort.
  return result.value_or(0);
}

std::size_t body_callback(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  auto result = support::run_catching<std::optional<std::size_t>>(std::nullopt, [&] {
    return std::optional(transfer->on_body({data, size * count}));
  });
  if (!result) transfer->on_callback_failed();
  return result.value_or(CURL_WRITEFUNC_ERROR);
}

int prereq_callback(void* user, char*, char*, int, int) {
  // curl calls this once the connection is ready and before it sends the request, so name lookup
  // and the TLS handshake still fall under the connect deadline.
  static_cast<Transfer*>(user)->on_connected();
  return CURL_PREREQFUNC_OK;
}

CURLcode ssl_ctx_callback(CURL*, void* ssl_ctx, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  return support::run_catching<CURLcode>(CURLE_SSL_CACERT_BADFILE, [&] {
    // The extra certificates are added to the store curl has already set up, so the usual
    // authorities stay in force. OpenSSL returns 1 on success; anything else ends the handshake
    // with a certificate file error.
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (store == nullptr || X509_STORE_load_file(store, transfer->extra_ca_file().c_str()) != 1) {
      return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
  });
}

std::size_t Transfer::on_header(std::string_view line) {
  last_activity_ = clock_.now();
  parser_.feed(line);
  return line.size();
}

std::size_t Transfer::on_body(std::string_view piece) {
  last_activity_ = clock_.now();
  // The piece is accepted, so the connection carries on to the end of the answer, but it is
  // neither counted nor shown to the handler.
  if (!head_delivered_ && is_followed_redirect()) return piece.size();  // nobody reads it
  // The head is held back until the first body piece. By then interim answers are over and the
  // parser holds the final head, so the handler sees exactly one.
  if (!head_delivered_ && deliver_head() == Flow::Stop) {
    stopped_ = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // Counted before the handler runs: if it stops at the second of two 100-byte pieces, body_bytes
  // is 200.
  body_bytes_ += piece.size();
  if (handler_.on_chunk && handler_.on_chunk(piece) == Flow::Stop) {
    stopped_ = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return piece.size();
}

std::optional<std::string> Transfer::redirect_target() const {
  char* target = nullptr;
  // With its own following switched off, curl reports here the address it would have gone to,
  // already absolute. The text belongs to the handle, hence the copy.
  if (curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || target == nullptr) return std::nullopt;
  return std::string(target);
}

bool Transfer::is_followed_redirect() {
  if (!followed_redirect_) {
    followed_redirect_ =
        options_.redirects.follow && is_redirect_status(parser_.status()) && parser_.headers().contains("Location");
  }
  return *followed_redirect_;
}

Flow Transfer::deliver_head() {
  head_delivered_ = true;
  head_.status = parser_.status();
  // The parser gives 0 for a status line it could not read, and curl's own code is used then.
  if (head_.status == 0) {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    head_.status = static_cast<int>(code);
  }
  head_.headers = parser_.headers();
  char* effective = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective);
  head_.url = effective != nullptr ? effective : request_.url;
  return handler_.on_head ? handler_.on_head(head_) : Flow::Continue;
}

std::expected<void, HttpError> Transfer::configure_body() {
  const Method method = request_.method;
  const std::string name(method_name(method));
  const bool post = method == Method::Post;

  if (std::holds_alternative<std::monostate>(request_.body)) {
    switch (method) {
      // Tells curl not to wait for a body, which an answer to HEAD does not have even if its
      // headers give a length.
      case Method::Head: set(CURLOPT_NOBODY, 1L); break;
      case Method::Get: set(CURLOPT_HTTPGET, 1L); break;
      // The size 0 and the empty data are both set so that curl sends an empty body; a bare POST
      // option would have it fetch the body from its read callback.
      case Method::Post:
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        set(CURLOPT_POSTFIELDS, "");
        break;
      // Only the method's name changes; curl otherwise treats it as its default request without a
      // body.
      default: set(CURLOPT_CUSTOMREQUEST, name.c_str()); break;
    }
    return {};
  }
  if (method == Method::Head) {
    return std::unexpected(HttpError::invalid_request(request_.url, "a HEAD request cannot carry a body"));
  }

  if (const auto* multipart = std::get_if<MultipartBody>(&request_.body)) {
    // Stored in the member at once, so the destructor frees the form and its parts on the error
    // returns below as well.
    mime_ = curl_mime_init(easy_);
    if (mime_ == nullptr) return std::unexpected(HttpError::other(request_.url, "out of memory"));
    for (const auto& part : multipart->parts) {
      if (part.name.find('\0') != std::string::npos || (part.file_name && has_line_break(*part.file_name)) ||
          (part.content_type && has_line_break(*part.content_type))) {
        return std::unexpected(HttpError::invalid_request(
            request_.url,
            "the multipart part \"" + part.name + "\" has a line break or NUL in its name, file name or type"));
      }
      curl_mimepart* added = curl_mime_addpart(mime_);
      if (added == nullptr) return std::unexpected(HttpError::other(request_.url, "out of memory"));
      curl_mime_name(added, part.name.c_str());
      // curl copies the data by its given size, so a part may contain NUL bytes.
      curl_mime_data(added, part.data.data(), part.data.size());
      if (part.file_name) curl_mime_filename(added, part.file_name->c_str());
      if (part.content_type) curl_mime_type(added, part.content_type->c_str());
    }
    set(CURLOPT_MIMEPOST, mime_);
  } else {
    // curl keeps only a pointer to these bytes, so this must be a reference into the request,
    // which outlives the transfer, and not a local copy.
    const std::string& bytes = std::holds_alternative<JsonBody>(request_.body)
                                   ? std::get<JsonBody>(request_.body).text
                                   : std::get<BytesBody>(request_.body).bytes;
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
    set(CURLOPT_POSTFIELDS, bytes.data());
  }
  // Both body options make curl send a POST, so any other method has to put its own name in place
  // of that.
  if (!post) set(CURLOPT_CUSTOMREQUEST, name.c_str());
  return {};
}

std::expected<void, HttpError> Transfer::configure_headers() {
  auto append = [this](const std::string& line) {
    curl_slist* grown = curl_slist_append(header_list_, line.c_str());
    // A failed append leaves the old list as it was; header_list_ still points to it and the
    // destructor frees it.
    if (grown == nullptr) return false;
    header_list_ = grown;
    return true;
  };
  for (const auto& [name, value] : request_.headers.entries()) {
    if (auto ok = check_header(request_.url, name, value); !ok) return ok;
    // curl drops "Name:" with nothing after it; "Name;" is its way to send an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) {
      return std::unexpected(HttpError::other(request_.url, "out of memory"));
    }
  }

  // Stays unset for a multipart body, because curl writes that type itself, including the boundary
  // between the parts.
  std::optional<std::string> content_type;
  if (const auto* bytes = std::get_if<BytesBody>(&request_.body)) {
    content_type = bytes->content_type.empty() ? "application/octet-stream" : bytes->content_type;
  } else if (std::holds_alternative<JsonBody>(request_.body)) {
    content_type = "application/json";
  } else if (std::holds_alternative<std::monostate>(request_.body) && request_.method == Method::Post) {
    content_type = "";  // no body: no form content type either
  }
  if (content_type && !request_.headers.contains("Content-Type")) {
    if (auto ok = check_header(request_.url, "Content-Type", *content_type); !ok) return ok;
    // For an empty type the line is just "Content-Type:", which tells curl to leave out the form
    // type it would add to a POST.
    append("Content-Type:" + (content_type->empty() ? std::string() : " " + *content_type));
  }
  // Waiting for "100 Continue" only costs a round trip (or a second, with servers that never
  // send it).
  if (!request_.headers.contains("Expect")) append("Expect:");
  set(CURLOPT_HTTPHEADER, header_list_);
  return {};
}

std::expected<void, HttpError> Transfer::configure(const Target& target) {
  set(CURLOPT_URL, request_.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_ERRORBUFFER, error_buffer_);
  set(CURLOPT_HEADERFUNCTION, header_callback);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, body_callback);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_PREREQFUNCTION, prereq_callback);
  set(CURLOPT_PREREQDATA, this);
  // Redirects are followed by run_transfer, hop by hop, under the rules of redirect.h.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_USERAGENT, options_.user_agent.c_str());

  // A local is enough here, since curl copies the string options it is given, apart from the POST
  // data.
  ProxyChoice proxy = choose_proxy(options_.proxy, target.scheme, target.host, env_);
  set(CURLOPT_PROXY, proxy.proxy.c_str());  // "" keeps curl from reading the environment itself
  set(CURLOPT_NOPROXY, proxy.no_proxy.c_str());

  // A 10 s timeout on the real clock gives curl 40 s, so the clock's deadline comes first and
  // names the phase that ran out.
  const Duration margin = real_clock_ ? kRealClockSafetyMargin : kOtherClockSafetyMargin;
  if (options_.timeout) set(CURLOPT_TIMEOUT_MS, to_curl_ms(*options_.timeout + margin));
  if (options_.connect_timeout) {
    set(CURLOPT_CONNECTTIMEOUT_MS, to_curl_ms(*options_.connect_timeout + margin));
  }
  if (options_.extra_ca_file) {
    set(CURLOPT_SSL_CTX_FUNCTION, ssl_ctx_callback);
    set(CURLOPT_SSL_CTX_DATA, this);
  }

  if (auto ok = configure_body(); !ok) return ok;
  if (auto ok = configure_headers(); !ok) return ok;
  // Looked at only after the body and the headers, so that it covers the options they set too.
  if (setup_failure_ != CURLE_OK) {
    return std::unexpected(HttpError::other(
        request_.url, std::string("could not set up the transfer: ") + curl_easy_strerror(setup_failure_)));
  }
  return {};
}

HttpError Transfer::map_error(CURLcode code) const {
  const std::string& url = request_.url;
  // The buffer is empty when curl had nothing specific to say, and the general text for the code
  // steps in.
  std::string detail = error_buffer_[0] != '\0' ? std::string(error_buffer_) : curl_easy_strerror(code);
  // Decides whether a broken connection counts as a body error, with the answer already begun, or
  // as a failure before any answer.
  const bool head_arrived = head_delivered_ || parser_.complete();
  if (is_tls_error(code)) return HttpError::tls(url, detail);
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return HttpError::invalid_request(url, detail);
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY: return HttpError::connect(url, detail);
    case CURLE_OPERATION_TIMEDOUT:
      // Comes from curl's own time-outs, which lie behind the clock's deadlines, so the time
      // actually spent on this hop is reported and not the configured limit.
      return HttpError::timeout(url, connected_ ? TimeoutPhase::Total : TimeoutPhase::Connect, clock_.now() - start_);
    case CURLE_TOO_MANY_REDIRECTS: return HttpError::too_many_redirects(url, options_.redirects.max_redirects);
    case CURLE_BAD_CONTENT_ENCODING: return HttpError::decode(url, detail);
    case CURLE_PARTIAL_FILE: return HttpError::body(url, detail);
    case CURLE_GOT_NOTHING: return HttpError::other(url, "the server closed the connection without answering");
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return head_arrived ? HttpError::body(url, detail) : HttpError::other(url, detail);
    default: return HttpError::other(url, detail);
  }
}

TimerHandle Transfer::arm(SteadyTime at, std::atomic<bool>& flag) {
  return clock_.schedule(at, [this, &flag] {
    // The flag is set before the wake-up, so the loop finds it when it comes back from
    // curl_multi_poll. curl_multi_wakeup may be called from another thread, unlike the other multi
    // functions.
    flag = true;
    curl_multi_wakeup(multi_);
  });
}

std::expected<Hop, HttpError> Transfer::run() {
  ensure_curl_global();
  TRY_ASSIGN(auto target, parse_target(request_.url));
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (easy_ == nullptr || multi_ == nullptr) {
    return std::unexpected(HttpError::other(request_.url, "could not start a transfer"));
  }
  TRY(configure(target));
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
    return std::unexpected(HttpError::other(request_.url, "could not start a transfer"));
  }
  // From here on the destructor has to take the easy handle out of the multi handle first.
  added_ = true;

  // Taken after the set-up, which therefore does not use up the connect and read deadlines.
  start_ = clock_.now();
  last_activity_ = start_;
  const SteadyTime total_start = exchange_start_;
  // Declared after the handles' owner (this object) and destroyed before it: neither a timer
  // nor a cancellation ever wakes a cleaned-up multi handle.
  TimerHandle total_timer;
  TimerHandle connect_timer;
  TimerHandle idle_timer;
  // Counts from the first hop: with a 10 s timeout and 4 s spent before a redirect, the next hop
  // has 6 s left.
  if (options_.timeout) total_timer = arm(total_start + *options_.timeout, total_due_);
  if (options_.connect_timeout) connect_timer = arm(start_ + *options_.connect_timeout, connect_due_);
  if (options_.read_timeout) idle_timer = arm(start_ + *options_.read_timeout, idle_due_);
  CancellationRegistration on_cancel = cancel_.on_cancel([this] {
    cancelled_ = true;
    curl_multi_wakeup(multi_);
  });

  CURLcode outcome = CURLE_OK;
  while (true) {
    // Cancellation and the deadlines are checked before curl runs again, so no further data
    // reaches the handler once one of them is seen.
    if (cancelled_) return std::unexpected(HttpError::cancelled(request_.url));
    const SteadyTime now = clock_.now();
    // The clock is compared as well as the flag, so a deadline that has passed is noticed even
    // before its timer has run.
    if (options_.timeout && (total_due_ || now - total_start >= *options_.timeout)) {
      return std::unexpected(HttpError::timeout(request_.url, TimeoutPhase::Total, *options_.timeout));
    }
    if (options_.connect_timeout && !connected_) {
      if (connect_due_ || now - start_ >= *options_.connect_timeout) {
        return std::unexpected(HttpError::timeout(request_.url, TimeoutPhase::Connect, *options_.connect_timeout));
      }
    } else if (options_.connect_timeout) {
      // Once connected, this deadline no longer applies, and its timer would only wake the loop
      // for nothing.
      connect_timer.cancel();
    }
    if (options_.read_timeout) {
      // The timer is not moved with each piece. With a 5 s limit and the last data at second 3, it
      // fires at 5, finds only 2 s of silence and is armed again for 8. The flag is cleared first,
      // so the new timer's signal is not confused with the old one.
      const bool fired = idle_due_.exchange(false);
      if (now - last_activity_ >= *options_.read_timeout) {
        return std::unexpected(HttpError::timeout(request_.url, TimeoutPhase::Read, *options_.read_timeout));
      }
      if (fired) idle_timer = arm(last_activity_ + *options_.read_timeout, idle_due_);
    }

    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return std::unexpected(HttpError::other(request_.url, curl_multi_strerror(mc)));
    bool done = false;
    int left = 0;
    // A transfer's result comes only as a message, so the queue is read until it is empty after
    // every step.
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE) {
        outcome = message->data.result;
        done = true;
      }
    }
    // Left before the poll, which could otherwise wait a whole slice with nothing more to come.
    if (done) break;
    mc = curl_multi_poll(multi_, nullptr, 0, kPollSliceMs, nullptr);
    if (mc != CURLM_OK) return std::unexpected(HttpError::other(request_.url, curl_multi_strerror(mc)));
  }

  // Comes before the outcome, because curl only knows that a callback aborted and would report a
  // plain write error.
  if (callback_failed_) return std::unexpected(HttpError::other(request_.url, "the response handler failed"));
  Hop hop;
  // When the handler stopped the transfer, the outcome is the write error that caused, so it is
  // passed over and the hop counts as a success with stopped set.
  if (!stopped_) {
    if (outcome != CURLE_OK) return std::unexpected(map_error(outcome));
    if (!head_delivered_ && is_followed_redirect()) {
      // curl resolves the Location against this URL once the answer is complete.
      hop.redirect_to = redirect_target();
      if (!hop.redirect_to) {
        return std::unexpected(HttpError::redirect_refused(request_.url, parser_.headers().get("Location").value_or(""),
                                                           "the new address is not a valid URL"));
      }
      hop.redirect_status = parser_.status();
      return hop;
    }
    // An answer without a body, such as a 204 or the answer to a HEAD, never reached on_body, so
    // the handler gets its head here.
    if (!head_delivered_) deliver_head();
  }
  hop.end.head = head_;
  hop.end.stopped = stopped_;
  hop.end.body_bytes = body_bytes_;
  return hop;
}

}  // namespace

// Each field is settled on its own, the request before the client's defaults. A time limit set in
// neither stays unset, and that deadline is then not armed. A redirect or proxy policy is taken
// whole, never mixed from both.
EffectiveOptions resolve_options(const RequestOptions& request, const RequestOptions& defaults) {
  EffectiveOptions out;
  out.timeout = request.timeout ? request.timeout : defaults.timeout;
  out.connect_timeout = request.connect_timeout ? request.connect_timeout : defaults.connect_timeout;
  out.read_timeout = request.read_timeout ? request.read_timeout : defaults.read_timeout;
  out.redirects = request.redirects.value_or(defaults.redirects.value_or(RedirectPolicy{}));
  out.proxy = request.proxy.value_or(defaults.proxy.value_or(ProxyPolicy{}));
  out.user_agent = request.user_agent.value_or(defaults.user_agent.value_or(std::string(kDefaultUserAgent)));
  out.extra_ca_file = request.extra_ca_file ? request.extra_ca_file : defaults.extra_ca_file;
  return out;
}

std::expected<StreamEnd, HttpError> run_transfer(const Request& request, const EffectiveOptions& options,
                                                 const Env& env, Clock& clock, bool real_clock,
                                                 const StreamHandler& handler, const CancellationToken& cancel) {
  // Read once for the whole exchange and handed to every hop, which is what makes the total
  // deadline span the redirects.
  const SteadyTime started = clock.now();
  std::optional<Request> redirected;  // the request of the latest hop, once there has been one
  for (std::size_t redirects = 0;; ++redirects) {
    // Refers to the caller's request on the first hop and to the stored one afterwards, so the
    // caller's object is not copied unless there is a redirect.
    const Request& current = redirected ? *redirected : request;
    TRY_ASSIGN(auto hop, Transfer(current, options, env, clock, real_clock, handler, cancel, started).run());
    if (!hop.redirect_to) return std::move(hop.end);
    // `redirects` counts the ones already followed. With a limit of 2, two are followed and a
    // third answer that redirects is an error; with 0 the first one is. The error names the
    // address the caller asked for, not the latest hop.
    if (redirects >= options.redirects.max_redirects) {
      return std::unexpected(HttpError::too_many_redirects(request.url, options.redirects.max_redirects));
    }
    TRY_ASSIGN(auto next, redirected_request(current, hop.redirect_status, *hop.redirect_to));
    // Replaces the request that `current` refers to. `next` is complete by now and this hop's
    // Transfer is gone, so nothing reads the old one any more.
    redirected = std::move(next);
  }
}

}  // namespace support::http::detail
