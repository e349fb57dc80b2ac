// The speech-setup policy and the preferences record through the installed dispatcher: what is
// stored for what the page sends, what is refused without touching the file, and the order of
// the save and the start-at-login change.
#include "desktop/commands/desktop_prefs_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "core/prefs/prefs_file.h"
#include "desktop/commands/install.h"
#include "desktop/commands/tests/command_answers.h"
#include "desktop/shell/testing/app_fixture.h"
#include "desktop/stt/stt_policy.h"
#include "platform/uri/fake/fake_uri_opener.h"
#include "support/json/record.h"

namespace hesk::commands {
namespace {

namespace fs = std::filesystem;
using platform::CommandAnswer;
using support::json::Array;
using support::json::Object;
using support::json::Value;

struct PrefsCommands : ::testing::Test {
  core::testing::TempFolder data;
  shell::testing::AppFixture fixture;
  std::shared_ptr<core::FixedFolderProvider> folders = std::make_shared<core::FixedFolderProvider>();

  void SetUp() override {
    ASSERT_TRUE(data.ok());
    folders->local_app_data_folder = data.path() / "local";
    install(fixture.app,
            CommandServices{folders, support::Env::hermetic(), std::make_shared<platform::FakeUriOpener>()});
  }
  void TearDown() override { fixture.shell->set_command_handler({}); }

  CommandAnswer call(std::string_view name, Value payload = Object{}) {
    auto answer = fixture.shell->invoke("main", name, std::move(payload))->wait(std::chrono::seconds(20));
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(rejection("no answer"));
  }
  CommandAnswer set(Value prefs) { return call("set_desktop_prefs", Object{{"prefs", std::move(prefs)}}); }

