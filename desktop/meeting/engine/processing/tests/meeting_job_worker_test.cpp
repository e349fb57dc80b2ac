// The job worker on its own thread over scripted runs and the manual clock: the retry schedule,
// a cancelled retry, a job not yet due, shutdown, a panicking run, the telemetry session
// written once per meeting, and the final failure kept for the status.
#include "desktop/meeting/engine/processing/meeting_job_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/engine/capture/transcription_handoff.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/engine/processing/job_queue_ops.h"
#include "desktop/meeting/model/meeting_telemetry.h"
#include "desktop/meeting/model/telemetry_artifact.h"
#include "desktop/meeting/model/track_output_paths.h"
#include "support/base/panic.h"
#include "support/log/testing/recording_sink.h"
#include "support/time/manual_clock.h"

namespace hesk::meeting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Failure guard for the worker's real steps (a run starts, the thread ends).
constexpr auto kWorkerEventGuard = std::chrono::seconds(30);

// One entry per started run. The time is read from the manual clock inside the run, so the
// difference between two entries is the exact delay the worker applied, with no scheduling jitter
// in it.
struct WorkerCall {
  std::string meeting_id;
  bool final_attempt = false;
  support::SteadyTime at;
};

// Runs the real worker loop on a real thread, with only the run itself scripted. Tests follow it
// in two ways: the number of recorded calls shows that a run has started, and a waiter on the
// manual clock shows that the worker has finished its bookkeeping and parked. A check on logs,
// telemetry or queue state needs the second, because a recorded call only means the run has begun.
class MeetingJobWorkerTest : public ::testing::Test {
 protected:
  using Answer = std::function<MeetingJobOutcome(const WorkerCall&)>;

  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    folders_->local_app_data_folder = temp_.path() / "data";
    services_.clock = clock_;
    services_.folders = folders_;
    // Each run takes the next scripted answer in queue order. Once the script is empty a run
    // completes, so tests script only the outcomes they care about.
    services_.run = [this](const std::string& id, const MeetingTranscriptionRequest&,
                           support::Mutex<TranscriptionState>&, bool final_attempt,
                           const std::shared_ptr<MeetingJobQueue>&) {
      Answer answer;
      WorkerCall call{id, final_attempt, clock_->now()};
      {
        // Recording the call and taking its answer happen under one lock, so a test woken by the
        // call count also sees the full entry.
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        if (!answers_.empty()) {
          answer = std::move(answers_.front());
          answers_.pop_front();
        }
        changed_.notify_all();
      }
      // The answer runs after the lock is released. A held answer locks the same non-recursive
      // mutex, so calling it inside the block above would deadlock.
      return answer ? answer(call) : MeetingJobOutcome::completed();
    };
    launch_.body = [this](std::shared_ptr<MeetingJobQueue> queue,
                          std::shared_ptr<support::Mutex<TranscriptionState>> status) {
      meeting_job_worker(queue, status, services_);
    };
    // The handle is kept in the fixture so that a test or the teardown can join the thread. The
    // thread's closures point back into the fixture, so it must end before the members go.
    launch_.spawn = [this](std::string name, std::function<void()> run) -> support::Result<void> {
      worker_ = support::spawn_thread(std::move(name), std::move(run));
      return {};
    };
  }
  // Also reached when an assertion ends a test early, so the worker is stopped and joined on that
  // path too. A test that already joined it leaves nothing joinable here.
  void TearDown() override {
    signal_job_worker_shutdown(queue());
    if (worker_.joinable()) {
      EXPECT_TRUE(worker_.join().has_value());
    }
  }

  MeetingJobQueue& queue() { return *state_.job_queue; }
  fs::path folder(const std::string& id) const { return temp_.path() / "meetings" / id; }
  // Only the output paths are filled in, since the scripted run ignores the request. They lie in
  // the same folder where the telemetry tests start and read their artifact.
  MeetingTranscriptionRequest plan(const std::string& id) const {
    MeetingTranscriptionRequest made;
    made.output_paths = track_output_paths(folder(id), "meeting");
    return made;
  }
  // Passing the launch hooks is what lets an enqueue start the worker. A job pushed straight into
  // the queue state starts nothing.
  void enqueue(const std::string& id) { (void)enqueue_meeting_transcription(state_, plan(id), launch_); }
  void answer(Answer next) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(next));
  }
  // Waits (bounded) until `n` runs have started.
  bool wait_for_calls(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The test is "at least n", so runs that started before the wait began count as well. False
    // means the guard ran out.
    return changed_.wait_for(lock, kWorkerEventGuard, [&] { return calls_.size() >= n; });
  }
  std::vector<WorkerCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The worker is parked on the clock, so nothing changes until the clock moves.
  void wait_until_idle() { ASSERT_TRUE(clock_->wait_for_waiters(1, kWorkerEventGuard)); }
  // False when there is no thread left to join, so a worker that never started cannot pass for one
  // that ended.
  bool wait_for_worker_end() {
    if (!worker_.joinable()) return false;
    return worker_.join().has_value();
  }
  // A run that blocks until `release` is set.
  Answer held(MeetingJobOutcome outcome) {
    // Keeps the run in progress while a test cancels or shuts down, which fixes the order of the
    // two events. The wait gives up the mutex, so the test can still read the calls. If nobody
    // releases it, the outcome is returned after the guard time.
    return [this, outcome](const WorkerCall&) {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, kWorkerEventGuard, [&] { return released_; });
      return outcome;
    };
  }
  // The flag is never reset, so a held answer that starts after the release returns at once.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::size_t log_count(support::log::Level level, std::string_view message) {
    return logs_.sink().count(level, message);
  }

  core::testing::TempFolder temp_;
  std::shared_ptr<core::FixedFolderProvider> folders_ = std::make_shared<core::FixedFolderProvider>();
  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  MeetingEngineState state_;
  MeetingJobWorkerServices services_;
  MeetingJobWorkerLaunch launch_;
  support::ThreadHandle worker_;
  support::log::testing::ScopedRecordingLogger logs_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<WorkerCall> calls_;
  std::deque<Answer> answers_;
  bool released_ = false;
};

