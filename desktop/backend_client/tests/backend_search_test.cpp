/*
 * Checks where the search looks for the backend program, in what order, and which finds it passes
 * over because of their kind or permissions. Each table case builds real files in a temporary
 * tree, points the search at a program path deep inside it, and compares the result with a path
 * given relative to the tree. Later tests ask untrusted_reason directly about files and folders
 * whose permission bits they change. The owner is passed in as a value, which lets a test replace
 * its group lookup.
 */
#include "desktop/backend_client/backend_search.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/paths/testing/temp_folder.h"

namespace hesk::backend_client {
namespace {

namespace fs = std::filesystem;

// The program sits nine folders deep, so the search's eight folders end one above "l1":
// bin (1), l8 (2), l7 (3) ... l2 (8); l1 is the ninth and never searched.
constexpr const char* kExeFolder = "l1/l2/l3/l4/l5/l6/l7/l8/bin";

// What to put at a path. Each kind other than Program must be stepped over, with the search going
// on to its next candidate.
enum class Kind { Program, Folder, NotExecutable, WorldWritable };

// With the kind left out, an entry is a runnable file that only its owner may touch.
struct Entry {
  std::string path;  // below the temporary tree; "cwd/..." lands in the working folder
  Kind kind = Kind::Program;
};

// Creates one entry below the tree. A file's mode is set outright rather than added to, so the
// umask of the test run has no say in it.
void make(const hesk::core::testing::TempFolder& tree, const Entry& entry) {
  const fs::path path = tree.path() / entry.path;
  if (entry.kind == Kind::Folder) {
    fs::create_directories(path);
    return;
  }
  // Cases name folders such as "debug" that nothing else creates, so this relies on write() making
  // the parents.
  tree.write(entry.path, "#!/bin/sh\n");
  // In octal the modes are 0700 for a usable program, 0600 for one that cannot be run, and 0702
  // for one that others may change.
  fs::perms mode = fs::perms::owner_all;
  if (entry.kind == Kind::NotExecutable) mode = fs::perms::owner_read | fs::perms::owner_write;
  if (entry.kind == Kind::WorldWritable) mode |= fs::perms::others_write;
  fs::permissions(path, mode, fs::perm_options::replace);
}

TEST(BackendSearch, FindsTheFirstUsableCandidate) {
  // Ends in a slash so that a case can append either the file name or a subfolder.
  const std::string exe = std::string(kExeFolder) + "/";
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    // When false, the "cwd" folder still exists in the tree but the search is not told of it.
    bool with_working_folder;
    std::optional<std::string> found;  // none: nothing found
  };
  // Most cases set two candidates against each other, and the order in which they are listed has
  // no effect on which wins. For example, l8 is the second folder searched and l7 the third, so a
  // release build under l8 beats a debug build under l7: nearness counts before the kind of build.
  // The working folder comes after all of the program's folders.
  const Case cases[] = {
      {"beside the program beats debug and release",
       {{exe + "tolvane-backend"}, {exe + "debug/tolvane-backend"}, {exe + "release/tolvane-backend"}},
       true,
       exe + "tolvane-backend"},
      {"debug before release",
       {{exe + "release/tolvane-backend"}, {exe + "debug/tolvane-backend"}},
       true,
       exe + "debug/tolvane-backend"},
      {"release alone", {{exe + "release/tolvane-backend"}}, true, exe + "release/tolvane-backend"},
      {"a nearer folder beats a farther one",
       {{"l1/l2/l3/l4/l5/l6/l7/debug/tolvane-backend"}, {"l1/l2/l3/l4/l5/l6/l7/l8/release/tolvane-backend"}},
       true,
       "l1/l2/l3/l4/l5/l6/l7/l8/release/tolvane-backend"},
      {"a parent's own copy", {{"l1/l2/l3/l4/l5/tolvane-backend"}}, false, "l1/l2/l3/l4/l5/tolvane-backend"},
      {"the eighth folder is searched", {{"l1/l2/release/tolvane-backend"}}, false, "l1/l2/release/tolvane-backend"},
      {"the ninth folder is not", {{"l1/release/tolvane-backend"}, {"l1/tolvane-backend"}}, false, std::nullopt},
      {"the working folder's debug build",
       {{"cwd/target/debug/tolvane-backend"}, {"cwd/target/release/tolvane-backend"}},
       true,
       "cwd/target/debug/tolvane-backend"},
      {"the working folder's release build",
       {{"cwd/target/release/tolvane-backend"}},
       true,
       "cwd/target/release/tolvane-backend"},
      {"no working folder, no working-folder candidates",
       {{"cwd/target/release/tolvane-backend"}},
       false,
       std::nullopt},
      {"the program's folders beat the working folder",
       {{"cwd/target/debug/tolvane-backend"}, {"l1/l2/l3/debug/tolvane-backend"}},
       true,
       "l1/l2/l3/debug/tolvane-backend"},
      {"a folder of that name is passed over",
       {{exe + "tolvane-backend", Kind::Folder}, {exe + "release/tolvane-backend"}},
       true,
       exe + "release/tolvane-backend"},
      {"a file that cannot be run is passed over",
       {{exe + "tolvane-backend", Kind::NotExecutable}, {"l1/l2/l3/l4/l5/l6/l7/release/tolvane-backend"}},
       true,
       "l1/l2/l3/l4/l5/l6/l7/release/tolvane-backend"},
      {"a file anyone may change is passed over",
       {{exe + "tolvane-backend", Kind::WorldWritable}, {exe + "debug/tolvane-backend"}},
       true,
       exe + "debug/tolvane-backend"},
      {"nothing anywhere", {}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    hesk::core::testing::TempFolder tree;
    ASSERT_TRUE(tree.ok());
    tree.make_folder(kExeFolder);
    tree.make_folder("cwd");
    for (const Entry& entry : c.entries) make(tree, entry);
    // No file is created at this path, because the search needs only its location.
    const fs::path exe_path = tree.path() / kExeFolder / "hesk_desktop";
    std::optional<fs::path> working;
    if (c.with_working_folder) working = tree.path() / "cwd";

    auto found = find_backend_executable(exe_path, working, hesk::core::current_owner());
    if (c.found) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a path. The same goes for the opposite branch.
      ASSERT_TRUE(found) << c.name << ": " << found.error();
      EXPECT_EQ(*found, tree.path() / *c.found) << c.name;
    } else {
      ASSERT_FALSE(found) << c.name << ": found " << found->string();
      // Only the start is compared here; the next test checks the full text.
      EXPECT_TRUE(found.error().starts_with("tolvane-backend binary not found — ")) << c.name;
    }
  }
}

// The page shows this text: it says where the program looked and that the service comes apart.
TEST(BackendSearch, NotFoundSaysWhereItLookedAndThatTheServiceIsInstalledSeparately) {
  hesk::core::testing::TempFolder tree;
  ASSERT_TRUE(tree.ok());
  tree.make_folder(kExeFolder);
  const fs::path exe_path = tree.path() / kExeFolder / "hesk_desktop";
  // Not created in this tree: the message names the working folder it was given, whether or not it
  // exists.
  const fs::path cwd = tree.path() / "cwd";
  auto found = find_backend_executable(exe_path, cwd, hesk::core::current_owner());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "tolvane-backend binary not found — looked beside this program in " +
                               exe_path.parent_path().string() +
                               ", and in the debug and release folders there and in up to 8 folders above it, and "
                               "in target/debug and target/release under " +
                               cwd.string() +
                               ". The backend service is installed separately from Tolvane: install it so that its "
                               "executable sits in one of these places, then start Tolvane again");
  // Without a working folder the target places drop out of the message, while the advice on
  // installing stays.
  auto without = find_backend_executable(exe_path, std::nullopt, hesk::core::current_owner());
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().find("target/debug"), std::string::npos);
  EXPECT_NE(without.error().find("installed separately"), std::string::npos);
}

