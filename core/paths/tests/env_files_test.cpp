#include <gtest/gtest.h>

#include <unistd.h>

#include "core/paths/env_files.h"
#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"

namespace hesk::core {
namespace {

namespace fs = std::filesystem;

// The temporary folder holds an executable folder, a home and a project tree:
//   bin/.env   home/Glossmere/.env   project/.env   project/app/src (the working folder)
class EnvFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.ok());
    folders.executable_file = temp.make_folder("bin") / "tolvane";
    folders.working = temp.make_folder("project/app/src");
    env.set("HOME", (temp.path() / "home").string());
  }

  void load() {
    OverlayEnvTarget target(env);
    load_env_files(folders, target);
  }
  std::string value(const char* name) const { return env.get(name).value_or("<unset>"); }

  testing::TempFolder temp;
  FixedFolderProvider folders;
  support::Env env = support::Env::hermetic();
};

TEST_F(EnvFilesTest, RealEnvironmentKeepsItsValues) {
  env.set("KEPT", "real");
  temp.write("bin/.env", "KEPT=from-exe\nNEW=from-exe\n");
  temp.write("project/.env", "KEPT=from-project\n");
  load();
  EXPECT_EQ(value("KEPT"), "real");
  EXPECT_EQ(value("NEW"), "from-exe");
}

TEST_F(EnvFilesTest, ExecutableFolderFileWinsOverWorkingFolderFile) {
  temp.write("bin/.env", "SHARED=exe\n");
  temp.write("project/.env", "SHARED=project\nONLY_PROJECT=p\n");
  load();
  EXPECT_EQ(value("SHARED"), "exe");
  EXPECT_EQ(value("ONLY_PROJECT"), "p");
}

TEST_F(EnvFilesTest, HomeFileIsReadOnlyWhileNoGatewayKeyIsKnown) {
  struct Case {
    const char* name;
    const char* exe_file;
    bool home_read;
  };
  const Case cases[] = {
      {"no gateway key yet", "OTHER=1\n", true},
      {"executable folder gives the key", "GATEWAY_API_KEY=k\n", false},
  };
  for (const Case& c : cases) {
    env = support::Env::hermetic();
    env.set("HOME", (temp.path() / "home").string());
    temp.write("bin/.env", c.exe_file);
    temp.write("home/Glossmere/.env", "GATEWAY_API_KEY=home\nFROM_HOME=yes\n");
    load();
    EXPECT_EQ(value("FROM_HOME"), c.home_read ? "yes" : "<unset>") << c.name;
  }
}

TEST_F(EnvFilesTest, GatewayKeyInTheRealEnvironmentSkipsTheHomeFile) {
  env.set("GATEWAY_API_KEY", "real");
  temp.write("home/Glossmere/.env", "FROM_HOME=yes\n");
  load();
  EXPECT_EQ(value("FROM_HOME"), "<unset>");
}

TEST_F(EnvFilesTest, HomeMustBeSetAndAbsolute) {
  temp.write("home/Glossmere/.env", "FROM_HOME=yes\n");
  const fs::path previous = fs::current_path();
  for (const char* home : {"<unset>", "", "home"}) {
    env = support::Env::hermetic();
    if (std::string(home) != "<unset>") env.set("HOME", home);
    // A relative HOME would resolve against the working folder of the test run.
    fs::current_path(temp.path());
    load();
    EXPECT_EQ(value("FROM_HOME"), "<unset>") << "HOME=" << home;
  }
  fs::current_path(previous);
}

TEST_F(EnvFilesTest, WorkingFolderSearchTakesOnlyTheNearestFile) {
  temp.write(".env", "FAR=1\nLEVEL=top\n");
  temp.write("project/.env", "LEVEL=project\n");
  temp.make_folder("project/app/.env");  // a folder of that name is passed over
  load();
  EXPECT_EQ(value("LEVEL"), "project");
  EXPECT_EQ(value("FAR"), "<unset>");
}

TEST_F(EnvFilesTest, SearchStopsAtAFolderOthersCanWrite) {
  temp.write(".env", "ABOVE=1\n");
  fs::path shared = temp.make_folder("shared");
  temp.write("shared/.env", "PLANTED=1\n");
  fs::permissions(shared, fs::perms::others_write, fs::perm_options::add);
  folders.working = temp.make_folder("shared/work");
  load();
  EXPECT_EQ(value("PLANTED"), "<unset>");
  EXPECT_EQ(value("ABOVE"), "<unset>");
}

TEST_F(EnvFilesTest, FileOthersCanWriteIsNotRead) {
  struct Case {
    const char* name;
    fs::perms added;
    bool read;
  };
  const Case cases[] = {
      {"private file", fs::perms::none, true},
      {"world-writable", fs::perms::others_write, false},
  };
  for (const Case& c : cases) {
    env = support::Env::hermetic();
    fs::path file = temp.write("bin/.env", "X=1\n");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | c.added);
    load();
    EXPECT_EQ(value("X"), c.read ? "1" : "<unset>") << c.name;
  }
}

TEST_F(EnvFilesTest, FileOwnedByAnotherUserIsNotRead) {
  fs::path file = temp.write("bin/.env", "X=1\n");
  // Only root can hand a file to another user; elsewhere the test trusts a different user.
  FileOwner owner = current_owner();
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
  } else {
    owner.user += 1;
  }
  OverlayEnvTarget target(env);
  EXPECT_FALSE(apply_env_file(file, target, owner));
  EXPECT_EQ(value("X"), "<unset>");
}

TEST_F(EnvFilesTest, GroupWriteOfTheUsersOwnGroupIsAccepted) {
  fs::path file = temp.write("bin/.env", "X=1\n");
  fs::permissions(file, fs::perms::group_write, fs::perm_options::add);
  FileOwner owner = current_owner();
  OverlayEnvTarget target(env);
  EXPECT_TRUE(apply_env_file(file, target, owner));
  owner.group += 1;
  EXPECT_FALSE(apply_env_file(file, target, owner));
}

TEST_F(EnvFilesTest, NonUnicodeValueIsReplaced) {
  env.set("BROKEN", "\xFF");
  temp.write("bin/.env", "BROKEN=fixed\n");
  load();
  EXPECT_EQ(value("BROKEN"), "fixed");
}

TEST_F(EnvFilesTest, BadLineEndsTheFileButKeepsEarlierLines) {
  temp.write("bin/.env", "\xEF\xBB\xBF" "BEFORE=1\n=broken\nAFTER=1\n");
  temp.write("project/.env", "FROM_PROJECT=1\n");
  load();
  EXPECT_EQ(value("BEFORE"), "1");
  EXPECT_EQ(value("AFTER"), "<unset>");
  EXPECT_EQ(value("FROM_PROJECT"), "1");  // the next file is still read
}

TEST_F(EnvFilesTest, WorkingFolderEqualToExecutableFolderChangesNothing) {
  temp.write("bin/.env", "X=1\n");
  folders.working = temp.path() / "bin";
  load();
  EXPECT_EQ(value("X"), "1");
}

TEST_F(EnvFilesTest, SecondRunChangesNothing) {
  temp.write("bin/.env", "X=1\n");
  load();
  temp.write("bin/.env", "X=2\n");
  load();
  EXPECT_EQ(value("X"), "1");
}

}  // namespace
}  // namespace hesk::core
