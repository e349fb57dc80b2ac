// The speech-setup policy, the preferences record and the local dictation models through the
// installed dispatcher on a temporary app-data folder with sparse model files: what is stored
// for what the page sends, what is refused without touching the file, the order of the save, the
// start-at-login change, the Nemotron cache release and the prewarm, and which models each
// clean-up deletes.
#include "desktop/commands/dictation/desktop_prefs_commands.h"
#include "desktop/meeting/engine/models/tests/whisper_model_stub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/paths/app_paths.h"
#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "core/prefs/prefs_file.h"
#include "desktop/commands/install.h"
#include "desktop/commands/tests/command_answers.h"
#include "desktop/meeting/model/meeting_settings.h"
#include "desktop/shell/testing/app_fixture.h"
#include "desktop/stt/local_models.h"
#include "desktop/stt/nemotron_transcription.h"
#include "desktop/stt/stt_policy.h"
#include "platform/uri/fake/fake_uri_opener.h"
#include "support/base/spawn_thread.h"
#include "support/json/record.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::commands {
namespace {

namespace fs = std::filesystem;
using platform::CommandAnswer;
using support::json::Array;
using support::json::Object;
using support::json::Value;

// The engine behind the Nemotron cache: every load gives a model, so a test can fill the cache
// and see when a command empties it.
class LoadingNemotronEngine final : public stt::NemotronEngine {
  class Model final : public stt::NemotronEngineModel {
   public:
    support::Result<std::unique_ptr<stt::NemotronEngineSession>> open_session() override {
      return std::unexpected(std::string("no sessions here"));
    }
    std::string backend_name() const override { return "cpu"; }
    std::string architecture() const override { return "nemotron"; }
  };

 public:
  support::Result<std::unique_ptr<stt::NemotronEngineModel>> load(const fs::path&) override {
    return std::make_unique<Model>();
  }
};

// What each prewarm saw: the thread it ran on and what the Nemotron cache held at that moment.
struct PrewarmRecord {
  std::string thread;
  std::optional<stt::NemotronVariant> cached;
};

class PrewarmLog {
 public:
  void add(PrewarmRecord record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
    arrived_.notify_all();
  }
  // Waits (bounded) until `n` prewarms have run.
  std::vector<PrewarmRecord> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return records_.size() >= n; });
    return records_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<PrewarmRecord> records_;
};

// A policy that lets dictation run on the device, recommending `model`.
std::shared_ptr<const stt::SttSetupPolicy> local_policy(std::optional<std::string> model) {
  stt::SttSetupPolicy policy = stt::build_stt_setup_policy(16ull << 30);
  policy.setup_kind = stt::SttSetupKind::LocalRequired;
  policy.local_model = std::move(model);
  return std::make_shared<const stt::SttSetupPolicy>(std::move(policy));
}

constexpr std::uint64_t kOriserveBytes = 148'000'000;

struct PrefsCommands : ::testing::Test {
  core::testing::TempFolder data;
  shell::testing::AppFixture fixture;
  std::shared_ptr<core::FixedFolderProvider> folders = std::make_shared<core::FixedFolderProvider>();
  support::Env env = support::Env::hermetic();
  std::shared_ptr<stt::NemotronModels> nemotron;
  std::shared_ptr<PrewarmLog> prewarms = std::make_shared<PrewarmLog>();
  support::log::testing::ScopedRecordingLogger logs;

  void SetUp() override {
    ASSERT_TRUE(data.ok());
    folders->local_app_data_folder = data.path() / "local";
    meeting::reset_meeting_settings_for_tests({folders, env, nullptr});
    start();
  }
  void TearDown() override {
    fixture.shell->set_command_handler({});
    meeting::reset_meeting_settings_for_tests({});
  }

  // Installs the program's dispatcher under `policy` (none: this build's own).
  void start(std::shared_ptr<const stt::SttSetupPolicy> policy = nullptr) {
    nemotron = std::make_shared<stt::NemotronModels>(
        stt::NemotronServices{folders, std::make_shared<LoadingNemotronEngine>(), support::real_clock(), {}});
    CommandServices services{folders, env, std::make_shared<platform::FakeUriOpener>()};
    services.nemotron = nemotron;
    services.policy = std::move(policy);
    services.prewarm_dictation_asr = [log = prewarms, models = nemotron] {
      log->add({support::current_thread_name(), models->cached_variant()});
    };
    install(fixture.app, services);
  }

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

