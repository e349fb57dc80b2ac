#pragma once
// The backend child as the handle that stops it sees it: a process that can be asked to end,
// forced to end and waited for. The real one wraps a spawned child; tests script their own
// (fake/fake_backend_process.h).

#include <memory>
#include <optional>

#include "support/process/child.h"
#include "support/process/exit_status.h"
#include "support/time/clock.h"

namespace hesk::backend_client {

class BackendProcess {
 public:
  virtual ~BackendProcess() = default;

  virtual int pid() const = 0;
  // Asks the process to end (SIGTERM); failures are not the caller's concern.
  virtual void terminate() = 0;
  // Forces it to end (SIGKILL).
  virtual void kill() = 0;
  // How it ended, once it has, by `deadline`; none while it still runs then (a failure to ask
  // counts as still running).
  virtual std::optional<support::process::ExitStatus> wait_until(support::SteadyTime deadline) = 0;
};

// A child started by support::process::spawn.
std::unique_ptr<BackendProcess> spawned_backend_process(support::process::Child child);

}  // namespace hesk::backend_client
