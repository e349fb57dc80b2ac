// The headless event loop: order, thread, panic guard and end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "desktop/bridge/headless/event_loop.h"
#include "desktop/bridge/headless/tests/guard_reports.h"
#include "support/base/panic.h"
#include "support/base/spawn_thread.h"

namespace hesk::headless {
namespace {

// The callback given to run() comes before a post made earlier, and posts then run in the order
// they were queued.
TEST(HeadlessEventLoop, PostsRunInOrderOnTheThreadThatRunsIt) {
  EventLoop loop;
  std::vector<std::string> ran;
  std::vector<bool> on_loop;
  EXPECT_FALSE(loop.is_current());
  ASSERT_TRUE(loop.post("early", [&] { ran.push_back("early"); }));
  loop.run([&] {
    ran.push_back("first");
    on_loop.push_back(loop.is_current());
    // Another thread's posts come after the ones already queued.
    auto other = support::spawn_thread("poster", [&] {
      on_loop.push_back(loop.is_current());
      loop.post("from-thread", [&] {
        ran.push_back("from-thread");
        on_loop.push_back(loop.is_current());
        loop.end();
      });
    });
    // Joining inside the callback guarantees that the other thread's post is queued before the
    // loop takes its next one. It also keeps the two threads from writing `on_loop` at the same
    // time.
    ASSERT_TRUE(other.join());
  });
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "early", "from-thread"}));
  EXPECT_EQ(on_loop, (std::vector<bool>{true, false, true}));
  EXPECT_FALSE(loop.is_current());
}

TEST(HeadlessEventLoop, APanickingPostIsReportedAndTheLoopGoesOn) {
  std::vector<std::string> reported;
  support::set_panic_hook([&](const support::PanicInfo& info) { reported.push_back(info.payload.value_or("")); });
  EventLoop loop;
  bool after = false;
  loop.post("bad", [] { support::panic("the tray went away"); });
  // An ordinary exception must be contained and reported just as a panic is.
  loop.post("foreign", [] { throw std::runtime_error("bad_alloc stand-in"); });
  loop.post("good", [&] {
    after = true;
    loop.end();
  });
  loop.run([] {});
  // The hook refers to the local `reported`, so it goes before the assertions below, one of which
  // can leave the test early.
  support::reset_panic_hook_for_tests();
  EXPECT_TRUE(after);
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0], "the tray went away");
  EXPECT_NE(reported[1].find("bad_alloc stand-in"), std::string::npos) << reported[1];
  // Each recovery is reported under the post's label.
  auto wheres = testing::guard_report_wheres();
  EXPECT_NE(std::find(wheres.begin(), wheres.end(), "bad"), wheres.end());
  EXPECT_NE(std::find(wheres.begin(), wheres.end(), "foreign"), wheres.end());
}

TEST(HeadlessEventLoop, AnEndedLoopRefusesPostsAndDropsWhatWasQueued) {
  EventLoop loop;
  auto witness = std::make_shared<int>(0);
  std::weak_ptr<int> watch = witness;
  bool late_ran = false;
  // Ends the loop while "queued" is still waiting behind it.
  loop.post("end", [&] { loop.end(); });
  // The closure holds its own copy of `witness`. Once the local one is reset it is the last owner,
  // so an expired `watch` proves that the closure was destroyed and not merely skipped.
  loop.post("queued", [witness, &late_ran] { late_ran = true; });
  witness.reset();
  loop.run([] {});
  EXPECT_FALSE(late_ran);
  EXPECT_TRUE(watch.expired()) << "a dropped post keeps what it captured";
  EXPECT_TRUE(loop.ended());
  EXPECT_FALSE(loop.post("after", [] {}));
  // A second run does not start again.
  bool first_again = false;
  loop.run([&] { first_again = true; });
  EXPECT_FALSE(first_again);
}

}  // namespace
}  // namespace hesk::headless