  fs::path models() const { return core::app_data_dir(*folders) / "models"; }
  fs::path nemotron_path(stt::NemotronVariant variant) const { return stt::nemotron_model_path(*folders, variant); }
  static std::uint64_t exact(stt::NemotronVariant variant) { return stt::nemotron_file(variant).exact_size; }
  // A sparse file of `size` bytes.
  static void sparse(const fs::path& path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).flush();
    fs::resize_file(path, size);
  }
  void install_model(stt::NemotronVariant variant) const { sparse(nemotron_path(variant), exact(variant)); }
  void install_oriserve() const { whisper_model(core::hinglish_model_path(*folders), kOriserveBytes); }
  // A whisper model file of `size` bytes its reader accepts.
  static void whisper_model(const fs::path& path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    meeting::testing::write_whisper_model_stub(path, size);
  }
  std::size_t provider_change_lines() { return logs.sink().count(support::log::Level::Info, "provider changed"); }
};

core::DesktopPrefs local_with(std::string model, std::optional<std::string> override_key = std::nullopt) {
  core::DesktopPrefs prefs;
  prefs.dictation_stt = "local";
  prefs.local_stt_model = std::move(model);
  prefs.local_stt_compat_override = std::move(override_key);
  return prefs;
}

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
  EXPECT_EQ(*answer.value.get_string(), "Your preferences could not be saved: Is a directory.") << answer.value.dump();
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

// Meetings transcribe with the whisper model the environment names, so the model they need is
// installed when that file is in place, wherever it lies.
TEST_F(PrefsCommands, InventoryCountsTheWhisperModelTheEnvironmentNames) {
  const fs::path named = data.path() / "elsewhere" / "ggml-oriserve-hinglish-fp16.bin";
  whisper_model(named, kOriserveBytes);
  env.set("TOLVANE_WHISPER_CPP_MODEL", named.string());
  meeting::reset_meeting_settings_for_tests({folders, env, nullptr});
  start();

  CommandAnswer answer = call("local_model_inventory");
  ASSERT_FALSE(answer.rejected) << answer.value.dump();
  const Value* meetings_row = nullptr;
  for (const Value& row : *answer.value["models"].get_array()) {
    if (row["required_for_meetings"] == Value(true)) meetings_row = &row;
  }
  ASSERT_NE(meetings_row, nullptr) << answer.value.dump();
  EXPECT_EQ((*meetings_row)["key"], Value("oriserve"));
  EXPECT_EQ((*meetings_row)["installed"], Value(true)) << answer.value.dump();
  EXPECT_EQ((*meetings_row)["size_bytes"], Value(kOriserveBytes));
  EXPECT_FALSE(fs::exists(core::hinglish_model_path(*folders))) << "nothing is copied into the models folder";

  // Without the file the row is missing again.
  fs::remove(named);
  answer = call("local_model_inventory");
  for (const Value& row : *answer.value["models"].get_array()) {
    if (row["key"] == Value("oriserve")) {
      EXPECT_EQ(row["installed"], Value(false)) << answer.value.dump();
    }
  }
}

// This build has no model download address, so the answer says where the page tells the user to
// put the whisper model: the models folder of this app-data folder and the catalog file name.
TEST_F(PrefsCommands, InventoryNamesWhereTheWhisperModelGoesWithoutADownloadAddress) {
  CommandAnswer answer = call("local_model_inventory");
  ASSERT_FALSE(answer.rejected) << answer.value.dump();
  EXPECT_EQ(answer.value["whisper_model_placement"],
            Value(Object{{"folder", (data.path() / "local" / "Glossmere" / "models").string()},
                         {"file_name", "ggml-oriserve-hinglish-fp16.bin"},
                         {"unusable", false}}))
      << answer.value.dump();
}

