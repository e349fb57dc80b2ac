/*
 * Rotates small files with known contents in a folder of their own and checks which name each
 * content ends up under.
 */
#include "support/fs/size_rotation.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace support {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> content_of(const fs::path& path) {
  // A file that cannot be opened gives nullopt, which keeps a missing file apart from an empty
  // one.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class SizeRotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "size-rotation-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(SizeRotationTest, EachFileMovesUpOneAndTheOldestBeyondTheKeptGoes) {
  const fs::path log = dir_ / "hesk.log";
  std::ofstream(log) << "live";
  std::ofstream(rotated_path(log, 1)) << "one";
  std::ofstream(rotated_path(log, 2)) << "two";
  EXPECT_EQ(rotated_path(log, 2), dir_ / "hesk.log.2");

  // With two kept, "two" falls off the end, "one" moves from .1 to .2 and "live" becomes .1. A
  // shift in the wrong order would overwrite a content before it had moved, and the checks below
  // would find it missing.
  EXPECT_TRUE(rotate_file(log, 2));
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(content_of(rotated_path(log, 1)), "live");
  EXPECT_EQ(content_of(rotated_path(log, 2)), "one");
  EXPECT_FALSE(fs::exists(rotated_path(log, 3)));
}

TEST_F(SizeRotationTest, WithNothingKeptTheFileIsRemoved) {
  const fs::path log = dir_ / "crumbs.jsonl";
  std::ofstream(log) << "live";
  // Keeping 0 leaves no numbered name to move to, so the live file itself is the one that goes.
  EXPECT_TRUE(rotate_file(log, 0));
  EXPECT_FALSE(fs::exists(log));
  EXPECT_FALSE(fs::exists(rotated_path(log, 1)));
}

TEST_F(SizeRotationTest, AMissingFileIsNotRotated) {
  // The false result tells a caller that there was nothing to move, and no numbered file may
  // appear.
  EXPECT_FALSE(rotate_file(dir_ / "absent.log", 2));
  EXPECT_FALSE(fs::exists(rotated_path(dir_ / "absent.log", 1)));
}

}  // namespace
}  // namespace support
