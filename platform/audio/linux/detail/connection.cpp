/*
 * Opens a connection to a PulseAudio server on a threaded mainloop and waits, with a deadline, for
 * the server's answers. Callbacks run on the event thread and signal the loop; wait_locked,
 * entered with the loop lock held, sleeps until its condition holds or a timer on the settings'
 * clock fires. Waits for operations and streams are built on it. The event thread must never wait,
 * since it is the one that brings the answers.
 */
#include "platform/audio/linux/detail/connection.h"

#include <pulse/error.h>
#include <pulse/operation.h>

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "support/base/catch_all.h"

namespace hesk::platform::pulse::detail {
namespace {

// Only wakes the waiter, which reads the state for itself. Exceptions are caught because they must
// not pass through the C library.
void on_context_state(pa_context*, void* userdata) {
  (void)support::run_catching([&] { static_cast<Connection*>(userdata)->signal(); });
}

// True for failure as well as success, so a waiter does not sit out its deadline after a refusal.
bool settled(pa_context_state_t state) { return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state); }

}  // namespace

// Inside a callback the event thread already holds the loop lock and may not take it again, so
// there the object does nothing, and neither does its destructor.
Connection::Lock::Lock(const Connection& connection)
    : loop_(connection.loop_), held_(!pa_threaded_mainloop_in_thread(connection.loop_)) {
  if (held_) pa_threaded_mainloop_lock(loop_);
}

Connection::Lock::~Lock() {
  if (held_) pa_threaded_mainloop_unlock(loop_);
}

Connection::Connection(ConnectionSettings settings) : settings_(std::move(settings)) {
  label_ = settings_.server ? fmt::format("the PulseAudio server at {}", *settings_.server)
                            : std::string("the default PulseAudio server");
}

// Each early return drops the only reference, and the destructor frees whatever had been created
// by then.
support::Result<std::shared_ptr<Connection>> Connection::open(const ConnectionSettings& settings) {
  std::shared_ptr<Connection> connection(new Connection(settings));
  connection->loop_ = pa_threaded_mainloop_new();
  if (connection->loop_ == nullptr) return std::unexpected(std::string("could not create the PulseAudio event loop"));
  pa_threaded_mainloop_set_name(connection->loop_, "pulse-audio");
  connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), settings.client_name.c_str());
  if (connection->context_ == nullptr) return std::unexpected(std::string("could not create a PulseAudio context"));
  // Set before the event thread starts, so no state change is missed and no lock is needed yet.
  pa_context_set_state_callback(connection->context_, on_context_state, connection.get());

  // Never start a server of our own: a missing one is the caller's news.
  const char* server = settings.server ? settings.server->c_str() : nullptr;
  if (pa_context_connect(connection->context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(fmt::format("could not connect to {}: {}", connection->label_,
                                       pa_strerror(pa_context_errno(connection->context_))));
  }
  if (pa_threaded_mainloop_start(connection->loop_) < 0) {
    return std::unexpected(std::string("could not start the PulseAudio event thread"));
  }

  // The event thread is running now, so the context may only be touched under the lock. Being
  // declared after `connection`, the lock is released first when a failure destroys the
  // connection.
  Lock lock(*connection);
  pa_context* context = connection->context_;
  const bool answered = connection->wait_locked([context] { return settled(pa_context_get_state(context)); },
                                                connection->request_deadline());
  // Asked before the timeout is reported: wait_locked lets go of the lock as it ends, and the
  // server may become ready in that moment.
  if (connection->ready()) return connection;
  if (!answered) {
    return std::unexpected(
        fmt::format("{} did not answer within {} ms", connection->label_,
                    std::chrono::duration_cast<std::chrono::milliseconds>(settings.request_timeout).count()));
  }
  return std::unexpected(fmt::format("could not connect to {}: {}", connection->label_, connection->last_error()));
}

Connection::~Connection() {
  if (loop_ == nullptr) return;
  {
    Lock lock(*this);
    if (context_ != nullptr) {
      // Removed first, so the disconnect below cannot call back into an object that is being
      // destroyed.
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
  }
  // Needs the lock released: stopping waits for the event thread, which may itself need the lock
  // to finish.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

bool Connection::ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

std::string Connection::last_error() const { return pa_strerror(pa_context_errno(context_)); }

support::SteadyTime Connection::request_deadline() const { return settings_.clock->now() + settings_.request_timeout; }

void Connection::signal() const { pa_threaded_mainloop_signal(loop_, 0); }

// Returns whether `done` held at its last check; a condition that already holds succeeds even past
// the deadline. The lock is free for a moment before the return, so callers should read again any
// state they depend on.
bool Connection::wait_locked(const std::function<bool()>& done, support::SteadyTime deadline) {
  if (done()) return true;
  // The timer takes the loop lock, so it can only fire while we sit in the wait below.
  auto expired = std::make_shared<bool>(false);
  support::TimerHandle timer = settings_.clock->schedule(deadline, [loop = loop_, expired] {
    pa_threaded_mainloop_lock(loop);
    *expired = true;
    pa_threaded_mainloop_signal(loop, 0);
    pa_threaded_mainloop_unlock(loop);
  });
  bool finished = false;
  while (!(finished = done()) && !*expired) pa_threaded_mainloop_wait(loop_);
  // Cancelling waits for a timer that is firing, which needs the lock: let go of it meanwhile.
  pa_threaded_mainloop_unlock(loop_);
  timer.cancel();
  pa_threaded_mainloop_lock(loop_);
  return finished;
}

// Takes over the caller's reference and releases it. A null operation, which is how PulseAudio
// reports a request it could not send, counts as failed.
bool Connection::finish_operation(pa_operation* operation, support::SteadyTime deadline) {
  if (operation == nullptr) return false;
  pa_context* context = context_;
  wait_locked(
      [operation, context] {
        return pa_operation_get_state(operation) != PA_OPERATION_RUNNING ||
               pa_context_get_state(context) != PA_CONTEXT_READY;
      },
      deadline);
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  // Cancelled so that its callback cannot run later and write to a reply the caller has already
  // discarded.
  if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return done;
}

// The CorkReply must outlive the operation. A finished operation only means that an answer came;
// `success` tells whether the server did what was asked.
void on_cork(pa_stream*, int success, void* userdata) {
  auto* reply = static_cast<CorkReply*>(userdata);
  reply->success = success != 0;
  reply->connection->signal();
}

// Call with the loop lock held. True also for a stream that failed, so the caller still has to
// check its state.
bool wait_stream_settled(Connection& connection, pa_stream* stream) {
  return connection.wait_locked(
      [stream] {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
      },
      connection.request_deadline());
}

}  // namespace hesk::platform::pulse::detail
