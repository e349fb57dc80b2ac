/*
 * Checks two MainThread implementations: FakeMainThread, whose posts run when the test calls
 * run_pending(), and LoopMainThread, which runs them on a thread of its own. Both go through the
 * same table of broken posts, with PanicRecorder collecting the reports through the panic hook.
 * The loop tests signal between threads with Event, whose wait is bounded, so a post that does not
 * run fails the test instead of hanging it.
 */
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/base/panic.h"
#include "support/base/spawn_thread.h"
#include "support/events/fake_main_thread.h"
#include "support/events/loop_main_thread.h"

namespace support {
namespace {

// An upper bound only: the waits return as soon as their condition holds.
constexpr auto kMainThreadGuard = std::chrono::seconds(10);

// Collects panic texts for as long as it lives. The hook captures `this`, so the recorder must
// outlive the work that may panic; the tests declare it before the main thread object, which is
// therefore destroyed first. The mutex covers reports that come from another thread than the one
// reading them.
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

// A post that fails and the exact report it must cause. Two of the reports contain the label, so
// the work has to be posted as "broken".
struct BrokenPost {
  const char* name;
  std::function<void()> work;
  std::string report;
};

// One case for each way a post can fail: a panic is reported with its own text, a standard
// exception with the label and what(), and anything else, here an int, with the label alone.
const std::vector<BrokenPost>& broken_posts() {
  static const std::vector<BrokenPost> cases = {
      {"panic", [] { panic("window is gone"); }, "window is gone"},
      {"standard exception", [] { throw std::runtime_error("bad size"); }, "posted work 'broken' threw: bad size"},
      {"other exception", [] { throw 7; }, "posted work 'broken' threw an exception that is not a std::exception"},
  };
  return cases;
}

TEST(FakeMainThread, RunsPostsInOrderOnlyWhenTheTestSaysSo) {
  FakeMainThread main;
  std::vector<std::string> ran;
  bool current_inside = false;
  ASSERT_TRUE(main.post("first", [&] { ran.push_back("first"); }));
  ASSERT_TRUE(main.post("second", [&] {
    ran.push_back("second");
    current_inside = main.is_current();
    main.post("posted-while-running", [&] { ran.push_back("third"); });
  }));
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(main.pending_labels(), (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(main.is_current());

  // A run takes only what was queued when it began: the post added by "second" is left for the
  // next call, so this returns 2 and not 3.
  EXPECT_EQ(main.run_pending(), 2u);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(current_inside);
  EXPECT_EQ(main.pending_labels(), (std::vector<std::string>{"posted-while-running"}));

  EXPECT_EQ(main.run_pending(), 1u);
  EXPECT_EQ(ran.back(), "third");
  EXPECT_EQ(main.ran_labels(), (std::vector<std::string>{"first", "second", "posted-while-running"}));
}

TEST(FakeMainThread, BrokenPostIsReportedOnceAndTheNextStillRuns) {
  for (const auto& c : broken_posts()) {
    PanicRecorder recorder;
    FakeMainThread main;
    bool next_ran = false;
    main.post("broken", c.work);
    main.post("next", [&] { next_ran = true; });
    EXPECT_EQ(main.run_pending(), 2u) << c.name;
    EXPECT_TRUE(next_ran) << c.name;
    // Comparing the whole list also catches a failure that is reported twice.
    EXPECT_EQ(recorder.reports(), (std::vector<std::string>{c.report})) << c.name;
  }
}

TEST(FakeMainThread, PostsFromOtherThreadsCanBeAwaited) {
  FakeMainThread main;
  ThreadHandle poster = spawn_thread("poster", [&] { main.post("from-worker", [] {}); });
  // This waits for the post to arrive, not to run. Nothing here calls run_pending(), so the post
  // is still listed at the end, after stop_accepting() has refused a later one.
  EXPECT_TRUE(main.wait_for_pending(1, kMainThreadGuard));
  ASSERT_TRUE(poster.join().has_value());
  main.stop_accepting();
  EXPECT_FALSE(main.post("late", [] {}));
  EXPECT_EQ(main.pending_labels(), (std::vector<std::string>{"from-worker"}));
}

TEST(FakeMainThread, DiscardedPostsNeverRunAndLetGoOfWhatTheyHold) {
  FakeMainThread main;
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  bool ran = false;
  // The capture moves the only strong reference into the post, so `watch` expires only if
  // discarding destroys the stored function as well as skipping it.
  main.post("holds", [held = std::move(held), &ran] { ran = *held == 7; });
  main.post("second", [&ran] { ran = true; });
  EXPECT_EQ(main.discard_pending(), 2u);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(main.pending(), 0u);
  EXPECT_EQ(main.run_pending(), 0u);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(main.post("after", [] {})) << "dropping posts does not stop the thread taking new ones";
}

// Something that happens once, on another thread.
class Event {
 public:
  void set() {
    std::lock_guard lock(m_);
    set_ = true;
    cv_.notify_all();
  }
  // Returns false when the time runs out. The flag is never reset, so a set() that came before the
  // wait is not missed.
  bool wait() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kMainThreadGuard, [&] { return set_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

TEST(LoopMainThread, RunsPostsInOrderOnItsOwnThread) {
  LoopMainThread main;
  std::mutex m;
  std::vector<int> order;
  std::vector<std::string> threads;
  std::atomic<bool> current_inside{false};
  Event done;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(main.post("step", [&, i] {
      std::lock_guard lock(m);
      order.push_back(i);
      threads.push_back(current_thread_name());
    }));
  }
  // Posts run in order, so once this one signals, the five before it have finished and their
  // results can be compared.
  main.post("last", [&] {
    current_inside = main.is_current();
    done.set();
  });
  ASSERT_TRUE(done.wait());
  EXPECT_TRUE(current_inside);
  EXPECT_FALSE(main.is_current());
  std::lock_guard lock(m);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(threads, std::vector<std::string>(5, "main-loop"));
}

TEST(LoopMainThread, StopRunsWhatWasQueuedThenRefuses) {
  LoopMainThread main;
  Event release;
  std::atomic<int> ran{0};
  // Holds the loop until release.set(), so that the ten posts queue up behind it. Whether stop()
  // starts before or after the release is left open; all ten must run either way.
  main.post("hold", [&] { release.wait(); });
  for (int i = 0; i < 10; ++i) main.post("queued", [&] { ++ran; });
  ThreadHandle stopper = spawn_thread("stopper", [&] { main.stop(); });
  release.set();
  ASSERT_TRUE(stopper.join().has_value());
  EXPECT_EQ(ran, 10);
  EXPECT_FALSE(main.post("late", [&] { ++ran; }));
  // A second stop() must return and run nothing more; the refused "late" post would have made the
  // count 11.
  main.stop();
  EXPECT_EQ(ran, 10);
}

TEST(LoopMainThread, BrokenPostIsReportedAndTheLoopGoesOn) {
  for (const auto& c : broken_posts()) {
    PanicRecorder recorder;
    LoopMainThread main;
    Event after;
    main.post("broken", c.work);
    main.post("after", [&] { after.set(); });
    EXPECT_TRUE(after.wait()) << c.name;
    // Joins the loop thread first, so no further report can arrive while the list is compared.
    main.stop();
    EXPECT_EQ(recorder.reports(), (std::vector<std::string>{c.report})) << c.name;
  }
}

TEST(LoopMainThread, StopFromItsOwnPostDoesNotDeadlock) {
  LoopMainThread main;
  std::atomic<bool> refused_inside{false};
  Event done;
  main.post("stopper", [&] {
    // A thread cannot join itself. If stop() tried to here, it would hang or fail, and the lines
    // after it would not signal `done`.
    main.stop();
    refused_inside = !main.post("too-late", [] {});
    done.set();
  });
  ASSERT_TRUE(done.wait());
  main.stop();  // joins the loop, which ended after its queue drained
  EXPECT_TRUE(refused_inside);
}

}  // namespace
}  // namespace support
