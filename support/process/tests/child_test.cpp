/*
 * Starts real child processes and checks what reaches them, how their end is reported, and what
 * signals do to them and their descendants. Most tests give the helper a script of steps, and
 * where timing matters they first read a line it prints, which proves that the steps before it are
 * done. Deadlines run on the fixture's clock, which a test moves itself to cause a time-out, while
 * kRealBound limits waits for the kernel in real time. Grandchildren cannot be waited for like
 * children, so they are watched through pidfds opened while they still run.
 */
#include "support/process/child.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/process/detail/pidfd.h"
#include "support/process/detail/reaper.h"
#include "support/process/process_tree.h"
#include "support/process/tests/test_support.h"

namespace support::process {
namespace {

using namespace std::chrono_literals;
using testing::AdvanceWhenParked;
using testing::ChildFixture;
using testing::ClockGuard;
using testing::helper;
using testing::kRealBound;

// True once `pidfd` (of a process that is not our child) reports that the process has ended.
bool ended_within_bound(int pidfd) {
  // A pidfd turns readable when its process ends. Only a result of 1 counts, so a time-out (0) or
  // a failed poll (-1) reads as not ended.
  pollfd entry{pidfd, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kRealBound).count())) == 1;
}

// mkdtemp writes the final name over the X characters, hence the mutable string. The path is made
// canonical because the child's getcwd reports a path without symbolic links, and the two are
// compared. An empty path means that no folder was made; removing the folder is left to the
// caller.
std::filesystem::path make_temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "process-test-XXXXXX").string();
  const char* made = ::mkdtemp(pattern.data());
  return made != nullptr ? std::filesystem::canonical(made) : std::filesystem::path();
}

using ChildTest = ChildFixture;

TEST_F(ChildTest, ExitCodeReachesTheParent) {
  // 255 is the largest code that can arrive, as the system passes on only the low eight bits.
  for (int code : {0, 3, 255}) {
    Child& child = start_helper({"exit", std::to_string(code)}, Stdio::Null, Stdio::Null, Stdio::Null);
    auto status = wait_bounded(child);
    ASSERT_TRUE(status.has_value()) << status.error().display();
    EXPECT_EQ(status->code(), code);
    EXPECT_EQ(status->display(), "exit code: " + std::to_string(code));
    // The status is kept: asking again does not turn into "no such child".
    auto again = child.try_wait();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, status.value()) << code;
  }
}

TEST_F(ChildTest, ProgramsThatCannotStartAreSpawnErrors) {
  auto folder = make_temp_folder();
  ASSERT_FALSE(folder.empty());
  // The script is valid but is created without execute permission, so the permission is the one
  // thing that can stop it from starting.
  auto not_executable = folder / "plain.txt";
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";

  struct Case {
    const char* name;
    Command command;
    std::string error_part;
  };
  // Bad programs, folders, arguments and variable names must all fail in spawn itself, not show up
  // later as a child with an odd exit code. The NUL case gives its length of 3 explicitly, since a
  // string built from the bare literal would end at "0".
  const Case cases[] = {
      {"missing path", Command("/nonexistent/tolvane-no-such-program"), "No such file or directory (os error 2)"},
      {"name not on PATH", Command("tolvane-no-such-program-on-path"), "No such file or directory (os error 2)"},
      {"file without execute permission", Command(not_executable.string()), "Permission denied (os error 13)"},
      {"a folder", Command(folder.string()), "Permission denied (os error 13)"},
      {"missing working folder", helper({"exit", "0"}).cwd(folder / "missing"),
       "working folder " + (folder / "missing").string() + ": No such file or directory"},
      {"working folder is a file", helper({"exit", "0"}).cwd(not_executable), "Not a directory"},
      {"NUL in an argument", helper({"exit", std::string("0\0x", 3)}), "NUL byte"},
      {"equals sign in a variable name", helper({"exit", "0"}).env("A=B", "c"), "invalid environment variable name"},
      {"empty program", Command(""), "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto child = spawn(c.command, clock);
    ASSERT_FALSE(child.has_value()) << c.name << ": started pid " << child->pid();
    EXPECT_NE(child.error().find(c.error_part), std::string::npos) << c.name << ": " << child.error();
  }
  std::filesystem::remove_all(folder);
}

TEST_F(ChildTest, NameIsFoundOnTheChildsPath) {
  // Splits the helper's path so that the command holds only a bare name. The PATH set on the
  // command starts with a folder that does not exist, so the search has to go on to the second
  // entry; exit code 4 then shows that the helper was really run.
  auto folder = std::filesystem::path(testing::helper_path()).parent_path();
  auto name = std::filesystem::path(testing::helper_path()).filename().string();
  Child& child = start(Command(name).env("PATH", "/nonexistent:" + folder.string()).args({"exit", "4"}));
  auto status = wait_bounded(child);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code(), 4);
}

