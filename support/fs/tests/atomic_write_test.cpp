/*
 * Runs the atomic replacement on real files and checks both the target and its temporary sibling,
 * after success and after failure. Each test of the fixture works in a fresh folder that is
 * removed afterwards. The cases that need another user or a file-size limit run in child
 * processes, which give their verdict as an exit code and leave the test process as it was.
 */
#include "support/fs/atomic_write.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

namespace support {
namespace {

namespace fs = std::filesystem;

// Gives nullopt when the file cannot be opened and "" when it is empty, so comparisons tell a
// missing file from an empty one.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_plain(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class AtomicWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "atomic-write-XXXXXX").string();
    // mkdtemp writes the real name over the X's, so `pattern` holds the created folder afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // One test takes away the right to write in the folder, and without it the files inside could
    // not be removed.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
};

// The suffix is added, not exchanged: replacing the extension would turn state.json into
// state.tmp, a name that other state.* files would share.
TEST(TmpPathFor, AppendsToTheFullFileName) {
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"state.json", "state.json.tmp"},
      {"/m/meeting.audio.json", "/m/meeting.audio.json.tmp"},
      {"a/b/no_extension", "a/b/no_extension.tmp"},
      {".hidden", ".hidden.tmp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tmp_path_for(c.path), fs::path(c.expected)) << c.path;
  }
}

TEST_F(AtomicWriteTest, ReplacesTheTargetWhole) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string bytes;
  };
  // The explicit length 4 in the last case matters: its text starts with a zero byte, so without
  // the length the string would be empty.
  const Case cases[] = {
      {"new file", std::nullopt, "{\n  \"a\": 1\n}"},
      {"longer old content is not left behind", std::string(5000, 'x'), "short"},
      {"empty content", std::string("old"), ""},
      {"binary bytes", std::string("old"), std::string("\0\xFF\n\r", 4)},
  };
  for (const auto& c : cases) {
    fs::path target = dir_ / "state.json";
    fs::remove(target);
    if (c.before) write_plain(target, *c.before);
    auto written = write_file_atomic(target, c.bytes);
    ASSERT_TRUE(written.has_value()) << c.name << ": " << written.error().message();
    EXPECT_EQ(read_file(target), c.bytes) << c.name;
    EXPECT_FALSE(fs::exists(tmp_path_for(target))) << c.name;
  }
}

TEST_F(AtomicWriteTest, WrittenFilesAreTheUsersAloneWhateverTheUmask) {
  // With umask 0 the system takes no rights away, so the 0600 seen below comes from the code under
  // test. The umask belongs to the whole process and is put back before an assertion can leave the
  // test.
  const mode_t before = ::umask(0);
  fs::path target = dir_ / "device_id";
  auto written = write_file_atomic(target, "id");
  ::umask(before);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AtomicWriteTest, StaleTmpIsTruncatedAndReused) {
  fs::path target = dir_ / "state.json";
  // The stale content is longer than "fresh", so a missing truncation would show as trailing z's.
  write_plain(tmp_path_for(target), std::string(100, 'z'));
  ASSERT_TRUE(write_file_atomic(target, "fresh").has_value());
  EXPECT_EQ(read_file(target), "fresh");
  EXPECT_FALSE(fs::exists(tmp_path_for(target)));
}

TEST_F(AtomicWriteTest, ALinkPlantedAsTheSiblingIsReplacedNotWrittenThrough) {
  const fs::path outside = dir_ / "outside.txt";
  write_plain(outside, "theirs");
  fs::permissions(outside, fs::perms(0644));
  // The first target does not exist yet, while the second is itself a link to the outside file.
  // Neither the bytes nor the 0600 rights may reach that file in either round.
  for (const fs::path& target : {dir_ / "notes.md", dir_ / "linked.md"}) {
    SCOPED_TRACE(target.string());
    // The target itself a link too: the rename puts a file in its place.
    if (target.filename() == "linked.md") fs::create_symlink(outside, target);
    fs::create_symlink(outside, tmp_path_for(target));
    ASSERT_TRUE(write_file_atomic(target, "ours").has_value());
    EXPECT_EQ(read_file(target), "ours");
    EXPECT_FALSE(fs::is_symlink(target));
    // symlink_status looks at the link itself; a plain exists() would follow it and could not tell
    // a dangling link from no link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_path_for(target))));
  }
  EXPECT_EQ(read_file(outside), "theirs");
  // Changing the rights through either link would have left 0600 here.
  EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0644));
}

