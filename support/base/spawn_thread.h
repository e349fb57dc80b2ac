#pragma once
// Every thread of the program starts here: it is named, and a panic ends that thread only,
// after the hook chain has reported it.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "support/base/panic.h"

namespace support {

struct ThreadOptions {
  std::size_t stack_size = 0;  // 0: the platform default
};

// The result of a thread whose body panicked.
struct ThreadPanicked {
  PanicInfo info;
  // "thread '<name>' panicked: <payload>", or "... panicked: at file:line:column" without a text
  // payload.
  std::string display() const;
};

class ThreadHandle {
 public:
  ThreadHandle();
  ThreadHandle(ThreadHandle&&) noexcept;
  ThreadHandle& operator=(ThreadHandle&&) noexcept;
  // A handle dropped without join lets the thread run on to its end.
  ~ThreadHandle();

  bool joinable() const;
  // Waits for the thread to end. Joining a handle that is not joinable, or a thread joining
  // itself, is a programming error and panics.
  std::expected<void, ThreadPanicked> join();
  const std::string& name() const;

  struct State;
  explicit ThreadHandle(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

// Starts `body` on a new thread named `name` (the OS name is cut to 15 bytes).
// Panics with a message if the system refuses to create the thread.
ThreadHandle spawn_thread(std::string name, std::function<void()> body, ThreadOptions options = {});

// The name given to the current thread by spawn_thread ("main" for the main thread, "<unnamed>"
// for threads started elsewhere, such as a C library's).
const std::string& current_thread_name();

}  // namespace support