TEST_F(ChildTest, RunsInAProcessGroupOfItsOwn) {
  Child& child = start_helper({"print-ids"});
  std::string line = read_line(*child.stdout_pipe());
  // A process group carries the pid of its leader, so the same number twice means that the child
  // leads its own group. A signal to that group therefore does not hit the test program.
  EXPECT_EQ(line, std::to_string(child.pid()) + " " + std::to_string(child.pid()));
  EXPECT_NE(child.pid(), ::getpgrp());
}

TEST_F(ChildTest, ChildEndsWithTheProgramThatStartedItUnlessToldToOutliveIt) {
  struct Case {
    const char* how;
    bool ends;
  };
  for (const Case& c : {Case{"tied", true}, Case{"outlive", false}}) {
    SCOPED_TRACE(c.how);
    // There are three levels here: this test, the spawner, and the hanging helper that the spawner
    // starts. The spawner's first line of output is the pid of that helper.
    Child& spawner = start(Command(TOLVANE_SPAWNER_HELPER_PATH)
                               .args({testing::helper_path(), c.how, "hang"})
                               .stdin_mode(Stdio::Null)
                               .stdout_mode(Stdio::Piped));
    const int grandchild = std::stoi(read_line(*spawner.stdout_pipe()));
    // Opened before the spawner is killed, because in the tied case the grandchild may be gone
    // right after, and its pid could then name another process. The pidfd stays with the process
    // it was opened for.
    detail::UniqueFd grandchild_fd(detail::open_pidfd(grandchild));
    ASSERT_TRUE(grandchild_fd.valid());
    // SIGKILL to the spawner alone: nothing of it runs to stop its child.
    ASSERT_TRUE(spawner.kill().has_value());
    ASSERT_TRUE(wait_bounded(spawner).has_value());
    if (c.ends) {
      EXPECT_TRUE(ended_within_bound(grandchild_fd.get())) << "the child outlived its parent";
    } else {
      // A time-out of 0 asks only about the present moment, which comes after the spawner has been
      // reaped. A result of 0 means that the grandchild still runs.
      pollfd entry{grandchild_fd.get(), POLLIN, 0};
      EXPECT_EQ(::poll(&entry, 1, 0), 0) << "the child ended with its parent";
    }
    ::kill(grandchild, SIGKILL);
    // In the outlive case the SIGKILL above is what ends the grandchild; left alone, it would hang
    // on for up to 120 seconds.
    EXPECT_TRUE(ended_within_bound(grandchild_fd.get()));
  }
}

TEST_F(ChildTest, ChildOfAThreadThatEndedRunsOn) {
  // The kernel's parent-death signal follows the thread that forked; a child started from a
  // short-lived thread must not end with that thread.
  std::optional<Child> child;
  auto thread = spawn_thread("short-lived", [&] {
    // The read-stdin step holds the child back until its input ends, so it is still running when
    // the thread that started it is joined. "alive" can only be written by a child that survived
    // that moment.
    auto started = spawn(helper({"read-stdin", "write-out", "alive"})
                             .stdin_mode(Stdio::Piped)
                             .stdout_mode(Stdio::Piped)
                             .stderr_mode(Stdio::Null),
                         clock);
    // Moves the child out to the test's own variable, because the local result is destroyed with
    // the lambda.
    if (started) child.emplace(std::move(*started));
  });
  ASSERT_TRUE(thread.join().has_value());
  ASSERT_TRUE(child.has_value());
  ClockGuard guard(clock);
  // Nothing here calls close_stdin, so the test counts on output_until to end the child's input;
  // without that, read-stdin would not return.
  auto output = child->output_until(in(std::chrono::hours(1)));
  ASSERT_TRUE(output.has_value()) << output.error().display();
  EXPECT_EQ(output->stdout_bytes, "alive");
  EXPECT_TRUE(output->status.success()) << output->status.display();
}

