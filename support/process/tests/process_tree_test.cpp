#include "support/process/process_tree.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include "support/process/detail/pidfd.h"
#include "support/process/process_list.h"
#include "support/process/tests/test_support.h"

namespace support::process {
namespace {

using testing::ChildFixture;
using testing::kRealBound;

// Only targets whose refusal is harmless to test: a fault in the checks for pid 0, -1 or an
// ancestor would signal the test runner or every process of the user.
TEST(ProcessTree, RefusesToSignalThisProcess) {
  auto result = signal_process_tree(::getpid(), TreeSignal::Terminate);
  // Still here: nothing was sent.
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("refusing"), std::string::npos) << result.error();
}

using StaleTreeTest = ChildFixture;

TEST_F(StaleTreeTest, EndsOnlyTheProcessThatStartedAtTheRecordedTime) {
  Child& child = start_helper({"spawn-grandchild", "hang"});
  const int grandchild = std::stoi(read_line(*child.stdout_pipe()));
  detail::UniqueFd grandchild_fd(detail::open_pidfd(grandchild));
  ASSERT_TRUE(grandchild_fd.valid());
  const auto ticks = process_start_ticks(child.pid());
  ASSERT_TRUE(ticks.has_value());

  // Another start time: the pid now names some other process, which is left alone.
  EXPECT_EQ(end_stale_tree(child.pid(), *ticks + 1, kRealBound), StaleTree::not_running);
  auto running = child.try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value()) << "a process with another start time was signalled";

  EXPECT_EQ(end_stale_tree(child.pid(), *ticks, kRealBound), StaleTree::ended);
  auto status = wait_bounded(child);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->display(), "signal: 9 (SIGKILL)");
  pollfd entry{grandchild_fd.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kRealBound).count())), 1)
      << "the grandchild in its group was left running";

  EXPECT_EQ(end_stale_tree(child.pid(), *ticks, kRealBound), StaleTree::not_running) << "ended already";
}

}  // namespace
}  // namespace support::process