// A program directly under the root has no folder above it, so the list ends after one round. The
// copy beside the program stands both first and last, and that repeat is part of the expected
// list.
TEST(BackendSearch, StopsAtTheRoot) {
  EXPECT_EQ(backend_candidates("/hesk_desktop", std::nullopt),
            (std::vector<fs::path>{"/tolvane-backend", "/debug/tolvane-backend", "/release/tolvane-backend",
                                   "/tolvane-backend"}));
}

// Write permission on a folder lets others rename or replace the files in it, so a file with
// strict permissions of its own is still refused. The "its folder: " prefix tells which of the two
// is at fault.
TEST(BackendSearch, AFolderOthersMayWriteToIsNotTrusted) {
  hesk::core::testing::TempFolder tree;
  ASSERT_TRUE(tree.ok());
  // The file gets mode 0700, so that the folder is the only possible reason.
  make(tree, {"shared/tolvane-backend"});
  fs::permissions(tree.path() / "shared", fs::perms::others_write, fs::perm_options::add);
  auto reason = untrusted_reason(tree.path() / "shared/tolvane-backend", hesk::core::current_owner());
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, "its folder: anyone may write to it");
  // The sticky bit keeps others from replacing what is ours.
  fs::permissions(tree.path() / "shared", fs::perms::sticky_bit, fs::perm_options::add);
  // The folder is still writable by others here; the sticky bit alone changes the answer.
  EXPECT_FALSE(untrusted_reason(tree.path() / "shared/tolvane-backend", hesk::core::current_owner()));
}

// A group write bit counts, on the file or on its folder, only when the group has members besides
// the owner.
TEST(BackendSearch, GroupWriteIsTrustedOnlyInAPrivateGroup) {
  struct Case {
    const char* name;
    bool file_group_writable;
    bool folder_group_writable;
    bool group_has_others;
    std::optional<std::string> reason;
  };
  // The first case has a shared group but no group write bit, which shows that sharing a group is
  // no reason in itself.
  const Case cases[] = {
      {"neither may be written by the group", false, false, true, std::nullopt},
      {"a private group may write the program", true, false, false, std::nullopt},
      {"a private group may write the folder", false, true, false, std::nullopt},
      {"a shared group may write the program", true, false, true, "other members of its group may write to it"},
      {"a shared group may write the folder", false, true, true,
       "its folder: other members of its group may write to it"},
  };
  for (const Case& c : cases) {
    hesk::core::testing::TempFolder tree;
    ASSERT_TRUE(tree.ok());
    make(tree, {"bin/tolvane-backend"});
    const fs::path program = tree.path() / "bin/tolvane-backend";
    if (c.file_group_writable) fs::permissions(program, fs::perms::group_write, fs::perm_options::add);
    if (c.folder_group_writable) fs::permissions(program.parent_path(), fs::perms::group_write, fs::perm_options::add);
    hesk::core::FileOwner owner = hesk::core::current_owner();
    // Replaces the real lookup, so the answer does not depend on the groups of the machine running
    // the test. The lambda refers to the loop's c, which outlives owner.
    owner.has_other_members = [&](gid_t, uid_t) { return c.group_has_others; };
    EXPECT_EQ(untrusted_reason(program, owner), c.reason) << c.name;
  }
}

}  // namespace
}  // namespace hesk::backend_client
