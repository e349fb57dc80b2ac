/*
 * Runs the life of a started child process: collecting its exit, waiting with a deadline,
 * gathering its output and signalling it or its tree. Polling, waiting, signalling and dropping
 * meet in one shared state, whose mutex guards the recorded exit status. Reaping frees the pid for
 * reuse, so the status is stored under the same lock that the signalling code takes before using
 * the pid. Waits release that lock while they sleep, which lets another thread end the child
 * meanwhile.
 */
#include "support/process/child.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "support/base/result.h"
#include "support/process/detail/child_state.h"
#include "support/process/detail/deadline_wait.h"
#include "support/process/detail/pidfd.h"
#include "support/process/detail/reaper.h"
#include "support/process/detail/tree_signal.h"

namespace support::process {
namespace {

// Without a pidfd nothing wakes a poll when the child ends, so waits look this often.
constexpr std::chrono::milliseconds kExitRecheckWithoutPidfd{10};

// si_status holds the signal number for a killed or dumped child and the exit code otherwise; the
// flag tells whether a core was dumped.
ExitStatus status_from(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_KILLED: return ExitStatus::signaled(info.si_status, false);
    case CLD_DUMPED: return ExitStatus::signaled(info.si_status, true);
    default: return ExitStatus::exited(info.si_status);
  }
}

// Reaps the child if it has ended. Call with the state's mutex held.
std::expected<std::optional<ExitStatus>, int> reap_locked(Child::State& state) {
  // An exit can be collected only once, so the stored status answers later calls; asking the
  // system again would fail or, with a reused pid, concern another child.
  if (state.status) return state.status;
  for (;;) {
    // Must start zeroed: with WNOHANG, waitid also returns 0 when nothing has ended, and si_pid
    // staying 0 is what tells that case apart.
    siginfo_t info{};
    int result = ::waitid(P_PID, static_cast<id_t>(state.pid), &info, WEXITED | WNOHANG);
    if (result < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>();  // still running
    state.status = status_from(info);
    return state.status;
  }
}

}  // namespace

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Taking the old state out first leaves this object empty for the new one. The old child's
    // destructor runs at the end of this block, after the assignment.
    Child dropped(std::move(*this));  // the old child goes the way of a dropped one
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  // A moved-from Child has no state and nothing to collect.
  if (!state_) return;
  bool running = false;
  {
    std::lock_guard lock(state_->mutex);
    auto status = reap_locked(*state_);
    // True only when the check worked and found no exit. If the check itself failed, the pid is
    // not passed on.
    running = status && !status->has_value();
  }
  // The reaper takes over the pidfd as well, since the state is destroyed with this object.
  if (running) detail::reap_in_background(state_->pid, std::move(state_->pidfd));
}

int Child::pid() const { return state_->pid; }

// The pointer refers into the state, so it must not be used after the pipe has been taken or
// closed.
PipeWriter* Child::stdin_pipe() { return state_->stdin_pipe ? &*state_->stdin_pipe : nullptr; }
PipeReader* Child::stdout_pipe() { return state_->stdout_pipe ? &*state_->stdout_pipe : nullptr; }
PipeReader* Child::stderr_pipe() { return state_->stderr_pipe ? &*state_->stderr_pipe : nullptr; }

// Exchange rather than a plain move, because a moved-from optional still counts as filled and the
// accessor would go on returning a pointer.
std::optional<PipeWriter> Child::take_stdin() { return std::exchange(state_->stdin_pipe, std::nullopt); }
std::optional<PipeReader> Child::take_stdout() { return std::exchange(state_->stdout_pipe, std::nullopt); }
std::optional<PipeReader> Child::take_stderr() { return std::exchange(state_->stderr_pipe, std::nullopt); }

void Child::close_stdin() { state_->stdin_pipe.reset(); }

support::Result<std::optional<ExitStatus>> Child::try_wait() {
  std::lock_guard lock(state_->mutex);
  auto status = reap_locked(*state_);
  if (!status) return std::unexpected(detail::os_error_text(status.error()));
  return *status;
}

