// Stopping the live transcript worker: a worker that answers is joined; one that does not is
// kept, marks its folder as still written for the job, and is joined once it has ended.
#include "desktop/meeting/engine/capture/live_worker_stop.h"

#include <gtest/gtest.h>

#include <future>

#include "desktop/meeting/engine/capture/tests/live_transcript_worker_fixture.h"

namespace hesk::meeting {
namespace {

using support::log::Level;

// Adds an engine state to the worker fixture, so that the stop is tested through the slot it
// empties and the list of lingering workers it fills.
class LiveWorkerStop : public testing::LiveWorkerTest {
 protected:
  // A worker that only answers once the test lets it go.
  void store_stuck_worker() {
    // The channels use the test's clock, so the stop's timed wait on the answer can be seen by
    // wait_for_waiters and ended by advance.
    auto done = support::unbounded_channel<Signal>(clock_);
    auto samples = support::bounded_channel<LiveAudioChunk>(4, clock_);
    auto stop = support::unbounded_channel<Signal>(clock_);
    LiveWorkerHandle handle;
    handle.audio = samples.sender;
    handle.stop = stop.sender;
    handle.done = done.receiver;
    handle.live_dir = live_dir_;
    handle.thread = support::spawn_thread("stuck-live-worker",
                                          [release = release_.get_future().share(), answer = done.sender]() mutable {
                                            release.wait();
                                            (void)answer.try_send(Signal{});
                                          });
    *lock_or_recover(engine_.live_worker) = std::move(handle);
  }

  MeetingEngineState engine_;
  // Declared after engine_ and so destroyed before it. Destroying an unset promise also wakes the
  // wait, so a test that ends early does not leave the thread blocked.
  std::promise<void> release_;
};

TEST_F(LiveWorkerStop, AnIdleWorkerAnswersAndIsJoined) {
  start(whisper_settings(30, 30));
  *lock_or_recover(engine_.live_worker) = std::move(*handle_);
  // Moving out of the handle leaves handle_ itself non-empty, so it is cleared to leave the engine
  // as the only owner.
  handle_.reset();
  // Runs on the test thread without moving the clock: it can return only because the worker
  // answers.
  stop_live_transcript_worker(engine_, *clock_);
  EXPECT_FALSE(lock_or_recover(engine_.live_worker)->has_value());
  EXPECT_TRUE(lock_or_recover(engine_.job_queue->lingering_live_workers)->empty());
  EXPECT_EQ(live_state().status, "stopped");
  EXPECT_FALSE(live_folder_still_written(*engine_.job_queue, live_dir_));
  // An empty slot is left alone.
  stop_live_transcript_worker(engine_, *clock_);
}

TEST_F(LiveWorkerStop, AWorkerThatDoesNotAnswerIsKeptUntilItEnds) {
  store_stuck_worker();
  // The stop blocks until the clock reaches its limit, so it needs its own thread while this one
  // moves the clock.
  auto stopping = std::async(std::launch::async, [&] { stop_live_transcript_worker(engine_, *clock_); });
  // The wait must have begun before the clock moves, otherwise its deadline would be counted from
  // the later time and the 9'999 + 1 ms below would not reach it.
  ASSERT_TRUE(clock_->wait_for_waiters(1, testing::kRealEventGuard));
  clock_->advance(std::chrono::milliseconds(9'999));
  EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock_->advance(std::chrono::milliseconds(1));
  ASSERT_EQ(stopping.wait_for(testing::kRealEventGuard), std::future_status::ready);

  EXPECT_EQ(logs_.sink().count(Level::Warn, "live transcript worker did not stop within timeout"), 1u);
  EXPECT_FALSE(lock_or_recover(engine_.live_worker)->has_value());
  EXPECT_TRUE(live_folder_still_written(*engine_.job_queue, live_dir_));
  // The same folder spelled with an extra "." must still match, so the paths cannot be compared as
  // plain text.
  EXPECT_TRUE(live_folder_still_written(*engine_.job_queue, meeting_dir() / "." / "live"));
  EXPECT_FALSE(live_folder_still_written(*engine_.job_queue, dir_.path() / "other" / "live"));
  // Not ended yet: a join that may not wait keeps it.
  EXPECT_EQ(join_lingering_live_workers(*engine_.job_queue, clock_->now()), 1u);

  release_.set_value();
  const auto until = std::chrono::steady_clock::now() + testing::kRealEventGuard;
  // The thread ends in real time, which the manual clock does not govern, so this polls up to a
  // real limit.
  while (live_folder_still_written(*engine_.job_queue, live_dir_) && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(live_folder_still_written(*engine_.job_queue, live_dir_));
  EXPECT_EQ(join_lingering_live_workers(*engine_.job_queue, clock_->now()), 0u);
}

TEST_F(LiveWorkerStop, AJoinWaitsForAKeptWorkerUntilItsDeadline) {
  store_stuck_worker();
  auto stopping = std::async(std::launch::async, [&] { stop_live_transcript_worker(engine_, *clock_); });
  ASSERT_TRUE(clock_->wait_for_waiters(1, testing::kRealEventGuard));
  clock_->advance(kLiveWorkerStopWait);
  ASSERT_EQ(stopping.wait_for(testing::kRealEventGuard), std::future_status::ready);

  // The deadline lies 30 s ahead on a clock that does not move again, so the join can return in
  // time only because the worker ended.
  auto joining = std::async(std::launch::async, [&] {
    return join_lingering_live_workers(*engine_.job_queue, clock_->now() + std::chrono::seconds(30));
  });
  // Releases the worker only once the join is really waiting, so the wake-up is tested and not a
  // worker that was already done.
  ASSERT_TRUE(clock_->wait_for_waiters(1, testing::kRealEventGuard));
  release_.set_value();
  ASSERT_EQ(joining.wait_for(testing::kRealEventGuard), std::future_status::ready);
  EXPECT_EQ(joining.get(), 0u);
  EXPECT_TRUE(lock_or_recover(engine_.job_queue->lingering_live_workers)->empty());
}

}  // namespace
}  // namespace hesk::meeting
