/*
 * Follows a panic from the call to its end: the info takes its place from the call site, the
 * installed hook runs on the panicking thread, and a Panic then carries the same info to whoever
 * catches it. Other exceptions join that path when a catch block asks for their info. The hook is
 * shared by the whole process, so hooks are set, taken and chained in a fixed order and put back
 * after a test. Separate tests cover the exit hook and hooks that fail themselves.
 */
#include "support/base/panic.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/base/spawn_thread.h"
#include "support/base/testing/panic_capture.h"

namespace support {
namespace {

class PanicHookTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion too. Many hooks here capture locals of the test by reference, so
  // one left installed would reach into a dead stack frame at the next panic.
  void TearDown() override { reset_panic_hook_for_tests(); }
};

TEST(PanicInfo, MessageShowsLocationThenPayload) {
  struct Case {
    const char* name;
    std::optional<std::string> payload;
    std::string expected;
  };
  // An empty payload and a missing one differ: empty text keeps the colon and line break after the
  // column, while no payload ends the message at "12:7".
  const Case cases[] = {
      {"text payload", "boom", "panicked at src/a.cpp:12:7:\nboom"},
      {"empty text", "", "panicked at src/a.cpp:12:7:\n"},
      {"no payload", std::nullopt, "panicked at src/a.cpp:12:7"},
  };
  for (const auto& c : cases) {
    PanicInfo info{{"src/a.cpp", 12, 7}, c.payload, "worker"};
    EXPECT_EQ(info.message(), c.expected) << c.name;
    EXPECT_EQ(Panic(info).what(), c.expected) << c.name;
  }
}

TEST_F(PanicHookTest, PanicRunsHookOnPanickingThreadThenThrows) {
  testing::ScopedPanicCapture capture;
  unsigned line = 0;
  try {
    // The expected line is this one plus one, so the panic call must stay directly below.
    line = std::source_location::current().line() + 1;
    panic("bad state");
    FAIL() << "panic returned";
  } catch (const Panic& p) {
    EXPECT_EQ(p.info().payload, "bad state");
    EXPECT_EQ(p.info().location.line, line);
    EXPECT_NE(p.info().location.file.find("panic_test.cpp"), std::string::npos);
    EXPECT_GT(p.info().location.column, 0u);
  }
  auto seen = capture.seen();
  // Stops the test here if the count is wrong, because the checks below index the first entry.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].thread_name, "main");
  EXPECT_EQ(seen[0].payload, "bad state");
  EXPECT_EQ(seen[0].location.line, line);
}

TEST_F(PanicHookTest, DefaultHookWritesThreadNameLocationAndPayload) {
  ::testing::internal::CaptureStderr();
  PanicInfo info{{"src/x.cpp", 3, 9}, "it broke", "audio"};
  // Called directly with a made-up info, so the whole output can be compared. The name "audio"
  // comes from the info, although the test runs on the main thread.
  default_panic_hook(info);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "thread 'audio' panicked at src/x.cpp:3:9:\nit broke\n");
}

TEST_F(PanicHookTest, WithoutHookPanicGoesToStandardError) {
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(panic("to stderr"), Panic);
  std::string err = ::testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix check.
  EXPECT_EQ(err.rfind("thread 'main' panicked at ", 0), 0u) << err;
  EXPECT_NE(err.find("panic_test.cpp:"), std::string::npos) << err;
  EXPECT_NE(err.find(":\nto stderr\n"), std::string::npos) << err;
}

TEST_F(PanicHookTest, NewHookCanCallOnToThePreviousOne) {
  std::vector<std::string> order;
  set_panic_hook([&](const PanicInfo& info) { order.push_back("first:" + *info.payload); });
  // The first hook must be taken before the second is set, or there would be nothing left to call
  // on to. The second keeps its own copy in the capture.
  PanicHook previous = take_panic_hook();
  set_panic_hook([&, previous](const PanicInfo& info) {
    order.push_back("second:" + *info.payload);
    previous(info);
  });
  EXPECT_THROW(panic("p"), Panic);
  EXPECT_EQ(order, (std::vector<std::string>{"second:p", "first:p"}));
}

TEST_F(PanicHookTest, TakeHookPutsDefaultBack) {
  int calls = 0;
  set_panic_hook([&](const PanicInfo&) { ++calls; });
  PanicHook taken = take_panic_hook();
  ::testing::internal::CaptureStderr();
  // The counting hook is no longer installed, so this panic reaches standard error and the count
  // stays 0.
  EXPECT_THROW(panic("after take"), Panic);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, 0);
  EXPECT_NE(err.find("after take"), std::string::npos);
  // The taken hook is still usable by hand, and with an empty info, since it never looks at its
  // argument.
  taken(PanicInfo{});
  EXPECT_EQ(calls, 1);
}

