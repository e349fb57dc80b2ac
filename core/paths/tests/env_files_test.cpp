/*
 * Tests which .env files are read, in what order, and which are refused because of their owner or
 * rights. The fixture builds a small folder tree and an Env of its own, and load() runs the whole
 * search over them through an overlay target. Other tests call apply_env_file directly, or pass a
 * FileOwner, to control who counts as the owner and whether a group is shared. The expected result
 * is mostly read back as a variable's value, since a skipped file shows up as an unset name.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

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
  // The working folder lies two levels below project, so reaching project/.env takes an upward
  // search. HOME is set, but home/Glossmere/.env exists only in tests that write it.
  void SetUp() override {
    ASSERT_TRUE(temp.ok());
    folders.executable_file = temp.make_folder("bin") / "tolvane";
    folders.working = temp.make_folder("project/app/src");
    env.set("HOME", (temp.path() / "home").string());
  }

  // The target is built over the current env at each call, so a test may replace env between
  // loads.
  void load() {
    OverlayEnvTarget target(env);
    load_env_files(folders, target);
  }
  // The marker keeps an unset variable apart from one set to an empty string.
  std::string value(const char* name) const { return env.get(name).value_or("<unset>"); }

  testing::TempFolder temp;
  FixedFolderProvider folders;
  support::Env env = support::Env::hermetic();
};

// The program's own target, in a process with threads running (as the desktop program has before
// it reads its files): every Env::process() reader sees the file's values, and the one that no
// reader of the program's can see is named.
TEST_F(EnvFilesTest, TheProcessTargetAppliesValuesOnceThreadsRun) {
  // Taken before the file is applied, because DISPLAY must come out unchanged whether or not the
  // test machine sets it.
  const std::optional<std::string> display = support::Env::process().get("DISPLAY");
  temp.write("bin/.env", "TOLVANE_ENV_FILE_KEY=from-file\nDISPLAY=:99\n");
  ProcessEnvTarget target;
  ASSERT_TRUE(apply_env_file(temp.path() / "bin" / ".env", target));
  EXPECT_EQ(support::Env::process().get("TOLVANE_ENV_FILE_KEY"), "from-file");
  EXPECT_EQ(support::Env::process().get("DISPLAY"), display);
  ASSERT_EQ(target.unapplied().size(), 1u);
  EXPECT_EQ(target.unapplied()[0],
            "DISPLAY from a .env file is not used: the system libraries read it from the environment the program "
            "starts in; set it there");
  // File values applied to the process would otherwise remain visible to later tests in the same
  // program.
  support::clear_env_file_values();
}

TEST_F(EnvFilesTest, RealEnvironmentKeepsItsValues) {
  env.set("KEPT", "real");
  // KEPT is offered by two files and NEW by one, which shows that the rule works per variable: a
  // file isn't skipped because one of its names is taken.
  temp.write("bin/.env", "KEPT=from-exe\nNEW=from-exe\n");
  temp.write("project/.env", "KEPT=from-project\n");
  load();
  EXPECT_EQ(value("KEPT"), "real");
  EXPECT_EQ(value("NEW"), "from-exe");
}

TEST_F(EnvFilesTest, ExecutableFolderFileWinsOverWorkingFolderFile) {
  // The first file to give a name wins, so the executable folder's file has to be applied before
  // the project's. Both are read, as ONLY_PROJECT shows.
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
  // The second case gets its key from a file, not from the real environment, so the check for a
  // known key must come after the executable folder's file has been applied.
  const Case cases[] = {
      {"no gateway key yet", "OTHER=1\n", true},
      {"executable folder gives the key", "GATEWAY_API_KEY=k\n", false},
  };
  for (const Case& c : cases) {
    // Starts from a new Env, since values loaded by the previous case would count as already set.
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
  // The current folder belongs to the whole process, so it is put back after the loop.
  const fs::path previous = fs::current_path();
  // The text <unset> stands for no HOME at all. With HOME=home and the current folder moved to the
  // temporary one, a relative lookup would find the file written above, so an unset FROM_HOME
  // proves that it was refused.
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
  // FAR exists only in the topmost file, so it would appear if the search went on after its first
  // hit.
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
  // Only the folder is opened to others; the mode of its .env isn't touched. Neither that file nor
  // the one above it may be used, so the search has to end here and not just skip the folder.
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
    // Replaces the whole mode, so the result doesn't depend on the umask or on what the previous
    // case left on the file.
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
    // The file keeps its real owner; the expected user is shifted by one so that the two differ.
    owner.user += 1;
  }
  OverlayEnvTarget target(env);
  EXPECT_FALSE(apply_env_file(file, target, owner));
  EXPECT_EQ(value("X"), "<unset>");
}

// Group write is harmless only in a group that holds nobody but the user.
TEST_F(EnvFilesTest, GroupWriteIsAcceptedOnlyInAPrivateGroup) {
  struct Case {
    const char* name;
    bool file_group_writable;
    bool folder_group_writable;
    bool users_own_group;
    bool group_has_others;
    bool read;
  };
  // Group write matters on the file and on its folder alike. The fourth case is read although the
  // group is shared, because nothing there is group-writable. The last is refused although the
  // lookup would report no other members, because the group isn't the user's own.
  const Case cases[] = {
      {"private group may write the file", true, false, true, false, true},
      {"shared group may write the file", true, false, true, true, false},
      {"shared group may write the folder", false, true, true, true, false},
      {"shared group without write permission", false, false, true, true, true},
      {"another group may write the file", true, false, false, false, false},
  };
  for (const Case& c : cases) {
    fs::path file = temp.write("bin/.env", "X=1\n");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write |
                              (c.file_group_writable ? fs::perms::group_write : fs::perms::none));
    fs::permissions(file.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            (c.folder_group_writable ? fs::perms::group_write : fs::perms::none));
    FileOwner owner = current_owner();
    // Shifts the expected group away from the one the file really has.
    if (!c.users_own_group) owner.group += 1;
    std::vector<gid_t> asked;
    // Replaces the system's group lookup and records each group asked about, so the outcome
    // doesn't depend on the machine's accounts.
    owner.has_other_members = [&](gid_t group, uid_t user) {
      EXPECT_EQ(user, owner.user) << c.name;
      asked.push_back(group);
      return c.group_has_others;
    };
    env = support::Env::hermetic();
    OverlayEnvTarget target(env);
    EXPECT_EQ(apply_env_file(file, target, owner), c.read) << c.name;
    EXPECT_EQ(value("X"), c.read ? "1" : "<unset>") << c.name;
    // Membership may be looked up only for the user's own group. The list can be empty, as no case
    // demands that a lookup takes place.
    for (gid_t group : asked) EXPECT_EQ(group, owner.group) << c.name;
  }
}

// A shared group that may write to a folder on the way up ends the upward search there.
TEST_F(EnvFilesTest, SharedGroupFolderStopsTheUpwardSearch) {
  temp.write("project/.env", "ABOVE=1\n");
  // project/app lies between the working folder and project/.env, so the search must pass through
  // it.
  fs::permissions(temp.path() / "project/app", fs::perms::group_write, fs::perm_options::add);
  FileOwner owner = current_owner();
  owner.has_other_members = [](gid_t, uid_t) { return true; };
  OverlayEnvTarget target(env);
  load_env_files(folders, target, owner);
  EXPECT_EQ(value("ABOVE"), "<unset>");

  // The same tree and rights now give the value, so the answer about the group alone decides.
  // Reusing the target works because the first run left ABOVE unset.
  owner.has_other_members = [](gid_t, uid_t) { return false; };
  load_env_files(folders, target, owner);
  EXPECT_EQ(value("ABOVE"), "1");
}

TEST(GroupMembers, UnknownGroupCountsAsShared) {
  // A group id the system does not know: nothing proves the group private.
  gid_t unknown = 3'999'999'001;
  while (::getgrgid(unknown) != nullptr) ++unknown;
  EXPECT_TRUE(group_has_other_members(unknown, ::geteuid()));
}

TEST_F(EnvFilesTest, NonUnicodeValueIsReplaced) {
  // The byte FF can't occur in UTF-8. This is the exception to the rule that a variable already
  // set keeps its value.
  env.set("BROKEN", "\xFF");
  temp.write("bin/.env", "BROKEN=fixed\n");
  load();
  EXPECT_EQ(value("BROKEN"), "fixed");
}

TEST_F(EnvFilesTest, BadLineEndsTheFileButKeepsEarlierLines) {
  // The second line has no name before the equals sign. BEFORE is also the first name after the
  // byte-order mark, so it would be missed if the mark became part of it.
  temp.write("bin/.env",
             "\xEF\xBB\xBF"
             "BEFORE=1\n=broken\nAFTER=1\n");
  temp.write("project/.env", "FROM_PROJECT=1\n");
  load();
  EXPECT_EQ(value("BEFORE"), "1");
  EXPECT_EQ(value("AFTER"), "<unset>");
  EXPECT_EQ(value("FROM_PROJECT"), "1");  // the next file is still read
}

TEST_F(EnvFilesTest, WorkingFolderEqualToExecutableFolderChangesNothing) {
  temp.write("bin/.env", "X=1\n");
  // The upward search now starts at the folder whose file was already applied, so it meets the
  // same file again.
  folders.working = temp.path() / "bin";
  load();
  EXPECT_EQ(value("X"), "1");
}

TEST_F(EnvFilesTest, SecondRunChangesNothing) {
  temp.write("bin/.env", "X=1\n");
  load();
  // X was set by the first run and now counts as present, so the edited file can't change it to 2.
  temp.write("bin/.env", "X=2\n");
  load();
  EXPECT_EQ(value("X"), "1");
}

}  // namespace
}  // namespace hesk::core
