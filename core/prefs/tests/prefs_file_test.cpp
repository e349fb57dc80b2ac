/*
 * Runs loading and saving of the preferences file against real temporary folders. Tests plant a
 * file or an obstacle under the application folder, call load_prefs or save_prefs, then look at
 * the returned record and at what is left on disk. Together they hold the two sides to one
 * promise: loading gives a usable record and moves an undecodable file aside, and saving replaces
 * the file whole or reports the step that failed.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "core/prefs/prefs_file.h"

namespace hesk::core {
namespace {

using testing::read_file_or_missing;

// The exact bytes of a saved default record: a brace, nine members in declaration order and a
// closing brace with no line end after it. Changing a default, the member order or the indentation
// changes this text.
constexpr const char* kDefaultsFile =
    "{\n"
    "  \"sentry_disabled\": false,\n"
    "  \"update_channel\": \"stable\",\n"
    "  \"message_polish_mode\": false,\n"
    "  \"launch_at_login\": false,\n"
    "  \"beta_mode\": false,\n"
    "  \"browser_context_enabled\": false,\n"
    "  \"dictation_stt\": \"local\",\n"
    "  \"local_stt_model\": \"oriserve\",\n"
    "  \"local_stt_compat_override\": null\n"
    "}";

// Points the local application data folder at a fresh temporary one, so tests never touch real
// preferences.
class PrefsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an
    // unusable folder.
    ASSERT_TRUE(temp.ok());
    folders.local_app_data_folder = temp.path();
  }
  // Spelled out instead of calling prefs_path, so that the path test compares against an
  // independent answer.
  std::filesystem::path file() const { return temp.path() / "Glossmere" / "desktop_prefs.json"; }
  std::filesystem::path tmp_file() const { return temp.path() / "Glossmere" / "desktop_prefs.json.tmp"; }

  testing::TempFolder temp;
  FixedFolderProvider folders;
};

TEST_F(PrefsFile, PathIsInTheAppDataFolder) { EXPECT_EQ(prefs_path(folders), file()); }

// Rows run one after another in the same folder, so each pass clears what the last one left. The
// row gives the expected record; whether the file should stay or move aside follows from
// readable_cases.
TEST_F(PrefsFile, ContentsGiveRecords) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool beta_mode;
    const char* update_channel;
    const char* dictation_stt;
  };
  const Case cases[] = {
      {"no file", std::nullopt, false, "stable", "local"},
      {"empty file", "", false, "stable", "local"},
      {"not JSON", "not json", false, "stable", "local"},
      {"truncated", "{\"beta_mode\": true, \"update_channel\": \"be", false, "stable", "local"},
      {"valid members lost with a bad one", R"({"beta_mode":true,"update_channel":null})", false, "stable", "local"},
      {"duplicate key", R"({"beta_mode":true,"update_channel":"x","beta_mode":true})", false, "stable", "local"},
      {"byte-order mark", "\xEF\xBB\xBF{\"beta_mode\":true}", false, "stable", "local"},
      {"invalid UTF-8", "{\"update_channel\":\"\xFF\"}", false, "stable", "local"},
      {"good file", R"({"beta_mode":true,"update_channel":"beta"})", true, "beta", "local"},
      {"hosted upgraded", R"({"dictation_stt":"hosted"})", false, "stable", "local"},
      {"old cloud route upgraded", R"({"dictation_stt":"cloud-nemotron-3.5"})", false, "stable",
       "cloud-deepinfra-whisper-v3-turbo"},
      {"letter case is not upgraded", R"({"dictation_stt":"Hosted"})", false, "stable", "Hosted"},
  };
  // Looked up by case name: a readable row that is added or renamed must be listed here too, or
  // the loop will expect its file to have been moved aside.
  const std::set<std::string_view> readable_cases = {"good file", "hosted upgraded", "old cloud route upgraded",
                                                     "letter case is not upgraded"};
  for (const Case& c : cases) {
    // A readable row leaves its file in place, and the next row may need there to be none.
    // Removing a file that does not exist is no error.
    std::filesystem::remove(file());
    if (c.content) temp.write("Glossmere/desktop_prefs.json", *c.content);
    DesktopPrefs prefs = load_prefs(folders);
    EXPECT_EQ(prefs.beta_mode, c.beta_mode) << c.name;
    EXPECT_EQ(prefs.update_channel, c.update_channel) << c.name;
    EXPECT_EQ(prefs.dictation_stt, c.dictation_stt) << c.name;
    // Reading never rewrites the user's file, however broken it is: one that cannot be read
    // moves aside whole, so the next save does not write over the user's choices.
    const bool readable = readable_cases.count(c.name) > 0;
    std::vector<std::string> kept;
    // In the first row nothing has made the folder yet. With an error code the iterator then
    // starts at its end instead of throwing.
    std::error_code no_folder;
    for (const auto& entry : std::filesystem::directory_iterator(file().parent_path(), no_folder)) {
      if (entry.path().filename().string().starts_with("desktop_prefs.json.corrupt-")) {
        kept.push_back(read_file_or_missing(entry.path()));
        // Cleared so that the next row counts only its own copy.
        std::filesystem::remove(entry.path());
      }
    }
    // With no file there is nothing to keep, so that row shares the expectation of the readable
    // ones: same content as before, no copy.
    if (!c.content || readable) {
      EXPECT_EQ(read_file_or_missing(file()), c.content.value_or("<missing>")) << c.name;
      EXPECT_TRUE(kept.empty()) << c.name;
    } else {
      EXPECT_EQ(read_file_or_missing(file()), "<missing>") << c.name;
      // Comparing the whole list checks two things at once: exactly one copy was made, and its
      // bytes are those of the original.
      EXPECT_EQ(kept, std::vector<std::string>{*c.content}) << c.name;
    }
  }
}

// Follows the full sequence of a load that fails and a save after it, where the user's file would
// be lost if the load left it in place.
TEST_F(PrefsFile, ACorruptFileKeepsTheUsersChoicesBesideTheDefaults) {
  // Cut off inside the last word, so the whole record fails and even the complete sentry_disabled
  // choice is missing from the loaded defaults. It survives only in the copy.
  const std::string broken = R"({"sentry_disabled": true, "beta_mode": tru)";
  temp.write("Glossmere/desktop_prefs.json", broken);
  DesktopPrefs prefs = load_prefs(folders);
  EXPECT_FALSE(prefs.beta_mode);
  // Writes the defaults to the original path, which the load has just vacated.
  ASSERT_TRUE(save_prefs(folders, prefs));
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(file().parent_path())) {
    if (entry.path().filename().string().starts_with("desktop_prefs.json.corrupt-")) {
      kept.push_back(read_file_or_missing(entry.path()));
    }
  }
  EXPECT_EQ(kept, std::vector<std::string>{broken}) << "the save wrote over the only copy of the user's file";
}

TEST_F(PrefsFile, SavingDefaultsWritesTheElevenLineFile) {
  ASSERT_TRUE(save_prefs(folders, default_desktop_prefs()).has_value());
  EXPECT_EQ(read_file_or_missing(file()), kDefaultsFile);
  // The temporary file becomes the real one by renaming, so none may remain after a successful
  // save.
  EXPECT_FALSE(std::filesystem::exists(tmp_file()));
}

// An unknown key is skipped on load and has no place in the record, so the next save cannot write
// it back.
TEST_F(PrefsFile, SaveReplacesTheFileAndDropsUnknownKeys) {
  temp.write("Glossmere/desktop_prefs.json", R"({"beta_mode":true,"hand_edited":1})");
  DesktopPrefs prefs = load_prefs(folders);
  EXPECT_TRUE(prefs.beta_mode);
  prefs.local_stt_compat_override = "cpu";
  ASSERT_TRUE(save_prefs(folders, prefs).has_value());
  std::string saved = read_file_or_missing(file());
  EXPECT_EQ(saved.find("hand_edited"), std::string::npos) << saved;
  // The last member carries no comma and is followed straight by the closing brace, here with a
  // text where the defaults have null.
  EXPECT_NE(saved.find("  \"local_stt_compat_override\": \"cpu\"\n}"), std::string::npos) << saved;
  EXPECT_EQ(load_prefs(folders), prefs);
}

// The upgrade happens in memory: "hosted" is answered as "local" while the file still says
// "hosted".
TEST_F(PrefsFile, UpgradedRouteReachesTheFileOnlyOnSave) {
  temp.write("Glossmere/desktop_prefs.json", R"({"dictation_stt":"hosted"})");
  DesktopPrefs prefs = load_prefs(folders);
  EXPECT_EQ(read_file_or_missing(file()), R"({"dictation_stt":"hosted"})");
  ASSERT_TRUE(save_prefs(folders, prefs).has_value());
  // "local" is also the default route and nothing else was set, so the saved file equals that of a
  // default record.
  EXPECT_EQ(read_file_or_missing(file()), kDefaultsFile);
}

TEST_F(PrefsFile, FolderThatCannotBeCreatedIsReported) {
  // A plain file where a parent folder is needed makes creating the folder below it fail, without
  // relying on permissions.
  temp.write("blocker", "x");
  folders.local_app_data_folder = temp.path() / "blocker";
  auto saved = save_prefs(folders, default_desktop_prefs());
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().starts_with("create data dir: ")) << saved.error();
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "blocker" / "Glossmere"));
}

// Provokes the last two steps of a save one at a time by putting a folder where a file has to go.
// The prefix matters beyond the log, because prefs_not_saved_sentence strips exactly these texts.
TEST_F(PrefsFile, FailedWriteNamesItsStepAndKeepsTheOldFile) {
  struct Case {
    const char* name;
    bool block_tmp;     // a folder where the temporary file goes
    bool block_target;  // a folder where the file goes
    const char* prefix;
  };
  const Case cases[] = {
      {"temporary file cannot be written", true, false, "write prefs tmp: "},
      {"rename onto the file fails", false, true, "rename prefs tmp: "},
  };
  for (const Case& c : cases) {
    // A folder of its own for each row, so that one row's obstacle cannot cause the other's
    // failure.
    testing::TempFolder fresh;
    FixedFolderProvider here;
    here.local_app_data_folder = fresh.path();
    if (c.block_tmp) {
      fresh.write("Glossmere/desktop_prefs.json", "{\"beta_mode\":true}");
      // The file inside makes the blocking folder non-empty, so it cannot simply be replaced or
      // removed as an empty one could.
      fresh.write("Glossmere/desktop_prefs.json.tmp/keep", "x");
    }
    if (c.block_target) fresh.write("Glossmere/desktop_prefs.json/keep", "x");
    auto saved = save_prefs(here, default_desktop_prefs());
    ASSERT_FALSE(saved.has_value()) << c.name;
    EXPECT_TRUE(saved.error().starts_with(c.prefix)) << c.name << ": " << saved.error();
    // In the other row a folder stands at this path, so there is no old file to compare.
    if (c.block_tmp) {
      EXPECT_EQ(read_file_or_missing(fresh.path() / "Glossmere" / "desktop_prefs.json"), "{\"beta_mode\":true}")
          << c.name;
    }
  }
}

}  // namespace
}  // namespace hesk::core