// Asks for another try until the worker says this is the last attempt, then fails for good. The
// number of runs is therefore decided by the worker and not by the script.
MeetingJobOutcome transient_failure(const WorkerCall& call) {
  return call.final_attempt ? MeetingJobOutcome::failed("network down") : MeetingJobOutcome::retry("network down");
}

TEST_F(MeetingJobWorkerTest, ATransientFailureRunsAtOnceThenAfterTwoAndFourSeconds) {
  // One answer more than the three expected runs, so a wrongly scheduled fourth run would fail
  // like the others.
  for (int i = 0; i < 4; ++i) answer(transient_failure);
  const support::SteadyTime start = clock_->now();
  enqueue("m-1");
  ASSERT_TRUE(wait_for_calls(1));
  // Each delay is tested from both sides. For the first retry, 1999 ms must leave one call and one
  // more millisecond must bring the second; for the next, 3999 ms and then 1 ms bring the third.
  for (auto [delay, runs] : {std::pair{2000ms, 2u}, std::pair{4000ms, 3u}}) {
    // The clock may move only once the worker is parked. Moved earlier, the time could pass before
    // the retry was scheduled and shift when it falls due.
    wait_until_idle();
    clock_->advance(delay - 1ms);
    wait_until_idle();
    EXPECT_EQ(calls().size(), runs - 1);
    clock_->advance(1ms);
    ASSERT_TRUE(wait_for_calls(runs));
  }
  wait_until_idle();
  // Far beyond the longest backoff of thirty seconds, so a fourth run still queued would come due
  // here.
  clock_->advance(std::chrono::hours(2));
  wait_until_idle();

  const std::vector<WorkerCall> made = calls();
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0].at - start, 0ms);
  EXPECT_EQ(made[1].at - made[0].at, 2000ms);
  EXPECT_EQ(made[2].at - made[1].at, 4000ms);
  EXPECT_FALSE(made[0].final_attempt);
  EXPECT_FALSE(made[1].final_attempt);
  EXPECT_TRUE(made[2].final_attempt);
  // Three runs give two warnings, because the final failure schedules nothing.
  EXPECT_EQ(log_count(support::log::Level::Warn, "[meeting_engine] transcription job failed; scheduling retry"), 2u);
  EXPECT_TRUE(lock_or_recover(queue().state)->jobs.empty());
}

