/*
 * Checks that each index is handed out once, that the number of threads started follows from the
 * items, the limit and the CPU count, and that errors reach the caller only after the joins.
 * CountingStarter replaces the plain starter where a test needs the number of starts or a start
 * that fails, yet the threads it starts are real. The other tests use transcribe_parallel_for or
 * run_on_workers directly. Counters raised by concurrent jobs are atomic.
 */
#include "speech-engine/core/threads/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace transcribe {

namespace {

using transcribe::detail::parallel_for_with;
using transcribe::detail::start_plain_thread;

// Starts real threads and counts them; the start numbered `fail_at` (from 1) throws instead.
struct CountingStarter {
  std::atomic<int> started{0};
  // At 0 no start fails, since the first start already compares as 1.
  int fail_at = 0;

  transcribe::detail::ThreadStarter starter() {
    // Captures this, so the counter must outlive every call made through the returned starter.
    return [this](std::function<void()> body) {
      // Throws before counting: with fail_at 3, two starts succeed and started stays at 2.
      if (started.load() + 1 == fail_at) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      ++started;
      return start_plain_thread(std::move(body));
    };
  }
};

TEST(ParallelFor, NoItemsReturnsTrueWithoutCallingTheJob) {
  for (const int n : {0, -5}) {
    int calls = 0;
    // Counts the call and answers false, so one stray call would break both expectations.
    EXPECT_TRUE(transcribe_parallel_for(n, 4, [&](int) { return ++calls, false; })) << n;
    EXPECT_EQ(calls, 0) << n;
  }
}

TEST(ParallelFor, StartsOneThreadFewerThanItsWorkers) {
  struct Case {
    const char* name;
    int n;
    int max_threads;
    int cpus;
    // Expected starts are min(limit, n) - 1, because the caller is worker 0: 3 items under a limit
    // of 8 give 3 workers and 2 starts.
    int started;
  };
  const Case cases[] = {
      {"one item runs on the caller", 1, 8, 8, 0},     {"one thread allowed", 50, 1, 8, 0},
      {"fewer items than threads", 3, 8, 8, 2},        {"maximum caps the workers", 100, 4, 8, 3},
      {"no maximum uses the CPU count", 100, 0, 6, 5}, {"negative maximum uses the CPU count", 100, -2, 3, 2},
  };
  for (const Case& c : cases) {
    CountingStarter counter;
    std::vector<std::atomic<int>> calls(static_cast<std::size_t>(c.n));
    EXPECT_TRUE(parallel_for_with(
        c.n, c.max_threads, c.cpus, [&](int i) { return ++calls[i], true; }, counter.starter()))
        << c.name;
    EXPECT_EQ(counter.started.load(), c.started) << c.name;
    for (int i = 0; i < c.n; ++i) EXPECT_EQ(calls[i].load(), 1) << c.name << " item " << i;
  }
}

TEST(ParallelFor, OneItemRunsOnTheCallingThread) {
  std::thread::id ran_on;
  transcribe_parallel_for(1, 8, [&](int) {
    // A plain write is enough here, as min(8, 1) leaves a single worker.
    ran_on = std::this_thread::get_id();
    return true;
  });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(ParallelFor, AFailingItemDoesNotStopTheOthers) {
  std::vector<std::atomic<int>> calls(100);
  const bool ok = transcribe_parallel_for(100, 4, [&](int i) {
    ++calls[i];
    return i != 7;
  });
  EXPECT_FALSE(ok);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(calls[i].load(), 1) << "item " << i;
}

// Four items that each wait for all four to be running at once: this only finishes when the
// workers really run side by side.
TEST(ParallelFor, WorkersRunAtTheSameTime) {
  std::mutex mutex;
  std::condition_variable all_arrived;
  int arrived = 0;
  // A failure guard only: the four workers normally meet within microseconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const bool ok = transcribe_parallel_for(4, 4, [&](int) {
    std::unique_lock lock(mutex);
    ++arrived;
    all_arrived.notify_all();
    // Waiting releases the mutex so the others can arrive. With fewer than four workers, each one
    // would hold its item until the deadline and answer false.
    return all_arrived.wait_until(lock, deadline, [&] { return arrived == 4; });
  });
  EXPECT_TRUE(ok);
}

TEST(ParallelFor, AThreadThatCannotStartEndsTheCallAfterTheOthersFinish) {
  CountingStarter counter;
  // Eight workers need seven starts. The third throws, so the caller never runs worker 0 and two
  // threads share all 1000 items.
  counter.fail_at = 3;
  std::atomic<int> calls{0};
  EXPECT_THROW(parallel_for_with(
                   1000, 8, 8, [&](int) { return ++calls, true; }, counter.starter()),
               std::system_error);
  EXPECT_EQ(counter.started.load(), 2);
  // The two started workers were joined, so they had drained every item before the error left.
  EXPECT_EQ(calls.load(), 1000);
}

TEST(ParallelFor, AJobExceptionLeavesTheCallAfterEveryWorkerIsJoined) {
  std::atomic<int> calls{0};
  EXPECT_THROW(transcribe_parallel_for(200, 4,
                                       [&](int i) {
                                         ++calls;
                                         if (i == 150) throw std::runtime_error("job failed");
                                         return true;
                                       }),
               std::runtime_error);
  // Indexes go out in ascending order, so 0 to 149 were taken before 150, and each taken index
  // reaches the job before the joins end: at least 151 calls.
  EXPECT_GE(calls.load(), 151);
}

TEST(RunOnWorkers, EachWorkerNumberRunsOnceAndZeroOnTheCaller) {
  for (const int workers : {1, 2, 5}) {
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(workers));
    std::thread::id zero_on;
    transcribe::detail::run_on_workers(workers, [&](int w) {
      ++runs[w];
      if (w == 0) zero_on = std::this_thread::get_id();
    });
    for (int w = 0; w < workers; ++w) EXPECT_EQ(runs[w].load(), 1) << workers << " workers, number " << w;
    EXPECT_EQ(zero_on, std::this_thread::get_id());
  }
}

}  // namespace

}  // namespace transcribe
