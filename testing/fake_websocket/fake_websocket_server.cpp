// Beast stays inside this file.
#include "testing/fake_websocket/fake_websocket_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace test_ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Hides whether a session runs over plain TCP or TLS, so that the server can keep one pointer to
// the newest session of either kind.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void enqueue(Frame frame) = 0;
};

// State shared by two sides. The acceptor and the sessions run on the single io thread, while
// tests call in from their own threads; the fields both sides use are guarded by the mutex and
// changed through note(), which wakes the waiters.
struct FakeWebSocketServer::Impl {
  asio::io_context io{1};
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool refuse = false;
  std::vector<Frame> script;
  std::size_t connections = 0;
  std::size_t closed = 0;
  std::vector<HeaderList> handshakes;
  std::vector<std::string> received;
  std::weak_ptr<SessionBase> newest;  // only touched on the io thread

  void accept();

  // Blocks the caller until pred holds or the bound passes, and returns whether it held. pred runs
  // with the mutex locked, so it may read the guarded fields but must not call note() or lock
  // again.
  template <class Pred>
  bool wait(std::chrono::milliseconds bound, Pred pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, bound, pred);
  }
  // Runs the change under the lock and notifies after releasing it, so a woken waiter does not run
  // straight into a held mutex. The change must not call note() itself, as the mutex is not
  // recursive.
  void note(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }
};

namespace {

// One client connection, from the optional TLS handshake through the upgrade to the read loop and
// the write queue. Pending handlers hold a shared_ptr to the session, and the server keeps only a
// weak one, so it is destroyed once no handler is left. Everything here runs on the io thread,
// which is why the queue and the flags need no lock.
template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(FakeWebSocketServer::Impl& server, Stream stream) : server_(server), ws_(std::move(stream)) {}

  void start() {
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                       [self = this->shared_from_this()](beast::error_code ec) {
                                         // On a failed handshake nothing new is started, so the
                                         // session goes away with this handler and is never
                                         // recorded.
                                         if (!ec) self->read_upgrade();
                                       });
    } else {
      read_upgrade();
    }
  }

  // Must run on the io thread. A write is started only when none is running, because a websocket
  // stream allows one at a time; otherwise the handler of the current write picks the frame up.
  void enqueue(Frame frame) override {
    queue_.push_back(std::move(frame));
    if (!writing_) write_next();
  }

 private:
  void read_upgrade() {
    // The upgrade request is read here instead of by the websocket stream, so that its headers can
    // be recorded and the upgrade refused before it is accepted.
    http::async_read(ws_.next_layer(), buffer_, request_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec) self->answer_upgrade();
                     });
  }

  void answer_upgrade() {
    HeaderList headers;
    for (const auto& field : request_) headers.emplace_back(field.name_string(), field.value());
    bool refuse = false;
    // Headers are stored before the decision, so refused upgrades count as handshakes too, though
    // never as connections.
    server_.note([&] {
      server_.handshakes.push_back(headers);
      refuse = server_.refuse;
    });
    if (refuse) {
      // Held by a shared_ptr that the write handler captures, since the response must outlive the
      // asynchronous write. The 11 stands for HTTP/1.1.
      auto response = std::make_shared<http::response<http::string_body>>(http::status::forbidden, 11);
      response->body() = "refused";
      response->prepare_payload();
      http::async_write(ws_.next_layer(), *response,
                        [self = this->shared_from_this(), response](beast::error_code, std::size_t) {
                          beast::error_code ignored;
                          beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
                        });
      return;
    }
    ws_.async_accept(request_, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;
      std::vector<Frame> script;
      // The script is copied under the lock, so a later on_connect() affects only connections
      // accepted after it.
      self->server_.note([&] {
        ++self->server_.connections;
        script = self->server_.script;
      });
      self->accepted_ = true;
      // A test woken by the connection count may call send() before this line runs. That still
      // works: send() posts to this same thread, so its frame is handled after this handler ends
      // and queues up behind the script.
      self->server_.newest = self;
      for (auto& frame : script) self->enqueue(std::move(frame));
      self->read();
    });
  }

  // Keeps one read pending at all times, which is also how a close from the client or a dropped
  // socket is noticed. Binary messages are read but not recorded.
  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->end();
        return;
      }
      if (self->ws_.got_text()) {
        std::string text = beast::buffers_to_string(self->buffer_.data());
        self->server_.note([&] { self->server_.received.push_back(std::move(text)); });
      }
      // Without this the next message would be appended to the one just handled.
      self->buffer_.consume(self->buffer_.size());
      self->read();
    });
  }

  // Sends one frame and lets its completion handler call back in for the next, so frames go out in
  // queue order. writing_ stays true across that chain and turns false when the queue is empty or
  // the session has ended.
  void write_next() {
    if (queue_.empty() || ended_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    Frame frame = std::move(queue_.front());
    queue_.pop_front();
    auto self = this->shared_from_this();
    switch (frame.kind) {
      case Frame::Kind::Text:
      case Frame::Kind::Binary: {
        // The buffer passed to the write only points at the bytes, so the handler captures the
        // string to keep it alive until the write is done.
        auto data = std::make_shared<std::string>(std::move(frame.data));
        ws_.text(frame.kind == Frame::Kind::Text);
        ws_.async_write(asio::buffer(*data), [self, data](beast::error_code ec, std::size_t) {
          if (ec) return self->end();
          self->write_next();
        });
        break;
      }
      case Frame::Kind::Close:
        // The result is ignored because the read loop sees the closure and counts it.
        ws_.async_close(websocket::close_code::normal, [self](beast::error_code) { self->write_next(); });
        break;
      case Frame::Kind::Drop: {
        beast::error_code ignored;
        // Closes the TCP socket with no close frame, so the client sees a broken connection. The
        // session's own read then fails and ends it.
        beast::get_lowest_layer(ws_).socket().close(ignored);
        writing_ = false;
        break;
      }
    }
  }

  // A failed read and a failed write can both arrive here, and the flag makes sure the connection
  // is counted as closed only once.
  void end() {
    if (ended_) return;
    ended_ = true;
    if (accepted_) server_.note([&] { ++server_.closed; });
  }

  FakeWebSocketServer::Impl& server_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::deque<Frame> queue_;
  bool writing_ = false;
  bool accepted_ = false;
  bool ended_ = false;
};

}  // namespace

