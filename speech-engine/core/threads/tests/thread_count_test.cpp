/*
 * Pins the rules that turn an affinity mask, a hardware count and a requested number into a thread
 * count. The overloads that are given a CPU count run through tables, so their results do not
 * depend on the machine, while those that query it are compared with the current mask or with
 * results that hold on any machine. One test narrows the affinity mask, which later tests also
 * read, and restores it before checking the count.
 */
#include "speech-engine/core/threads/thread_count.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

namespace transcribe {

namespace {

TEST(CpuCount, FallsBackWhenTheAffinityMaskTellsNothing) {
  struct Case {
    const char* name;
    int affinity;
    unsigned hardware;
    int expected;
  };
  const Case cases[] = {
      {"mask counts", 4, 16, 4},
      {"one CPU in the mask", 1, 0, 1},
      {"empty mask uses hardware concurrency", 0, 16, 16},
      {"failed query uses hardware concurrency", -1, 8, 8},
      {"nothing known gives 1", 0, 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(available_cpu_count_from(c.affinity, c.hardware), c.expected) << c.name;
  }
}

// Narrows this process to one CPU and back, to see that the count follows the mask.
TEST(CpuCount, FollowsTheProcessAffinityMask) {
  cpu_set_t original;
  CPU_ZERO(&original);
  ASSERT_EQ(sched_getaffinity(getpid(), sizeof original, &original), 0);
  EXPECT_EQ(available_cpu_count(), CPU_COUNT(&original));
  if (CPU_COUNT(&original) < 2) GTEST_SKIP() << "only one CPU to run on";
  // Ends at a set bit, since the mask holds at least two CPUs here.
  int first = 0;
  while (!CPU_ISSET(first, &original)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(getpid(), sizeof one, &one), 0);
  const int narrowed = available_cpu_count();
  ASSERT_EQ(sched_setaffinity(getpid(), sizeof original, &original), 0);
  EXPECT_EQ(narrowed, 1);
}

TEST(ClampThreads, KeepsRequestsBelowTheCpuCountAndOtherwiseGivesIt) {
  struct Case {
    int requested;
    int cpus;
    int expected;
  };
  // A request equal to the CPU count takes the fallback branch, which gives the same number.
  const Case cases[] = {{8, 16, 8}, {8, 4, 4}, {0, 16, 16}, {-3, 4, 4}, {3, 4, 3}, {4, 4, 4}, {12, 4, 4}, {1, 1, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(transcribe_clamp_n_threads(c.requested, c.cpus), c.expected)
        << c.requested << " on " << c.cpus << " CPUs";
  }
  const int cpus = available_cpu_count();
  EXPECT_EQ(transcribe_clamp_n_threads(0), cpus);
  EXPECT_EQ(transcribe_clamp_n_threads(cpus + 5), cpus);
}

TEST(ResolveThreads, AutomaticIsTheCpuCountCappedAtEightAndRequestsStandUpToTheLimit) {
  struct Case {
    int requested;
    int cpus;
    int expected;
  };
  // Only automatic requests are capped at 8: 0 on 9 CPUs gives 8, while 12 on 4 CPUs stays 12 and
  // 513 becomes 512.
  const Case cases[] = {{0, 16, 8},    {0, 4, 4},         {-1, 1, 1},          {0, 8, 8},     {0, 9, 8},
                        {12, 4, 12},   {12, 16, 12},      {1, 16, 1},          {100, 2, 100}, {512, 2, 512},
                        {513, 2, 512}, {100000, 16, 512}, {2147483647, 4, 512}};
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_n_threads(c.requested, c.cpus), c.expected) << c.requested << " on " << c.cpus << " CPUs";
  }
  EXPECT_EQ(resolve_n_threads(12), 12);
  EXPECT_EQ(resolve_n_threads(513), kMaxThreads);
}

}  // namespace

}  // namespace transcribe
