#include "core/reporter/diagnostics_flusher.h"

#include <utility>

namespace hesk::core {

DiagnosticsFlusher::DiagnosticsFlusher(std::shared_ptr<support::Clock> clock, Pass pass)
    : clock_(std::move(clock)), pass_(std::move(pass)) {}

DiagnosticsFlusher::~DiagnosticsFlusher() { stop(); }

bool DiagnosticsFlusher::start() {
  if (started_.exchange(true)) return false;
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  thread_ = support::spawn_thread("diag-flusher", [this] { run(); });
  return true;
}

void DiagnosticsFlusher::notify() {
  if (!started_.load()) return;
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  wake_.notify_one();
}

void DiagnosticsFlusher::stop() {
  support::ThreadHandle thread;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) (void)thread.join();
}

FlusherStatus DiagnosticsFlusher::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

bool DiagnosticsFlusher::wait_for(const std::function<bool(const FlusherStatus&)>& done,
                                  std::chrono::milliseconds real_bound) const {
  std::unique_lock lock(mutex_);
  return status_changed_.wait_for(lock, real_bound, [&] { return done(status_); });
}

void DiagnosticsFlusher::set_activity_locked(FlusherActivity activity) {
  status_.activity = activity;
  status_changed_.notify_all();
}

void DiagnosticsFlusher::pause_locked(std::unique_lock<std::mutex>& lock, support::Duration pause) {
  clock_->wait_until(lock, wake_, clock_->now() + pause, [this] { return stopping_; });
}

void DiagnosticsFlusher::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // The activity is published under the lock that the clock wait releases, so whoever sees
    // it knows the wait (and its deadline) is already in place.
    set_activity_locked(FlusherActivity::Waiting);
    while (!pending_ && !stopping_) {
      clock_->wait_until(lock, wake_, clock_->now() + kFlusherWakeWait, [this] { return pending_ || stopping_; });
    }
    if (stopping_) break;
    pending_ = false;  // a request from now on is kept for the next pass
    set_activity_locked(FlusherActivity::Working);

    lock.unlock();
    PassOutcome outcome = pass_();
    lock.lock();

    ++status_.passes;
    if (outcome == PassOutcome::NoEndpoint) {
      set_activity_locked(FlusherActivity::PausedNoEndpoint);
      pause_locked(lock, kFlusherNoEndpointPause);
    } else if (outcome == PassOutcome::Failed) {
      set_activity_locked(FlusherActivity::PausedAfterFailure);
      pause_locked(lock, kFlusherFailurePause);
    }
  }
  set_activity_locked(FlusherActivity::Stopped);
}

}  // namespace hesk::core
