// The sweep against real processes: a shell that starts one child in its own process group and
// one in a session of its own (as a browser's crash handler does), all with a home in the folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/process/child.h"
#include "support/process/command.h"
#include "support/time/clock.h"
#include "testing/leftover_processes/leftover_processes.h"

namespace test_processes {
namespace {

using namespace std::chrono_literals;
namespace process = support::process;

// Failure guard for real processes starting and dying.
constexpr auto kGuard = 10s;

process::Child start_shell(const std::string& home, const std::string& script) {
  process::Command command("/bin/sh");
  command.env_clear()
      .env("PATH", "/usr/bin:/bin")
      .env("HOME", home)
      .args({"-c", script})
      .stdin_mode(process::Stdio::Null)
      .stdout_mode(process::Stdio::Piped)
      .stderr_mode(process::Stdio::Inherit);
  auto child = process::spawn(command);
  EXPECT_TRUE(child) << child.error();
  return std::move(*child);
}

TEST(LeftoverProcesses, EveryProcessHomedInTheFolderEndsWhateverGroupOrSessionItLeftForOthersStay) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "sweep";
  // The shell, a child in its group and one that left for a session of its own.
  process::Child tree = start_shell((folder / "home").string(),
                                    "sleep 1000 >/dev/null & setsid sleep 1000 >/dev/null & echo started; wait");
  auto started = tree.stdout_pipe()->read_some(64, support::real_clock()->now() + kGuard);
  ASSERT_TRUE(started);
  ASSERT_EQ(*started, "started\n");
  // A name that only begins like the folder is another folder.
  process::Child neighbour = start_shell(folder.string() + "-next", "echo started; exec sleep 1000 >/dev/null");
  ASSERT_TRUE(neighbour.stdout_pipe()->read_some(64, support::real_clock()->now() + kGuard));

  const Ended ended = end_processes_homed_in(folder, kGuard);
  EXPECT_EQ(ended.count, 3u);
  EXPECT_TRUE(ended.all_gone);
  auto shell = tree.wait_until(support::real_clock()->now() + kGuard);
  ASSERT_TRUE(shell) << "the shell still runs";
  const Ended again = end_processes_homed_in(folder, kGuard);
  EXPECT_EQ(again.count, 0u) << "something homed in the folder was still there";

  auto still = neighbour.try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value()) << "a process homed elsewhere was ended";
  ASSERT_TRUE(neighbour.kill());
  EXPECT_TRUE(neighbour.wait_until(support::real_clock()->now() + kGuard));
}

TEST(LeftoverProcesses, NothingHomedInTheFolderIsNothingToDo) {
  const Ended ended = end_processes_homed_in(std::filesystem::temp_directory_path() / "nobody-lives-here", kGuard);
  EXPECT_EQ(ended.count, 0u);
  EXPECT_TRUE(ended.all_gone);
}

}  // namespace
}  // namespace test_processes