// Takes one connection and then arms itself again. The session must be made as a shared_ptr before
// start(), which calls shared_from_this(); after that its pending handler keeps it alive. An
// accept error ends the loop.
void FakeWebSocketServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    if (tls) {
      using Stream = beast::ssl_stream<beast::tcp_stream>;
      auto session = std::make_shared<Session<Stream>>(*this, Stream(beast::tcp_stream(std::move(socket)), *tls));
      session->start();
    } else {
      auto session = std::make_shared<Session<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)));
      session->start();
    }
    accept();
  });
}

namespace {

// Port 0 lets the system choose a free one. The first accept is armed before the thread starts,
// because run() returns at once when it has no work.
void listen(FakeWebSocketServer::Impl& impl) {
  const tcp::endpoint where(asio::ip::make_address("127.0.0.1"), 0);
  impl.acceptor.open(where.protocol());
  impl.acceptor.bind(where);
  impl.acceptor.listen();
  impl.accept();
  impl.thread = std::thread([&impl] { impl.io.run(); });
}

}  // namespace

FakeWebSocketServer::FakeWebSocketServer() : impl_(std::make_unique<Impl>()) { listen(*impl_); }

FakeWebSocketServer::FakeWebSocketServer(const test_http::TlsIdentity& tls) : impl_(std::make_unique<Impl>()) {
  // The TLS context has to be complete before listen(), as the io thread reads it without a lock
  // from then on.
  impl_->tls.emplace(asio::ssl::context::tls_server);
  impl_->tls->use_certificate_chain(asio::buffer(tls.certificate_pem));
  impl_->tls->use_private_key(asio::buffer(tls.private_key_pem), asio::ssl::context::pem);
  listen(*impl_);
}

FakeWebSocketServer::~FakeWebSocketServer() {
  // Stopping makes run() return without waiting for pending handlers. The join has to come before
  // impl_ is destroyed, since the thread is still using it.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeWebSocketServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeWebSocketServer::url(std::string_view path) const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

void FakeWebSocketServer::refuse_upgrade(bool refuse) {
  impl_->note([&] { impl_->refuse = refuse; });
}

// Replaces the earlier script and does not touch connections that are already open.
void FakeWebSocketServer::on_connect(std::vector<Frame> frames) {
  impl_->note([&] { impl_->script = std::move(frames); });
}

// Hands the frame to the io thread, the only one allowed to touch the newest session and its
// queue, and returns before anything is sent. If that session is gone, or none was ever accepted,
// the frame is dropped.
void FakeWebSocketServer::send(Frame frame) {
  asio::post(impl_->io, [impl = impl_.get(), frame = std::move(frame)]() mutable {
    if (auto session = impl->newest.lock()) session->enqueue(std::move(frame));
  });
}

std::size_t FakeWebSocketServer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}
std::size_t FakeWebSocketServer::closed_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}
std::vector<HeaderList> FakeWebSocketServer::handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshakes;
}
std::vector<std::string> FakeWebSocketServer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

// The wait functions compare with totals since the server started, so waiting for a second
// connection takes n = 2, not 1.
bool FakeWebSocketServer::wait_for_connections(std::size_t n, std::chrono::milliseconds bound) const {
  return impl_->wait(bound, [&] { return impl_->connections >= n; });
}
bool FakeWebSocketServer::wait_for_closed(std::size_t n, std::chrono::milliseconds bound) const {
  return impl_->wait(bound, [&] { return impl_->closed >= n; });
}
bool FakeWebSocketServer::wait_for_received(std::size_t n, std::chrono::milliseconds bound) const {
  return impl_->wait(bound, [&] { return impl_->received.size() >= n; });
}
bool FakeWebSocketServer::wait_for_handshakes(std::size_t n, std::chrono::milliseconds bound) const {
  return impl_->wait(bound, [&] { return impl_->handshakes.size() >= n; });
}

}  // namespace test_ws
