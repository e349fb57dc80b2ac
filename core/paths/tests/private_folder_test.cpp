// The app-data folder is made private, and one that others may enter is narrowed.
#include "core/paths/private_folder.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace hesk::core {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder from mkdtemp and removes it afterwards. The tests run the real
// folder functions below it and compare permission bits through mode_of.
class PrivateFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "private-folder-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  // A failed stat gives 01000, which lies outside the 0777 mask, so a missing path can't equal an
  // expected mode.
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
  }
  fs::path root;
};

TEST_F(PrivateFolderTest, ANewFolderIsTheUsersAloneWhateverTheUmask) {
  // With a umask of 0 the mode asked for arrives whole, so too wide a request would show. The
  // umask is shared by the process and is restored before the first ASSERT, which could leave the
  // test early.
  const mode_t before = ::umask(0);
  auto made = make_private_folder(root / "share" / "Glossmere");
  ::umask(before);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, PrivateFolder::made);
  EXPECT_EQ(mode_of(root / "share" / "Glossmere"), 0700u);
}

TEST_F(PrivateFolderTest, AnOpenFolderIsNarrowedAndItsFilesStay) {
  fs::path folder = root / "Glossmere";
  fs::create_directories(folder);
  std::ofstream(folder / "desktop_prefs.json") << "{}";
  // Set explicitly, because the mode from create_directories depends on the umask.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  auto narrowed = make_private_folder(folder);
  ASSERT_TRUE(narrowed) << narrowed.error();
  EXPECT_EQ(*narrowed, PrivateFolder::narrowed);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_TRUE(fs::exists(folder / "desktop_prefs.json"));
  auto again = make_private_folder(folder);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, PrivateFolder::already_private) << "said once: a private folder is left as it is";
}

TEST_F(PrivateFolderTest, AFileInThePlaceOfTheFolderIsAnError) {
  std::ofstream(root / "Glossmere") << "x";
  // Here mkdir fails with EEXIST, and the stat that follows finds a plain file.
  auto made = make_private_folder(root / "Glossmere");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find("Glossmere"), std::string::npos) << made.error();
}

TEST_F(PrivateFolderTest, EveryMissingFolderOnTheWayIsMadePrivateAndExistingOnesAreLeftAlone) {
  fs::create_directories(root / "data");
  // A mode wider than 0700 on the existing folder makes any narrowing visible.
  fs::permissions(root / "data", fs::perms(0755));
  const mode_t before = ::umask(0);
  const std::error_code made = create_private_folders(root / "data" / "meetings" / "m1" / "live");
  ::umask(before);
  ASSERT_FALSE(made) << made.message();
  EXPECT_EQ(mode_of(root / "data"), 0755u) << "not the helper's to narrow";
  for (const char* folder : {"data/meetings", "data/meetings/m1", "data/meetings/m1/live"}) {
    EXPECT_EQ(mode_of(root / folder), 0700u) << folder;
  }
  EXPECT_FALSE(create_private_folders(root / "data" / "meetings")) << "an existing folder is no error";

  std::ofstream(root / "data" / "a-file") << "x";
  // Error codes compare by category as well as by number, so the helper must answer in the generic
  // category.
  EXPECT_EQ(create_private_folders(root / "data" / "a-file"), std::make_error_code(std::errc::not_a_directory));
  // The recursion stops at a-file and hands its error up, so mkdir isn't tried for the folder
  // below.
  EXPECT_EQ(create_private_folders(root / "data" / "a-file" / "below"),
            std::make_error_code(std::errc::not_a_directory));
}

}  // namespace
}  // namespace hesk::core
