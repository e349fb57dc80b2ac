/*
 * Checks the provider's order of sources with an Env built for each case. The account database and
 * the running process can't be replaced this way, so those tests check properties of the answer or
 * compare it with the standard library.
 */
#include <gtest/gtest.h>

#include "core/paths/system_folder_provider.h"

namespace hesk::core {
namespace {

// Turns a missing folder into text, so a failed comparison prints something readable.
std::string shown(const std::optional<std::filesystem::path>& path) { return path ? path->string() : "<none>"; }

TEST(SystemFolders, FollowTheXdgRules) {
  struct Case {
    const char* name;
    std::optional<std::string> data_home;
    std::optional<std::string> tmpdir;
    std::string local;
    std::string temp;
  };
  // Empty and relative values must give the same result as unset ones: the data folder below HOME,
  // and /tmp.
  const Case cases[] = {
      {"data home set", "/xdg/data", "/scratch", "/xdg/data", "/scratch"},
      {"data home unset", std::nullopt, std::nullopt, "/home/u/.local/share", "/tmp"},
      {"empty values are ignored", "", "", "/home/u/.local/share", "/tmp"},
      {"relative values are ignored", "data", "tmp", "/home/u/.local/share", "/tmp"},
  };
  for (const Case& c : cases) {
    support::Env env = support::Env::hermetic();
    env.set("HOME", "/home/u");
    if (c.data_home) env.set("XDG_DATA_HOME", *c.data_home);
    if (c.tmpdir) env.set("TMPDIR", *c.tmpdir);
    SystemFolderProvider folders(env);
    EXPECT_EQ(shown(folders.local_app_data()), c.local) << c.name;
    EXPECT_EQ(shown(folders.temp()), c.temp) << c.name;
    EXPECT_EQ(shown(folders.profile()), "/home/u") << c.name;
  }
}

// Needs an account entry with an absolute home for the user running the tests.
TEST(SystemFolders, WithoutHomeTheAccountDatabaseAnswers) {
  SystemFolderProvider folders(support::Env::hermetic());
  auto profile = folders.profile();
  ASSERT_TRUE(profile.has_value());
  EXPECT_TRUE(profile->is_absolute());
  EXPECT_EQ(shown(folders.local_app_data()), (*profile / ".local" / "share").string());
}

TEST(SystemFolders, KnowsThisProgramAndTheWorkingFolder) {
  SystemFolderProvider folders(support::Env::hermetic());
  auto self = folders.executable_path();
  ASSERT_TRUE(self.has_value());
  // The link's target must be a real file, namely this test program.
  EXPECT_TRUE(std::filesystem::is_regular_file(*self)) << self->string();
  EXPECT_EQ(shown(folders.working_folder()), std::filesystem::current_path().string());
}

}  // namespace
}  // namespace hesk::core