TEST_F(PanicHookTest, TakeWithNoHookSetGivesTheDefaultHook) {
  PanicHook taken = take_panic_hook();
  // What comes back can be called even when nothing was set, so code that chains hooks needs no
  // test for an empty one.
  ASSERT_TRUE(taken);
  ::testing::internal::CaptureStderr();
  taken(PanicInfo{{"f.cpp", 1, 2}, "x", "t"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "thread 't' panicked at f.cpp:1:2:\nx\n");
}

TEST_F(PanicHookTest, HookChainServesManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kPanicsEach = 50;
  std::atomic<int> calls{0};
  // Runs on whichever thread panics, so the counter has to be atomic. Each replacement installs an
  // equal copy, so the total is 8 * 50 = 400 whichever copy a panic meets.
  auto counting = [&](const PanicInfo&) { calls.fetch_add(1); };
  set_panic_hook(counting);
  std::vector<ThreadHandle> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(spawn_thread("panicker-" + std::to_string(t), [&] {
      for (int i = 0; i < kPanicsEach; ++i) {
        try {
          panic("again");
        } catch (const Panic&) {
        }
        // Replacing the hook while other threads run it must be safe.
        set_panic_hook(counting);
      }
    }));
  }
  // All threads must be joined before the total is read; they also use the counter and the hook by
  // reference.
  for (auto& t : threads) EXPECT_TRUE(t.join().has_value());
  EXPECT_EQ(calls.load(), kThreads * kPanicsEach);
}

TEST_F(PanicHookTest, ExceptionInFlightIsReportedOnceWithItsText) {
  testing::ScopedPanicCapture capture;
  PanicInfo info;
  try {
    throw std::runtime_error("disk gone");
  } catch (...) {
    // Has to be called inside the catch block, while the exception is still current. The call
    // itself sends the report through the hook, which is why the capture holds one entry although
    // nothing panicked.
    info = panic_info_from_current_exception();
  }
  EXPECT_EQ(info.payload, "disk gone");
  EXPECT_EQ(info.thread_name, "main");
  ASSERT_EQ(capture.count(), 1u);
  EXPECT_EQ(capture.seen()[0].payload, "disk gone");
}

TEST_F(PanicHookTest, ExitHookRunsOnlyWhenTheProcessEnds) {
  std::vector<std::string> ran;
  set_panic_exit_hook([&] { ran.push_back("first"); });
  PanicExitHook previous = take_panic_exit_hook();
  // Chained like the panic hook: take the old one, then wrap a copy of it. Running the outer hook
  // therefore gives "second" before "first".
  set_panic_exit_hook([&, previous] {
    ran.push_back("second");
    previous();
  });
  testing::ScopedPanicCapture capture;
  try {
    panic("recovered");
  } catch (const Panic&) {
  }
  EXPECT_EQ(capture.count(), 1u);
  EXPECT_TRUE(ran.empty()) << "a recovered panic ran the exit hook";
  run_panic_exit_hook();
  EXPECT_EQ(ran, (std::vector<std::string>{"second", "first"}));

  // The test passes here if no exception leaves the next call.
  set_panic_exit_hook([] { throw std::runtime_error("send failed"); });
  run_panic_exit_hook();  // swallowed: the process is ending anyway
}

TEST_F(PanicHookTest, CaughtPanicIsNotReportedAgain) {
  testing::ScopedPanicCapture capture;
  PanicInfo info;
  try {
    panic("once");
  } catch (...) {
    // The hook already ran when the panic was thrown, so this only hands back the info it carried.
    // A plain exception gets its first report at this point instead.
    info = panic_info_from_current_exception();
  }
  EXPECT_EQ(info.payload, "once");
  EXPECT_EQ(capture.count(), 1u);
}

TEST_F(PanicHookTest, NonTextExceptionIsReportedWithoutPayload) {
  testing::ScopedPanicCapture capture;
  PanicInfo info;
  try {
    // An int offers no text to read, so the payload stays empty, yet the hook still runs once.
    throw 42;
  } catch (...) {
    info = panic_info_from_current_exception();
  }
  EXPECT_FALSE(info.payload.has_value());
  EXPECT_EQ(capture.count(), 1u);
}

using PanicHookDeathTest = PanicHookTest;

TEST_F(PanicHookDeathTest, PanicInsideHookAborts) {
  // The threadsafe style runs the statement in a freshly started copy of the test program, so the
  // hook set there does not touch this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        set_panic_hook([](const PanicInfo&) { panic("hook panics too"); });
        try {
          // The catch-all around this call would swallow an ordinary exception and let the child
          // live on, which would fail the test. Only a real abort gets past it.
          panic("first");
        } catch (...) {
        }
      },
      "panicked while running the panic hook.*hook panics too");
}

TEST_F(PanicHookDeathTest, HookThatThrowsAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern also asks for the text of the hook's own exception. The parentheses are escaped
  // because it is a regular expression.
  EXPECT_DEATH(
      {
        set_panic_hook([](const PanicInfo&) { throw std::logic_error("hook threw"); });
        try {
          panic("first");
        } catch (...) {
        }
      },
      "panic hook threw \\(hook threw\\)");
}

}  // namespace
}  // namespace support