TEST_F(MeetingJobWorkerTest, AFinalFailureIsKeptUntilTheMeetingIsQueuedAgain) {
  answer([](const WorkerCall&) { return MeetingJobOutcome::failed("failed to write conditioned ASR WAV: No space"); });
  answer([](const WorkerCall&) { return MeetingJobOutcome::completed(); });
  enqueue("m-1");
  ASSERT_TRUE(wait_for_calls(1));
  wait_until_idle();
  EXPECT_EQ(kept_job_failure(queue(), "m-1"), "failed to write conditioned ASR WAV: No space");
  EXPECT_EQ(kept_job_failure(queue(), "m-2"), std::nullopt);

  // Queued again: the old failure no longer describes it, and a completed run keeps nothing.
  enqueue("m-1");
  // Holds whether or not the second run has already begun: queuing clears the failure, and the
  // completed run adds none.
  EXPECT_EQ(kept_job_failure(queue(), "m-1"), std::nullopt);
  ASSERT_TRUE(wait_for_calls(2));
  wait_until_idle();
  EXPECT_EQ(kept_job_failure(queue(), "m-1"), std::nullopt);
}

TEST(MeetingJobRetrySchedule, DoublesUpToThirtySeconds) {
  // The delay is 2000 ms times two to the power of the attempt, counted from zero. Attempt 4 would
  // give 32000 and is cut to 30000, and attempt 40 stays at that cap.
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {{0, 2000},  {1, 4000},  {2, 8000},
                                                           {3, 16000}, {4, 30000}, {40, 30000}};
  for (auto [attempt, delay] : cases) EXPECT_EQ(retry_backoff_ms(attempt), delay) << attempt;
}

