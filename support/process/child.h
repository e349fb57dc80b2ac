#pragma once
// A started child process: its standard-stream pipes, waiting with a deadline, and ending it
// (alone, or with its whole tree).
//
// Children start in a process group of their own, so the group stands for "everything this
// child started": grandchildren are ended with it even after the child itself has gone.
//
// Lifetime: the program owns its children and stops them explicitly. A Child dropped while the
// process still runs leaves it running; a background reaper collects its exit so that it never
// stays a zombie.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "support/base/result.h"
#include "support/process/command.h"
#include "support/process/exit_status.h"
#include "support/process/io_error.h"
#include "support/process/pipe.h"
#include "support/time/clock.h"

namespace support::process {

// Everything a child wrote, and how it ended.
struct Output {
  ExitStatus status;
  std::string stdout_bytes;  // empty when standard output was not piped
  std::string stderr_bytes;  // empty when standard error was not piped
};

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  int pid() const;

  // The parent's ends of the piped streams; null when the stream was not piped or was taken.
  PipeWriter* stdin_pipe();
  PipeReader* stdout_pipe();
  PipeReader* stderr_pipe();
  // Moves a pipe out, to be used on another thread.
  std::optional<PipeWriter> take_stdin();
  std::optional<PipeReader> take_stdout();
  std::optional<PipeReader> take_stderr();
  // Closes our end of standard input, which the child reads as the end of its input.
  void close_stdin();

  // The status once the child has ended; none while it runs. Does not block.
  support::Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child ends or `deadline` passes on the clock (TimedOut; the child keeps
  // running). Other failures come back as kind Os.
  std::expected<ExitStatus, IoError> wait_until(SteadyTime deadline);
  // Without a limit: for a child that was already told to end.
  std::expected<ExitStatus, IoError> wait() { return wait_until(SteadyTime::max()); }

  // Closes standard input, reads standard output and standard error to their ends at the same
  // time (a child that fills both pipes cannot stall), then waits for the child; all bounded
  // by `deadline`. On TimedOut the bytes read so far stay buffered in the pipes and a later call
  // goes on from there. The child is not stopped on a time-out.
  std::expected<Output, IoError> output_until(SteadyTime deadline);

  // SIGTERM to the child alone. A child that has already ended is not an error.
  support::Result<> terminate();
  // SIGKILL to the child alone.
  support::Result<> kill();
  // The signal to the child's whole tree: its process group (grandchildren included, even
  // after the child has ended) and its descendants. An ended tree is not an error.
  support::Result<> terminate_tree();
  support::Result<> kill_tree();

  // The methods above may be called from several threads at once (a waiter and a killer);
  // each pipe is used by one thread at a time; moving or destroying needs exclusive use.

  struct State;
  explicit Child(std::unique_ptr<State> state);

 private:
  support::Result<> signal_child(int signal);
  support::Result<> signal_tree(int signal);

  std::unique_ptr<State> state_;
};

// Starts `command`. Fails, with the OS description ("No such file or directory (os error 2)"),
// when the program cannot be found or run, the working folder is unusable, or an argument or
// environment entry holds a NUL byte; a program that cannot be started never shows up as a
// child exiting with some code. Time-outs of the child's pipes and waits run on `clock`.
support::Result<Child> spawn(const Command& command, std::shared_ptr<Clock> clock = real_clock());

}  // namespace support::process
