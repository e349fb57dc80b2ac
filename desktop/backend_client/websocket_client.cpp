// Beast stays inside this file: the rest of the program sees only WsConnection.
#include "desktop/backend_client/websocket_client.h"

#include <openssl/ssl.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <functional>
#include <utility>

#include "support/base/result.h"

namespace hesk::backend_client {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

std::shared_ptr<support::Clock> clock_or_real(const std::shared_ptr<support::Clock>& clock) {
  return clock ? clock : support::real_clock();
}

// Why a wait on the io context ended.
enum class WaitEnd { Done, Due, Cancelled };

// Runs `io` on this thread until `done()` holds, `deadline` passes on `clock` or `cancel` is
// cancelled. The timer and the cancellation only post to `io`, so every handler runs here; the
// flag they set is shared so that a post still queued after return touches nothing that is gone.
WaitEnd run_until(asio::io_context& io, support::Clock& clock, support::SteadyTime deadline,
                  const support::CancellationToken& cancel, const std::function<bool()>& done) {
  // A context that has run out of handlers stays stopped, and poll() on it would do nothing until
  // restart(). Polling first lets work that is already complete win over a deadline or a
  // cancellation that has also come.
  io.restart();
  (void)io.poll();
  if (done()) return WaitEnd::Done;
  // A deadline already behind us: some clocks only fire such a timer when they next move.
  if (clock.now() >= deadline) return WaitEnd::Due;
  if (cancel.is_cancelled()) return WaitEnd::Cancelled;
  auto end = std::make_shared<std::atomic<int>>(0);  // 0 running, 1 due, 2 cancelled
  // Both callbacks move the flag only from 0, so the first post to run decides between Due and
  // Cancelled and a later one changes nothing.
  support::TimerHandle timer = clock.schedule(deadline, [&io, end] {
    asio::post(io, [end] {
      int running = 0;
      end->compare_exchange_strong(running, 1);
    });
  });
  auto registration = cancel.on_cancel([&io, end] {
    asio::post(io, [end] {
      int running = 0;
      end->compare_exchange_strong(running, 2);
    });
  });
  // poll() may have emptied the context and stopped it again. The same holds in the loop: once
  // stopped, run_one() keeps returning 0, and without restart() the posted timer or cancellation
  // would never run.
  io.restart();
  while (!done() && end->load() == 0) {
    if (io.run_one() == 0) io.restart();
  }
  if (done()) return WaitEnd::Done;
  return end->load() == 1 ? WaitEnd::Due : WaitEnd::Cancelled;
}

// Gives the form the resolver and the certificate check take: "[::1]" becomes "::1", a name passes
// unchanged. The Host header keeps the brackets.
std::string strip_brackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// An open connection over either stream type. A read started by next() may outlive that call, and
// its handler holds this object, so the destructor has to see it finish. Handlers run on whichever
// thread is inside a method here, so the fields have no lock and one thread at a time may use the
// object.
template <class Stream>
class Connection final : public WsConnection {
 public:
  Connection(std::shared_ptr<asio::io_context> io, std::unique_ptr<asio::ssl::context> tls,
             std::unique_ptr<Stream> stream, std::shared_ptr<support::Clock> clock,
             std::shared_ptr<support::Clock> network_clock)
      : io_(std::move(io)),
        tls_(std::move(tls)),
        stream_(std::move(stream)),
        clock_(std::move(clock)),
        network_clock_(std::move(network_clock)) {
    last_frame_ = clock_->now();
    // Beast reports ping, pong and close frames here, and only while a read is being driven, so
    // the time moves when next() or send_text() runs the io context.
    stream_->control_callback([this](websocket::frame_type, beast::string_view) { last_frame_ = clock_->now(); });
  }

  ~Connection() override {
    // Closing the socket ends the pending read; its handler must run before the stream goes.
    beast::error_code ignored;
    beast::get_lowest_layer(*stream_).socket().close(ignored);
    // With no read outstanding there is no handler to wait for. Otherwise the closed socket makes
    // the read complete with an error, and the loop runs until its handler clears reading_.
    if (reading_) {
      io_->restart();
      while (reading_ && io_->run_one() > 0) {
      }
    }
  }

