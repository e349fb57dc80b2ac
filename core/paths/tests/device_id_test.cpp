/*
 * Exercises the stored device identifier against real files in a temporary folder. The fixture
 * points the local data folder at that folder, so load_device_id reads and writes below it. The
 * tests follow the file through its states: missing, valid, unusable and impossible to create.
 * They check both the returned identifier and what is left on disk.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/paths/app_paths.h"
#include "core/paths/device_id.h"
#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"

namespace hesk::core {
namespace {

using testing::read_file_or_missing;

// The third group must start with 4, the UUID version, and the fourth with 8, 9, a or b, the
// variant bits.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

class DeviceIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.ok());
    folders.local_app_data_folder = temp.path();
  }
  // Worked out on each call, so it follows a test that changes the folders.
  std::filesystem::path id_file() const { return app_data_dir(folders) / "device_id"; }

  testing::TempFolder temp;
  FixedFolderProvider folders;
};

TEST(DeviceUuid, IsRandomVersionFourInLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST_F(DeviceIdTest, MissingFileGetsANewStoredIdentifier) {
  std::string id = load_device_id(folders);
  EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
  EXPECT_EQ(read_file_or_missing(id_file()), id);  // exactly the 36 characters, no line end
  EXPECT_EQ(load_device_id(folders), id);
}

TEST_F(DeviceIdTest, StoredTextIsTrimmedAndNotRewritten) {
  // The white space around the identifier must survive in the file, which shows that loading a
  // usable file doesn't write it back.
  const std::string stored = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  temp.write("Glossmere/device_id", " " + stored + "\n");
  EXPECT_EQ(load_device_id(folders), stored);
  EXPECT_EQ(read_file_or_missing(id_file()), " " + stored + "\n");
}

// The corrupt copies kept beside the device id file.
std::vector<std::string> kept_copies(const std::filesystem::path& id_file) {
  // Directory order is unspecified, so comparing the result with a list is reliable for at most
  // one copy.
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(id_file.parent_path())) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("device_id.corrupt-")) out.push_back(read_file_or_missing(entry.path()));
  }
  return out;
}

TEST_F(DeviceIdTest, UnusableFileIsReplaced) {
  struct Case {
    const char* name;
    std::string content;
  };
  // The bytes C2 A0 are a no-break space in UTF-8, so trimming must cover more than ASCII blanks.
  // The identifier ending in g has the right shape but one character that isn't hexadecimal.
  const Case cases[] = {
      {"empty", ""},
      {"only white space", " \t\r\n\xC2\xA0"},
      {"not UTF-8", "ab\xFF\xFE"},
      {"not an identifier", "abc"},
      {"markup", "<script>alert(1)</script>"},
      {"identifier form with a foreign character", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4g"},
      {"an identifier and more", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b\nsecond line"},
  };
  for (const Case& c : cases) {
    // Clears the identifier and the kept copy of the previous case, otherwise kept_copies would
    // return more than one entry.
    std::filesystem::remove_all(id_file().parent_path());
    temp.write("Glossmere/device_id", c.content);
    std::string id = load_device_id(folders);
    EXPECT_TRUE(std::regex_match(id, kUuidV4)) << c.name << ": " << id;
    EXPECT_EQ(read_file_or_missing(id_file()), id) << c.name;
    // What was there is kept beside it, not written over.
    EXPECT_EQ(kept_copies(id_file()), std::vector<std::string>{c.content}) << c.name;
  }
}

TEST_F(DeviceIdTest, UnwritableFolderGivesAFreshIdentifierEachCall) {
  // A plain file where the data folder should be: nothing can be created below it.
  temp.write("blocker", "x");
  folders.local_app_data_folder = temp.path() / "blocker";
  std::string first = load_device_id(folders);
  std::string second = load_device_id(folders);
  EXPECT_TRUE(std::regex_match(first, kUuidV4));
  EXPECT_TRUE(std::regex_match(second, kUuidV4));
  // Nothing could be stored by the first call, so the second has nothing to read back.
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace hesk::core
