/*
 * Tests the worker pool and its two users, Executor and BlockingPool: growth up to the cap,
 * panics, cancellation, timed joins, retirement and shutdown. A Gate holds jobs inside a worker
 * while the test arranges the state it wants, and wait_for_arrivals() or
 * ManualClock::wait_for_waiters() confirms that a job or thread has reached its blocking point
 * before the next step. Time in the pool tests moves by advance(), while real time serves as a
 * limit on failure. Thread counts from the system show that workers really end.
 */
#include "support/runtime/worker_pool.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/base/panic.h"
#include "support/base/spawn_thread.h"
#include "support/runtime/executor.h"
#include "support/time/manual_clock.h"

namespace support {
namespace {

using namespace std::chrono_literals;

// Failure guard for real events; never reached when the code is right.
constexpr auto kPoolGuard = std::chrono::seconds(10);

// A gate tasks block on until the test (or the last arrival) opens it.
class Gate {
 public:
  // With `needed` 0 arrivals never open the gate and only open() does. Once open it stays open, so
  // late arrivals pass straight through.
  explicit Gate(int needed = 0) : needed_(needed) {}
  void open() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Counts an arrival (opening the gate on the last one) and waits for the gate.
  bool arrive_and_wait() {
    std::unique_lock lock(m_);
    ++arrived_;
    if (needed_ > 0 && arrived_ >= needed_) open_ = true;
    // One condition variable serves both waits, for the gate to open and for a number of arrivals,
    // so every waiter is woken to check its own predicate. The result is false when the guard time
    // ran out.
    cv_.notify_all();
    return cv_.wait_for(lock, kPoolGuard, [&] { return open_; });
  }
  bool wait_for_arrivals(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kPoolGuard, [&] { return arrived_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int needed_;
  int arrived_ = 0;
  bool open_ = false;
};

// Linux lists one entry per thread of the process under /proc/self/task, so the count includes the
// calling thread and threads that belong to no pool.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Polls (yielding, never sleeping) until `done()` or the guard runs out.
template <class F>
bool eventually(F done) {
  auto limit = std::chrono::steady_clock::now() + kPoolGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// Collects the text of each reported panic. The hook captures `this`, so the tests declare the
// recorder before the pool: locals are destroyed in reverse order, and the pool has joined its
// workers by the time the hook is reset.
class PanicRecorder {
 public:
  PanicRecorder() {
    set_panic_hook([this](const PanicInfo& info) {
      std::lock_guard lock(m_);
      reports_.push_back(info.payload.value_or("<no text>"));
    });
  }
  ~PanicRecorder() { reset_panic_hook_for_tests(); }
  std::vector<std::string> reports() {
    std::lock_guard lock(m_);
    return reports_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> reports_;
};

TEST(Executor, MoreBlockedTasksThanCoresAllFinish) {
  // At least 16 tasks, or two per core if that is more: 4 cores give 16, 12 cores give 24.
  // hardware_concurrency() may return 0, which also gives 16. A pool limited to one thread per
  // core would leave the last arrivals queued and the gate shut.
  const int tasks = static_cast<int>(std::max(16u, 2 * std::thread::hardware_concurrency()));
  Executor executor;
  Gate gate(tasks);  // the last task to arrive opens it for all
  std::vector<JoinHandle<bool>> handles;
  for (int i = 0; i < tasks; ++i) handles.push_back(executor.spawn([&] { return gate.arrive_and_wait(); }));
  for (int i = 0; i < tasks; ++i) {
    auto r = handles[i].join();
    ASSERT_TRUE(r.has_value()) << "task " << i << ": " << r.error().display();
    EXPECT_TRUE(*r) << "task " << i << " never saw the gate open";
  }
}

TEST(WorkerPool, NeverStartsMoreWorkersThanItsCap) {
  WorkerPool pool(WorkerPoolOptions{.name = "capped", .max_workers = 2});
  Gate gate;
  std::atomic<int> third_ran{0};
  auto a = pool.spawn([&] { return gate.arrive_and_wait(); });
  auto b = pool.spawn([&] { return gate.arrive_and_wait(); });
  auto c = pool.spawn([&] { ++third_ran; });
  // The count is exact without waiting, because submit() raises it in the calling thread when it
  // starts a worker. The third job finds both workers taken and the cap reached, so it only joins
  // the queue.
  EXPECT_EQ(pool.worker_count(), 2u);
  // Once both workers are known to be blocked in the gate, no thread is left that could run the
  // third job.
  ASSERT_TRUE(gate.wait_for_arrivals(2));
  EXPECT_EQ(third_ran, 0);
  gate.open();
  EXPECT_TRUE(a.join().value());
  EXPECT_TRUE(b.join().value());
  EXPECT_TRUE(c.join().has_value());
  EXPECT_EQ(third_ran, 1);
}

TEST(BlockingPool, PanickingJobIsReportedOnceAndJoinsAsAnError) {
  struct Case {
    const char* name;
    std::function<int()> body;
    std::string expect_message;
  };
  const Case cases[] = {
      {"panic", []() -> int { panic("model file vanished"); }, "model file vanished"},
      {"standard exception", []() -> int { throw std::runtime_error("disk full"); }, "disk full"},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, so the comparison with a one-element list below proves that
    // this panic was reported exactly once.
    PanicRecorder recorder;
    BlockingPool pool;
    auto handle = pool.spawn(c.body);
    auto r = handle.join();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, TaskError::Kind::Panicked) << c.name;
    EXPECT_EQ(r.error().message, c.expect_message) << c.name;
    EXPECT_EQ(r.error().display(), "task panicked: " + c.expect_message) << c.name;
    EXPECT_EQ(recorder.reports(), (std::vector<std::string>{c.expect_message})) << c.name;
  }
}

TEST(BlockingPool, ExceptionWithoutTextIsReportedByLocation) {
  PanicRecorder recorder;
  BlockingPool pool;
  // An int is not a std::exception and carries no text, so the message has to fall back to one
  // that names a location.
  auto r = pool.spawn([]() -> int { throw 42; }).join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TaskError::Kind::Panicked);
  EXPECT_NE(r.error().message.find("panicked at "), std::string::npos) << r.error().message;
  EXPECT_EQ(recorder.reports().size(), 1u);
}

TEST(WorkerPool, ExecutedJobThatPanicsIsReportedAndTheWorkerGoesOn) {
  PanicRecorder recorder;
  WorkerPool pool(WorkerPoolOptions{.name = "single", .max_workers = 1});
  ASSERT_TRUE(pool.execute([] { panic("fire and forget broke"); }));
  // With one worker and a first-in, first-out queue, this job runs only after the panicking one
  // was dealt with. Joining it therefore also guarantees that the report is already recorded.
  auto after = pool.spawn([] { return 7; });
  EXPECT_EQ(after.join().value(), 7);
  EXPECT_EQ(recorder.reports(), (std::vector<std::string>{"fire and forget broke"}));
}

TEST(WorkerPool, TaskCancelledBeforeItStartsNeverRuns) {
  WorkerPool pool(WorkerPoolOptions{.name = "single", .max_workers = 1});
  Gate gate;
  // Occupies the only worker, so the next job is still in the queue when it is cancelled. The
  // worker later takes it out, sees the cancelled token and finishes it without calling its body.
  auto blocker = pool.spawn([&] { return gate.arrive_and_wait(); });
  std::atomic<bool> ran{false};
  auto queued = pool.spawn([&] { ran = true; });
  queued.cancel();
  gate.open();
  auto r = queued.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TaskError::Kind::Cancelled);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(blocker.join().value());
}

TEST(WorkerPool, RunningTaskSeesCancellationThroughItsToken) {
  ManualClock clock;
  WorkerPool pool(WorkerPoolOptions{.name = "tokens"});
  auto handle =
      pool.spawn_with_token([&](CancellationToken token) { return token.wait_until(clock, clock.now() + 1h); });
  // Cancelling earlier could catch the task before it started, and the join would then give
  // Cancelled instead of the body's result. The clock is never advanced, so the one-hour wait can
  // end only through the token.
  ASSERT_TRUE(clock.wait_for_waiters(1, kPoolGuard));
  handle.cancel();
  auto r = handle.join();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(*r) << "the task's wait ended without seeing the cancel";
}

TEST(WorkerPool, JoinUntilTimesOutOnTheClockAndTheTaskCanStillBeJoined) {
  auto clock = std::make_shared<ManualClock>();
  // The keep-alive clock is left at its default, so idle workers add no waiters to this clock and
  // the joiner is the one counted below.
  WorkerPool pool(WorkerPoolOptions{.name = "joins", .clock = clock});
  Gate gate;
  auto handle = pool.spawn([&] {
    gate.arrive_and_wait();
    return std::string("done");
  });
  std::optional<TaskError::Kind> first_kind;
  ThreadHandle joiner = spawn_thread("joiner", [&] {
    auto r = handle.join_until(clock->now() + 5s);
    if (!r) first_kind = r.error().kind;
  });
  ASSERT_TRUE(clock->wait_for_waiters(1, kPoolGuard));
  clock->advance(5s);
  // Both `first_kind` and the handle are used by the joiner thread, so this thread touches them
  // again only after joining it.
  ASSERT_TRUE(joiner.join().has_value());
  EXPECT_EQ(first_kind, TaskError::Kind::TimedOut);
  ASSERT_TRUE(handle.joinable());
  gate.open();
  EXPECT_EQ(handle.join().value(), "done");
  EXPECT_FALSE(handle.joinable());
}

TEST(WorkerPool, IdleWorkerRetiresAfterTheKeepAliveOnItsClock) {
  auto keep_alive = std::make_shared<ManualClock>();
  WorkerPool pool(WorkerPoolOptions{.name = "idle", .keep_alive = 30s, .keep_alive_clock = keep_alive});
  EXPECT_EQ(pool.spawn([] { return 1; }).join().value(), 1);
  // A waiter on this clock means the worker has already fixed its deadline at now + 30s. Advancing
  // before that would push the deadline back and spoil the steps of 29s and 1s, which add up to
  // exactly 30s.
  ASSERT_TRUE(keep_alive->wait_for_waiters(1, kPoolGuard));  // the worker is idle now
  EXPECT_EQ(pool.worker_count(), 1u);
  keep_alive->advance(29s);
  EXPECT_EQ(pool.worker_count(), 1u) << "retired before its keep-alive";
  EXPECT_EQ(pool.idle_count(), 1u);
  keep_alive->advance(1s);
  // The worker retires on its own thread some time after advance() returns, so the count is
  // polled.
  EXPECT_TRUE(eventually([&] { return pool.worker_count() == 0; }));
  // Work after the retirement starts a fresh worker.
  EXPECT_EQ(pool.spawn([] { return 2; }).join().value(), 2);
}

TEST(WorkerPool, ShutdownRunsQueuedWorkCancelsTokensAndJoinsEveryThread) {
  (void)real_clock();  // any lazily started helper threads exist before counting
  const std::size_t threads_before = thread_count();
  auto pool = std::make_unique<WorkerPool>(WorkerPoolOptions{.name = "stopping", .max_workers = 1});
  Gate gate;
  ManualClock clock;
  auto tokened = pool->spawn_with_token([&](CancellationToken token) {
    gate.arrive_and_wait();
    return token.wait_until(clock, clock.now() + 1h);
  });
  std::atomic<bool> queued_ran{false};
  auto queued = pool->spawn([&] { queued_ran = true; });
  // The first task must have started before shutdown cancels its token, otherwise it would be
  // finished as Cancelled and have no value to check. It also keeps the single worker busy, so the
  // second job is still queued.
  ASSERT_TRUE(gate.wait_for_arrivals(1));
  EXPECT_GT(thread_count(), threads_before);

  // shutdown() blocks until no worker is live, and the worker is held by a gate that this thread
  // has yet to open, so it needs a thread of its own.
  ThreadHandle stopper = spawn_thread("stopper", [&] { pool->shutdown(); });
  // Shutdown cancels the token (so the first task ends) and still runs the queued one.
  gate.open();
  ASSERT_TRUE(stopper.join().has_value());
  EXPECT_TRUE(tokened.join().value());
  EXPECT_TRUE(queued.join().has_value());
  EXPECT_TRUE(queued_ran);
  EXPECT_EQ(pool->worker_count(), 0u);
  EXPECT_TRUE(eventually([&] { return thread_count() == threads_before; }))
      << thread_count() << " threads, " << threads_before << " before";

  // The refused spawn still returns a handle, already finished with the reason, so this join does
  // not block.
  auto refused = pool->spawn([] { return 1; }).join();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, TaskError::Kind::Cancelled);
  EXPECT_EQ(refused.error().message, "the pool is shut down");
  EXPECT_FALSE(pool->execute([] {}));
  pool.reset();  // a second shutdown, from the destructor, is harmless
}

TEST(WorkerPool, ShutdownFromItsOwnWorkerIsRefused) {
  PanicRecorder recorder;
  WorkerPool pool(WorkerPoolOptions{.name = "self"});
  // The panic is raised before the pool is marked as stopping and ends up in this job's result.
  // The pool stays usable, and its destructor shuts it down normally from the test's thread.
  auto r = pool.spawn([&] { pool.shutdown(); }).join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "a worker pool cannot be shut down from one of its own workers");
}

TEST(WorkerPool, APoolItsOwnJobLetsGoOfEndsWithoutJoiningThatWorker) {
  (void)real_clock();
  const std::size_t threads_before = thread_count();
  auto pool = std::make_shared<WorkerPool>(WorkerPoolOptions{.name = "last-owner", .max_workers = 2});
  Gate gate;
  std::atomic<bool> queued_ran{false};
  std::atomic<bool> token_cancelled{false};
  // The job holds the only owner once the test lets go; it drops it while still running.
  std::shared_ptr<WorkerPool> owner = pool;
  // Taken while the pool exists, so the job can still ask about the cancellation after the pool
  // object is gone.
  auto watched = pool->shutdown_token();
  ASSERT_TRUE(pool->execute([&, owner = std::move(owner)]() mutable {
    gate.arrive_and_wait();
    owner.reset();  // the pool's destructor runs here, on its own worker
    token_cancelled = watched.is_cancelled();
  }));
  ASSERT_TRUE(pool->execute([&] { queued_ran = true; }));
  ASSERT_TRUE(gate.wait_for_arrivals(1));
  // Must come before the gate opens. Otherwise the job's owner might not be the last one, and the
  // destructor would run on this thread instead of on the worker.
  pool.reset();
  gate.open();
  // execute() gives no handle to join, so the thread count is what tells that the workers have
  // ended. Waiting for it also keeps the gate and flags, which the jobs hold by reference, alive
  // long enough.
  EXPECT_TRUE(eventually([&] { return thread_count() == threads_before; }))
      << thread_count() << " threads, " << threads_before << " before";
  EXPECT_TRUE(token_cancelled);
  EXPECT_TRUE(queued_ran) << "work queued before the pool was dropped still runs";
}

}  // namespace
}  // namespace support