TEST_F(MeetingJobWorkerTest, ARetryOfACancelledMeetingIsDropped) {
  answer(held(MeetingJobOutcome::retry("network down")));
  enqueue("m-1");
  ASSERT_TRUE(wait_for_calls(1));
  // The job is running at this point, not waiting in the queue, and the call still reports that it
  // found something to cancel.
  EXPECT_TRUE(dequeue_meeting_jobs(queue(), "m-1"));
  release();
  wait_until_idle();
  EXPECT_EQ(
      log_count(support::log::Level::Info, "[meeting_engine] transcription retry suppressed because job was cancelled"),
      1u);
  {
    // The scope drops the state lock before the clock moves, since the worker needs that state
    // when it wakes.
    auto queued = lock_or_recover(queue().state);
    EXPECT_TRUE(queued->jobs.empty());
    // The cancel request is used up together with the retry it suppressed.
    EXPECT_TRUE(queued->cancel_requests.empty());
    EXPECT_EQ(queued->running, std::nullopt);
  }
  // Well past the two seconds after which the first retry would have run.
  clock_->advance(10s);
  wait_until_idle();
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(MeetingJobWorkerTest, AJobThatIsNotDueWaitsWhileALaterDueOneRuns) {
  {
    auto queued = lock_or_recover(queue().state);
    // Placed ahead of the due job, so a worker that looked only at the front of the queue would
    // stall. The enqueue below is what starts the thread.
    queued->jobs.push_back(TranscriptionJob{"later", std::make_unique<MeetingTranscriptionRequest>(plan("later")),
                                            now_unix_ms(*clock_) + 5000, 1});
  }
  enqueue("due");
  ASSERT_TRUE(wait_for_calls(1));
  wait_until_idle();
  EXPECT_EQ(calls()[0].meeting_id, "due");
  clock_->advance(4999ms);
  wait_until_idle();
  EXPECT_EQ(calls().size(), 1u);
  clock_->advance(1ms);
  ASSERT_TRUE(wait_for_calls(2));
  EXPECT_EQ(calls()[1].meeting_id, "later");
}

TEST_F(MeetingJobWorkerTest, ShutdownEndsTheLoopAndDropsARetry) {
  answer(held(MeetingJobOutcome::retry("network down")));
  enqueue("m-1");
  ASSERT_TRUE(wait_for_calls(1));
  // Shutdown is signalled while the run is still held, so the retry comes back to a queue that is
  // already closing.
  signal_job_worker_shutdown(queue());
  release();
  EXPECT_TRUE(wait_for_worker_end());
  EXPECT_EQ(log_count(support::log::Level::Info,
                      "[meeting_engine] transcription retry suppressed because app is shutting down"),
            1u);
  auto queued = lock_or_recover(queue().state);
  EXPECT_TRUE(queued->jobs.empty());
  EXPECT_FALSE(queued->worker_running);
}

TEST_F(MeetingJobWorkerTest, AnIdleWorkerLeavesAtShutdown) {
  enqueue("m-1");
  ASSERT_TRUE(wait_for_calls(1));
  wait_until_idle();
  // The clock does not move here, so the signal alone has to wake the parked worker.
  signal_job_worker_shutdown(queue());
  EXPECT_TRUE(wait_for_worker_end());
  EXPECT_FALSE(lock_or_recover(queue().state)->worker_running);
}

TEST_F(MeetingJobWorkerTest, APanickingJobFailsAndTheWorkerGoesOn) {
  fs::create_directories(folder("m-1"));
  start_meeting_telemetry(folder("m-1"), "m-1", 1704067200000, 1704067260000, std::nullopt);
  // The return type is spelled out because the body only panics and returns no value to deduce it
  // from.
  answer([](const WorkerCall&) -> MeetingJobOutcome { support::panic("the run broke"); });
  enqueue("m-1");
  enqueue("m-2");
  // The second call can come only from a worker that survived the panic of the first run.
  ASSERT_TRUE(wait_for_calls(2));
  wait_until_idle();
  EXPECT_EQ(log_count(support::log::Level::Error, "[meeting_engine] transcription job panicked; marking failed"), 1u);
  const std::optional<TelemetryArtifact> telemetry = load_telemetry_artifact(folder("m-1"));
  ASSERT_TRUE(telemetry && telemetry->session);
  EXPECT_EQ(telemetry->session->status, "failed");
  EXPECT_EQ(calls()[1].meeting_id, "m-2");
}

TEST_F(MeetingJobWorkerTest, TwoJobsOfAMeetingWriteOneTelemetrySession) {
  fs::create_directories(folder("m-1"));
  start_meeting_telemetry(folder("m-1"), "m-1", 1704067200000, 1704067260000, std::nullopt);
  const fs::path file = folder("m-1") / "meeting.telemetry.json";
  // Only the first run is scripted. The second completes by default, so a session written again
  // would no longer say cancelled and the file comparison below would fail.
  answer([](const WorkerCall&) { return MeetingJobOutcome::cancelled("processing cancelled by user"); });
  enqueue("m-1");
  ASSERT_TRUE(wait_for_calls(1));
  wait_until_idle();
  const std::optional<TelemetryArtifact> first = load_telemetry_artifact(folder("m-1"));
  ASSERT_TRUE(first && first->session);
  EXPECT_EQ(first->session->status, "cancelled");
  const std::string written = core::testing::read_file_or_missing(file);

  enqueue("m-1");
  ASSERT_TRUE(wait_for_calls(2));
  wait_until_idle();
  EXPECT_EQ(core::testing::read_file_or_missing(file), written);
}

}  // namespace
}  // namespace hesk::meeting
