#include "testing/http_server/loopback_server.h"

#include <httplib.h>

#include <exception>
#include <map>
#include <utility>

#include "support/base/panic.h"
#include "support/base/spawn_thread.h"

namespace test_http {

namespace {

// Every connection gets its own thread, so handlers held at gates never starve the others
// (a fixed pool would, once as many handlers hang as it has threads).
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    threads_.push_back(support::spawn_thread("loopback-conn", std::move(fn)));
  }

  void shutdown() override {
    std::vector<support::ThreadHandle> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    // The handles are joined outside the lock, so a slow connection does not hold the mutex.
    for (auto& thread : threads) (void)thread.join();
  }

 private:
  std::mutex mutex_;
  std::vector<support::ThreadHandle> threads_;
};

struct StreamState {
  std::vector<Step> steps;
  std::size_t next = 0;
};

// Called by the server for each chunk it may send; one step per call.
bool send_next_step(StreamState& state, httplib::DataSink& sink) {
  if (state.next >= state.steps.size()) {
    sink.done();
    return true;
  }
  // The position moves on before the step runs, so a step is not repeated even if it fails.
  const Step& step = state.steps[state.next++];
  switch (step.kind) {
    case Step::Kind::Send:
      // An empty chunk would read as the end of the body, so it is skipped.
      return step.data.empty() || sink.write(step.data.data(), step.data.size());
    // A gate that stays shut past its bound ends the stream, as Close does: httplib drops the
    // connection without the final chunk, so the client sees a broken body.
    case Step::Kind::Pause: return step.gate->pass();
    case Step::Kind::Close: return false;
  }
  return false;
}

void apply_reply(const Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  switch (reply.mode) {
    case Reply::Mode::Whole: res.set_content(reply.body, reply.content_type); break;
    case Reply::Mode::Chunked: {
      // httplib runs the provider after this function has returned and may copy it; the shared
      // state keeps the steps alive and gives the copies one common position.
      auto state = std::make_shared<StreamState>();
      state->steps = reply.steps;
      res.set_chunked_content_provider(reply.content_type, [state](std::size_t, httplib::DataSink& sink) {
        try {
          return send_next_step(*state, sink);
        } catch (...) {
          return false;
        }
      });
      break;
    }
    case Reply::Mode::CutShort: {
      std::string sent = reply.body;
      res.set_content_provider(reply.announced, reply.content_type,
                               [sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // With 100 bytes announced and a body of 40, the first call
                                 // writes 40 at offset 0 and the next, at offset 40, gives up. The
                                 // announced length has to exceed the body for that.
                                 if (offset < sent.size())
                                   return sink.write(sent.data() + offset, sent.size() - offset);
                                 return false;  // the rest never comes: the server drops the connection
                               });
      break;
    }
  }
}

RecordedRequest record(const httplib::Request& req, const httplib::ContentReader* reader) {
  RecordedRequest rec;
  rec.method = req.method;
  // The target is kept as the client sent it, so paths are matched undecoded: "/a%20b?x=1" gives
  // the path "/a%20b" and the query "x=1".
  const std::string& target = req.target.empty() ? req.path : req.target;
  auto question = target.find('?');
  rec.path = target.substr(0, question);
  if (question != std::string::npos) rec.query = target.substr(question + 1);
  for (const auto& [name, value] : req.headers) rec.headers.emplace_back(name, value);
  if (reader == nullptr) {
    rec.body = req.body;
  } else if (req.is_multipart_form_data()) {
    (*reader)(
        [&](const httplib::MultipartFormData& file) {
          rec.parts.push_back({file.name, file.filename, file.content_type, {}});
          return true;
        },
        [&](const char* data, std::size_t size) {
          if (!rec.parts.empty()) rec.parts.back().content.append(data, size);
          return true;
        });
  } else {
    (*reader)([&](const char* data, std::size_t size) {
      rec.body.append(data, size);
      return true;
    });
  }
  return rec;
}

}  // namespace

struct LoopbackServer::Impl {
  std::unique_ptr<httplib::Server> server;
  bool tls = false;
  int port = -1;
  support::ThreadHandle listener;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::vector<RecordedRequest> requests;
  std::vector<std::shared_ptr<Gate>> gates;
  bool listening = false;
  bool stopped = false;

  void serve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    try {
      RecordedRequest rec = record(req, reader);
      Handler handler;
      {
        std::lock_guard lock(mutex);
        // HEAD is answered by the GET route if there is one; a route set for HEAD itself counts
        // only otherwise. The record still says HEAD.
        auto found = routes.find({rec.method == "HEAD" ? "GET" : rec.method, rec.path});
        if (found == routes.end()) found = routes.find({rec.method, rec.path});
        if (found != routes.end()) handler = found->second;
        // Recorded before the handler runs, so that wait_for_requests() also sees a request whose
        // reply is held back. Requests without a route count too.
        requests.push_back(rec);
      }
      changed.notify_all();
      Reply reply = handler ? handler(rec) : Reply::text("no route", 404);
      // The result is ignored: when the bound passes, the reply goes out all the same.
      if (reply.hold) reply.hold->pass();
      apply_reply(reply, res);
    } catch (const std::exception& e) {
      res = httplib::Response();
      res.status = 500;
      res.set_content(std::string("handler failed: ") + e.what(), "text/plain");
    } catch (...) {
      res = httplib::Response();
      res.status = 500;
      res.set_content("handler failed", "text/plain");
    }
  }
};

LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<httplib::Server>();
  start();
}

LoopbackServer::LoopbackServer(const TlsIdentity& tls) : impl_(std::make_unique<Impl>()) {
  // A memory BIO reads the string in place, so the PEM text must last until both are parsed. If a
  // step fails its pointer stays null, no server is made and the check below panics.
  BIO* cert_bio = BIO_new_mem_buf(tls.certificate_pem.data(), static_cast<int>(tls.certificate_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(tls.private_key_pem.data(), static_cast<int>(tls.private_key_pem.size()));
  X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (cert != nullptr && key != nullptr) impl_->server = std::make_unique<httplib::SSLServer>(cert, key);
  // The server holds its own references to both.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!impl_->server || !impl_->server->is_valid()) support::panic("loopback server: bad TLS identity");
  impl_->tls = true;
  start();
}

void LoopbackServer::start() {
  Impl* impl = impl_.get();
  // The handlers keep a bare Impl pointer, which holds because stop() joins the threads before the
  // Impl goes.
  auto plain = [impl](const httplib::Request& req, httplib::Response& res) { impl->serve(req, res, nullptr); };
  auto with_body = [impl](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    impl->serve(req, res, &reader);
  };
  const std::string any = ".*";
  // httplib sends HEAD requests to the Get handlers too.
  impl->server->Get(any, plain);
  impl->server->Options(any, plain);
  impl->server->Post(any, plain);
  // The reader form gets a body that record() has still to pull in, the plain form one already in
  // req.body.
  impl->server->Post(any, with_body);
  impl->server->Put(any, plain);
  impl->server->Put(any, with_body);
  impl->server->Patch(any, plain);
  impl->server->Patch(any, with_body);
  impl->server->Delete(any, plain);
  impl->server->Delete(any, with_body);

  // The server asks for its task queue once it counts as running, which is the moment from
  // which stop() takes effect; until then a stop would be lost and the listener never end.
  impl->server->new_task_queue = [impl]() -> httplib::TaskQueue* {
    {
      std::lock_guard lock(impl->mutex);
      impl->listening = true;
    }
    impl->changed.notify_all();
    return new ThreadPerConnection();
  };

  impl->port = impl->server->bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) support::panic("loopback server: no port on 127.0.0.1");
  impl->server->set_tcp_nodelay(true);
  impl->listener = support::spawn_thread("loopback-http", [impl] { impl->server->listen_after_bind(); });
  std::unique_lock lock(impl->mutex);
  if (!impl->changed.wait_for(lock, kRealWaitBound, [impl] { return impl->listening; })) {
    support::panic("loopback server: listener did not start");
  }
}

LoopbackServer::~LoopbackServer() { stop(); }

int LoopbackServer::port() const { return impl_->port; }

std::string LoopbackServer::url(std::string_view path) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

void LoopbackServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  // A second call for the same method and path replaces the handler; a request already under way
  // keeps its copy.
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void LoopbackServer::reply(std::string method, std::string path, Reply reply) {
  on(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

void LoopbackServer::script(std::string method, std::string path, std::vector<Reply> replies) {
  struct Script {
    std::mutex mutex;
    std::vector<Reply> replies;
    std::size_t next = 0;
  };
  // A Handler is copied for each request, so the position is shared through a pointer. It needs
  // its own mutex because handlers run outside Impl's.
  auto script = std::make_shared<Script>();
  script->replies = std::move(replies);
  on(std::move(method), std::move(path), [script](const RecordedRequest&) {
    std::lock_guard lock(script->mutex);
    if (script->next >= script->replies.size()) return Reply::text("no scripted reply left", 500);
    return script->replies[script->next++];
  });
}

std::shared_ptr<Gate> LoopbackServer::gate() {
  std::shared_ptr<Gate> gate(new Gate());
  std::lock_guard lock(impl_->mutex);
  // stop() opens only the gates it found, so one made later starts open; otherwise a handler could
  // wait out the full bound at it.
  if (impl_->stopped) gate->open();
  impl_->gates.push_back(gate);
  return gate;
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t LoopbackServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

bool LoopbackServer::wait_for_requests(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, bound, [&] { return impl_->requests.size() >= n; });
}

void LoopbackServer::stop() {
  std::vector<std::shared_ptr<Gate>> gates;
  {
    std::lock_guard lock(impl_->mutex);
    // Makes a second call do nothing, such as the destructor's after an explicit stop().
    if (impl_->stopped) return;
    impl_->stopped = true;
    gates = impl_->gates;
  }
  // The listener ends only after its connection threads are joined, and those may be waiting at a
  // gate; stopping first would wait out their bounds.
  for (auto& gate : gates) gate->open();
  impl_->server->stop();
  if (impl_->listener.joinable()) (void)impl_->listener.join();
}

}  // namespace test_http
