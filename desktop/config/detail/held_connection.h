#pragma once
// The part of the asset server's connection front that outlives a worker's answer: a held
// connection's queue, shared between its owner and the front's gate thread, and the gate's wake
// pipe, which the owner uses to say there is something to write.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace hesk::config::detail {

// The gate's wake pipe. Owners of held connections may outlive the front: once it has stopped,
// their wakes go nowhere.
struct Waker {
  std::mutex mutex;
  int fd = -1;  // -1 once the front has stopped

  void wake();
};

// A connection taken out of the workers' hands: its owner writes the answer from any thread,
// later or piece by piece, and the front writes the bytes without blocking. It is closed when
// the peer goes away, when queued bytes wait longer than the answer deadline, when the backlog
// bound is passed or when the front stops. Copies share one connection.
class HeldConnection {
 public:
  struct State {
    std::mutex mutex;
    std::string outgoing;
    bool finished = false;
    bool keep_alive = false;
    bool close_asked = false;
    bool closed = false;  // set by the front: nothing more is written
    std::size_t backlog_limit = 0;
    std::shared_ptr<Waker> waker;
  };

  explicit HeldConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Queues `bytes`; false, queuing nothing, once the connection is closed or when the backlog
  // would pass its bound (which closes it). `bounded` false: one whole answer, already made in
  // full by its owner, goes out whatever its size (the bound is for a stream's slow reader).
  bool send(std::string_view bytes, bool bounded = true) const;
  // Nothing more follows: once the queue is written the connection carries its next request
  // (`keep_alive`) or closes.
  void finish(bool keep_alive) const;
  // Closes the connection, dropping what is still queued.
  void close() const;
  bool closed() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace hesk::config::detail
