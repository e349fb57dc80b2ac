#pragma once
// A gate a server handler waits at until the test opens it. Tests use it to hold a reply back
// ("hang") or to pause a streamed reply between chunks, and to learn that a handler has got
// that far. Only a LoopbackServer makes gates, so that stopping the server can open them all.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace test_http {

// Bound on every real wait of the helpers: long enough for a loaded CI machine, short enough
// that a forgotten gate fails the test instead of hanging it.
inline constexpr std::chrono::milliseconds kRealWaitBound{20'000};

class Gate {
 public:
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Lets every waiting and future handler through.
  void open();
  bool is_open() const;

  // How many handlers have reached the gate so far.
  std::size_t arrivals() const;
  // Test side: waits until at least `n` handlers have reached the gate. False when the bound
  // passed first.
  bool wait_arrivals(std::size_t n, std::chrono::milliseconds bound = kRealWaitBound) const;

  // Handler side: counts an arrival, then waits until the gate is open. False when the bound
  // passed first.
  bool pass(std::chrono::milliseconds bound = kRealWaitBound);

 private:
  friend class LoopbackServer;
  Gate() = default;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool open_ = false;
  std::size_t arrivals_ = 0;
};

}  // namespace test_http
