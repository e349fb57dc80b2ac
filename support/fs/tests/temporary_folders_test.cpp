/*
 * Registers one of two sibling folders for removal and checks that only that one disappears,
 * together with its nested contents.
 */
#include "support/fs/temporary_folders.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace support {
namespace {

namespace fs = std::filesystem;

TEST(TemporaryFolders, AnEndingProcessRemovesTheFoldersItAddedAndNothingElse) {
  std::string pattern = (fs::path(::testing::TempDir()) / "temporary-folders-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  const fs::path added = root / "tolvane-tray-1";
  const fs::path other = root / "kept";
  fs::create_directories(added / "inner");
  std::ofstream(added / "inner" / "icon.png") << "png";
  fs::create_directories(other);

  remove_when_process_ends(added);
  // Called directly, so the clean-up can be observed without ending the test process.
  remove_temporary_folders();
  EXPECT_FALSE(fs::exists(added));
  EXPECT_TRUE(fs::exists(other));
  fs::remove_all(root);
}

}  // namespace
}  // namespace support
