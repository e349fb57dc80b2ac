// The hand-out of a compute's parts to threads: every part is computed exactly once, no step
// starts before the one before it has finished, a step needs all its parts but not all the
// threads, and cancelling frees every waiter.
#include "ggml-compat/src/cpu/part_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using ggml_core::PartSchedule;

// What the threads saw: how often each part was computed, and any part that started while a part
// of the step before it was still unfinished.
struct PartRecord {
  PartRecord(int n_steps, int n_parts)
      : n_parts(n_parts), computed(std::make_unique<std::atomic<int>[]>(static_cast<size_t>(n_steps * n_parts))) {}

  std::atomic<int>& at(int step, int part) { return computed[static_cast<size_t>(step * n_parts + part)]; }

  int n_parts;
  std::unique_ptr<std::atomic<int>[]> computed;
  std::atomic<int> early_starts{0};
};

// A thread of a compute: its own part of each step first, then whatever is left.
void take_parts_in_turn(PartSchedule& schedule, PartRecord& record, int ith) {
  const int n_parts = schedule.n_parts();
  // steps the others finished meanwhile are skipped, as a thread the system held up does
  for (int k = schedule.steps_done(); k < schedule.n_steps(); k = std::max(k + 1, schedule.steps_done())) {
    if (!schedule.wait_for_steps_before(k)) {
      return;
    }
    for (int j = 0; j < n_parts; ++j) {
      const int part = (ith + j) % n_parts;
      if (!schedule.claim(k, part)) {
        continue;
      }
      for (int q = 0; k > 0 && q < n_parts; ++q) {
        if (record.at(k - 1, q).load() != 1) {
          ++record.early_starts;
        }
      }
      ++record.at(k, part);
      schedule.finish(k);
    }
  }
}

TEST(PartSchedule, EveryPartRunsOnceAndStepsFollowEachOtherWhateverTheThreads) {
  struct Case {
    int steps;
    int parts;
    int threads;
  };
  // fewer threads than parts (the parts of absent threads are taken by the others), as many, more
  const Case cases[] = {{300, 4, 1}, {300, 4, 2}, {300, 4, 4}, {300, 3, 8}, {1, 7, 3}, {0, 4, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.steps) + " steps of " + std::to_string(c.parts) + " parts on " +
                 std::to_string(c.threads) + " threads");
    PartSchedule schedule(c.steps, c.parts);
    PartRecord record(c.steps, c.parts);
    std::vector<std::thread> threads;
    for (int ith = 0; ith < c.threads; ++ith) {
      threads.emplace_back([&, ith] { take_parts_in_turn(schedule, record, ith); });
    }
    for (std::thread& t : threads) {
      t.join();
    }
    EXPECT_EQ(schedule.steps_done(), c.steps);
    EXPECT_EQ(record.early_starts.load(), 0);
    int wrong = 0;
    for (int k = 0; k < c.steps; ++k) {
      for (int q = 0; q < c.parts; ++q) {
        wrong += record.at(k, q).load() != 1;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(PartSchedule, ThreadsRacingForTheSamePartsGetEachOnlyOnce) {
  constexpr int kThreads = 8;
  constexpr int kParts = 4;
  constexpr int kRounds = 300;
  int extra = 0;
  for (int round = 0; round < kRounds; ++round) {
    PartSchedule schedule(1, kParts);
    std::atomic<int> ready{0};
    std::atomic<int> claimed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // every thread tries every part as soon as all of them are running
        ++ready;
        while (ready.load() < kThreads) {
        }
        for (int part = 0; part < kParts; ++part) {
          claimed += schedule.claim(0, part) ? 1 : 0;
        }
      });
    }
    for (std::thread& t : threads) {
      t.join();
    }
    extra += claimed.load() - kParts;
  }
  EXPECT_EQ(extra, 0);
}

TEST(PartSchedule, OnlyWholeStepsCountAsDone) {
  PartSchedule schedule(2, 2);
  ASSERT_TRUE(schedule.claim(0, 1));
  EXPECT_FALSE(schedule.claim(0, 1));
  schedule.finish(0);
  EXPECT_EQ(schedule.steps_done(), 0);
  ASSERT_TRUE(schedule.claim(0, 0));
  schedule.finish(0);
  EXPECT_EQ(schedule.steps_done(), 1);
  EXPECT_TRUE(schedule.wait_for_steps_before(1));
  EXPECT_FALSE(schedule.cancelled());
}

TEST(PartSchedule, CancellingReleasesAWaiterAndEndsEveryStepOnceThePartsInFlightHaveFinished) {
  PartSchedule schedule(3, 2);
  ASSERT_TRUE(schedule.claim(0, 0));  // in flight, as in a thread the system stopped
  std::atomic<int> waited{-1};
  std::thread waiter([&] { waited = schedule.wait_for_steps_before(1) ? 1 : 0; });
  schedule.cancel();
  waiter.join();
  EXPECT_EQ(waited.load(), 0);
  EXPECT_TRUE(schedule.cancelled());
  // nothing left to start: every part nobody had claimed is taken
  for (int step = 0; step < 3; ++step) {
    for (int part = 0; part < 2; ++part) {
      EXPECT_FALSE(schedule.claim(step, part)) << step << ", " << part;
    }
  }
  EXPECT_LT(schedule.steps_done(), 3);
  std::atomic<bool> all_done{false};
  std::thread last_waiter([&] { all_done = !schedule.wait_for_steps_before(3); });
  schedule.finish(0);
  last_waiter.join();
  EXPECT_TRUE(all_done.load());
  EXPECT_EQ(schedule.steps_done(), 3);
}

}  // namespace
