#pragma once
// A scripted backend child for tests of stopping and restarting: it ends on the request, the
// kill or never, and records what it was asked. Thread-safe.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "desktop/backend_client/backend_process.h"

namespace hesk::backend_client {

class FakeBackendProcess final : public BackendProcess {
 public:
  enum class EndsOn { Terminate, Kill, Never };
  enum class Call { Terminate, Kill, Wait };

  // What the test keeps after handing the process to a handle.
  struct Record {
    mutable std::mutex mutex;
    std::vector<Call> calls;
    std::vector<support::SteadyTime> wait_deadlines;
    std::vector<Call> snapshot() const {
      std::lock_guard lock(mutex);
      return calls;
    }
  };

  // `status` is how it ends once it does; `already_ended` makes it end before anyone asks.
  FakeBackendProcess(int pid, EndsOn ends_on, support::process::ExitStatus status,
                     std::shared_ptr<Record> record = std::make_shared<Record>(), bool already_ended = false);

  int pid() const override { return pid_; }
  void terminate() override;
  void kill() override;
  // Never blocks: a fake that has not ended answers "still running" at once, as if the
  // deadline had passed.
  std::optional<support::process::ExitStatus> wait_until(support::SteadyTime deadline) override;

  const std::shared_ptr<Record>& record() const { return record_; }

 private:
  int pid_;
  EndsOn ends_on_;
  support::process::ExitStatus status_;
  std::shared_ptr<Record> record_;
  bool ended_;
};

}  // namespace hesk::backend_client
