/*
 * Exercises the job queue's operations on a queue filled by hand, with no worker running: removing
 * and cancelling jobs, the stop test, shutdown, and the two steps of program exit. The tests set
 * the waiting list and the running id directly under the state's lock, then read the effect back
 * from the same state. Where a second thread waits, it is released through the queue's `wake` or
 * by a clock moved by hand, so passing does not depend on real time.
 */
#include "desktop/meeting/engine/processing/job_queue_ops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>

#include "core/paths/testing/temp_folder.h"
#include "support/base/spawn_thread.h"
#include "support/time/manual_clock.h"

namespace hesk::meeting {
namespace {

using namespace std::chrono_literals;

// Failure guard for real waits on other threads; never reached when the code works.
constexpr auto kWaiterGuard = std::chrono::seconds(30);

TranscriptionJob job_for(const std::string& id) {
  return TranscriptionJob{id, std::make_unique<MeetingTranscriptionRequest>(), 0, 0};
}

class JobQueueOps : public ::testing::Test {
 protected:
  // Jobs are appended, but `running` is replaced on each call: leaving it out clears the running
  // id.
  void queue_jobs(std::initializer_list<const char*> ids, std::optional<std::string> running = std::nullopt) {
    auto state = queue_->state.lock();
    for (const char* id : ids) state->jobs.push_back(job_for(id));
    state->running = std::move(running);
  }
  std::vector<std::string> waiting_ids() {
    std::vector<std::string> ids;
    auto state = queue_->state.lock();
    for (const TranscriptionJob& job : state->jobs) ids.push_back(job.meeting_id);
    return ids;
  }

