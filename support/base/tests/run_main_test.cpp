/*
 * Runs small bodies through the wrapper around main and checks what the process ends with. A
 * normal return passes the body's status on, while an escaping panic or other exception is
 * reported and ends the process with status 101. Those cases run as death tests, since the process
 * really exits.
 */
#include "support/base/run_main.h"

#include <cstdio>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/base/panic.h"

namespace support {
namespace {

// An array rather than a literal, because argv needs writable characters; the list below ends with
// a null pointer, as a real argv does.
char program_name[] = "prog";
char* test_argv[] = {program_name, nullptr};

TEST(RunMain, ReturnsTheBodysStatus) {
  for (int status : {0, 3}) {
    EXPECT_EQ(run_main(1, test_argv,
                       [&](int argc, char** argv) {
                         EXPECT_EQ(argc, 1);
                         EXPECT_STREQ(argv[0], "prog");
                         return status;
                       }),
              status);
  }
}

TEST(RunMainDeathTest, PanicOnMainThreadExitsWith101AfterTheReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The lambda needs its return type spelled out, since its body never returns a value to deduce
  // one from.
  EXPECT_EXIT((void)run_main(1, test_argv, [](int, char**) -> int { panic("main gave up"); }),
              ::testing::ExitedWithCode(101), "thread 'main' panicked at .*:\nmain gave up");
}

TEST(RunMainDeathTest, OtherExceptionOnMainThreadExitsWith101AfterTheReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((void)run_main(1, test_argv, [](int, char**) -> int { throw std::runtime_error("no config"); }),
              ::testing::ExitedWithCode(101), "thread 'main' panicked at .*:\nno config");
}

TEST(RunMainDeathTest, PanicExitHookRunsAfterTheReportBeforeTheExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern wants the hook's line directly after the payload, which fixes the order. The exit
  // hook is set inside the statement, so it exists only in the child process.
  EXPECT_EXIT(
      {
        set_panic_exit_hook([] { std::fputs("exit hook ran\n", stderr); });
        (void)run_main(1, test_argv, [](int, char**) -> int { panic("main gave up"); });
      },
      ::testing::ExitedWithCode(101), "main gave up\nexit hook ran");
}

}  // namespace
}  // namespace support