  // The file as bytes; empty when there is none.
  std::string file() const {
    std::ifstream in(core::prefs_path(*folders), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  void store(const core::DesktopPrefs& prefs) const { ASSERT_TRUE(core::save_prefs(*folders, prefs)); }
};

// The normalised defaults: this build's policy keeps dictation on the cloud path.
core::DesktopPrefs normalised_defaults() { return stt::normalize_stt_prefs(core::DesktopPrefs{}); }

TEST_F(PrefsCommands, PolicyIsTheProcessPolicyAndCloudLocked) {
  CommandAnswer answer = call("get_stt_setup_policy");
  ASSERT_FALSE(answer.rejected) << answer.value.dump();
  EXPECT_EQ(answer.value, support::json::to_value(stt::init_stt_setup_policy()));
  EXPECT_EQ(answer.value["setup_kind"], Value("cloud_locked"));
  EXPECT_EQ(answer.value["local_model"], Value()) << "written as null, not left out";
  EXPECT_TRUE(answer.value.contains("local_model_size_hint"));
}

TEST_F(PrefsCommands, ReadingNormalisesAndSavesTheStoredRecord) {
  core::DesktopPrefs stored;
  stored.dictation_stt = "local";
  stored.local_stt_compat_override = "oriserve";
  stored.beta_mode = true;
  store(stored);

  CommandAnswer answer = call("get_desktop_prefs");
  ASSERT_FALSE(answer.rejected) << answer.value.dump();
  core::DesktopPrefs expected = stt::normalize_stt_prefs(stored);
  EXPECT_EQ(answer.value, support::json::to_value(expected));
  EXPECT_EQ(answer.value["dictation_stt"], Value(std::string(stt::kCloudWhisperStt)));
  EXPECT_EQ(core::load_prefs(*folders), expected) << "the normalised speech fields are saved";
}

TEST_F(PrefsCommands, ReadingStillAnswersWhenTheNormalisedRecordCannotBeSaved) {
  core::DesktopPrefs stored;
  stored.dictation_stt = "local";
  store(stored);
  const std::string before = file();
  // A folder where the save's temporary file goes makes the save fail.
  fs::create_directories(core::prefs_path(*folders).string() + ".tmp");

  CommandAnswer answer = call("get_desktop_prefs");
  ASSERT_FALSE(answer.rejected) << answer.value.dump();
  EXPECT_EQ(answer.value, support::json::to_value(stt::normalize_stt_prefs(stored)));
  EXPECT_EQ(file(), before);
}

TEST_F(PrefsCommands, EmptyObjectStoresTheNormalisedDefaults) {
  core::DesktopPrefs stored;
  stored.beta_mode = true;
  stored.update_channel = "beta";
  store(stored);

  EXPECT_EQ(set(Object{}), kNull);
  EXPECT_EQ(core::load_prefs(*folders), normalised_defaults());
  EXPECT_EQ(call("get_desktop_prefs").value, support::json::to_value(normalised_defaults()));
  EXPECT_TRUE(fixture.shell->log_of("autostart").empty()) << "an unchanged start at login is left alone";
}

TEST_F(PrefsCommands, SentFieldsAreStoredWithTheSpeechFieldsNormalised) {
  EXPECT_EQ(set(Object{{"beta_mode", true},
                       {"update_channel", "beta"},
                       {"dictation_stt", "local"},
                       {"local_stt_compat_override", "oriserve"},
                       {"unknown_key", 5}}),
            kNull);
  const core::DesktopPrefs saved = core::load_prefs(*folders);
  EXPECT_TRUE(saved.beta_mode);
  EXPECT_EQ(saved.update_channel, "beta");
  EXPECT_EQ(saved.dictation_stt, stt::kCloudWhisperStt) << "the policy's choice, not what was sent";
  EXPECT_EQ(saved.local_stt_compat_override, std::nullopt);

  // The positional form: the first values in field order, the rest defaulted.
  EXPECT_EQ(set(Array{Value(true), Value("nightly")}), kNull);
  core::DesktopPrefs positional = normalised_defaults();
  positional.sentry_disabled = true;
  positional.update_channel = "nightly";
  EXPECT_EQ(core::load_prefs(*folders), positional);
}

TEST_F(PrefsCommands, MalformedRecordsAreRefusedAndTheFileIsUnchanged) {
  core::DesktopPrefs stored;
  stored.beta_mode = true;
  store(stored);
  const std::string before = file();
  Array ten;
  for (Value v : {Value(false), Value("stable"), Value(false), Value(false), Value(false), Value(false), Value("local"),
                  Value("oriserve"), Value(), Value(1)}) {
    ten.push_back(v);
  }
  struct Case {
    const char* name;
    Value payload;
  };
  const Case cases[] = {
      {"ten array values", Object{{"prefs", ten}}},
      {"a null text", Object{{"prefs", Object{{"update_channel", Value()}}}}},
      {"a text for a flag", Object{{"prefs", Object{{"beta_mode", "yes"}}}}},
      {"no record", Object{}},
      {"a string", Object{{"prefs", "beta"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandAnswer answer = call("set_desktop_prefs", c.payload);
    ASSERT_TRUE(answer.rejected) << answer.value.dump();
    EXPECT_TRUE(answer.value.get_string()->starts_with("invalid args `prefs` for command `set_desktop_prefs`: "))
        << answer.value.dump();
    EXPECT_EQ(file(), before);
  }
}

TEST_F(PrefsCommands, StartAtLoginFollowsTheStoredChoice) {
  EXPECT_EQ(set(Object{{"launch_at_login", true}}), kNull);
  EXPECT_TRUE(fixture.shell->autostart_enabled());
  EXPECT_EQ(set(Object{{"launch_at_login", true}, {"beta_mode", true}}), kNull);
  EXPECT_EQ(set(Object{{"launch_at_login", false}}), kNull);
  EXPECT_FALSE(fixture.shell->autostart_enabled());
}

TEST_F(PrefsCommands, RefusedStartAtLoginIsReportedAfterTheRecordIsSaved) {
  fixture.shell->fail("autostart", "enable", "no autostart folder");
  CommandAnswer answer = set(Object{{"launch_at_login", true}, {"beta_mode", true}});
  EXPECT_EQ(answer, rejection("enable launch-at-login: no autostart folder"));
  EXPECT_TRUE(core::load_prefs(*folders).launch_at_login) << "the file keeps the new record";
  EXPECT_TRUE(core::load_prefs(*folders).beta_mode);
  EXPECT_FALSE(fixture.shell->autostart_enabled());
  EXPECT_EQ(call("get_desktop_prefs").value["launch_at_login"], Value(true));
}

TEST_F(PrefsCommands, RefusedSaveLeavesStartAtLoginAlone) {
  fs::create_directories(core::prefs_path(*folders).string() + ".tmp");
  CommandAnswer answer = set(Object{{"launch_at_login", true}});
  ASSERT_TRUE(answer.rejected);
  EXPECT_TRUE(answer.value.get_string()->starts_with("write prefs tmp: ")) << answer.value.dump();
  EXPECT_FALSE(fixture.shell->autostart_enabled());
}

TEST_F(PrefsCommands, InventoryListsTheModelsUnderThePolicy) {
  CommandAnswer answer = call("local_model_inventory");
  ASSERT_FALSE(answer.rejected) << answer.value.dump();
  EXPECT_EQ(answer.value["setup_kind"], Value("cloud_locked"));
  ASSERT_TRUE(answer.value["models"].is_array());
  EXPECT_EQ(answer.value["models"].get_array()->size(), 3u);
  EXPECT_FALSE(fs::exists(core::prefs_path(*folders))) << "reading the inventory writes nothing";
}

}  // namespace
}  // namespace hesk::commands