  std::shared_ptr<MeetingJobQueue> queue_ = std::make_shared<MeetingJobQueue>();
};

// Both copies of "a" go, while "b" and "c" keep their order. As "a" was only waiting, no cancel
// request is left behind that could stop a later job of that meeting.
TEST_F(JobQueueOps, DequeueRemovesWaitingAndCancelsRunning) {
  queue_jobs({"a", "b", "a", "c"}, "r");
  EXPECT_TRUE(dequeue_meeting_jobs(*queue_, "a"));
  EXPECT_EQ(waiting_ids(), (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(cancel_requested_for(*queue_, "a"));

  EXPECT_FALSE(dequeue_meeting_jobs(*queue_, "unknown"));
  EXPECT_EQ(waiting_ids(), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(queue_->state.lock()->cancel_requests.empty());

  // A running job cannot be taken off the list; it gets a cancel request instead, and the waiting
  // jobs stay as they were.
  EXPECT_TRUE(dequeue_meeting_jobs(*queue_, "r"));
  EXPECT_TRUE(cancel_requested_for(*queue_, "r"));
  EXPECT_EQ(waiting_ids(), (std::vector<std::string>{"b", "c"}));
}

TEST_F(JobQueueOps, ActiveWhenRunningOrWaitingBehindAnother) {
  queue_jobs({"first", "second"}, "now");
  EXPECT_TRUE(is_meeting_job_active(*queue_, "now"));
  EXPECT_TRUE(is_meeting_job_active(*queue_, "second"));
  EXPECT_FALSE(is_meeting_job_active(*queue_, "other"));
  // Ids are compared exactly, upper and lower case included.
  EXPECT_FALSE(is_meeting_job_active(*queue_, "Second"));
}

// The double l matters: "canceled" is not taken for a stopped job.
TEST(IsCancelledError, MatchesCancelledInAnyCaseOnly) {
  struct Case {
    const char* text;
    bool cancelled;
  };
  const Case cases[] = {
      {"whisper.cpp cancelled", true},
      {"Job CANCELLED by user", true},
      {"CanCelLed", true},
      {"whisper.cpp canceled", false},
      {"timed out", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_cancelled_error(c.text), c.cancelled) << c.text;
}

// Tries the three causes one after another. A deleted folder stops only a job whose context names
// it, a cancel request only its own meeting, and shutdown also "m2", which nobody cancelled.
TEST_F(JobQueueOps, StopRequestedForShutdownCancelOrDeletedFolder) {
  core::testing::TempFolder dir;
  std::filesystem::path folder = dir.path() / "m1";
  std::filesystem::create_directory(folder);
  MeetingJobContext with_folder{queue_, "m1", folder};
  MeetingJobContext without_folder{queue_, "m1", std::nullopt};
  queue_jobs({}, "m1");
  EXPECT_FALSE(job_stop_requested(with_folder));

  std::filesystem::remove(folder);
  EXPECT_TRUE(job_stop_requested(with_folder));
  EXPECT_FALSE(job_stop_requested(without_folder));

  ASSERT_TRUE(dequeue_meeting_jobs(*queue_, "m1"));
  EXPECT_TRUE(job_stop_requested(without_folder));
  EXPECT_FALSE(job_stop_requested(MeetingJobContext{queue_, "m2", std::nullopt}));

  signal_job_worker_shutdown(*queue_);
  EXPECT_TRUE(job_stop_requested(MeetingJobContext{queue_, "m2", std::nullopt}));
}

TEST_F(JobQueueOps, ShutdownWakesAWaiter) {
  std::atomic<bool> saw_shutdown{false};
  support::ThreadHandle waiter = support::spawn_thread("queue-waiter", [&] {
    // The predicate reads the flag itself, so it does not matter whether the signal comes before
    // or after this thread starts to wait.
    auto state = queue_->state.lock();
    // No deadline: only the wake of the shutdown can end this wait.
    queue_->wake.wait(state, [&](const MeetingJobQueueState&) { return queue_->shutdown.load(); });
    saw_shutdown = true;
  });
  signal_job_worker_shutdown(*queue_);
  ASSERT_TRUE(waiter.join().has_value());
  EXPECT_TRUE(saw_shutdown);
}

TEST_F(JobQueueOps, ExitTakesRunningThenWaitingIds) {
  queue_jobs({"q1", "q2"}, "r");
  EXPECT_EQ(take_pending_meeting_ids(*queue_), (std::vector<std::string>{"r", "q1", "q2"}));
  EXPECT_TRUE(waiting_ids().empty());
  // Cleared by hand so that the second call finds neither a running nor a waiting job.
  queue_->state.lock()->running.reset();
  EXPECT_TRUE(take_pending_meeting_ids(*queue_).empty());
}

TEST_F(JobQueueOps, ExitWaitIsBoundedOnTheClock) {
  support::ManualClock clock;
  // With nothing running the answer is true, even though the deadline has already come.
  EXPECT_TRUE(wait_processing_stopped(*queue_, clock, clock.now()));

  queue_jobs({}, "r");
  // -1 stands for no answer yet, 0 for a wait that ran out, 1 for one that saw processing stop.
  std::atomic<int> answer{-1};
  support::ThreadHandle timed_out = support::spawn_thread(
      "exit-wait", [&] { answer = wait_processing_stopped(*queue_, clock, clock.now() + 3s) ? 1 : 0; });
  // The clock may move only once the thread waits. Moved earlier, the thread would compute its
  // deadline from the later time, and nobody would advance the clock again.
  ASSERT_TRUE(clock.wait_for_waiters(1, kWaiterGuard));
  clock.advance(3s);
  ASSERT_TRUE(timed_out.join().has_value());
  EXPECT_EQ(answer.load(), 0);

  support::ThreadHandle finished = support::spawn_thread(
      "exit-wait", [&] { answer = wait_processing_stopped(*queue_, clock, clock.now() + 3s) ? 1 : 0; });
  ASSERT_TRUE(clock.wait_for_waiters(1, kWaiterGuard));
  // The clock stands still in this half, so only the cleared id together with the wake can end the
  // wait.
  queue_->state.lock()->running.reset();
  queue_->wake.notify_all();
  ASSERT_TRUE(finished.join().has_value());
  EXPECT_EQ(answer.load(), 1);
}

}  // namespace
}  // namespace hesk::meeting