  WsEvent next(support::SteadyTime until, const support::CancellationToken& cancel) override {
    // A read left over from an earlier Due is still pending, and one that completed during
    // send_text() has its result waiting. Starting another would put two reads on one stream,
    // which Beast forbids, or overwrite a message not yet delivered.
    if (!read_done_ && !reading_) start_read();
    const WaitEnd end = run_until(*io_, *clock_, until, cancel, [this] { return read_done_; });
    if (end == WaitEnd::Due) return {WsEvent::Kind::Due, {}};
    if (end == WaitEnd::Cancelled) return {WsEvent::Kind::Cancelled, {}};
    read_done_ = false;
    if (read_error_) return {WsEvent::Kind::Closed, read_error_.message()};
    // The bytes are copied out before consume() empties the buffer; left in place, they would
    // stand in front of the next message.
    std::string data = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return {read_text_ ? WsEvent::Kind::Text : WsEvent::Kind::Binary, std::move(data)};
  }

  support::Result<> send_text(std::string_view text, support::Duration timeout) override {
    bool written = false;
    beast::error_code write_error;
    // async_write() does not copy the payload, so the text must live until the handler has run.
    std::string owned(text);
    stream_->text(true);
    stream_->async_write(asio::buffer(owned), [&](beast::error_code ec, std::size_t) {
      write_error = ec;
      written = true;
    });
    const WaitEnd end = run_until(*io_, *network_clock_, network_clock_->now() + timeout, {}, [&] { return written; });
    if (end != WaitEnd::Done) {
      // The write handler refers to this frame: end it before leaving.
      beast::error_code ignored;
      // Closing the socket is what ends the write, so a timeout also ends the connection and a
      // read pending on it.
      beast::get_lowest_layer(*stream_).socket().close(ignored);
      io_->restart();
      while (!written && io_->run_one() > 0) {
      }
      return std::unexpected(std::string("WebSocket write timed out"));
    }
    if (write_error) return std::unexpected(write_error.message());
    return {};
  }

  support::SteadyTime last_frame_at() const override { return last_frame_; }

 private:
  void start_read() {
    reading_ = true;
    stream_->async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      reading_ = false;
      read_done_ = true;
      read_error_ = ec;
      read_text_ = stream_->got_text();
      if (!ec) last_frame_ = clock_->now();
    });
  }

  // Destruction runs from the bottom up: the stream goes before the TLS context and the io context
  // it was built on, so this order must stay.
  std::shared_ptr<asio::io_context> io_;
  std::unique_ptr<asio::ssl::context> tls_;
  std::unique_ptr<Stream> stream_;
  std::shared_ptr<support::Clock> clock_;
  std::shared_ptr<support::Clock> network_clock_;
  beast::flat_buffer buffer_;
  bool reading_ = false;
  bool read_done_ = false;
  bool read_text_ = false;
  beast::error_code read_error_;
  support::SteadyTime last_frame_;
};

// Handshake headers are only what the address gives: Beast's own User-Agent goes.
template <class Stream>
void strip_extra_headers(Stream& stream) {
  stream.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
  // Beast's own handshake and idle timeouts and its keep-alive pings are off: they run on real
  // time, whereas the waits here follow the given clocks and end in run_until().
  stream.set_option(
      websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
}

}  // namespace

// Splits the address without decoding it. After the scheme, "u@host:8443?x=1#f" gives host "host",
// port "8443", target "/?x=1" and host_header "host:8443": the user part and the fragment are
// dropped, and a target without a path gets its "/".
support::Result<WsAddress> parse_ws_address(std::string_view url) {
  WsAddress address;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    address.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return std::unexpected(std::string("unsupported WebSocket scheme (ws:// or wss:// only)"));
  }
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view target = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (const std::size_t fragment = target.find('#'); fragment != std::string_view::npos) {
    target = target.substr(0, fragment);
  }
  std::string_view host = authority;
  std::string_view port;
  // IPv6 has colons of its own, so the port is looked for only after the closing bracket;
  // "[::1]8443" is refused because the rest does not begin with ':'.
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid WebSocket address host"));
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) return std::unexpected(std::string("invalid WebSocket address host"));
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected(std::string("WebSocket address has no host"));
  // A bare trailing colon, as in "host:", counts as no port: the scheme's default is used and the
  // Host header names none.
  const bool explicit_port = !port.empty();
  if (explicit_port && port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(std::string("invalid WebSocket address port"));
  }
  address.host = std::string(host);
  address.port = explicit_port ? std::string(port) : (address.tls ? "443" : "80");
  address.target = target.empty() ? "/" : (target.starts_with("?") ? "/" + std::string(target) : std::string(target));
  address.host_header = explicit_port ? address.host + ":" + address.port : address.host;
  return address;
}