std::expected<ExitStatus, IoError> Child::wait_until(SteadyTime deadline) {
  detail::DeadlineWait wait(*state_->clock, deadline);
  for (;;) {
    {
      // Held for the check alone. Keeping it through the poll would block a thread that wants to
      // kill the child until the wait is over.
      std::lock_guard lock(state_->mutex);
      auto status = reap_locked(*state_);
      if (!status) return std::unexpected(IoError::os(status.error()));
      if (*status) return **status;
    }
    // With a pidfd the poll wakes when the child ends. Without one the set is empty and the poll
    // is merely a pause of at most 10 ms before the next check.
    std::vector<pollfd> set;
    auto recheck = detail::kPollSafetyNet;
    if (state_->pidfd.valid()) {
      set.push_back(pollfd{state_->pidfd.get(), POLLIN, 0});
    } else {
      recheck = kExitRecheckWithoutPidfd;
    }
    auto outcome = wait.poll(set, recheck);
    if (!outcome) return std::unexpected(IoError::os(outcome.error()));
    if (*outcome == detail::DeadlineWait::Outcome::DeadlineReached) {
      // The child may have ended just as the deadline passed; an exit is worth more than a
      // time-out.
      std::lock_guard lock(state_->mutex);
      auto status = reap_locked(*state_);
      if (status && *status) return **status;
      return std::unexpected(IoError::timed_out());
    }
  }
}

std::expected<Output, IoError> Child::output_until(SteadyTime deadline) {
  // A child that reads its input to the end would otherwise never finish.
  close_stdin();
  PipeReader* readers[2] = {stdout_pipe(), stderr_pipe()};
  {
    detail::DeadlineWait wait(*state_->clock, deadline);
    for (;;) {
      std::vector<pollfd> set;
      std::vector<PipeReader*> owners;
      for (PipeReader* reader : readers) {
        if (reader == nullptr || !reader->is_open()) continue;
        // Reads what is there before polling, and handles both streams in each pass, so neither
        // pipe stays full while the other is waited on. An error returns from here.
        TRY_ASSIGN(bool ended, reader->read_available());
        if (ended) continue;
        set.push_back(pollfd{reader->fd(), POLLIN, 0});
        owners.push_back(reader);
      }
      if (set.empty()) break;  // both streams have ended
      auto outcome = wait.poll(set);
      if (!outcome) return std::unexpected(IoError::os(outcome.error()));
      if (*outcome == detail::DeadlineWait::Outcome::DeadlineReached) {
        return std::unexpected(IoError::timed_out());
      }
    }
  }
  // Ended streams do not prove that the child has ended, as it may close them and run on. The
  // deadline is a point in time, so reading and waiting share one allowance.
  TRY_ASSIGN(ExitStatus status, wait_until(deadline));
  Output out{status, {}, {}};
  // Emptied only after the wait has succeeded; an earlier return leaves the bytes in the readers.
  if (readers[0] != nullptr) out.stdout_bytes = readers[0]->take_buffered();
  if (readers[1] != nullptr) out.stderr_bytes = readers[1]->take_buffered();
  return out;
}

support::Result<> Child::signal_child(int signal) {
  // Held across the signal too, so that no waiter can reap the child between the status check and
  // the kill.
  std::lock_guard lock(state_->mutex);
  // Once reaped, the pid may already belong to another process.
  if (state_->status) return {};
  int result =
      state_->pidfd.valid() ? detail::send_signal_to_pidfd(state_->pidfd.get(), signal) : ::kill(state_->pid, signal);
  // ESRCH means the process is already gone, which is what the caller wanted.
  if (result == 0 || errno == ESRCH) return {};
  return std::unexpected(detail::os_error_text(errno));
}

support::Result<> Child::signal_tree(int signal) {
  std::lock_guard lock(state_->mutex);
  std::optional<std::string> first_error;
  // Gathered before any signal goes out, because the children of a dead process get a new parent
  // and can no longer be traced from this pid. Stays empty once the child is reaped, leaving the
  // group as the only way to reach the rest.
  std::vector<int> descendants;
  if (!state_->status) {
    // Still ours (not reaped, so the pid cannot have been reused): its descendants count too.
    descendants = detail::collect_descendants(state_->pid);
    int result =
        state_->pidfd.valid() ? detail::send_signal_to_pidfd(state_->pidfd.get(), signal) : ::kill(state_->pid, signal);
    // A failure is noted but does not return yet, so the group and the descendants still get their
    // signal.
    if (result != 0 && errno != ESRCH) first_error = detail::os_error_text(errno);
  }
  // The group keeps the child's pid as its id for as long as any member lives, which is what
  // reaches grandchildren after the child has gone.
  detail::signal_group_and_pids(state_->pid, descendants, signal, first_error);
  if (first_error) return std::unexpected(*first_error);
  return {};
}

support::Result<> Child::terminate() { return signal_child(SIGTERM); }
support::Result<> Child::kill() { return signal_child(SIGKILL); }
support::Result<> Child::terminate_tree() { return signal_tree(SIGTERM); }
support::Result<> Child::kill_tree() { return signal_tree(SIGKILL); }

}  // namespace support::process
