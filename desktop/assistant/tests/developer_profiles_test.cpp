/*
 * Checks how developer project profiles are tidied, validated, stored and read back. The first
 * tests work on values in memory; those on the DeveloperSettingsFile fixture save to and load from
 * a JSON file in a temporary folder. A save normalises the settings, validates them, writes a
 * temporary file and renames it into place, and the tests look at the result after each way that
 * path can stop. The current time is passed in as a constant, so stored timestamps compare
 * exactly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/assistant/developer_profiles.h"

namespace hesk::assistant {
namespace {

using core::testing::read_file_or_missing;

constexpr std::int64_t kNow = 1'700'000'000'123;

// The non-zero updated_at matters: normalisation replaces 0 with the current time, so a profile
// built here keeps its 1 unless a test sets the field itself.
DeveloperProjectProfile saved_profile(std::string id, std::string name, std::vector<std::string> aliases = {}) {
  DeveloperProjectProfile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.aliases = std::move(aliases);
  p.updated_at = 1;
  return p;
}

// regex_match must cover the whole text, so extra characters at either end fail. The third group
// has to start with the version digit 4 and the fourth with 8, 9, a or b; upper-case hex digits
// are not accepted.
bool is_v4_uuid(const std::string& text) {
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, form);
}

TEST(DeveloperProfiles, NormalisationFillsBlanksAndTidiesTerms) {
  struct Case {
    const char* name;
    DeveloperSettings input;
    DeveloperSettings expected;
  };
  // Input and expected value both start from the same single profile, p1 "Orders", so a row
  // differs from the base only in the fields its edits touch.
  auto with = [](auto edit) {
    DeveloperSettings s;
    s.profiles.push_back(saved_profile("p1", "Orders"));
    edit(s);
    return s;
  };
  const Case cases[] = {
      {"aliases trimmed, emptied dropped, exact duplicates merged, sorted by bytes", with([](DeveloperSettings& s) {
         // " web " trims to "web" and merges with the entry that already reads so, and "" is
         // dropped. "Web" survives because duplicates are matched with case, and it comes first
         // because the byte for W is lower than the one for w.
         s.profiles[0].aliases = {" web ", "Web", "", "web"};
       }),
       with([](DeveloperSettings& s) {
         s.profiles[0].aliases = {"Web", "web"};
       })},
      {"command key of spaces becomes tray", with([](DeveloperSettings& s) { s.command_key = "  "; }),
       with([](DeveloperSettings& s) { s.command_key = "tray"; })},
      {"command key with text keeps its spaces", with([](DeveloperSettings& s) { s.command_key = " x "; }),
       with([](DeveloperSettings& s) { s.command_key = " x "; })},
      {"empty source type becomes manual", with([](DeveloperSettings& s) { s.profiles[0].source_type = ""; }),
       with([](DeveloperSettings& s) { s.profiles[0].source_type = "manual"; })},
      {"other source type stays", with([](DeveloperSettings& s) { s.profiles[0].source_type = " import "; }),
       with([](DeveloperSettings& s) { s.profiles[0].source_type = " import "; })},
      {"updated_at 0 becomes now", with([](DeveloperSettings& s) { s.profiles[0].updated_at = 0; }),
       with([](DeveloperSettings& s) { s.profiles[0].updated_at = kNow; })},
      {"negative updated_at stays", with([](DeveloperSettings& s) { s.profiles[0].updated_at = -5; }),
       with([](DeveloperSettings& s) { s.profiles[0].updated_at = -5; })},
      {"name and context trimmed", with([](DeveloperSettings& s) {
         // The expected side edits only the context, since the trimmed name is the "Orders" that
         // the base profile already has.
         s.profiles[0].name = "  Orders\n";
         s.profiles[0].context = "\t uses Go \n";
       }),
       with([](DeveloperSettings& s) { s.profiles[0].context = "uses Go"; })},
      {"an id with text is kept untrimmed", with([](DeveloperSettings& s) { s.profiles[0].id = " p1 "; }),
       with([](DeveloperSettings& s) { s.profiles[0].id = " p1 "; })},
  };
  for (const Case& c : cases) {
    // Normalisation edits its argument in place, so it works on a copy and leaves the table row
    // intact.
    DeveloperSettings settings = c.input;
    normalize_developer_settings(settings, kNow);
    // Whole settings are compared, so a row also fails when normalisation changes a field the row
    // does not mention.
    EXPECT_EQ(settings, c.expected) << c.name;
  }
}

TEST(DeveloperProfiles, BlankIdsGetDistinctVersionFourUuids) {
  DeveloperSettings settings;
  // An empty id and one made of spaces both count as blank. An id with text in it is left alone,
  // spaces included, as the table above shows.
  settings.profiles = {saved_profile("", "A"), saved_profile("   ", "B")};
  normalize_developer_settings(settings, kNow);
  EXPECT_TRUE(is_v4_uuid(settings.profiles[0].id)) << settings.profiles[0].id;
  EXPECT_TRUE(is_v4_uuid(settings.profiles[1].id)) << settings.profiles[1].id;
  EXPECT_NE(settings.profiles[0].id, settings.profiles[1].id);
}

TEST(DeveloperProfiles, ValidationErrorsStopAtTheFirst) {
  struct Case {
    const char* name;
    std::vector<DeveloperProjectProfile> profiles;
    std::string error;
  };
  auto with_context = [](std::string context) {
    DeveloperProjectProfile p = saved_profile("p1", "Billing");
    p.context = std::move(context);
    return p;
  };
  // Carries the same alias as the enabled "First" in the clash row below, so only the enabled flag
  // can explain why this one passes.
  DeveloperProjectProfile disabled_first = saved_profile("a", "First", {"Order Service"});
  disabled_first.enabled = false;
  // Terms clash by their normalised form: "Order Service" equals "order-service", and "Gateway"
  // equals "gateway!". Names and aliases share one pool, so a name can clash with an alias. The
  // message quotes the later term as it was typed and names the profile that came first.
  const Case cases[] = {
      {"blank name", {saved_profile("a", "Ok"), saved_profile("b", " \t")}, "project name is required"},
      {"context of 8001 characters",
       {with_context(std::string(8001, 'x'))},
       "Billing context must be at most 8000 characters"},
      {"context of 8001 two-byte characters",
       {with_context([] {
         std::string s;
         // Each round adds one accented letter of two bytes, so the text has 8001 characters in
         // 16002 bytes.
         for (int i = 0; i < 8001; ++i) s += "\xC3\xA9";
         return s;
       }())},
       "Billing context must be at most 8000 characters"},
      {"alias normalising like an earlier enabled profile's",
       {saved_profile("a", "First", {"Order Service"}), saved_profile("b", "Second", {"order-service"})},
       "Alias \"order-service\" is already used by First. Remove it there first or rename it here."},
      {"a name clashing with an earlier alias",
       {saved_profile("a", "First", {"Gateway"}), saved_profile("b", "gateway!")},
       "Alias \"gateway!\" is already used by First. Remove it there first or rename it here."},
  };
  for (const Case& c : cases) {
    auto result = validate_developer_settings(c.profiles);
    // Has to be fatal: error() may only be read when the result holds no value.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
  // Checked by characters, not bytes: 8000 two-byte characters pass.
  std::string accented;
  // 16000 bytes in 8000 characters; a limit counted in bytes would refuse this.
  for (int i = 0; i < 8000; ++i) accented += "\xC3\xA9";
  EXPECT_TRUE(validate_developer_settings({with_context(accented)}).has_value());
  EXPECT_TRUE(validate_developer_settings({with_context(std::string(8000, 'x'))}).has_value());
  // A disabled profile claims no terms; terms repeating inside one profile never clash.
  EXPECT_TRUE(
      validate_developer_settings({disabled_first, saved_profile("b", "Second", {"order-service"})}).has_value());
  EXPECT_TRUE(validate_developer_settings({saved_profile("a", "Orders", {"orders", "ORDERS!"})}).has_value());
  // Two entries with the same id are one owner.
  EXPECT_TRUE(validate_developer_settings({saved_profile("a", "Orders"), saved_profile("a", "orders")}).has_value());
}

TEST(DeveloperProfiles, WarningsNameTheTermInProfileThenTermOrder) {
  using W = DeveloperProfileWarning;
  const std::string short_text(kShortAliasWarning);
  const std::string generic_text(kGenericAliasWarning);
  // Names are checked along with aliases, as "API" shows. "app" is both short and generic and gets
  // two warnings, the short one first. "Ünï" counts as short with three characters in five bytes.
  // "--" has no letters or digits and gives no warning.
  auto result = validate_developer_settings({saved_profile("p1", "Storefront", {"UI", "Web App", "--"}),
                                             saved_profile("p2", "API", {"app", "Ünï", "mobile-app"})});
  ASSERT_TRUE(result.has_value()) << result.error();
  // ElementsAre fixes both the order and the number of warnings, so "Storefront" and "--" are
  // shown to give none.
  EXPECT_THAT(*result, ::testing::ElementsAre(W{"p1", "UI", short_text}, W{"p1", "Web App", generic_text},
                                              W{"p2", "API", short_text}, W{"p2", "app", short_text},
                                              W{"p2", "app", generic_text}, W{"p2", "Ünï", short_text},
                                              W{"p2", "mobile-app", generic_text}));
}

// Points the app data folder at a temporary one. GoogleTest builds a new fixture for each test, so
// every test begins without a settings file.
class DeveloperSettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an
    // unusable folder.
    ASSERT_TRUE(temp.ok());
    folders.local_app_data_folder = temp.path();
  }
  // The path is spelled out here rather than taken from developer_profiles_path, which lets the
  // first test below check that function against it.
  std::filesystem::path file() const { return temp.path() / "Glossmere" / "developer_context_profiles.json"; }

  core::testing::TempFolder temp;
  core::FixedFolderProvider folders;
};

TEST_F(DeveloperSettingsFile, PathIsInTheAppDataFolder) { EXPECT_EQ(developer_profiles_path(folders), file()); }

TEST_F(DeveloperSettingsFile, NoFileGivesTheDefaultsWithoutWarnings) {
  DeveloperSettingsResponse response = developer_get_settings(folders, kNow);
  EXPECT_EQ(response.settings, (DeveloperSettings{false, "tray", {}}));
  EXPECT_TRUE(response.warnings.empty());
  // Reading must not create the file; the defaults exist only in the answer.
  EXPECT_EQ(read_file_or_missing(file()), "<missing>");
}

TEST_F(DeveloperSettingsFile, MalformedFilesReadAsDefaultsAndAreKeptAside) {
  struct Case {
    const char* name;
    const char* text;
  };
  // Several rows are close to valid: a key repeated with the same value, or a complete object with
  // something after it. They pin down that one flaw rejects the whole file instead of keeping the
  // parts that could be read. An unknown key is no such flaw, as the last read in this test shows.
  const Case cases[] = {
      {"saved_profile without name", R"({"enabled":true,"profiles":[{"id":"a"}]})"},
      {"text after the object", R"({"enabled":true} x)"},
      {"a second object after the first", R"({"enabled":true}{})"},
      {"key given twice", R"({"enabled":true,"enabled":true})"},
      {"wrong type", R"({"enabled":"yes"})"},
      {"saved_profile as an array", R"({"enabled":true,"profiles":[["a","Orders"]]})"},
      {"updated_at with a fraction", R"({"enabled":true,"profiles":[{"name":"A","updated_at":1.5}]})"},
      {"not JSON", "enabled"},
  };
  for (const Case& c : cases) {
    // Written anew for each row, because the read moves the malformed file away.
    temp.write("Glossmere/developer_context_profiles.json", c.text);
    EXPECT_EQ(load_developer_settings(folders), default_developer_settings()) << c.name;
    EXPECT_EQ(read_file_or_missing(file()), "<missing>") << c.name;
    std::vector<std::filesystem::path> copies;
    // Only the start of the copy's name is fixed, so the folder is searched by prefix.
    for (const auto& entry : std::filesystem::directory_iterator(file().parent_path())) {
      if (entry.path().filename().string().starts_with("developer_context_profiles.json.corrupt-")) {
        copies.push_back(entry.path());
      }
    }
    // Fatal because copies[0] is used next. Exactly one copy also shows that the previous row's
    // copy was removed.
    ASSERT_EQ(copies.size(), 1u) << c.name;
    EXPECT_EQ(read_file_or_missing(copies[0]), c.text) << c.name;
    // A second read finds no file and touches no copy.
    EXPECT_EQ(load_developer_settings(folders), default_developer_settings()) << c.name;
    EXPECT_EQ(read_file_or_missing(copies[0]), c.text) << c.name;
    // Left in place, this copy would make the next row count two.
    std::filesystem::remove(copies[0]);
  }
  // White space after the value is no trailing text.
  temp.write("Glossmere/developer_context_profiles.json", "{\"enabled\":true, \"x\": [1]}\n \n");
  EXPECT_TRUE(load_developer_settings(folders).enabled);
}

TEST_F(DeveloperSettingsFile, SaveWritesTheNormalisedRecordByteForByte) {
  DeveloperSettings settings;
  settings.enabled = true;
  // Every field that normalisation touches is untidy here: spaces around the name and one alias,
  // aliases out of byte order, a line break after the context, an empty source type and a zero
  // time.
  DeveloperProjectProfile p = saved_profile("p-1", " Orders ", {"order service", " API "});
  p.context = "Go \"monorepo\"\n";
  p.source_type = "";
  p.updated_at = 0;
  settings.profiles.push_back(p);
  auto saved = developer_save_settings(folders, settings, kNow);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // The exact text fixes the key order, the indent of two spaces and the missing line break at the
  // end. "API" precedes "order service" because capitals sort lower by bytes.
  EXPECT_EQ(read_file_or_missing(file()),
            "{\n"
            "  \"enabled\": true,\n"
            "  \"command_key\": \"tray\",\n"
            "  \"profiles\": [\n"
            "    {\n"
            "      \"id\": \"p-1\",\n"
            "      \"name\": \"Orders\",\n"
            "      \"aliases\": [\n"
            "        \"API\",\n"
            "        \"order service\"\n"
            "      ],\n"
            "      \"context\": \"Go \\\"monorepo\\\"\",\n"
            "      \"enabled\": true,\n"
            "      \"source_type\": \"manual\",\n"
            "      \"updated_at\": 1700000000123\n"
            "    }\n"
            "  ]\n"
            "}");
  // The caller gets the normalised settings back, equal to what a later load reads, and not the
  // untidy ones it passed in.
  EXPECT_EQ(saved->settings, load_developer_settings(folders));
  EXPECT_THAT(saved->warnings,
              ::testing::ElementsAre(DeveloperProfileWarning{"p-1", "API", std::string(kShortAliasWarning)}));
  // The temporary file is renamed onto the real one, so a successful save leaves none behind.
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
}

TEST_F(DeveloperSettingsFile, SavingNothingStoresTheDefaults) {
  // An object without keys decodes, so each top-level key is optional.
  auto settings = decode_developer_settings("{}");
  ASSERT_TRUE(settings.has_value()) << settings.error();
  auto saved = developer_save_settings(folders, *settings, kNow);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->settings, default_developer_settings());
  EXPECT_EQ(read_file_or_missing(file()),
            "{\n  \"enabled\": false,\n  \"command_key\": \"tray\",\n  \"profiles\": []\n}");
}

TEST_F(DeveloperSettingsFile, ABlankIdIsFreshOnEveryReadUntilSaved) {
  temp.write("Glossmere/developer_context_profiles.json",
             R"({"enabled":true,"profiles":[{"id":"","name":"Orders","updated_at":7}]})");
  // The stored id is blank, so each read makes up a new one in memory and does not write it back.
  // A caller cannot use such an id to find the profile again after another read.
  const std::string first = developer_get_settings(folders, kNow).settings.profiles.at(0).id;
  const std::string second = developer_get_settings(folders, kNow).settings.profiles.at(0).id;
  EXPECT_TRUE(is_v4_uuid(first)) << first;
  EXPECT_NE(first, second);

  // Saving makes the id permanent: the one in the returned settings is the one in the file, and
  // both later reads give it back.
  auto saved = developer_save_settings(folders, load_developer_settings(folders), kNow);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const std::string stored = saved->settings.profiles.at(0).id;
  EXPECT_TRUE(is_v4_uuid(stored)) << stored;
  EXPECT_EQ(developer_get_settings(folders, kNow).settings.profiles.at(0).id, stored);
  EXPECT_EQ(developer_get_settings(folders, kNow).settings.profiles.at(0).id, stored);
}

TEST_F(DeveloperSettingsFile, ARefusedSaveLeavesTheFileAsItWas) {
  // Compact and without a command key, unlike what a save writes, so even rewriting the same
  // settings would change the bytes and fail the comparison.
  const std::string before = R"({"enabled":true,"profiles":[{"id":"a","name":"Orders"}]})";
  temp.write("Glossmere/developer_context_profiles.json", before);
  DeveloperSettings blank;
  // Two spaces trim to an empty name, which validation refuses.
  blank.profiles.push_back(saved_profile("a", "  "));
  auto refused = developer_save_settings(folders, blank, kNow);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "project name is required");
  EXPECT_EQ(read_file_or_missing(file()), before);
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
}

TEST_F(DeveloperSettingsFile, FailedFileStepsNameTheStepAndKeepThePreviousFile) {
  struct Case {
    const char* name;
    bool block_tmp;     // a folder sits where the temporary file goes
    bool block_target;  // a folder sits where the file goes
    const char* prefix;
  };
  const Case cases[] = {
      {"temporary file cannot be written", true, false, "write developer settings tmp: "},
      {"rename onto the file fails", false, true, "rename developer settings tmp: "},
  };
  const std::string before = R"({"enabled":true})";
  for (const Case& c : cases) {
    // Each row gets its own folder, since the blocking folder of one row would disturb the next.
    core::testing::TempFolder fresh;
    core::FixedFolderProvider here;
    here.local_app_data_folder = fresh.path();
    if (c.block_tmp) {
      fresh.write("Glossmere/developer_context_profiles.json", before);
      // Writing a file below the .tmp path turns that path into a folder, so it cannot be opened
      // as a file.
      fresh.write("Glossmere/developer_context_profiles.json.tmp/keep", "x");
    }
    // The folder on the target path holds a file, so the rename cannot replace it. The temporary
    // file can still be written, which makes the rename the step that fails.
    if (c.block_target) fresh.write("Glossmere/developer_context_profiles.json/keep", "x");
    auto saved = developer_save_settings(here, default_developer_settings(), kNow);
    ASSERT_FALSE(saved.has_value()) << c.name;
    // Only the prefix is compared; it tells the caller which step failed, and the text after it is
    // left open.
    EXPECT_TRUE(saved.error().starts_with(c.prefix)) << c.name << ": " << saved.error();
    // Only this row had a previous settings file whose text can be compared.
    if (c.block_tmp) {
      EXPECT_EQ(read_file_or_missing(fresh.path() / "Glossmere" / "developer_context_profiles.json"), before) << c.name;
    }
  }
  // A folder that cannot be made.
  temp.write("blocker", "x");
  // The app data folder is now a plain file, so no subfolder can be created in it and the save
  // stops before writing anything.
  folders.local_app_data_folder = temp.path() / "blocker";
  auto saved = developer_save_settings(folders, default_developer_settings(), kNow);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().starts_with("create developer settings dir: ")) << saved.error();
}

}  // namespace
}  // namespace hesk::assistant