support::Result<std::unique_ptr<WsConnection>> ws_connect(std::string_view url, const WsOptions& options,
                                                          const support::CancellationToken& cancel) {
  TRY_ASSIGN(auto address, parse_ws_address(url));
  auto waits = clock_or_real(options.clock);
  auto clock = options.network_clock ? options.network_clock : waits;
  auto io = std::make_shared<asio::io_context>(1);
  // One deadline covers name lookup, TCP, TLS and the upgrade together: with the default 10 s, a
  // lookup of 4 s leaves 6 s for the rest.
  const support::SteadyTime deadline = clock->now() + options.connect_timeout;

  std::unique_ptr<asio::ssl::context> tls;
  if (address.tls) {
    tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    // Without verify_peer an OpenSSL client finishes the handshake whatever certificate it is
    // shown.
    tls->set_verify_mode(asio::ssl::verify_peer);
    beast::error_code ec;
    if (!options.ca_file.empty()) {
      tls->load_verify_file(options.ca_file, ec);
      if (ec) return std::unexpected("cannot read the CA bundle: " + ec.message());
    }
    if (!options.extra_ca_pem.empty()) {
      tls->add_certificate_authority(asio::buffer(options.extra_ca_pem), ec);
      if (ec) return std::unexpected("cannot read the extra CA: " + ec.message());
    }
  }

  const std::string bare_host = strip_brackets(address.host);
  tcp::resolver resolver(*io);
  tcp::resolver::results_type endpoints;
  bool step_done = false;
  beast::error_code step_error;
  // Waits for the step just started. On timeout or cancellation `abort` ends the operation, and
  // the loop then runs its handler before returning, because that handler writes to locals of
  // ws_connect().
  auto wait_step = [&](const std::function<void()>& abort) -> support::Result<> {
    const WaitEnd end = run_until(*io, *clock, deadline, cancel, [&] { return step_done; });
    if (end != WaitEnd::Done) {
      abort();
      io->restart();
      while (!step_done && io->run_one() > 0) {
      }
      return std::unexpected(
          std::string(end == WaitEnd::Due ? "WebSocket connect timed out" : "WebSocket connect cancelled"));
    }
    // Cleared for the next step, whose wait would otherwise end at once on this step's completion.
    step_done = false;
    if (step_error) return std::unexpected(step_error.message());
    return {};
  };

  resolver.async_resolve(bare_host, address.port, [&](beast::error_code ec, tcp::resolver::results_type results) {
    step_error = ec;
    endpoints = std::move(results);
    step_done = true;
  });
  TRY(wait_step([&] { resolver.cancel(); }));

  // Takes a fresh stream through TCP, then TLS for a TlsStream, then the WebSocket upgrade; each
  // layer needs the one below it complete, and the first failure returns.
  auto handshake = [&](auto& stream) -> support::Result<> {
    auto& lowest = beast::get_lowest_layer(stream);
    auto abort = [&] {
      beast::error_code ignored;
      lowest.socket().close(ignored);
    };
    lowest.async_connect(endpoints, [&](beast::error_code ec, const tcp::endpoint&) {
      step_error = ec;
      step_done = true;
    });
    TRY(wait_step(abort));
    if constexpr (std::is_same_v<std::decay_t<decltype(stream)>, TlsStream>) {
      auto& ssl = stream.next_layer();
      beast::error_code not_an_address;
      (void)asio::ip::make_address(bare_host, not_an_address);
      // Only names go into SNI.
      if (not_an_address) SSL_set_tlsext_host_name(ssl.native_handle(), bare_host.c_str());
      // A valid chain shows only that a trusted root vouches for the certificate; this ties it to
      // the host asked for, and has to be set before the handshake.
      ssl.set_verify_callback(asio::ssl::host_name_verification(bare_host));
      ssl.async_handshake(asio::ssl::stream_base::client, [&](beast::error_code hec) {
        step_error = hec;
        step_done = true;
      });
      TRY(wait_step(abort));
    }
    strip_extra_headers(stream);
    stream.async_handshake(address.host_header, address.target, [&](beast::error_code wec) {
      step_error = wec;
      step_done = true;
    });
    TRY(wait_step(abort));
    return {};
  };

  if (address.tls) {
    auto stream = std::make_unique<TlsStream>(*io, *tls);
    TRY(handshake(*stream));
    // Moving the unique_ptr leaves the TLS context at the same address, so the stream's reference
    // to it stays valid.
    return std::make_unique<Connection<TlsStream>>(io, std::move(tls), std::move(stream), waits, clock);
  }
  auto stream = std::make_unique<PlainStream>(*io);
  TRY(handshake(*stream));
  return std::make_unique<Connection<PlainStream>>(io, nullptr, std::move(stream), waits, clock);
}

}  // namespace hesk::backend_client
