#pragma once
// One connection to a PulseAudio server: a threaded event loop (the thread every callback of the
// client library runs on) and a context on it. Everything that touches the library's objects
// holds the loop lock; waits for the server release it while they wait and end at a deadline on
// the injectable clock, so a server that stops answering can never hang the caller.

#include <pulse/context.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/base/result.h"
#include "support/time/clock.h"

namespace hesk::platform::pulse::detail {

struct ConnectionSettings {
  std::optional<std::string> server;  // none: the client library's own search
  std::string client_name;
  std::shared_ptr<support::Clock> clock;
  support::Duration request_timeout{};
};

class Connection {
 public:
  // Connects and waits until the server has accepted us. Fails with a sentence naming the server.
  static support::Result<std::shared_ptr<Connection>> open(const ConnectionSettings& settings);
  // Must not run on the loop thread: it stops that thread.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Holds the loop lock, except on the loop thread itself, which holds it already whenever it
  // runs our callbacks.
  class Lock {
   public:
    explicit Lock(const Connection& connection);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
    bool held_;
  };

  pa_context* context() const { return context_; }
  pa_threaded_mainloop* loop() const { return loop_; }
  // Whether the server still talks to us. Call with the lock held.
  bool ready() const;
  // The library's text for its last error, e.g. "Connection refused". Call with the lock held.
  std::string last_error() const;
  // "the PulseAudio server at unix:/..." or "the default PulseAudio server".
  const std::string& server_label() const { return label_; }

  // A deadline one request time-out from now.
  support::SteadyTime request_deadline() const;
  const support::Duration& request_timeout() const { return settings_.request_timeout; }

  // With the lock held: waits until `done()` holds or `deadline` passes, and says which. The
  // lock is released while waiting (and briefly after), so re-check any state afterwards.
  bool wait_locked(const std::function<bool()>& done, support::SteadyTime deadline);
  // Wakes every wait_locked; for the library's callbacks.
  void signal() const;

  // With the lock held: waits for `operation` to complete (or the connection to fail) and
  // releases it. On a time-out the operation is cancelled, so its callback never runs later.
  // False when it did not complete.
  bool finish_operation(pa_operation* operation, support::SteadyTime deadline);

 private:
  explicit Connection(ConnectionSettings settings);

  ConnectionSettings settings_;
  std::string label_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// What a cork request answered; its callback wakes the connection's waiter. Both stream kinds
// pause and resume through it.
struct CorkReply {
  Connection* connection = nullptr;
  bool success = false;
};
void on_cork(pa_stream* stream, int success, void* userdata);

// With the loop locked: waits until `stream` is ready or has failed, at most until the
// connection's request deadline. False when the deadline came first.
bool wait_stream_settled(Connection& connection, pa_stream* stream);

}  // namespace hesk::platform::pulse::detail