TEST_F(ChildTest, ChildStartsWithTheFileCreationMaskAsked) {
  // The mask belongs to the whole process, so the old one is kept and put back at the end. Setting
  // 022 makes the parent's mask a known value that differs from the other two expected results.
  const mode_t own = ::umask(022);
  struct Case {
    const char* name;
    Command command;
    std::string mask;
  };
  // The helper prints with %o, which drops leading zeros: a mask of 077 arrives as "77" and 027 as
  // "27".
  Case cases[] = {
      {"default", helper({"print-umask"}), "77"},
      {"asked", helper({"print-umask"}).umask(027), "27"},
      {"the parent's", helper({"print-umask"}).keep_umask(), "22"},
  };
  for (Case& c : cases) {
    Child& child = start(c.command.stdin_mode(Stdio::Null).stdout_mode(Stdio::Piped).stderr_mode(Stdio::Null));
    EXPECT_EQ(read_line(*child.stdout_pipe()), c.mask) << c.name;
  }
  ::umask(own);
}

TEST_F(ChildTest, ArgumentsArriveVerbatim) {
  // A shell on the way would expand $HOME and *, split at the blanks and drop the quotes. The
  // empty argument comes first to show that it keeps its place.
  const std::vector<std::string> args = {"", "two words", "quote\"s and 'ticks'", "new\nline", "$HOME", "*", "ünïcödé"};
  std::vector<std::string> steps = {"args"};
  steps.insert(steps.end(), args.begin(), args.end());
  Child& child = start_helper(steps);
  auto output = child.output_until(in(1h));
  ASSERT_TRUE(output.has_value()) << output.error().display();
  std::vector<std::string> received;
  std::string current;
  // The args step ends each argument with a NUL, so an entry is added at each NUL and not between
  // two of them. The output begins with a NUL for the empty argument, then "two words" and its
  // NUL, which gives the entries "" and "two words".
  for (char byte : output->stdout_bytes) {
    if (byte == '\0') {
      received.push_back(current);
      current.clear();
    } else {
      current += byte;
    }
  }
  EXPECT_EQ(received, args);
}

TEST_F(ChildTest, EnvironmentChangesReachTheChild) {
  struct Case {
    const char* name;
    Command command;
    std::string expected;
  };
  // The helper prints "<unset>" only when getenv finds nothing, which keeps a variable set to the
  // empty string apart from one that was removed. The last case depends on the order of calls: a
  // variable set after env_clear must survive it.
  const Case cases[] = {
      {"set", helper({"print-env", "TOLVANE_PROCESS_TEST"}).env("TOLVANE_PROCESS_TEST", "v 1"), "v 1"},
      {"set empty", helper({"print-env", "TOLVANE_PROCESS_TEST"}).env("TOLVANE_PROCESS_TEST", ""), ""},
      {"set then removed",
       helper({"print-env", "TOLVANE_PROCESS_TEST"})
           .env("TOLVANE_PROCESS_TEST", "x")
           .env_remove("TOLVANE_PROCESS_TEST"),
       "<unset>"},
      {"inherited variable removed", helper({"print-env", "PATH"}).env_remove("PATH"), "<unset>"},
      {"cleared", helper({"print-env", "PATH"}).env_clear(), "<unset>"},
      {"cleared then set", helper({"print-env", "ONLY"}).env_clear().env("ONLY", "this"), "this"},
  };
  for (const auto& c : cases) {
    // The cases are const, so the output mode is set on a copy.
    Command command = c.command;
    Child& child = start(command.stdout_mode(Stdio::Piped));
    EXPECT_EQ(read_line(*child.stdout_pipe()), c.expected) << c.name;
  }
}

TEST_F(ChildTest, StartsInTheGivenWorkingFolder) {
  auto folder = make_temp_folder();
  ASSERT_FALSE(folder.empty());
  Child& child = start(helper({"pwd"}).cwd(folder).stdout_mode(Stdio::Piped));
  EXPECT_EQ(read_line(*child.stdout_pipe()), folder.string());
  std::filesystem::remove_all(folder);
}

TEST_F(ChildTest, NoDescriptorOfOursLeaksIntoTheChild) {
  // Opened without close-on-exec on purpose, as a careless library would.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  Child& child = start_helper({"print-fds"});
  std::string line = read_line(*child.stdout_pipe());
  ::close(leaky);
  // The helper leaves out the descriptor it lists the folder with, so just the three standard
  // streams remain. A leaked descriptor would add its number to the line.
  EXPECT_EQ(line, "0 1 2");
}

