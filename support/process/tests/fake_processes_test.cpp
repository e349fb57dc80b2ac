#include "support/process/fake/fake_processes.h"
#include "support/base/result.h"

#include <gtest/gtest.h>

namespace support::process {
namespace {

TEST(FakeProcesses, ScriptedExitOnForcedKillShowsInLaterSnapshots) {
  FakeProcesses fake;
  // Pid 20 is given first so that the later check for pid 10 at the front proves sorting.
  fake.set_processes({{20, 1, "b", std::nullopt}, {10, 1, "a", std::nullopt}});
  fake.set_reaction(FakeProcesses::exits_on(TreeSignal::Kill));

  // The call succeeds although the scripted reaction ends processes on Kill only, so both entries
  // must still be listed afterwards.
  ASSERT_TRUE(fake.signal_tree(10, TreeSignal::Terminate).has_value());
  auto after_terminate = fake.snapshot();
  ASSERT_TRUE(after_terminate.has_value());
  ASSERT_EQ(after_terminate->size(), 2u);
  EXPECT_EQ((*after_terminate)[0].pid, 10);  // snapshots come in pid order

  ASSERT_TRUE(fake.signal_tree(10, TreeSignal::Kill).has_value());
  auto after_kill = fake.snapshot();
  ASSERT_TRUE(after_kill.has_value());
  ASSERT_EQ(after_kill->size(), 1u);
  EXPECT_EQ((*after_kill)[0].pid, 20);

  // The Terminate that ended nothing is recorded too, in call order.
  EXPECT_EQ(fake.signals(),
            (std::vector<FakeProcesses::SignalRecord>{{10, TreeSignal::Terminate}, {10, TreeSignal::Kill}}));
}

TEST(FakeProcesses, FailuresCanBeScripted) {
  FakeProcesses fake;
  EXPECT_FALSE(fake.current_exe().has_value());
  fake.set_current_exe(std::filesystem::path("/opt/tolvane/hesk_desktop"));
  EXPECT_EQ(fake.current_exe().value(), "/opt/tolvane/hesk_desktop");

  fake.set_snapshot_error("proc unreadable");
  auto failed = fake.snapshot();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "proc unreadable");
  fake.set_snapshot_error(std::nullopt);
  EXPECT_TRUE(fake.snapshot().has_value());

  // The reaction's error must come back unchanged as the result of signal_tree().
  fake.set_reaction([](FakeProcesses&, int, TreeSignal) -> support::Result<> {
    return std::unexpected(std::string("Operation not permitted (os error 1)"));
  });
  auto refused = fake.signal_tree(5, TreeSignal::Kill);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Operation not permitted (os error 1)");
}

}  // namespace
}  // namespace support::process
