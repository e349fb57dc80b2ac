/*
 * Checks open_private_append against real files by looking at what is left on disk. The fixture
 * gives each test its own new folder, append() writes through the descriptor the helper returns,
 * and contents() and mode_of() read back the bytes and the rights.
 */
#include "support/fs/private_append.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace support {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  // lstat looks at a link itself, not at its target, so the regular-file check below can tell a
  // replaced link from a kept one. On failure the result 0 matches neither a regular file nor the
  // expected rights.
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode;
}

class PrivateAppend : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "private-append-XXXXXX").string();
    // mkdtemp writes the real name over the X's, so it needs the writable string; dir_ is set only
    // once the folder exists.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The error_code overload reports a failed removal without throwing out of the teardown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Appends `text` through the helper; false when it refused.
  bool append(const fs::path& path, const std::string& text) {
    const int fd = open_private_append(path);
    if (fd < 0) return false;
    // A short write counts as a failure too, so a true result means the whole text was written.
    const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return whole;
  }

  fs::path dir_;
};

TEST_F(PrivateAppend, CreatesAUserOnlyFileAndAppendsToIt) {
  const fs::path log = dir_ / "hesk.log";
  ASSERT_TRUE(append(log, "one\n"));
  ASSERT_TRUE(append(log, "two\n"));
  EXPECT_EQ(contents(log), "one\ntwo\n");
  EXPECT_EQ(mode_of(log) & 0777, 0600u);
}

TEST_F(PrivateAppend, NarrowsAnOlderFileThatOthersCouldRead) {
  const fs::path log = dir_ / "hesk.log";
  std::ofstream(log) << "old\n";
  // The rights a new file gets depend on the umask, so they are set outright.
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  ASSERT_TRUE(append(log, "new\n"));
  EXPECT_EQ(contents(log), "old\nnew\n");
  EXPECT_EQ(mode_of(log) & 0777, 0600u);
}

TEST_F(PrivateAppend, ALinkInThePlaceOfTheFileIsReplacedAndItsTargetLeftAlone) {
  struct Case {
    const char* name;
    bool target_exists;
  };
  const Case cases[] = {{"a link to a file elsewhere", true}, {"a link to nothing yet", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_ / "elsewhere.txt";
    const fs::path log = dir_ / "hesk.log";
    // Both cases share one folder, so the leftovers of the first go before the second starts.
    // Removing a link leaves its target alone.
    fs::remove(target);
    fs::remove(log);
    if (c.target_exists) {
      std::ofstream(target) << "someone else's\n";
      ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    }
    fs::create_symlink(target, log);

    ASSERT_TRUE(append(log, "line\n"));
    EXPECT_TRUE(S_ISREG(mode_of(log))) << "the link was replaced by a file";
    EXPECT_EQ(contents(log), "line\n");
    EXPECT_EQ(mode_of(log) & 0777, 0600u);
    if (c.target_exists) {
      EXPECT_EQ(contents(target), "someone else's\n");
      EXPECT_EQ(mode_of(target) & 0777, 0644u) << "the target's rights stay as they were";
    } else {
      EXPECT_FALSE(fs::exists(target)) << "nothing was made where the link pointed";
    }
  }
}

TEST_F(PrivateAppend, AFolderInThePlaceOfTheFileIsAnError) {
  fs::create_directory(dir_ / "hesk.log");
  EXPECT_EQ(open_private_append(dir_ / "hesk.log"), -1);
  EXPECT_EQ(errno, EISDIR);
}

}  // namespace
}  // namespace support
