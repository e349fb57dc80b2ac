/*
 * Checks how a saved recording or export gets its place on disk. A suggested name is cleaned, a
 * folder is chosen from the desktop's user-dirs.dirs file, then Downloads, then the home folder,
 * and a number is added if the name is taken. The result is only a path, or an error when there is
 * no home folder; writing the file is left to the caller.
 */
#include "desktop/shell/xdg/downloads.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"

namespace hesk::shell {
namespace {

namespace fs = std::filesystem;

// Only existence matters here, not content. The temporary stream closes at the end of its
// statement, so the file is there on return.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

TEST(DownloadFileName, MakesSuggestedNamesSafe) {
  struct Case {
    const char* name;
    std::string suggested;
    // When set, a name without a .wav ending gets one added, so "clip.mp3" becomes "clip.mp3.wav";
    // an upper-case .WAV counts as present.
    bool wav;
    std::string expected;
  };
  // Blanks are trimmed before dots, and only once: " . clip . " becomes ". clip ." and then " clip
  // ", so the inner blanks survive. C2 85 is one control character in UTF-8 and turns into a
  // single dash. That literal is split because a hex escape would swallow a following b, c or d as
  // another digit.
  const Case cases[] = {
      {"colon and question mark", "Team sync: Q3/Q4?.wav", true, "Team sync- Q3-Q4-.wav"},
      {"reserved set", "a\"b*c<d>e\\f|g", true, "a-b-c-d-e-f-g.wav"},
      {"control characters",
       std::string("a\x01"
                   "b\x7f"
                   "c\xc2\x85"
                   "d"),
       true, "a-b-c-d.wav"},
      {"other non-ASCII stays", "caf\xc3\xa9 \xc2\xa0x", true, "caf\xc3\xa9 \xc2\xa0x.wav"},
      {"padding of blanks and dots", "  ..clip..  ", true, "clip.wav"},
      {"blanks inside the dots stay", " . clip . ", true, " clip .wav"},
      {"upper-case extension kept", "clip.WAV", true, "clip.WAV"},
      {"other extension gets .wav", "clip.mp3", true, "clip.mp3.wav"},
      {"only dots", "....", true, "hesk-recording.wav"},
      {"only blanks", "   ", true, "hesk-recording.wav"},
      {"empty", "", true, "hesk-recording.wav"},
      {"export keeps its extension", "history-2026-01-31.md", false, "history-2026-01-31.md"},
      {"export empty name", "..", false, "hesk-recording.wav"},
  };
  for (const Case& c : cases) EXPECT_EQ(download_file_name(c.suggested, c.wav), c.expected) << c.name;
}

TEST(FreeDownloadPath, TakesTheFirstFreeNumberedName) {
  core::testing::TempFolder folder;
  ASSERT_TRUE(folder.ok());
  // The plain name counts as the first, which is why the numbers start at 2.
  EXPECT_EQ(free_download_path(folder.path(), "clip.wav"), folder.path() / "clip.wav");
  touch(folder.path() / "clip.wav");
  EXPECT_EQ(free_download_path(folder.path(), "clip.wav"), folder.path() / "clip-2.wav");
  touch(folder.path() / "clip-2.wav");
  EXPECT_EQ(free_download_path(folder.path(), "clip.wav"), folder.path() / "clip-3.wav");
  // The split is at the last dot.
  touch(folder.path() / "a.b.wav");
  EXPECT_EQ(free_download_path(folder.path(), "a.b.wav"), folder.path() / "a.b-2.wav");
  // A folder of that name is taken as well.
  fs::create_directories(folder.path() / "notes.md");
  EXPECT_EQ(free_download_path(folder.path(), "notes.md"), folder.path() / "notes-2.md");
  // Without an extension the numbered names fall back to "wav".
  touch(folder.path() / "notes");
  EXPECT_EQ(free_download_path(folder.path(), "notes"), folder.path() / "notes-2.wav");
}

TEST(FreeDownloadPath, FallsBackToTheCopyNameWhenEveryNumberIsTaken) {
  core::testing::TempFolder folder;
  ASSERT_TRUE(folder.ok());
  touch(folder.path() / "clip.wav");
  // Both ends are included. A single number left free would be returned instead of the copy name.
  for (int n = kFirstNumberedVariant; n <= kLastNumberedVariant; ++n) {
    touch(folder.path() / ("clip-" + std::to_string(n) + ".wav"));
  }
  EXPECT_EQ(free_download_path(folder.path(), "clip.wav"), folder.path() / "clip-copy.wav");
}

struct FolderCase : ::testing::Test {
  core::testing::TempFolder home;
  core::FixedFolderProvider folders;
  // Its own environment object, so that XDG_CONFIG_HOME can be set for one test without touching
  // the process.
  support::Env env = support::Env::hermetic();

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running without a home folder.
    ASSERT_TRUE(home.ok());
    folders.profile_folder = home.path();
  }
  void write_user_dirs(const fs::path& config, const std::string& text) {
    fs::create_directories(config);
    std::ofstream(config / "user-dirs.dirs") << text;
  }
};

TEST_F(FolderCase, UserDirsEntryWinsAndNeedNotExist) {
  // $HOME stands for the profile folder, and the comment line is skipped. "Fetched" is not
  // created, yet it is returned: an explicit entry is trusted as it stands.
  write_user_dirs(home.path() / ".config", "# written by the desktop\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  EXPECT_EQ(downloads_folder(folders, env), home.path() / "Fetched");
}

TEST_F(FolderCase, UserDirsIsReadFromXdgConfigHome) {
  fs::path config = home.path() / "elsewhere";
  write_user_dirs(config, "XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n");
  // A second file with another answer in the default place, so the test fails if XDG_CONFIG_HOME
  // is ignored or merely tried last.
  write_user_dirs(home.path() / ".config", "XDG_DOWNLOAD_DIR=\"$HOME/Wrong\"\n");
  env.set("XDG_CONFIG_HOME", config.string());
  EXPECT_EQ(downloads_folder(folders, env), fs::path("/srv/incoming"));
}

TEST_F(FolderCase, WithoutAnEntryTheDownloadsFolderIsUsedWhenItExists) {
  // Unlike an entry in the file, the default folder must exist to be chosen.
  EXPECT_EQ(downloads_folder(folders, env), std::nullopt);
  fs::create_directories(home.path() / "Downloads");
  EXPECT_EQ(downloads_folder(folders, env), home.path() / "Downloads");
}

TEST_F(FolderCase, AnEntryPointingAtHomeMeansNoDownloadsFolder) {
  // Pointing an entry at the home folder is how user-dirs turns a folder off. The slash at the end
  // must not make it look like a different folder.
  write_user_dirs(home.path() / ".config", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n");
  EXPECT_EQ(downloads_folder(folders, env), std::nullopt);
  // Saves then go to the home folder.
  EXPECT_EQ(download_folder(folders, env), home.path());
}

TEST_F(FolderCase, SavesFailOnlyWithoutAnyHomeFolder) {
  // Without a home folder there is nothing left to fall back to; save_to_downloads passes the same
  // error on.
  folders.profile_folder.reset();
  auto folder = download_folder(folders, env);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Downloads folder not found");
  auto path = save_to_downloads(folders, env, "clip");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "Downloads folder not found");
}

TEST_F(FolderCase, SaveToDownloadsCombinesTheFolderAndTheFreeName) {
  fs::create_directories(home.path() / "Downloads");
  touch(home.path() / "Downloads" / "clip.wav");
  // " clip " is trimmed and gets its extension, "clip.wav", which is taken, so the number 2 is
  // added.
  auto path = save_to_downloads(folders, env, " clip ");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, home.path() / "Downloads" / "clip-2.wav");
  // Nothing is created.
  EXPECT_FALSE(fs::exists(*path));
}

}  // namespace
}  // namespace hesk::shell
