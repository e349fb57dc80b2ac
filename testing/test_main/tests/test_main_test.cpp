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

// Run by CTest with HOME and the XDG folders set to a home the suite must leave alone: the entry
// has put every one of them into a private folder of its own.
TEST(TestMain, HomeAndXdgFoldersAreAPrivateFolderOfTheRun) {
  const char* home = ::getenv("HOME");
  ASSERT_NE(home, nullptr);
  const std::filesystem::path private_home(home);
  EXPECT_TRUE(private_home.filename().string().starts_with("tolvane-test-home-")) << home;
  EXPECT_TRUE(std::filesystem::is_directory(private_home)) << home;
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    const char* value = ::getenv(name);
    ASSERT_NE(value, nullptr) << name;
    EXPECT_TRUE(std::string(value).starts_with(private_home.string() + "/")) << name << "=" << value;
  }
  const char* given = ::getenv("TOLVANE_TEST_GIVEN_HOME");
  if (given) {
    EXPECT_NE(private_home, std::filesystem::path(given));
  }
}

}  // namespace
