/*
 * Runs one table of statuses, built by exited() or signaled(), through display(), code(), signal()
 * and success(). Each row sets either a code or a signal and expects the other to be empty.
 */
#include "support/process/exit_status.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <string>

namespace support::process {
namespace {

TEST(ExitStatus, DisplayFormsOfExitsAndSignals) {
  struct Case {
    const char* name;
    ExitStatus status;
    std::string display;
    std::optional<std::int32_t> code;
    std::optional<int> signal;
  };
  // The switch to hexadecimal follows the top bit: 0x7fffffff prints as 2147483647, and the next
  // bit pattern, 0x80000000, prints as hexadecimal. The casts are needed because those patterns do
  // not fit a positive int32.
  const Case cases[] = {
      {"zero", ExitStatus::exited(0), "exit code: 0", 0, std::nullopt},
      {"small code", ExitStatus::exited(3), "exit code: 3", 3, std::nullopt},
      {"largest code a Linux child gives", ExitStatus::exited(255), "exit code: 255", 255, std::nullopt},
      {"largest code without the top bit", ExitStatus::exited(0x7fffffff), "exit code: 2147483647", 0x7fffffff,
       std::nullopt},
      {"top bit set goes hexadecimal", ExitStatus::exited(static_cast<std::int32_t>(0xc0000005u)),
       "exit code: 0xc0000005", static_cast<std::int32_t>(0xc0000005u), std::nullopt},
      {"hexadecimal keeps eight digits", ExitStatus::exited(static_cast<std::int32_t>(0x80000000u)),
       "exit code: 0x80000000", static_cast<std::int32_t>(0x80000000u), std::nullopt},
      {"kill", ExitStatus::signaled(SIGKILL), "signal: 9 (SIGKILL)", std::nullopt, SIGKILL},
      {"terminate", ExitStatus::signaled(SIGTERM), "signal: 15 (SIGTERM)", std::nullopt, SIGTERM},
      {"core dumped", ExitStatus::signaled(SIGSEGV, true), "signal: 11 (SIGSEGV) (core dumped)", std::nullopt, SIGSEGV},
      {"real-time signal has no name", ExitStatus::signaled(SIGRTMIN + 2), "signal: " + std::to_string(SIGRTMIN + 2),
       std::nullopt, SIGRTMIN + 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.display(), c.display) << c.name;
    EXPECT_EQ(c.status.code(), c.code) << c.name;
    EXPECT_EQ(c.status.signal(), c.signal) << c.name;
    // For a signalled child c.code is empty, and an empty optional never equals 0, so this also
    // requires that death by a signal is not a success.
    EXPECT_EQ(c.status.success(), c.code == 0) << c.name;
  }
}

}  // namespace
}  // namespace support::process
