/*
 * Adapts a spawned child to the interface that stop_backend works with, dropping the errors its
 * caller could do nothing about.
 */
#include "desktop/backend_client/backend_process.h"

namespace hesk::backend_client {

namespace {

class SpawnedBackendProcess final : public BackendProcess {
 public:
  explicit SpawnedBackendProcess(support::process::Child child) : child_(std::move(child)) {}

  int pid() const override { return child_.pid(); }
  void terminate() override { (void)child_.terminate(); }
  void kill() override { (void)child_.kill(); }
  std::optional<support::process::ExitStatus> wait_until(support::SteadyTime deadline) override {
    // A failed wait gives the same answer as a child that still runs. stop_backend therefore goes
    // on to SIGKILL instead of taking the failure for an exit.
    auto status = child_.wait_until(deadline);
    if (!status) return std::nullopt;
    return *status;
  }

 private:
  support::process::Child child_;
};

}  // namespace

std::unique_ptr<BackendProcess> spawned_backend_process(support::process::Child child) {
  return std::make_unique<SpawnedBackendProcess>(std::move(child));
}

}  // namespace hesk::backend_client