// The file in the models folder is read, whatever its size: one cut short or that is no whisper
// model leaves the model missing, and the answer says the file there cannot be used.
TEST_F(PrefsCommands, InventoryTellsAFileThatIsNoWhisperModelFromAMissingOne) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;
    bool installed;
    bool unusable;
  };
  const Case cases[] = {
      {"no file", [](const fs::path&) {}, false, false},
      {"a model", [](const fs::path& path) { whisper_model(path, kOriserveBytes); }, true, false},
      {"a download cut at 100 KB",
       [](const fs::path& path) {
         whisper_model(path, kOriserveBytes);
         fs::resize_file(path, 100'000);
       },
       false, true},
      {"a whole-sized file of zeros", [](const fs::path& path) { sparse(path, kOriserveBytes); }, false, true},
      {"15 MB of something else", [](const fs::path& path) { sparse(path, 15'000'000); }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = core::hinglish_model_path(*folders);
    fs::remove(path);
    c.place(path);
    // Named for meetings too, as the search names any file large enough.
    env.set("TOLVANE_WHISPER_CPP_MODEL", path.string());
    meeting::reset_meeting_settings_for_tests({folders, env, nullptr});
    start();
    CommandAnswer answer = call("local_model_inventory");
    ASSERT_FALSE(answer.rejected) << answer.value.dump();
    for (const Value& row : *answer.value["models"].get_array()) {
      if (row["key"] == Value("oriserve")) {
        EXPECT_EQ(row["installed"], Value(c.installed)) << answer.value.dump();
      }
    }
    EXPECT_EQ(answer.value["whisper_model_placement"]["unusable"], Value(c.unusable)) << answer.value.dump();
  }
}

TEST_F(PrefsCommands, OnlyASpeechPathChangeStartsThePrewarm) {
  store(normalised_defaults());
  EXPECT_EQ(set(Object{{"beta_mode", true}}), kNull);
  EXPECT_EQ(provider_change_lines(), 0u) << "a change outside the speech fields starts nothing";

  EXPECT_EQ(set(Object{{"beta_mode", true}, {"local_stt_model", "nemotron-q4"}}), kNull);
  EXPECT_EQ(provider_change_lines(), 1u);
  const std::vector<PrewarmRecord> seen = prewarms->wait_for(1);
  ASSERT_EQ(seen.size(), 1u) << "one prewarm, for the second call only";
  EXPECT_EQ(seen[0].thread, "dictation-stt-prewarm");
}

// Switching away from Nemotron, or between its builds, empties the cache before the prewarm;
// a switch with Nemotron on neither side leaves it alone.
TEST_F(PrefsCommands, NemotronOnEitherSideReleasesTheCacheBeforeThePrewarm) {
  install_model(stt::NemotronVariant::Q4);
  install_model(stt::NemotronVariant::Q8);
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    bool released;
  };
  const Case cases[] = {
      {"nemotron-q8 to oriserve", "nemotron-q8", "oriserve", true},
      {"nemotron-q4 to nemotron-q8", "nemotron-q4", "nemotron-q8", true},
      {"oriserve to nemotron-q4", "oriserve", "nemotron-q4", true},
  };
  std::size_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::DesktopPrefs previous;
    previous.local_stt_model = c.from;
    store(previous);
    ASSERT_TRUE(nemotron->load_nemotron_model(stt::NemotronVariant::Q8));
    EXPECT_EQ(set(Object{{"local_stt_model", c.to}}), kNull);
    std::vector<PrewarmRecord> seen = prewarms->wait_for(++runs);
    ASSERT_EQ(seen.size(), runs);
    EXPECT_EQ(seen.back().cached, std::nullopt) << "released before the prewarm ran";
  }

  // Nemotron on neither side (only the route changes, local to the cloud): Q8 stays cached.
  core::DesktopPrefs previous;
  previous.local_stt_model = "oriserve";
  store(previous);
  ASSERT_TRUE(nemotron->load_nemotron_model(stt::NemotronVariant::Q8));
  EXPECT_EQ(set(Object{{"local_stt_model", "oriserve"}}), kNull);
  std::vector<PrewarmRecord> seen = prewarms->wait_for(++runs);
  ASSERT_EQ(seen.size(), runs);
  EXPECT_EQ(seen.back().cached, stt::NemotronVariant::Q8);
  EXPECT_EQ(provider_change_lines(), runs);
}

