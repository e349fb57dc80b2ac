// The overrides file and a meeting's tag file read back from fixture folders: what reads as
// nothing, what is moved aside as corrupt (and logged), and the errors of the writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/engine/library/meeting_overrides_store.h"
#include "desktop/meeting/engine/library/meeting_tags_store.h"
#include "desktop/meeting/engine/library/tests/library_fixture.h"
#include "support/log/testing/recording_sink.h"
#include "support/time/manual_clock.h"

namespace hesk::meeting {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file_or_missing;

// 2024-01-01T00:00:00.123Z on the wall clock.
constexpr std::string_view kStoresBackupName = ".user-overrides.corrupt-1704067200123";

// Fixture for the two stores. The clock stands still, so the name of a backup is known beforehand,
// and the log is recorded, because it is the only sign of a file that was moved aside: loading
// itself just returns an empty result.
class UserStores : public ::testing::Test {
 protected:
  // The extra 123 ms show that the backup's name carries milliseconds and is not rounded to whole
  // seconds.
  UserStores() { clock.set_wall_now(support::ManualClock::kDefaultWallStart + std::chrono::milliseconds(123)); }

  fs::path overrides_file() const { return meeting_overrides_path(library.folders()); }
  // The library's root writes by paths relative to itself, so the full path of the overrides file
  // is made relative first.
  fs::path write_overrides(std::string_view text) const {
    return library.root().write(fs::relative(overrides_file(), library.root().path()), text);
  }
  // Sorted, because a directory iterator gives entries in no fixed order. Names beginning with a
  // dot are included, which lets the tests see both the overrides file and its backup.
  std::vector<std::string> names_in_meetings() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(library.meetings())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared first, so it is built before the other members and destroyed after them.
  support::log::testing::ScopedRecordingLogger logs;
  testing::MeetingLibraryFolder library;
  support::ManualClock clock;
};

TEST_F(UserStores, TheOverridesFileSitsInTheMeetingsFolder) {
  EXPECT_EQ(overrides_file(), library.meetings() / ".user-overrides.json");
}

// Three kinds of content mean "no overrides" without being treated as corrupt: no bytes, blanks
// only, and bytes that are not UTF-8. The file must stay as it was, with no backup and no log
// entry.
TEST_F(UserStores, FilesThatHoldNothingLoadAsEmptyAndStayInPlace) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"ASCII white space", " \t\r\n\f \n"},
      {"not UTF-8", "{\"m-1\": {\"title\": \"\xff\"}}"},
  };
  for (const Case& c : cases) {
    write_overrides(c.text);
    EXPECT_TRUE(load_meeting_overrides(library.folders(), clock).empty()) << c.name;
    EXPECT_EQ(read_file_or_missing(overrides_file()), c.text) << c.name;
  }
  fs::remove(overrides_file());
  EXPECT_TRUE(load_meeting_overrides(library.folders(), clock).empty());
  // Loading with no file present creates none.
  EXPECT_EQ(names_in_meetings(), std::vector<std::string>{});
  EXPECT_TRUE(logs.sink().events().empty());
}

// Valid JSON of the wrong shape is corrupt too, such as an array at the top or a string where a
// boolean belongs. The vertical tab is the counterpart of the form feed above, which does count as
// white space.
TEST_F(UserStores, AFileThatDoesNotParseIsMovedAsideAndLogged) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"an array", R"([{"favorite": true}])"},
      {"a member given twice", R"({"m-1": {"favorite": true, "favorite": false}})"},
      {"a vertical tab only (not ASCII white space here)", "\v"},
      {"a wrong member type", R"({"m-1": {"hidden": "yes"}})"},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that the single event expected below belongs to this one.
    logs.sink().clear();
    write_overrides(c.text);
    EXPECT_TRUE(load_meeting_overrides(library.folders(), clock).empty()) << c.name;
    // The backup is the only name left, which shows that the file was moved and not copied.
    EXPECT_EQ(names_in_meetings(), std::vector<std::string>{std::string(kStoresBackupName)}) << c.name;
    EXPECT_EQ(read_file_or_missing(library.meetings() / kStoresBackupName), c.text) << c.name;
    const auto events = logs.sink().events();
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].level, support::log::Level::Error);
    EXPECT_EQ(events[0].message, "[meeting_engine] meeting overrides file was corrupt; backed up and reset");
    // The number of fields is asserted first, because the lines below index into them.
    ASSERT_EQ(events[0].fields.size(), 2u) << c.name;
    EXPECT_EQ(events[0].fields[0].key, "error");
    EXPECT_FALSE(events[0].fields[0].value.empty()) << c.name;
    EXPECT_EQ(events[0].fields[1], (support::log::Field{"backup", (library.meetings() / kStoresBackupName).string()}));
    // The clock does not move, so the next case uses the same backup name and has to start from an
    // empty folder.
    fs::remove(library.meetings() / kStoresBackupName);
  }
}

// If the backup fails, the damaged file must stay where it is, as it is then the only copy of what
// the user had. Loading still returns an empty result.
TEST_F(UserStores, AFailedBackupLeavesTheCorruptFileWhereItWas) {
  // A folder with content under the backup's name cannot be replaced by the file.
  library.root().write(fs::relative(library.meetings() / kStoresBackupName / "keep", library.root().path()), "x");
  write_overrides("[1]");
  EXPECT_TRUE(load_meeting_overrides(library.folders(), clock).empty());
  EXPECT_EQ(read_file_or_missing(overrides_file()), "[1]");
  EXPECT_TRUE(
      logs.sink().contains(support::log::Level::Error, "[meeting_engine] failed to back up corrupt overrides file"));
  // The message for a completed backup must not appear beside the failure.
  EXPECT_FALSE(logs.sink().contains(support::log::Level::Error, "backed up and reset"));
}

