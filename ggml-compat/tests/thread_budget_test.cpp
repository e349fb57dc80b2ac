// The thread count graph computes on a pool settle on when computes stall waiting for threads
// that lost their core, and how it climbs back once they stop stalling.
#include "ggml-compat/src/cpu/thread_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using ggml_core::ThreadBudget;

constexpr int64_t kBudgetTotalNs = 4000000;
constexpr int64_t kBudgetStalledNs = 3000000;  // most of the compute spent waiting
constexpr int64_t kBudgetCalmNs = 100000;

// Runs `computes` computes asking for `wanted` threads, stalled or not, and returns the
// thread counts they were given.
std::vector<int> budget_run(ThreadBudget& budget, int wanted, int computes, bool stalled) {
  std::vector<int> used;
  for (int i = 0; i < computes; ++i) {
    const int n = budget.threads(wanted);
    used.push_back(n);
    budget.note(n, wanted, stalled ? kBudgetStalledNs : kBudgetCalmNs, kBudgetTotalNs);
  }
  return used;
}

TEST(ThreadBudget, StallsTakeThreadsAwayDownToOne) {
  ThreadBudget budget;
  EXPECT_EQ(budget_run(budget, 4, 5, true), (std::vector<int>{4, 3, 2, 1, 1}));
  EXPECT_EQ(budget.threads(4), 1);
}

TEST(ThreadBudget, WaitsThatAreShortOrAMinorityOfTheComputeAreNoStall) {
  struct Case {
    const char* name;
    int64_t waited_ns;
    int64_t total_ns;
  };
  const Case cases[] = {
      {"long compute, a third waiting", 2000000, 6000000},
      {"short compute, all waiting", ThreadBudget::kStallNs - 1, ThreadBudget::kStallNs},
      {"no wait", 0, 5000000},
  };
  for (const Case& c : cases) {
    ThreadBudget budget;
    for (int i = 0; i < 20; ++i) {
      budget.note(budget.threads(6), 6, c.waited_ns, c.total_ns);
    }
    EXPECT_EQ(budget.threads(6), 6) << c.name;
  }
}

TEST(ThreadBudget, CalmComputesGiveThreadsBackOneTryAtATime) {
  ThreadBudget budget;
  budget_run(budget, 4, 2, true);
  ASSERT_EQ(budget.threads(4), 2);
  const int wait = ThreadBudget::kFirstProbeAfter;
  std::vector<int> expected(static_cast<size_t>(wait), 2);
  expected.insert(expected.end(), static_cast<size_t>(wait), 3);
  expected.push_back(4);
  EXPECT_EQ(budget_run(budget, 4, 2 * wait + 1, false), expected);
  // fewer threads asked for than the budget took away still leaves one
  ThreadBudget tight;
  budget_run(tight, 8, 7, true);
  EXPECT_EQ(tight.threads(3), 1);
}

TEST(ThreadBudget, ATryThatStallsWaitsTwiceAsLongBeforeTheNext) {
  ThreadBudget budget;
  budget_run(budget, 2, 1, true);
  ASSERT_EQ(budget.threads(2), 1);
  int probe_after = ThreadBudget::kFirstProbeAfter;
  for (int attempt = 0; attempt < 4; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    // calm on one thread until the try, which stalls on two
    const std::vector<int> calm = budget_run(budget, 2, probe_after, false);
    EXPECT_EQ(calm, std::vector<int>(static_cast<size_t>(probe_after), 1));
    EXPECT_EQ(budget_run(budget, 2, 1, true), std::vector<int>{2});
    probe_after = std::min(2 * probe_after, ThreadBudget::kLastProbeAfter);
  }
  // a try that goes well resets the wait
  budget_run(budget, 2, probe_after, false);
  EXPECT_EQ(budget_run(budget, 2, 1, false), std::vector<int>{2});
  budget_run(budget, 2, 1, true);
  EXPECT_EQ(budget_run(budget, 2, ThreadBudget::kFirstProbeAfter + 1, false).back(), 2);
}

}  // namespace