TEST_F(PrefsCommands, CloudLockedRefusesEveryChoiceBeforeLookingAtTheKey) {
  install_oriserve();
  const std::string before = file();
  for (const char* model : {"oriserve", "nemotron", "whisper-tiny", ""}) {
    SCOPED_TRACE(model);
    EXPECT_EQ(call("choose_installed_local_model", Object{{"model", model}}),
              rejection("Local dictation models are not selectable on this device."));
  }
  EXPECT_EQ(file(), before);
}

// Under a policy recommending `recommended`, with the Hinglish model and Q8 installed and Q4
// present at a wrong size.
TEST_F(PrefsCommands, ChoosingAnInstalledModelStoresItAndItsOverride) {
  struct Case {
    const char* name;
    std::optional<std::string> recommended;
    std::string model;
    std::optional<std::string> refusal;  // none: chosen
    std::string stored_model;
    std::optional<std::string> stored_override;
  };
  const Case cases[] = {
      {"legacy nemotron is Q8, a stand-in for Q4", "nemotron-q4", "nemotron", {}, "nemotron-q8", "nemotron-q8"},
      {"oriserve as a stand-in for Q4", "nemotron-q4", "oriserve", {}, "oriserve", "oriserve"},
      {"the recommendation itself", "nemotron-q8", "nemotron-q8", {}, "nemotron-q8", std::nullopt},
      {"a wrong-size file", "nemotron-q4", "nemotron-q4", "That speech model is not fully installed yet.", "", {}},
      {"an unknown key", "nemotron-q4", "whisper-tiny", "Unsupported local speech model: whisper-tiny", "", {}},
      {"no recommendation", std::nullopt, "oriserve", "This device has no local model recommendation.", "", {}},
      {"neither exact nor a stand-in",
       "nemotron-q8",
       "oriserve",
       "That model is not supported for local dictation on this device.",
       "",
       {}},
  };
  install_oriserve();
  install_model(stt::NemotronVariant::Q8);
  sparse(nemotron_path(stt::NemotronVariant::Q4), exact(stt::NemotronVariant::Q4) - 1);
  std::size_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(local_policy(c.recommended));
    store(core::DesktopPrefs{});
    const std::string before = file();
    CommandAnswer answer = call("choose_installed_local_model", Object{{"model", c.model}});
    if (c.refusal) {
      EXPECT_EQ(answer, rejection(*c.refusal));
      EXPECT_EQ(file(), before) << "nothing saved on a refusal";
      continue;
    }
    ASSERT_FALSE(answer.rejected) << answer.value.dump();
    const core::DesktopPrefs saved = core::load_prefs(*folders);
    EXPECT_EQ(saved.dictation_stt, "local");
    EXPECT_EQ(saved.local_stt_model, c.stored_model);
    EXPECT_EQ(saved.local_stt_compat_override, c.stored_override);
    EXPECT_EQ(answer.value["selected_model"], Value(c.stored_model)) << "the fresh inventory";
    EXPECT_EQ(answer.value["setup_kind"], Value("local_required"));
    std::vector<PrewarmRecord> seen = prewarms->wait_for(++runs);
    ASSERT_EQ(seen.size(), runs);
    EXPECT_EQ(seen.back().thread, "dictation-stt-migration-prewarm");
  }
}