TEST_F(AtomicWriteTest, FailuresReturnTheSystemErrorAndLeaveTheTarget) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& dir)> arrange;  // gives the target
    std::errc error;
  };
  const Case cases[] = {
      {"missing folder: nothing is created", [](const fs::path& dir) { return dir / "no-such-folder" / "state.json"; },
       std::errc::no_such_file_or_directory},
      {"sibling name taken by a folder",
       [](const fs::path& dir) {
         // Opening a folder for writing fails before there is a sibling to clean up, so this
         // folder must still be there afterwards.
         fs::create_directory(dir / "state.json.tmp");
         write_plain(dir / "state.json", "old");
         return dir / "state.json";
       },
       std::errc::is_a_directory},
      {"target is a folder: rename fails, the sibling goes",
       [](const fs::path& dir) {
         // The sibling is written in full here and only the rename fails, so this case covers the
         // clean-up after that step.
         fs::create_directories(dir / "state.json" / "inside");
         return dir / "state.json";
       },
       std::errc::is_a_directory},
  };
  for (const auto& c : cases) {
    // Starts each case from an empty folder, since the cases reuse the same names.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    fs::path target = c.arrange(dir_);
    // Whatever reading gives before the call, nullopt for a missing file included, must be the
    // same after it.
    auto before = read_file(target);
    auto written = write_file_atomic(target, "new bytes");
    ASSERT_FALSE(written.has_value()) << c.name;
    EXPECT_TRUE(written.error() == c.error) << c.name << ": " << written.error().message();
    EXPECT_EQ(read_file(target), before) << c.name;
    // A sibling this call made is removed; one in the way that it did not make stays.
    EXPECT_EQ(fs::is_directory(tmp_path_for(target)), std::string_view(c.name).starts_with("sibling name")) << c.name;
    EXPECT_TRUE(fs::is_directory(tmp_path_for(target)) || !fs::exists(tmp_path_for(target))) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
}

// The child of a death test never reaches TearDown, so it removes its own copy of the folder.
[[noreturn]] void exit_child(bool ok, const fs::path& dir) {
  std::error_code ignored;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(dir, ignored);
  // Ends at once without running destructors or exit handlers. Code 0 is what EXPECT_EXIT accepts,
  // and 1 means that a check failed.
  std::_Exit(ok ? 0 : 1);
}

// Runs in a child process. Folder permissions do not bind the superuser, so a child running as
// root acts as the unprivileged "nobody" user for the write.
[[noreturn]] void write_into_read_only_folder(const fs::path& target) {
  constexpr uid_t kNobody = 65534;
  bool was_root = geteuid() == 0;
  // Codes 2 and 3 set a failed change of user apart from a failed check.
  if (was_root && seteuid(kNobody) != 0) std::_Exit(2);
  auto written = write_file_atomic(target, "new");
  bool ok = !written.has_value() && written.error() == std::errc::permission_denied && read_file(target) == "old" &&
            !fs::exists(tmp_path_for(target));
  // Becomes root again before the clean-up, since "nobody" may not change the rights of a folder
  // that root owns.
  if (was_root && seteuid(0) != 0) std::_Exit(3);
  exit_child(ok, target.parent_path());
}

TEST_F(AtomicWriteTest, UnwritableFolderFailsAndLeavesTheTarget) {
  // In this style the child starts the test program anew and runs this test from the top, SetUp
  // included, so it has a folder of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fs::path target = dir_ / "state.json";
  write_plain(target, "old");
  // Everyone keeps the right to read and enter, because mkdtemp gives these to the owner alone and
  // a child acting as "nobody" must still reach state.json to read it back.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EXIT(write_into_read_only_folder(target), ::testing::ExitedWithCode(0), "");
}

// Runs in a child process: a file-size limit makes the write fail part way, as a full disk
// would, without the limit reaching other tests.
[[noreturn]] void write_under_size_limit(const fs::path& target) {
  // By default this signal ends the process at the limit. Once it is ignored, write(2) fails with
  // EFBIG and the error can be checked.
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = 16;
  setrlimit(RLIMIT_FSIZE, &limit);
  // Of the 100 bytes, 16 fit: the first write comes back short, and the attempt at the other 84
  // fails with file_too_large. This also takes write_all through its loop more than once.
  auto written = write_file_atomic(target, std::string(100, 'n'));
  bool ok = !written.has_value() && written.error() == std::errc::file_too_large && read_file(target) == "old" &&
            !fs::exists(tmp_path_for(target));
  exit_child(ok, target.parent_path());
}

TEST_F(AtomicWriteTest, AFullDiskLeavesTheOldTargetAndNoSibling) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fs::path target = dir_ / "state.json";
  write_plain(target, "old");
  EXPECT_EXIT(write_under_size_limit(target), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace support
