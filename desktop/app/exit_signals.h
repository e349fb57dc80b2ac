#pragma once
// Turns SIGINT and SIGTERM into a call on an ordinary thread. A signal handler may do almost
// nothing, so it only writes the signal's number into a pipe; a thread of ours reads the pipe
// and calls the handler, which may then ask the shell to exit like any other caller.

#include <functional>
#include <memory>
#include <vector>

#include "support/base/result.h"

namespace hesk::app {

class ExitSignals {
 public:
  using Handler = std::function<void(int signal)>;

  // Installs handlers for `signals`; every delivery reaches `on_signal` on the thread
  // "exit-signals". One set may be installed at a time in a process.
  static support::Result<std::unique_ptr<ExitSignals>> install(std::vector<int> signals, Handler on_signal);
  // Puts the previous handlers back, then stops the thread.
  ~ExitSignals();
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

  struct State;

 private:
  explicit ExitSignals(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace hesk::app
