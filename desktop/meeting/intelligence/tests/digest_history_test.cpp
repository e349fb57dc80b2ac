// The digest history on a temporary folder: saving and replacing, the list's order and what it
// leaves out, and ids that must not reach the disk.
#include "desktop/meeting/intelligence/digest_history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "support/fs/atomic_write.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::meeting {
namespace {

namespace fs = std::filesystem;

// Runs saving, listing, reading and deleting of digests against real files, with one folder
// provider handed to each call. The fixture points that provider at a temporary folder before a
// test starts, and its helpers derive the history folder from it. Files that a save would not
// produce are planted straight onto the disk, and the results are then read back through the
// public functions or the file system. The digests built here differ only in id, title and time,
// so whole digests and list entries can be compared by value.
DigestResult digest_with(std::string id, std::string title, std::uint64_t created_at) {
  DigestResult digest;
  digest.id = std::move(id);
  digest.title = std::move(title);
  digest.date_range = "3 Mar 2026";
  digest.meeting_count = 2;
  digest.included_meeting_ids = {"m-1", "m-2"};
  digest.provider = "deepseek";
  digest.model = "deepseek-v4-pro";
  digest.created_at = created_at;
  return digest;
}

class DigestHistoryTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test works with a folder that
  // could not be made.
  void SetUp() override {
    ASSERT_TRUE(temp.ok());
    folders.local_app_data_folder = temp.path();
  }
  fs::path dir() const { return digests_dir(folders); }
  // Writes `text` as `name` in the history folder (or wherever `name` leads from it).
  fs::path plant(const fs::path& name, std::string_view text) const {
    // A test may plant before anything was saved, when the history folder does not exist yet.
    fs::create_directories(dir());
    // fs::relative resolves dot-dot parts first, so the name "../escape.json" is written as
    // "Glossmere/meetings/escape.json" below the temporary folder.
    return temp.write(fs::relative(dir() / name, temp.path()), text);
  }
  // Keeps the order of the listing and does not sort, so comparing the result checks the order as
  // well as the members.
  std::vector<std::string> listed_ids() const {
    std::vector<std::string> ids;
    for (const DigestHistoryEntry& entry : list_digest_history(folders)) ids.push_back(entry.id);
    return ids;
  }

  core::testing::TempFolder temp;
  core::FixedFolderProvider folders;
};

TEST_F(DigestHistoryTest, TheFolderSitsInTheMeetingsFolder) {
  // The path is spelled out because the other tests take the folder from dir() and would follow a
  // changed location without failing.
  EXPECT_EQ(dir(), temp.path() / "Glossmere" / "meetings" / ".digests");
}

TEST_F(DigestHistoryTest, SaveReplacesTheFileOfTheSameId) {
  EXPECT_TRUE(list_digest_history(folders).empty()) << "no folder yet";
  save_digest_to_history(folders, digest_with("digest-00000000000000aa", "First", 100));
  save_digest_to_history(folders, digest_with("digest-00000000000000aa", "Again", 200));
  const DigestResult expected = digest_with("digest-00000000000000aa", "Again", 200);
  // The file must hold exactly the encoder's bytes, with the second title and time and nothing
  // left of the first save.
  EXPECT_EQ(core::testing::read_file_or_missing(dir() / "digest-00000000000000aa.json"),
            encode_digest_result_file(expected));
  EXPECT_EQ(get_digest_from_history(folders, "digest-00000000000000aa"), expected);
  EXPECT_EQ(list_digest_history(folders),
            (std::vector<DigestHistoryEntry>{{"digest-00000000000000aa", "Again", "3 Mar 2026", 2, 200}}));
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir())) files.push_back(entry.path().filename());
  EXPECT_EQ(files, (std::vector<fs::path>{"digest-00000000000000aa.json"})) << "no temporary file left";
}

TEST_F(DigestHistoryTest, AFailedWriteIsLoggedAndKeepsTheEarlierFile) {
  // Must be in place before the saves, so that the warning of the second one lands in its sink.
  support::log::testing::ScopedRecordingLogger logs;
  const std::string id = "digest-00000000000000ee";
  save_digest_to_history(folders, digest_with(id, "Earlier", 1));
  // A folder where the temporary sibling goes makes the write fail before the rename.
  fs::create_directories(support::tmp_path_for(dir() / (id + ".json")));
  // The failed save still returns normally; it shows only in the log line and in the title that
  // stays "Earlier".
  save_digest_to_history(folders, digest_with(id, "Later", 2));
  EXPECT_EQ(get_digest_from_history(folders, id)->title, "Earlier");
  EXPECT_EQ(logs.sink().count(support::log::Level::Warn, "[meeting_engine] failed to save digest history"), 1u);
}

TEST_F(DigestHistoryTest, SaveOfAnInvalidIdWritesNothing) {
  // The first id has the right prefix but leads through other folders, the second has no prefix at
  // all.
  save_digest_to_history(folders, digest_with("digest-../../escape", "Bad", 1));
  save_digest_to_history(folders, digest_with("summary", "Bad", 1));
  // Even the history folder must not appear, so the id has to be refused before any folder is
  // created.
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_FALSE(fs::exists(temp.path() / "Glossmere" / "escape.json"));
}

