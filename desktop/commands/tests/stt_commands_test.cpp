// The Nemotron model commands through the installed dispatcher: the status record, the removal's
// refusal and deletion, and the download's answers that need no network.
#include "desktop/commands/dictation/stt_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/paths/app_paths.h"
#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "core/prefs/prefs_file.h"
#include "desktop/commands/install.h"
#include "desktop/shell/testing/app_fixture.h"
#include "platform/uri/fake/fake_uri_opener.h"

namespace hesk::commands {
namespace {

namespace fs = std::filesystem;
using platform::CommandAnswer;
using support::json::Object;
using support::json::Value;

// The commands look for the model under this exact name, so tests that place a file and the status
// answer's path both depend on it.
constexpr std::string_view kQ8File = "nemotron-3.5-asr-streaming-0.6b-Q8_0.gguf";

// Points the installed commands at a temporary data folder. Tests put model files where the
// commands look, invoke a command by name, then check both the answer and the disk.
struct SttCommands : ::testing::Test {
  core::testing::TempFolder data;
  shell::testing::AppFixture fixture;
  std::shared_ptr<core::FixedFolderProvider> folders = std::make_shared<core::FixedFolderProvider>();

  void SetUp() override {
    ASSERT_TRUE(data.ok());
    folders->local_app_data_folder = data.path() / "local";
    install(fixture.app,
            CommandServices{folders, support::Env::hermetic(), std::make_shared<platform::FakeUriOpener>()});
  }
  // The handler keeps the dispatcher alive, and the dispatcher holds the shell, so clearing it
  // breaks the loop.
  void TearDown() override { fixture.shell->set_command_handler({}); }

  fs::path model(std::string_view name) const { return core::app_data_dir(*folders) / "models" / std::string(name); }
  // Makes a file of the wanted length without writing its content: it is created empty, then
  // stretched, and the added bytes read as zeros.
  fs::path place(std::string_view name, std::uintmax_t size) const {
    // Opening a stream does not create missing folders, and a fresh temporary folder has no models
    // folder yet.
    fs::create_directories(model(name).parent_path());
    { std::ofstream(model(name), std::ios::binary); }
    fs::resize_file(model(name), size);
    return model(name);
  }
  std::optional<CommandAnswer> call(std::string_view name, std::string variant) {
    // The commands may answer later than the invoke, so this waits up to twenty seconds. Tests
    // assert on the optional before reading it.
    auto pending = fixture.shell->invoke("main", name, Object{{"variant", std::move(variant)}});
    return pending->wait(std::chrono::seconds(20));
  }
};

TEST_F(SttCommands, StatusAnswersTheRecord) {
  // The file holds only zeros, so the installed answer here cannot rest on valid model content.
  // The same length comes back as size_bytes.
  place(kQ8File, 751'094'240);
  auto answer = call("nemotron_model_status", "q8");
  ASSERT_TRUE(answer);
  ASSERT_FALSE(answer->rejected) << answer->value.dump();
  EXPECT_EQ(
      answer->value.dump(),
      Value(
          Object{{"variant", "q8"}, {"installed", true}, {"size_bytes", 751094240}, {"path", model(kQ8File).string()}})
          .dump());
  // Variant ids are case-sensitive: "q8" is accepted and "Q8" is refused, although the message
  // spells the names in capitals.
  auto unknown = call("nemotron_model_status", "Q8");
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->rejected);
  EXPECT_EQ(unknown->value, Value("Unknown Nemotron model. Choose Q4 or Q8."));
}

TEST_F(SttCommands, DeleteRefusesTheModelInUseAndRemovesAnother) {
  // The command learns which model is in use from the saved preferences. With "nemotron" selected,
  // deleting "q8" is refused and the file must survive.
  core::DesktopPrefs prefs;
  prefs.dictation_stt = "local";
  prefs.local_stt_model = "nemotron";
  ASSERT_TRUE(core::save_prefs(*folders, prefs));
  // Ten bytes are enough, because neither the refusal nor the removal depends on a full-sized
  // model.
  place(kQ8File, 10);
  auto refused = call("delete_nemotron_model", "q8");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->rejected);
  EXPECT_EQ(refused->value,
            Value("Switch dictation to Oriserve or the other Nemotron model before removing this model."));
  EXPECT_TRUE(fs::exists(model(kQ8File)));

  // Selecting "nemotron-q4" frees the "q8" file, so the same call now succeeds, answers null and
  // removes it.
  prefs.local_stt_model = "nemotron-q4";
  ASSERT_TRUE(core::save_prefs(*folders, prefs));
  auto removed = call("delete_nemotron_model", "q8");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->rejected) << removed->value.dump();
  EXPECT_TRUE(removed->value.is_null());
  EXPECT_FALSE(fs::exists(model(kQ8File)));
}

TEST_F(SttCommands, DownloadOfAnInstalledModelAnswersAtOnce) {
  // A file of the full length counts as installed, which lets the download answer null without
  // fetching anything.
  place(kQ8File, 751'094'240);
  auto done = call("download_nemotron_model", "q8");
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->rejected) << done->value.dump();
  EXPECT_TRUE(done->value.is_null());
  // No event reaches the pages, since nothing was downloaded.
  EXPECT_TRUE(fixture.shell->emitted().empty());

  // The command takes the short variant id, not a longer form like the "nemotron-q4" kept in the
  // preferences.
  auto unknown = call("download_nemotron_model", "nemotron-q8");
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->rejected);
  EXPECT_EQ(unknown->value, Value("Unknown Nemotron model. Choose Q4 or Q8."));
}

}  // namespace
}  // namespace hesk::commands
