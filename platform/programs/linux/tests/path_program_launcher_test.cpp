/*
 * Runs the PATH launcher and the watched start against real files and real processes. Each test
 * that needs programs writes small shell scripts into its own temporary folder, and the launcher
 * gets a made-up environment, so the machine's own PATH plays no part. Time in the watched starts
 * comes from a manual clock: the window closes only when a test advances it. Where a program must
 * be seen to run, a FIFO connects it to the test.
 */
#include "platform/programs/linux/path_program_launcher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "support/time/manual_clock.h"

#include "platform/programs/linux/tests/argv_recorder.h"

namespace hesk::platform {
namespace {

namespace fs = std::filesystem;

// A temporary folder that lives as long as the object. `path` stays empty when the folder could
// not be made, so tests assert on it before use.
struct PrivateFolder {
  fs::path path;
  PrivateFolder() {
    std::string pattern = (fs::temp_directory_path() / "tolvane-programs-XXXXXX").string();
    // mkdtemp replaces the X's in place, which is why it gets the string's own buffer and `path`
    // is assigned afterwards.
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~PrivateFolder() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path, ignored);
  }
  // Creates the folders above the file as needed. The mode is set last, once the temporary stream
  // has closed the file.
  void file(const fs::path& relative, fs::perms mode) const {
    fs::create_directories((path / relative).parent_path());
    std::ofstream(path / relative) << "#!/bin/sh\n";
    fs::permissions(path / relative, mode);
  }
};

TEST(PathProgramLauncher, FindsOnlyRunnableFilesInAbsoluteFoldersOfPath) {
  PrivateFolder root;
  ASSERT_FALSE(root.path.empty());
  root.file("runnable/volume", fs::perms::owner_all);
  root.file("plain/volume", fs::perms::owner_read | fs::perms::owner_write);
  // A folder named like the program, to show that its execute bit is not enough.
  fs::create_directories(root.path / "folder/volume");
  root.file("second/volume", fs::perms::owner_all);
  const std::string at = root.path.string();
  struct Case {
    const char* name;
    std::string path;  // the session's PATH
    std::string program;
    std::optional<fs::path> found;
  };
  // "volume" exists both in "runnable" and in "second", so the path returned tells which entry of
  // PATH supplied it.
  const Case cases[] = {
      {"found", at + "/runnable", "volume", root.path / "runnable/volume"},
      {"first folder wins", at + "/runnable:" + at + "/second", "volume", root.path / "runnable/volume"},
      {"not runnable, then found", at + "/plain:" + at + "/second", "volume", root.path / "second/volume"},
      {"a folder of that name is no program", at + "/folder", "volume", std::nullopt},
      {"empty and missing entries skipped", ":/nonexistent-tolvane::" + at + "/runnable", "volume",
       root.path / "runnable/volume"},
      {"nowhere on PATH", at + "/plain", "volume", std::nullopt},
      {"a name with a slash is no name", at, "runnable/volume", std::nullopt},
      {"no name", at + "/runnable", "", std::nullopt},
  };
  for (const Case& c : cases) {
    PathProgramLauncher launcher(support::Env::hermetic().set("PATH", c.path));
    EXPECT_EQ(launcher.find(c.program), c.found) << c.name;
  }
}

// The current folder never supplies a program, even where PATH names it by a relative entry.
TEST(PathProgramLauncher, RelativePathEntriesAreNotSearched) {
  PrivateFolder root;
  ASSERT_FALSE(root.path.empty());
  root.file("bin/volume", fs::perms::owner_all);
  const fs::path before = fs::current_path();
  // From here "bin" and "./bin" would both lead to a runnable file, so finding nothing shows that
  // the entries were skipped, not that they were empty.
  fs::current_path(root.path);
  PathProgramLauncher launcher(support::Env::hermetic().set("PATH", "bin:.:./bin"));
  EXPECT_EQ(launcher.find("volume"), std::nullopt);
  // The current folder belongs to the whole process, so it is put back for later tests and before
  // root is removed. The check above is an EXPECT, which lets a failure still get here.
  fs::current_path(before);
}

TEST(PathProgramLauncher, StartsTheProgramWithEachArgumentAsItStands) {
  PrivateFolder root;
  ASSERT_FALSE(root.path.empty());
  testing::ArgvRecorder recorder(root.path, "volume-panel");
  ASSERT_TRUE(recorder.ok());
  PathProgramLauncher launcher(support::Env::hermetic().set("PATH", root.path.string()));
  // A shell would split this at the semicolon, expand $(id) and strip the quotes; passed as one
  // argument it arrives unchanged.
  const std::string tricky = "sound; touch pwned $(id) 'q'";
  ASSERT_TRUE(launcher.start({"volume-panel", "sound", tricky}));
  // The count is 2 because the script's $# leaves out the program name.
  EXPECT_EQ(recorder.read(), "2|sound|" + tricky + "|");
  EXPECT_FALSE(fs::exists(root.path / "pwned"));
}

TEST(PathProgramLauncher, AProgramThatIsNotInstalledIsNotStarted) {
  PathProgramLauncher launcher(support::Env::hermetic().set("PATH", "/nonexistent-tolvane"));
  auto missing = launcher.start({"volume-panel", "sound"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "volume-panel is not installed");
  auto nothing = launcher.start({});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "no program to start");
}

// A program that ends within the watch says whether it started; the manual clock never closes the
// window here, so each case is decided by the program's own end.
TEST(StartForUserWatched, AnEarlyEndWithAFailureIsAFailedStart) {
  PrivateFolder root;
  ASSERT_FALSE(root.path.empty());
  struct Case {
    const char* name;
    const char* body;
    std::optional<std::string> error;  // after the program's path
  };
  const Case cases[] = {
      {"no browser to open it with", "exit 3", " ended with exit code: 3"},
      {"handed over and ended", "exit 0", std::nullopt},
      {"killed", "kill -9 $$", " ended with signal: 9 (SIGKILL)"},
  };
  // Each case overwrites the same script and gets a fresh clock.
  for (const Case& c : cases) {
    const fs::path script = root.path / "opener";
    {
      // The inner scope closes the file before the start: Linux refuses to execute a file that is
      // open for writing, and the text might still be in the buffer.
      std::ofstream out(script);
      out << "#!/bin/sh\n" << c.body << "\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    auto clock = std::make_shared<support::ManualClock>();
    auto started = start_for_user_watched(script.string(), {"https://example.test/"}, kEarlyFailureWindow, clock);
    if (c.error) {
      ASSERT_FALSE(started) << c.name;
      EXPECT_EQ(started.error(), script.string() + *c.error) << c.name;
    } else {
      EXPECT_TRUE(started) << c.name << ": " << (started ? "" : started.error());
    }
  }
  // Nothing exists at this path, so there is no program to watch and the start must fail.
  auto missing = start_for_user_watched((root.path / "none").string(), {}, kEarlyFailureWindow,
                                        std::make_shared<support::ManualClock>());
  EXPECT_FALSE(missing);
}

// A browser that keeps running took the link: the start succeeds once the window has passed on the
// clock, and the program is left running.
TEST(StartForUserWatched, AProgramStillRunningWhenTheWindowClosesStarted) {
  PrivateFolder root;
  ASSERT_FALSE(root.path.empty());
  // Opening a FIFO for reading blocks until someone opens it for writing, which keeps the script
  // running for as long as the test wants.
  const fs::path gate = root.path / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const fs::path script = root.path / "browser";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nread line < '" << gate.string() << "'\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  auto clock = std::make_shared<support::ManualClock>();
  // The watched start blocks until the clock moves, so it runs on another thread while this one
  // moves the clock.
  auto started = std::async(std::launch::async, [&] {
    return start_for_user_watched(script.string(), {"https://example.test/"}, kEarlyFailureWindow, clock);
  });
  // The deadline is computed from the clock's time at the call. Advancing before the watch is
  // waiting could move that starting point, and the steps below would no longer add up to the
  // window.
  ASSERT_TRUE(clock->wait_for_waiters(1, testing::kStartBound));
  // 1999 of the 2000 ms pass, and the start must still be undecided; the last millisecond below
  // reaches the deadline exactly.
  clock->advance(kEarlyFailureWindow - std::chrono::milliseconds(1));
  EXPECT_EQ(started.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "decided before the window";
  clock->advance(std::chrono::milliseconds(1));
  auto result = started.get();
  EXPECT_TRUE(result) << (result ? "" : result.error());
  // Lets the browser end: it waits for a line on the FIFO.
  const int fd = ::open(gate.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // The newline completes the script's `read`, after which it has nothing left to do and ends.
  ASSERT_EQ(::write(fd, "\n", 1), 1);
  ::close(fd);
}

}  // namespace
}  // namespace hesk::platform