TEST_F(ChildTest, NullStreamsWorkAndHaveNoPipe) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // each exits 0 only if its stream worked
    Stdio in, out, err;
  };
  // Reading from the null device ends at once, whereas a pipe held open would keep the helper
  // waiting. A write that fails would make it exit 70 instead of 0.
  const Case cases[] = {
      {"null input reads as ended", {"read-stdin"}, Stdio::Null, Stdio::Piped, Stdio::Piped},
      {"null output takes writes", {"write-out", "x"}, Stdio::Piped, Stdio::Null, Stdio::Piped},
      {"null error takes writes", {"write-err", "x"}, Stdio::Piped, Stdio::Piped, Stdio::Null},
  };
  for (const auto& c : cases) {
    Child& child = start_helper(c.steps, c.in, c.out, c.err);
    // Checks both directions: a piped stream must have a pipe object, and any other must give a
    // null pointer.
    EXPECT_EQ(child.stdin_pipe() != nullptr, c.in == Stdio::Piped) << c.name;
    EXPECT_EQ(child.stdout_pipe() != nullptr, c.out == Stdio::Piped) << c.name;
    EXPECT_EQ(child.stderr_pipe() != nullptr, c.err == Stdio::Piped) << c.name;
    auto status = wait_bounded(child);
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_EQ(status->display(), "exit code: 0") << c.name;
  }
}

TEST_F(ChildTest, WaitTimesOutOnTheClockAndTheChildRunsOn) {
  Child& child = start_helper({"hang"});
  // The deadline is reached in two moves. After 4 of the 5 seconds the wait must still be parked,
  // and after the last second it must be gone, which gives the counts 1 and 0 checked below.
  AdvanceWhenParked advance(clock, 1, {4s, 1s});
  auto status = child.wait_until(in(5s));
  ASSERT_TRUE(advance.finish()) << "the wait never parked on the clock";
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(advance.counts_after(), (std::vector<std::size_t>{1, 0}));
  auto running = child.try_wait();
  ASSERT_TRUE(running.has_value());
  // The result has two layers: the outer value says that the query worked, and the empty inner one
  // says that the child has not ended.
  EXPECT_FALSE(running->has_value());
}

TEST_F(ChildTest, TerminateEndsTheChildWithSigterm) {
  // No line of output is awaited here, because this script leaves SIGTERM at its default action,
  // which ends the helper at whichever step it has reached.
  Child& child = start_helper({"hang"});
  ASSERT_TRUE(child.terminate().has_value());
  auto status = wait_bounded(child);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->display(), "signal: 15 (SIGTERM)");
}

TEST_F(ChildTest, ChildIgnoringTerminateOutlivesTheGraceAndFallsToKillTree) {
  // "ready" is written after SIGTERM is ignored. Without waiting for it, the signal could arrive
  // first and end the child, and the grace period would not be tested.
  Child& child = start_helper({"ignore-term", "write-out", "ready\n", "hang"});
  ASSERT_EQ(read_line(*child.stdout_pipe()), "ready");
  ASSERT_TRUE(child.terminate().has_value());
  {
    AdvanceWhenParked advance(clock, 1, {3s});
    auto graceful = child.wait_until(in(3s));
    ASSERT_TRUE(advance.finish());
    ASSERT_FALSE(graceful.has_value());
    EXPECT_EQ(graceful.error().kind, IoErrorKind::TimedOut);
  }
  // SIGKILL cannot be ignored, so it ends the child that SIGTERM left running.
  ASSERT_TRUE(child.kill_tree().has_value());
  auto status = wait_bounded(child);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->display(), "signal: 9 (SIGKILL)");
}