// Members the record does not know are ignored and missing ones take their defaults, so "m-1" is
// hidden and nothing else. Saving and loading again must give back an equal map.
TEST_F(UserStores, OverridesRoundTripAndMissingMembersTakeDefaults) {
  write_overrides(R"({"m-1": {"hidden": true, "extra": 1}, "m-2": {"title": "Plan", "dismissed_tags": ["a"]}})");
  MeetingOverrides loaded = load_meeting_overrides(library.folders(), clock);
  EXPECT_EQ(loaded, (MeetingOverrides{{"m-1", MeetingOverride{std::nullopt, false, true, {}, std::nullopt}},
                                      {"m-2", MeetingOverride{"Plan", false, false, {"a"}, std::nullopt}}}));
  EXPECT_EQ(meeting_override_of(loaded, "m-2").title, "Plan");
  // An id without an entry gets the default override, so callers need not check for it.
  EXPECT_EQ(meeting_override_of(loaded, "m-3"), MeetingOverride{});

  loaded["m-1"].lark_doc_url = "https://lark.example/d";
  ASSERT_TRUE(save_meeting_overrides(library.folders(), loaded).has_value());
  EXPECT_EQ(read_file_or_missing(overrides_file()), encode_meeting_overrides(loaded));
  EXPECT_EQ(load_meeting_overrides(library.folders(), clock), loaded);
}

// Saving makes the meetings folder when it is missing. The two failures have different beginnings,
// which tell whether the folder or the file was the obstacle.
TEST_F(UserStores, SavingCreatesTheMeetingsFolderOrSaysWhyNot) {
  fs::remove_all(library.meetings());
  ASSERT_TRUE(save_meeting_overrides(library.folders(), {{"m-1", MeetingOverride{{}, true, false, {}, {}}}}));
  EXPECT_EQ(load_meeting_overrides(library.folders(), clock).size(), 1u);

  // The override file's name held by a folder: the rename over it fails, the folder stays.
  fs::remove(overrides_file());
  // The inner folder keeps the directory from being empty, so a rename cannot replace it.
  fs::create_directories(overrides_file() / "inner");
  auto blocked = save_meeting_overrides(library.folders(), {});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("failed to write overrides: ")) << blocked.error();
  EXPECT_TRUE(fs::is_directory(overrides_file() / "inner"));

  // The meetings folder's place taken by a file.
  fs::remove_all(library.meetings());
  // A plain file now has the folder's name, so the save stops at creating the folder, before
  // anything is written.
  library.root().write(fs::relative(library.meetings(), library.root().path()), "not a folder");
  auto no_folder = save_meeting_overrides(library.folders(), {});
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_TRUE(no_folder.error().starts_with("failed to create meetings dir: ")) << no_folder.error();
}

// Both a record with a tags member and a bare list are accepted. Anything else reads as no tags,
// and unlike the overrides a bad tag file is neither moved aside nor logged.
TEST_F(UserStores, TagFilesReadAsTheirListOrAsNone) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> tags;
  };
  // In the last case C3 opens a two-byte character, but the closing quote follows instead of its
  // second byte.
  const std::vector<Case> cases = {
      {"the record", R"({"tags": ["q3", "Budget"]})", {"q3", "Budget"}},
      {"unknown members", R"({"tags": ["a"], "note": 1})", {"a"}},
      {"no tags member", R"({})", {}},
      {"a bare list", R"(["x", "y"])", {"x", "y"}},
      {"not JSON", "{tags", {}},
      {"a list of numbers", "[1, 2]", {}},
      {"null tags", R"({"tags": null})", {}},
      {"not UTF-8", "{\"tags\": [\"\xc3\"]}", {}},
  };
  for (const Case& c : cases) {
    library.write("m-1", "meeting.tags.json", c.text);
    EXPECT_EQ(load_meeting_tags(library.meeting("m-1")), c.tags) << c.name;
  }
  // A meeting without a folder has no tags, and that is not an error.
  EXPECT_EQ(load_meeting_tags(library.meeting("m-2")), std::vector<std::string>{});
  EXPECT_TRUE(logs.sink().events().empty());
}

// Saving does not depend on what the file held before, so unreadable content is simply replaced.
TEST_F(UserStores, SavingTagsRewritesTheFileOrSaysWhyNot) {
  library.write("m-1", "meeting.tags.json", "broken");
  ASSERT_TRUE(save_meeting_tags(library.meeting("m-1"), {"one", "Zwei"}).has_value());
  // The exact text is compared: two spaces of indent, the tags in the order and case given, and no
  // newline at the end.
  EXPECT_EQ(read_file_or_missing(library.meeting("m-1") / "meeting.tags.json"),
            "{\n  \"tags\": [\n    \"one\",\n    \"Zwei\"\n  ]\n}");
  EXPECT_EQ(load_meeting_tags(library.meeting("m-1")), (std::vector<std::string>{"one", "Zwei"}));

  // Unlike saving overrides, this does not create the folder. Tags for a meeting that is not there
  // give an error, and no new folder turns up in the library.
  auto missing = save_meeting_tags(library.meeting("m-9"), {"x"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("failed to write meeting tags: ")) << missing.error();
  EXPECT_FALSE(fs::exists(library.meeting("m-9")));
}

}  // namespace
}  // namespace hesk::meeting
