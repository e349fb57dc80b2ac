// The speech runtime report over one table: the machine's setup kind, the stored preferences and
// what is installed, with the meeting side's probes faked.

#include "desktop/account/stt_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "core/prefs/prefs_file.h"
#include "desktop/account/testing/stt_runtime_fake_probes.h"
#include "desktop/stt/local_models.h"
#include "support/json/record.h"

namespace hesk::account {
namespace {

namespace fs = std::filesystem;
using stt::SttSetupKind;

// The first three are provider names as the report writes them.
constexpr const char* kCloud = "deepinfra/whisper-large-v3-turbo";
constexpr const char* kNemotron = "on-device/nemotron";
constexpr const char* kWhisper = "on-device/whisper";
// The stored preference for the cloud route is a different text from the provider's name, kCloud.
// The report carries both, so the two must not be swapped in the expected rows.
constexpr const char* kCloudPref = "cloud-deepinfra-whisper-v3-turbo";

// The two stored settings that the rows vary; run_case() copies them into a preferences file and
// leaves the others at their defaults.
struct StoredPrefs {
  const char* dictation_stt;
  const char* local_stt_model;
};

// What is on the machine, as flags.
enum Installed : unsigned {
  kNothing = 0,
  kWhisperFile = 1,    // a whisper model file is found
  kWhisperUsable = 2,  // its decode settings can be built
  kVad = 4,
  kCloudKey = 8,
};
// The three whisper flags together, 1 | 2 | 4 = 7. Rows with this value expect whisper to be
// reported as installed and ready, even where the dictation itself goes elsewhere.
constexpr unsigned kUsableWhisper = kWhisperFile | kWhisperUsable | kVad;

struct Case {
  const char* name;
  SttSetupKind kind;
  std::optional<StoredPrefs> prefs;  // none: no preferences file
  unsigned installed;
  std::optional<stt::NemotronVariant> nemotron_file;
  // Filled by position in the order of the members, which the last test of the file spells out by
  // name. The final one is the refusal of the cloud address, absent in each row of the table.
  SttRuntimeInfo expected;
  // Whether building the decode settings is attempted at all. In the rows this goes with the
  // presence of a whisper file: without one there is nothing to try.
  bool decode_settings_tried;
};

// Builds one machine from a row, in a temporary folder of its own, and asks for the report. The
// number of times the decode settings were requested goes back through decode_calls, since the
// probes do not outlive the call.
SttRuntimeInfo run_case(const Case& c, int& decode_calls) {
  core::testing::TempFolder temp;
  auto folders = std::make_shared<core::FixedFolderProvider>();
  folders->local_app_data_folder = temp.path();
  // Without stored preferences no file is written at all, so the report has to fall back on its
  // defaults.
  if (c.prefs) {
    core::DesktopPrefs prefs;
    prefs.dictation_stt = c.prefs->dictation_stt;
    prefs.local_stt_model = c.prefs->local_stt_model;
    EXPECT_TRUE(core::save_prefs(*folders, prefs).has_value());
  }
  if (c.nemotron_file) {
    const fs::path model = stt::nemotron_model_path(*folders, *c.nemotron_file);
    fs::create_directories(model.parent_path());
    { std::ofstream create(model); }
    // Sparse: only the length counts.
    fs::resize_file(model, stt::nemotron_file(*c.nemotron_file).exact_size);
  }
  auto probes = std::make_shared<testing::FakeSpeechModelProbes>();
  probes->whisper_present = (c.installed & kWhisperFile) != 0;
  probes->whisper_usable = (c.installed & kWhisperUsable) != 0;
  probes->vad_installed = (c.installed & kVad) != 0;
  auto policy = std::make_shared<stt::SttSetupPolicy>(stt::build_stt_setup_policy(16ull << 30));
  // Overrides what the policy concluded from the 16 GiB passed to it, so the row alone decides the
  // kind of setup.
  policy->setup_kind = c.kind;
  // Starts apart from the real environment, so that a key set on the machine running the tests
  // cannot make a row without one look ready.
  support::Env env = support::Env::hermetic();
  // The blanks around the key are deliberate: the rows that have it expect the cloud path to be
  // ready all the same.
  if ((c.installed & kCloudKey) != 0) env.set("DEEPINFRA_API_KEY", " di-key ");

  SttRuntimeInfo info =
      get_stt_runtime({folders, policy, std::make_shared<const support::Env>(std::move(env)), probes});
  decode_calls = probes->decode_config_calls;
  // The report reads and never writes.
  const fs::path prefs_file = core::prefs_path(*folders);
  // This works in both directions: a stored file is still there, and where none was stored the
  // report has not created one with the defaults.
  EXPECT_EQ(fs::exists(prefs_file), c.prefs.has_value());
  return info;
}

TEST(SttRuntime, ReportsThePathItsReadinessAndWhatIsInstalled) {
  // A locked cloud setup wins over the stored local route and reports the cloud preference in its
  // place. On a local machine the stored route decides, and the automatic provider stays the local
  // one even when the cloud was chosen. A Nemotron model is ready only if the file of the selected
  // variant is there; q8 on disk does not serve q4, and a usable whisper model does not stand in
  // for it.
  const Case cases[] = {
      {"cloud locked overrides a stored local route",
       SttSetupKind::CloudLocked,
       StoredPrefs{"local", "oriserve"},
       kCloudKey,
       std::nullopt,
       {kCloud, true, kCloudPref, kCloud, false, false, false, "oriserve", false, std::nullopt},
       false},
      {"cloud locked without a key is not ready",
       SttSetupKind::CloudLocked,
       StoredPrefs{"local", "oriserve"},
       kUsableWhisper,
       std::nullopt,
       {kCloud, false, kCloudPref, kCloud, true, true, true, "oriserve", false, std::nullopt},
       true},
      {"a selected Nemotron model that is missing",
       SttSetupKind::LocalRequired,
       StoredPrefs{"local", "nemotron-q4"},
       kUsableWhisper,
       std::nullopt,
       {kNemotron, false, "local", kNemotron, true, true, true, "nemotron-q4", false, std::nullopt},
       true},
      {"a selected Nemotron model that is installed",
       SttSetupKind::LocalRequired,
       StoredPrefs{"local", "nemotron-q8"},
       kNothing,
       stt::NemotronVariant::Q8,
       {kNemotron, true, "local", kNemotron, false, false, false, "nemotron-q8", true, std::nullopt},
       false},
      {"the other variant's file does not count",
       SttSetupKind::LocalRequired,
       StoredPrefs{"local", "nemotron-q4"},
       kNothing,
       stt::NemotronVariant::Q8,
       {kNemotron, false, "local", kNemotron, false, false, false, "nemotron-q4", false, std::nullopt},
       false},
      {"no whisper model: the settings are not tried",
       SttSetupKind::LocalRequired,
       StoredPrefs{"local", "oriserve"},
       kVad,
       std::nullopt,
       {kWhisper, false, "local", kWhisper, false, false, true, "oriserve", false, std::nullopt},
       false},
      {"an unusable whisper file",
       SttSetupKind::LocalRequired,
       StoredPrefs{"local", "oriserve"},
       kWhisperFile,
       std::nullopt,
       {kWhisper, false, "local", kWhisper, true, false, false, "oriserve", false, std::nullopt},
       true},
      {"a usable whisper model",
       SttSetupKind::LocalRequired,
       StoredPrefs{"local", "oriserve"},
       kUsableWhisper,
       std::nullopt,
       {kWhisper, true, "local", kWhisper, true, true, true, "oriserve", false, std::nullopt},
       true},
      {"a stored cloud route on a local machine",
       SttSetupKind::LocalRequired,
       StoredPrefs{kCloudPref, "oriserve"},
       kCloudKey,
       std::nullopt,
       {kCloud, true, kCloudPref, kWhisper, false, false, false, "oriserve", false, std::nullopt},
       false},
      {"an unknown stored route is local",
       SttSetupKind::LocalRequired,
       StoredPrefs{"cloud-something-else", "oriserve"},
       kCloudKey,
       std::nullopt,
       {kWhisper, false, "local", kWhisper, false, false, false, "oriserve", false, std::nullopt},
       false},
      {"no preferences file gives the defaults",
       SttSetupKind::LocalRequired,
       std::nullopt,
       kUsableWhisper,
       std::nullopt,
       {kWhisper, true, "local", kWhisper, true, true, true, "oriserve", false, std::nullopt},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int decode_calls = 0;
    const SttRuntimeInfo info = run_case(c, decode_calls);
    // Comparing the encoded form shows both reports in full when a row fails, with the name of
    // each member.
    EXPECT_EQ(support::json::encode(info), support::json::encode(c.expected));
    // Only whether it was tried is fixed, not how many times.
    EXPECT_EQ(decode_calls > 0, c.decode_settings_tried);
  }
}

// The key is there, but the installation's address is one the key must not go to: the cloud path
// cannot take a dictation, and the report says why. Nothing is sent anywhere.
TEST(SttRuntime, ACloudAddressTheProgramRefusesIsNotReady) {
  struct Case {
    const char* base;
    bool ready;
    std::optional<std::string> refusal;
  };
  // The message quotes the address without its final slash. Plain http passes here for an address
  // on the machine itself, so the refusal of the first row is due to its ftp scheme.
  const Case cases[] = {
      {"ftp://127.0.0.1:9/", false,
       "The speech service address \"ftp://127.0.0.1:9\" was refused: it must be an https:// address "
       "(TOLVANE_DEEPINFRA_BASE_URL)."},
      {"http://127.0.0.1:9", true, std::nullopt},
      {"https://127.0.0.1:9", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    core::testing::TempFolder temp;
    auto folders = std::make_shared<core::FixedFolderProvider>();
    folders->local_app_data_folder = temp.path();
    auto policy = std::make_shared<stt::SttSetupPolicy>(stt::build_stt_setup_policy(16ull << 30));
    // With the cloud locked in, readiness depends on the cloud path alone. The key is present in
    // each row, so only the address can change the result.
    policy->setup_kind = SttSetupKind::CloudLocked;
    support::Env env = support::Env::hermetic();
    env.set("DEEPINFRA_API_KEY", "di-key").set("TOLVANE_DEEPINFRA_BASE_URL", c.base);
    const SttRuntimeInfo info = get_stt_runtime({folders, policy, std::make_shared<const support::Env>(std::move(env)),
                                                 std::make_shared<testing::FakeSpeechModelProbes>()});
    EXPECT_EQ(info.dictation_ready, c.ready);
    EXPECT_EQ(info.cloud_address_refusal, c.refusal);
    // The member is left out when there is no refusal and is not written as null, so a reader has
    // to test for its presence.
    EXPECT_EQ(support::json::encode(info).find("cloud_address_refusal") != std::string::npos, c.refusal.has_value());
  }
}

TEST(SttRuntime, WritesItsMembersInOrder) {
  // The three whisper values alternate between true, false and true, so ready swapped with either
  // of its neighbours would show in the text. The absent refusal leaves nemotron_installed as the
  // last member.
  const SttRuntimeInfo info{kWhisper, false, "local", kWhisper, true, false, true, "oriserve", false, std::nullopt};
  EXPECT_EQ(support::json::encode(info),
            R"({"dictation_provider":"on-device/whisper","dictation_ready":false,"dictation_stt_pref":"local",)"
            R"("dictation_auto_provider":"on-device/whisper","whisper_installed":true,"whisper_ready":false,)"
            R"("whisper_vad_installed":true,"local_stt_model":"oriserve","nemotron_installed":false})");
}

}  // namespace
}  // namespace hesk::account