TEST_F(ChildTest, KillTreeEndsGrandchildren) {
  struct Case {
    const char* name;
    const char* spawn_step;
    bool child_exits_first;
    bool by_pid;  // signal_process_tree(pid) instead of Child::kill_tree
  };
  // The cases vary where the grandchild lives, whether its parent is still there, and which call
  // does the killing. A grandchild in its own session has also left the child's process group, so
  // a signal to that group alone would miss it.
  const Case cases[] = {
      {"grandchild in the group", "spawn-grandchild", false, false},
      {"grandchild in the group, by pid", "spawn-grandchild", false, true},
      {"grandchild left behind by a child that ended", "spawn-grandchild", true, false},
      {"grandchild in a session of its own", "spawn-detached-grandchild", false, false},
      {"grandchild in a session of its own, by pid", "spawn-detached-grandchild", false, true},
  };
  for (const auto& c : cases) {
    // With read-stdin the test decides when the child ends, by closing its input; with hang the
    // child stays until it is killed.
    Child& child = start_helper({c.spawn_step, c.child_exits_first ? "read-stdin" : "hang"});
    int grandchild = std::stoi(read_line(*child.stdout_pipe()));
    detail::UniqueFd grandchild_fd(detail::open_pidfd(grandchild));
    ASSERT_TRUE(grandchild_fd.valid()) << c.name;

    if (c.child_exits_first) {
      // Ends the script normally, so the child exits 0 and is reaped while the grandchild stays
      // behind in its group.
      child.close_stdin();
      auto status = wait_bounded(child);
      ASSERT_TRUE(status.has_value()) << c.name;
      EXPECT_EQ(status->code(), 0) << c.name;
      pollfd entry{grandchild_fd.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&entry, 1, 0), 0) << c.name << ": grandchild ended with its parent";
    }

    // In the case where the child has already ended, its own pid is gone, but the group exists as
    // long as the grandchild is in it, and kill_tree must still reach it.
    auto killed = c.by_pid ? signal_process_tree(child.pid(), TreeSignal::Kill) : child.kill_tree();
    ASSERT_TRUE(killed.has_value()) << c.name << ": " << killed.error();
    // A child that ended first already has its status of 0, so the signal can be seen only on one
    // that was still running.
    if (!c.child_exits_first) {
      auto status = wait_bounded(child);
      ASSERT_TRUE(status.has_value()) << c.name;
      EXPECT_EQ(status->display(), "signal: 9 (SIGKILL)") << c.name;
    }
    bool ended = ended_within_bound(grandchild_fd.get());
    EXPECT_TRUE(ended) << c.name << ": grandchild survived";
    // Stops a survivor after a failed check, so that it does not hang on beyond the test.
    if (!ended) ::kill(grandchild, SIGKILL);
  }
}

TEST_F(ChildTest, SignalsToAnEndedChildAreNoError) {
  Child& child = start_helper({"exit", "0"}, Stdio::Null, Stdio::Null, Stdio::Null);
  // The wait comes first so that the child is already reaped when the signals are sent. All four
  // calls must then report success, so a caller need not check first whether the child still runs.
  ASSERT_TRUE(wait_bounded(child).has_value());
  EXPECT_TRUE(child.terminate().has_value());
  EXPECT_TRUE(child.kill().has_value());
  EXPECT_TRUE(child.terminate_tree().has_value());
  EXPECT_TRUE(child.kill_tree().has_value());
}

TEST_F(ChildTest, DroppedRunningChildIsReapedWhenItEnds) {
  int pid = 0;
  {
    // Held in a local variable, so that the end of this block destroys the Child while its process
    // still hangs. Only the pid is carried out of the block.
    auto child = spawn(helper({"hang"}).stdin_mode(Stdio::Null), clock);
    ASSERT_TRUE(child.has_value()) << child.error();
    pid = child->pid();
  }
  // Dropping it did not stop it.
  ASSERT_EQ(::kill(pid, 0), 0);
  // With the Child gone, the pid is all that is left to address the process by.
  ASSERT_TRUE(signal_process_tree(pid, TreeSignal::Kill).has_value());
  EXPECT_TRUE(detail::wait_reaped_in_background(pid, kRealBound));
  siginfo_t info{};
  // A child that ended but was not reaped would be collected by this call, which would then return
  // 0. A result of -1 with ECHILD means that nothing is left to wait for.
  int result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  // Copied at once, because later calls, including those inside the checks, may change errno.
  int error_number = errno;
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error_number, ECHILD) << "the child was not reaped";
}

TEST_F(ChildTest, ChildClosingItsInputGivesBrokenPipe) {
  // "closed" is written after the helper has closed its input, so the write below cannot get in
  // before the pipe has lost its reader.
  Child& child = start_helper({"close-stdin", "write-out", "closed\n", "hang"});
  ASSERT_EQ(read_line(*child.stdout_pipe()), "closed");
  testing::ClockGuard guard(clock);
  // The failure must come back as an error value and not as a SIGPIPE that ends the test program.
  // At 1048576 bytes the data is also more than a pipe holds by default, so with a reader still
  // open but idle the write would stall, not succeed.
  auto written = child.stdin_pipe()->write_all(std::string(1 << 20, 'x'), in(1h));
  EXPECT_FALSE(guard.release());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, IoErrorKind::BrokenPipe);
}

}  // namespace
}  // namespace support::process
