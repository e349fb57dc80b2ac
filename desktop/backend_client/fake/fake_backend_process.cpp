/*
 * Simulates a child process in memory: stop requests set a flag according to the script, and waits
 * report on it at once. The record's mutex guards ended_ as well as the log, so the logged order
 * matches the order of state changes.
 */
#include "desktop/backend_client/fake/fake_backend_process.h"

namespace hesk::backend_client {

FakeBackendProcess::FakeBackendProcess(int pid, EndsOn ends_on, support::process::ExitStatus status,
                                       std::shared_ptr<Record> record, bool already_ended)
    : pid_(pid), ends_on_(ends_on), status_(status), record_(std::move(record)), ended_(already_ended) {}

void FakeBackendProcess::terminate() {
  std::lock_guard lock(record_->mutex);
  record_->calls.push_back(Call::Terminate);
  if (ends_on_ == EndsOn::Terminate) ended_ = true;
}

void FakeBackendProcess::kill() {
  std::lock_guard lock(record_->mutex);
  record_->calls.push_back(Call::Kill);
  // A kill also ends a fake scripted to end on Terminate; only Never outlasts it.
  if (ends_on_ != EndsOn::Never) ended_ = true;
}

std::optional<support::process::ExitStatus> FakeBackendProcess::wait_until(support::SteadyTime deadline) {
  std::lock_guard lock(record_->mutex);
  record_->calls.push_back(Call::Wait);
  record_->wait_deadlines.push_back(deadline);
  if (!ended_) return std::nullopt;
  return status_;
}

}  // namespace hesk::backend_client
