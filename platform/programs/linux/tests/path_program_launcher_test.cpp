#include "platform/programs/linux/path_program_launcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/programs/linux/tests/argv_recorder.h"

namespace hesk::platform {
namespace {

namespace fs = std::filesystem;

struct PrivateFolder {
  fs::path path;
  PrivateFolder() {
    std::string pattern = (fs::temp_directory_path() / "tolvane-programs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~PrivateFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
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
  fs::create_directories(root.path / "folder/volume");
  root.file("second/volume", fs::perms::owner_all);
  const std::string at = root.path.string();
  struct Case {
    const char* name;
    std::string path;  // the session's PATH
    std::string program;
    std::optional<fs::path> found;
  };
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
  fs::current_path(root.path);
  PathProgramLauncher launcher(support::Env::hermetic().set("PATH", "bin:.:./bin"));
  EXPECT_EQ(launcher.find("volume"), std::nullopt);
  fs::current_path(before);
}

TEST(PathProgramLauncher, StartsTheProgramWithEachArgumentAsItStands) {
  PrivateFolder root;
  ASSERT_FALSE(root.path.empty());
  testing::ArgvRecorder recorder(root.path, "volume-panel");
  ASSERT_TRUE(recorder.ok());
  PathProgramLauncher launcher(support::Env::hermetic().set("PATH", root.path.string()));
  const std::string tricky = "sound; touch pwned $(id) 'q'";
  ASSERT_TRUE(launcher.start({"volume-panel", "sound", tricky}));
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

}  // namespace
}  // namespace hesk::platform