TEST_F(DigestHistoryTest, ListsNewestFirstAndLeavesOutWhatIsNoDigest) {
  // Three digests share the time 300, which gives the sort a tie, and the saves are not made in
  // time order.
  for (const auto& [id, created_at] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"digest-1", 100}, {"digest-2", 300}, {"digest-3", 200}, {"digest-4", 300}, {"digest-5", 300}}) {
    save_digest_to_history(folders, digest_with(id, "T", created_at));
  }
  // The id comes from the content, whatever the file is called.
  plant("renamed.json", encode_digest_result_file(digest_with("digest-6", "Renamed", 250)));
  // The time 999 would put this digest at the head of the list if its file were read, so a wrong
  // inclusion cannot hide.
  plant("notes.txt", encode_digest_result_file(digest_with("digest-7", "Text", 999)));
  plant("upper.JSON", encode_digest_result_file(digest_with("digest-8", "Upper", 999)));
  plant("broken.json", "{\"id\": ");
  plant("minutes.json", R"({"status": "completed"})");
  // For std::filesystem a file called just ".json" has a stem and no extension.
  plant(".json", encode_digest_result_file(digest_with("digest-9", "Hidden", 999)));
  fs::create_directories(dir() / "folder.json");

  // Equal times keep the order in which the folder lists their files.
  std::vector<std::string> newest;
  // The order of a directory iterator is unspecified, so the expected order of the tie is read
  // from the disk, after the last file is in place.
  for (const auto& entry : fs::directory_iterator(dir())) {
    const std::string name = entry.path().filename().string();
    if (name == "digest-2.json" || name == "digest-4.json" || name == "digest-5.json") {
      // Cuts the five characters of ".json", so "digest-2.json" gives "digest-2".
      newest.push_back(name.substr(0, name.size() - 5));
    }
  }
  std::vector<std::string> expected = newest;
  // After the three at 300 come the times 250, 200 and 100.
  expected.insert(expected.end(), {"digest-6", "digest-3", "digest-1"});
  EXPECT_EQ(listed_ids(), expected);
}

TEST_F(DigestHistoryTest, IdsThatAreNotValidTouchNothing) {
  struct Case {
    const char* name;
    std::string id;
    fs::path planted;  // where that id's file would be, holding a readable digest
  };
  const std::string long_id = "digest-" + std::string(58, 'a');  // 65 bytes
  // Each planted path is where joining the id to the folder leads. For the slash case,
  // ".digests/digest-/../../escape.json" steps back out of "digest-" and then out of ".digests",
  // ending beside the history folder.
  const std::vector<Case> cases = {
      {"65 bytes", long_id, dir() / (long_id + ".json")},
      {"a dot", "digest-a.b", dir() / "digest-a.b.json"},
      {"a slash leading out", "digest-/../../escape", dir().parent_path() / "escape.json"},
      {"a backslash", "digest-a\\b", dir() / "digest-a\\b.json"},
      {"an underscore", "digest-a_b", dir() / "digest-a_b.json"},
      {"no prefix", "summary", dir() / "summary.json"},
  };
  // With this folder there, the path the slash case would form resolves outside the history.
  fs::create_directories(dir() / "digest-");
  for (const Case& c : cases) {
    plant(fs::relative(c.planted, dir()), encode_digest_result_file(digest_with("digest-x", "Planted", 1)));
    // Without the planted file, a get or delete that finds nothing would prove nothing about the
    // id check.
    ASSERT_TRUE(fs::exists(c.planted)) << c.name;
    EXPECT_FALSE(is_valid_digest_id(c.id)) << c.name;
    EXPECT_EQ(get_digest_from_history(folders, c.id), std::nullopt) << c.name;
    EXPECT_FALSE(delete_digest_from_history(folders, c.id)) << c.name;
    EXPECT_TRUE(fs::exists(c.planted)) << c.name;
  }
  // The prefix alone is enough; nothing has to follow it.
  EXPECT_TRUE(is_valid_digest_id("digest-"));
  // The prefix takes 7 bytes, so 57 more reach the longest accepted length, one below the refused
  // id above.
  EXPECT_TRUE(is_valid_digest_id("digest-" + std::string(57, 'Z')));  // 64 bytes
  EXPECT_TRUE(is_valid_digest_id("digest-0123456789abcdef"));
}

TEST_F(DigestHistoryTest, GetAndDeleteOfAValidId) {
  save_digest_to_history(folders, digest_with("digest-00000000000000bb", "Kept", 5));
  // A missing file and an unreadable one give the same empty result, so a caller cannot tell them
  // apart.
  EXPECT_EQ(get_digest_from_history(folders, "digest-00000000000000cc"), std::nullopt) << "no such file";
  plant("digest-00000000000000dd.json", "not json");
  EXPECT_EQ(get_digest_from_history(folders, "digest-00000000000000dd"), std::nullopt) << "a broken file";

  // The result tells whether a file was removed: true the first time, false on the repeat.
  EXPECT_TRUE(delete_digest_from_history(folders, "digest-00000000000000bb"));
  EXPECT_FALSE(fs::exists(dir() / "digest-00000000000000bb.json"));
  EXPECT_FALSE(delete_digest_from_history(folders, "digest-00000000000000bb")) << "already gone";
  EXPECT_EQ(get_digest_from_history(folders, "digest-00000000000000bb"), std::nullopt);
}

}  // namespace
}  // namespace hesk::meeting
