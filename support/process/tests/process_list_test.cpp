/*
 * Tests the reading of process data from a /proc-like folder, then the same snapshot against the
 * live system. Most cases build a small tree of comm, stat and exe entries under a temporary root
 * and pass that root to read_process_list() or process_start_ticks(). The last test starts a real
 * child and looks for it and for the test process itself in a system snapshot.
 */
#include "support/process/process_list.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/process/processes.h"
#include "support/process/tests/test_support.h"

namespace support::process {
namespace {

namespace fs = std::filesystem;

// Gives each test its own empty root and deletes it afterwards, so entries written by one test
// cannot show up in another's list.
class FakeProcRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so it needs this writable string, which then holds
    // the real path.
    std::string pattern = (fs::temp_directory_path() / "proc-root-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override { fs::remove_all(root); }

  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((root / relative).parent_path());
    std::ofstream(root / relative, std::ios::binary) << text;
  }

  fs::path root;
};

TEST_F(FakeProcRoot, ReadsNamesParentsAndExecutables) {
  write("1/comm", "init\n");
  write("1/stat", "1 (init) S 0 1 1 0 -1");
  fs::create_symlink("/sbin/init", root / "1" / "exe");
  // A name with blanks and ")" must not throw the parent field off.
  write("42/comm", "a b) c\n");
  // The parent is the second field after the last ")": here "R", then 1. Stopping at the first ")"
  // would take "c)" for the state.
  write("42/stat", "42 (a b) c) R 1 42 42 0 -1");
  fs::create_symlink("/opt/tolvane/tolvane-backend (deleted)", root / "42" / "exe");
  // No stat and no exe link: a kernel thread or a process of another user.
  write("300/comm", "kworker/0:1\n");
  // Ended while the snapshot was taken: its folder is there but comm is gone.
  fs::create_directories(root / "301");
  // Not processes.
  write("net/comm", "x\n");
  // Starts with digits but is not a number as a whole, so a parser that stops at the first letter
  // would wrongly list pid 12.
  write("12abc/comm", "x\n");
  // Leads to 42's folder; following it by name would list that process twice.
  fs::create_symlink("42", root / "self");

  // The exe targets need not exist: the path is the link's own text, which is why " (deleted)" is
  // expected to stay. A missing stat gives parent 0 and a missing exe gives no path, but a missing
  // comm drops the entry.
  auto list = read_process_list(root);
  ASSERT_TRUE(list.has_value()) << list.error();
  const std::vector<ProcessEntry> expected = {
      {1, 0, "init", fs::path("/sbin/init")},
      {42, 1, "a b) c", fs::path("/opt/tolvane/tolvane-backend (deleted)")},
      {300, 0, "kworker/0:1", std::nullopt},
  };
  EXPECT_EQ(*list, expected);
}

TEST_F(FakeProcRoot, StartTimeIsTheTwentySecondFieldOfARunningProcess) {
  // Starts at field 4, since pid, name and state come before it. 987654 is the 19th value here and
  // so field 22 of the line.
  const std::string tail = " 1 42 42 0 -1 4194304 100 0 0 0 5 3 0 0 20 0 1 0 987654 1000 10";
  write("42/stat", "42 (a b) c)" + std::string(" S") + tail);
  write("43/stat", "43 (zombie) Z" + tail);
  // Ends at field 5, well before the start time, so the result must be empty rather than a wrong
  // field.
  write("44/stat", "44 (short) S 1 44");
  EXPECT_EQ(process_start_ticks(42, root), 987654u);
  EXPECT_EQ(process_start_ticks(43, root), std::nullopt) << "an ended process runs nothing";
  EXPECT_EQ(process_start_ticks(44, root), std::nullopt);
  EXPECT_EQ(process_start_ticks(45, root), std::nullopt);
  EXPECT_EQ(process_start_ticks(0, root), std::nullopt);
  // Without a root argument the lookup goes to the running system, where this process surely
  // exists.
  EXPECT_TRUE(process_start_ticks(::getpid()).has_value());
}

// A process that ends between the open and the read of its files fails the read (ESRCH). A
// folder in place of the file opens but fails its read the same way (EISDIR).
TEST_F(FakeProcRoot, FilesThatOpenButCannotBeReadAreNoError) {
  write("7/comm", "gone\n");
  fs::create_directories(root / "7" / "stat");
  // For pid 8 the name is what cannot be read, so the process is left out; for pid 7 only stat
  // fails, so it stays with parent 0.
  fs::create_directories(root / "8" / "comm");
  write("8/stat", "8 (x) S 1 8 8 0 -1");
  write("9/comm", "kept\n");

  auto list = read_process_list(root);
  ASSERT_TRUE(list.has_value()) << list.error();
  const std::vector<ProcessEntry> expected = {
      {7, 0, "gone", std::nullopt},
      {9, 0, "kept", std::nullopt},
  };
  EXPECT_EQ(*list, expected);
}

TEST_F(FakeProcRoot, MissingRootIsAnError) {
  auto list = read_process_list(root / "missing");
  ASSERT_FALSE(list.has_value());
  EXPECT_NE(list.error().find("No such file or directory"), std::string::npos) << list.error();
}

TEST(ProcessList, FindByNameMatchesWholeNamesOnly) {
  const std::vector<ProcessEntry> list = {
      {10, 1, "tolvane-backend", std::nullopt},
      {11, 1, "tolvane-backend-old", std::nullopt},
      {12, 10, "tolvane-backend", fs::path("/x/tolvane-backend")},
      {13, 1, "Tolvane-Backend", std::nullopt},
  };
  struct Case {
    const char* name;
    std::vector<int> pids;
  };
  // Matching respects case and rejects prefixes, hits keep the list's order, and an empty name
  // finds nothing instead of everything.
  const Case cases[] = {
      {"tolvane-backend", {10, 12}},
      {"tolvane-back", {}},
      {"Tolvane-Backend", {13}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<int> found;
    for (const auto& entry : find_by_name(list, c.name)) found.push_back(entry.pid);
    EXPECT_EQ(found, c.pids) << c.name;
  }
}

using RealProcessList = testing::ChildFixture;

TEST_F(RealProcessList, ListsThisProcessAndItsChild) {
  // The child must still be running when the snapshot is taken, hence a helper told to hang.
  Child& child = start_helper({"hang"});
  auto list = SystemProcesses().snapshot();
  ASSERT_TRUE(list.has_value()) << list.error();
  auto exe = current_exe();
  ASSERT_TRUE(exe.has_value()) << exe.error();

  // These point into the list, which must stay unchanged until the checks are done.
  const ProcessEntry* self = nullptr;
  const ProcessEntry* started = nullptr;
  for (const auto& entry : *list) {
    if (entry.pid == ::getpid()) self = &entry;
    if (entry.pid == child.pid()) started = &entry;
  }
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->exe_path, *exe);
  EXPECT_EQ(self->parent_pid, ::getppid());
  ASSERT_NE(started, nullptr);
  // The kernel keeps 15 bytes of the executable's name.
  EXPECT_EQ(started->name, fs::path(testing::helper_path()).filename().string().substr(0, 15));
  // The kernel's exe link holds the resolved path, so the helper's path has to be made canonical
  // before comparing.
  EXPECT_EQ(started->exe_path, fs::canonical(testing::helper_path()));
  EXPECT_EQ(started->parent_pid, ::getpid());
}

}  // namespace
}  // namespace support::process