TEST_F(PrefsCommands, RemovingUnusedModelsKeepsOriserveTheActiveAndTheRecommendedModel) {
  install_oriserve();
  install_model(stt::NemotronVariant::Q4);
  install_model(stt::NemotronVariant::Q8);
  start(local_policy("nemotron-q4"));
  store(local_with("nemotron-q8", "nemotron-q8"));

  CommandAnswer nothing = call("remove_unused_local_dictation_models");
  EXPECT_EQ(nothing, reply(Object{{"removed", Array{}}, {"freed_bytes", 0}}));
  for (const fs::path& kept : {core::hinglish_model_path(*folders), nemotron_path(stt::NemotronVariant::Q4),
                               nemotron_path(stt::NemotronVariant::Q8)}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }

  // Dictation moved to the Hinglish model: Q8 is neither active nor recommended any more.
  store(local_with("oriserve", "oriserve"));
  ASSERT_TRUE(nemotron->load_nemotron_model(stt::NemotronVariant::Q8));
  const std::uint64_t q8 = exact(stt::NemotronVariant::Q8);
  CommandAnswer removed = call("remove_unused_local_dictation_models");
  EXPECT_EQ(
      removed,
      reply(Object{{"removed",
                    Array{Object{{"key", "nemotron-q8"}, {"name", "Nemotron Streaming 3.5 (Q8)"}, {"size_bytes", q8}}}},
                   {"freed_bytes", q8}}));
  EXPECT_FALSE(fs::exists(nemotron_path(stt::NemotronVariant::Q8)));
  EXPECT_TRUE(fs::exists(nemotron_path(stt::NemotronVariant::Q4)));
  EXPECT_TRUE(fs::exists(core::hinglish_model_path(*folders)));
  EXPECT_EQ(nemotron->cached_variant(), std::nullopt);
}

TEST_F(PrefsCommands, DeletingEveryModelWithoutACloudPathDeletesNothing) {
  install_oriserve();
  install_model(stt::NemotronVariant::Q4);
  core::DesktopPrefs previous = local_with("nemotron-q4");
  previous.beta_mode = true;
  store(previous);
  const std::string before = file();

  EXPECT_EQ(call("delete_all_local_speech_models"),
            rejection("Cloud Whisper is not ready, so Tolvane kept your local speech models."));
  EXPECT_EQ(file(), before) << "the previous record is saved back";
  EXPECT_TRUE(fs::exists(core::hinglish_model_path(*folders)));
  EXPECT_TRUE(fs::exists(nemotron_path(stt::NemotronVariant::Q4)));
}

TEST_F(PrefsCommands, DeletingEveryModelSwitchesToTheCloudAndListsWhatWent) {
  env.set("DEEPINFRA_API_KEY", "key-for-tests");
  meeting::reset_meeting_settings_for_tests({folders, env, nullptr});
  start();
  install_oriserve();
  install_model(stt::NemotronVariant::Q8);
  sparse(nemotron_path(stt::NemotronVariant::Q4), 1000);  // a wrong size: not installed, not listed
  sparse(models() / "ggml-silero-v5.1.2.bin", 900'000);
  sparse(models() / "ggml-base.bin", 2'000'000);
  sparse(models() / "ggml-small.bin.part", 3'000);
  store(local_with("nemotron-q8"));
  ASSERT_TRUE(
      meeting::update_meeting_setting("TOLVANE_WHISPER_CPP_MODEL", core::hinglish_model_path(*folders).string()));

  CommandAnswer answer = call("delete_all_local_speech_models");
  ASSERT_FALSE(answer.rejected) << answer.value.dump();
  const std::uint64_t q8 = exact(stt::NemotronVariant::Q8);
  auto row = [](std::string_view key, std::string_view name, std::uint64_t size) {
    return Value(Object{{"key", std::string(key)}, {"name", std::string(name)}, {"size_bytes", size}});
  };
  EXPECT_EQ(answer.value["removed"],
            Value(Array{row("oriserve", "Oriserve Hinglish", kOriserveBytes),
                        row("nemotron-q8", "Nemotron Streaming 3.5 (Q8)", q8), row("silero-vad", "Silero VAD", 900'000),
                        row("ggml-base.bin", "ggml-base.bin", 2'000'000),
                        row("ggml-small.bin.part", "ggml-small.bin.part", 3'000)}));
  EXPECT_EQ(answer.value["freed_bytes"], Value(kOriserveBytes + q8 + 900'000 + 2'000'000 + 3'000));
  const core::DesktopPrefs saved = core::load_prefs(*folders);
  EXPECT_EQ(saved.dictation_stt, stt::kCloudWhisperStt);
  EXPECT_EQ(saved.local_stt_model, "nemotron-q8") << "no recommendation here: the model key stays";
  EXPECT_EQ(meeting::meeting_setting("TOLVANE_WHISPER_CPP_MODEL"), std::nullopt) << "the knob names no deleted file";
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(models())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{std::string(stt::nemotron_file(stt::NemotronVariant::Q4).file_name)});
}

}  // namespace
}  // namespace hesk::commands
