#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

// The run of this case that matters is the one started with every proxy variable set (see the
// folder's CMakeLists.txt): the entry must have cleared them before the case began.
TEST(TestMain, EveryProxyVariableIsClearedBeforeTheCasesRun) {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    EXPECT_EQ(::getenv(name), nullptr) << name;
  }
}

// Run by CTest with HOME, the XDG folders and TMPDIR set to folders the suite must leave alone:
// the entry has put every one of them into a private folder of its own, inside the temporary
// folder it was given.
TEST(TestMain, HomeXdgAndTemporaryFoldersArePrivateFoldersOfTheRun) {
  const char* tmpdir = ::getenv("TMPDIR");
  ASSERT_NE(tmpdir, nullptr);
  const std::filesystem::path folder(tmpdir);
  EXPECT_TRUE(folder.filename().string().starts_with("t-")) << tmpdir;
  EXPECT_TRUE(std::filesystem::is_directory(folder)) << tmpdir;
  EXPECT_EQ(std::filesystem::temp_directory_path(), folder);
  EXPECT_TRUE(::testing::TempDir().starts_with(folder.string())) << ::testing::TempDir();

  const char* home = ::getenv("HOME");
  ASSERT_NE(home, nullptr);
  const std::filesystem::path private_home(home);
  EXPECT_EQ(private_home, folder / "home");
  EXPECT_TRUE(std::filesystem::is_directory(private_home)) << home;
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    const char* value = ::getenv(name);
    ASSERT_NE(value, nullptr) << name;
    EXPECT_TRUE(std::string(value).starts_with(private_home.string() + "/")) << name << "=" << value;
  }
  // In the temporary folder it was given, unless that one's path is too long for sockets below.
  if (const char* given = ::getenv("TOLVANE_TEST_GIVEN_HOME")) {
    const std::filesystem::path given_temporary = std::filesystem::path(given) / "tmp";
    const std::filesystem::path made_in = given_temporary.string().size() <= 46 ? given_temporary : "/tmp";
    EXPECT_EQ(folder.parent_path(), made_in);
  }
}

}  // namespace
