/*
 * Checks how the speech setup policy is built and how it reshapes stored preferences. A policy
 * comes from a memory size and is cloud locked; a helper turns it into a local one so the other
 * rules can be reached. Normalisation is tested first as a function from record to record, then
 * through the preferences file, where it must save and log only when something changed. The last
 * test asks whether cloud whisper is selected, which takes the policy and the stored route
 * together.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "desktop/stt/stt_policy.h"
#include "desktop/stt/tests/model_files.h"
#include "desktop/stt/tests/stt_fixture.h"
#include "support/json/record.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::stt {
namespace {

using testing::kCloud;

// Starts from a computed policy so the remaining fields are filled in, then overrides the two that
// matter here. The computed policy is cloud locked, so a local one has to be made by hand. With
// nullopt it recommends no model.
SttSetupPolicy local_required(std::optional<std::string> recommended) {
  SttSetupPolicy policy = build_stt_setup_policy(8ull << 30);
  policy.setup_kind = SttSetupKind::LocalRequired;
  policy.local_model = std::move(recommended);
  return policy;
}

TEST(SttSetupPolicy, TheComputedPolicyLocksDictationToTheCloud) {
  // 16 GiB (16 × 2^30 = 17179869184), which must come out unchanged as total_memory_bytes.
  const SttSetupPolicy policy = build_stt_setup_policy(17179869184ull);
  EXPECT_EQ(support::json::encode(policy),
            R"({"platform":"linux","cpu_family":"windows_or_other","total_memory_bytes":17179869184,)"
            R"("setup_kind":"cloud_locked","local_model":null,"local_model_name":null,)"
            R"("local_model_size_hint":null})");

  const SttSetupPolicy& process = init_stt_setup_policy();
  // Compares addresses, not contents: both calls must return the same object.
  EXPECT_EQ(&process, &init_stt_setup_policy()) << "the policy is computed once";
  EXPECT_EQ(process.setup_kind, SttSetupKind::CloudLocked);
  EXPECT_GT(process.total_memory_bytes, 0u);
  EXPECT_FALSE(process.local_model.has_value());
  EXPECT_EQ(stt_setup_kind_text(SttSetupKind::LocalRequired), "local_required");
  EXPECT_EQ(stt_setup_kind_text(SttSetupKind::CloudLocked), "cloud_locked");
}

TEST(NormalizeSttPrefs, SpeechFieldsUnderEachPolicy) {
  // Just the three fields the policy may change, so a failed row shows only those.
  struct Fields {
    std::string dictation_stt;
    std::string local_stt_model;
    std::optional<std::string> override_key;
    bool operator==(const Fields&) const = default;
  };
  struct Case {
    const char* name;
    SttSetupPolicy policy;
    Fields stored;
    Fields expected;
  };
  // The memory size does not lift the lock: 1 byte gives a cloud policy just as 16 GiB does.
  const SttSetupPolicy cloud = build_stt_setup_policy(1);
  const SttSetupPolicy q4 = local_required("nemotron-q4");
  const SttSetupPolicy none = local_required(std::nullopt);
  const std::string c(kCloud);
  // With a recommended model, an accepted override wins and is written to both fields in its full
  // form: "nemotron" gives model and override "nemotron-q8". An override that is dropped, such as
  // "nemotron-q4" or "Oriserve", leaves the recommendation as the model. This holds on a cloud
  // route too: the retired route becomes the current one and the model becomes "nemotron-q4". With
  // no recommendation the override goes and the stored model stays.
  const Case cases[] = {
      {"cloud: local becomes cloud, override dropped, model kept",
       cloud,
       {"local", "nemotron-q8", "oriserve"},
       {c, "nemotron-q8", std::nullopt}},
      {"cloud: already cloud", cloud, {c, "oriserve", std::nullopt}, {c, "oriserve", std::nullopt}},
      {"cloud: unknown route", cloud, {"hosted", "x", std::nullopt}, {c, "x", std::nullopt}},
      {"q4: override nemotron", q4, {"local", "oriserve", "nemotron"}, {"local", "nemotron-q8", "nemotron-q8"}},
      {"q4: override nemotron-q8", q4, {"local", "oriserve", "nemotron-q8"}, {"local", "nemotron-q8", "nemotron-q8"}},
      {"q4: override oriserve", q4, {"local", "nemotron-q4", "oriserve"}, {"local", "oriserve", "oriserve"}},
      {"q4: override nemotron-q4 dropped",
       q4,
       {"local", "oriserve", "nemotron-q4"},
       {"local", "nemotron-q4", std::nullopt}},
      {"q4: override in other case dropped",
       q4,
       {"local", "oriserve", "Oriserve"},
       {"local", "nemotron-q4", std::nullopt}},
      {"q4: no override takes the recommendation",
       q4,
       {"local", "oriserve", std::nullopt},
       {"local", "nemotron-q4", std::nullopt}},
      {"q4: retired cloud route",
       q4,
       {"cloud-nemotron-3.5", "oriserve", std::nullopt},
       {c, "nemotron-q4", std::nullopt}},
      {"q4: cloud route stays", q4, {c, "oriserve", "oriserve"}, {c, "oriserve", "oriserve"}},
      {"none: override dropped, model kept",
       none,
       {"local", "nemotron", "nemotron-q8"},
       {"local", "nemotron", std::nullopt}},
      {"none: hosted becomes local", none, {"hosted", "oriserve", std::nullopt}, {"local", "oriserve", std::nullopt}},
      {"none: route in other case becomes local",
       none,
       {"CLOUD-DEEPINFRA-WHISPER-V3-TURBO", "oriserve", std::nullopt},
       {"local", "oriserve", std::nullopt}},
  };
  auto fields_of = [](const core::DesktopPrefs& p) {
    return Fields{p.dictation_stt, p.local_stt_model, p.local_stt_compat_override};
  };
  for (const Case& c : cases) {
    core::DesktopPrefs prefs;
    prefs.dictation_stt = c.stored.dictation_stt;
    prefs.local_stt_model = c.stored.local_stt_model;
    prefs.local_stt_compat_override = c.stored.override_key;
    // Two settings that have nothing to do with speech; they must come through unchanged.
    prefs.beta_mode = true;
    prefs.update_channel = "beta";

    const core::DesktopPrefs once = normalize_stt_prefs(prefs, c.policy);
    EXPECT_EQ(fields_of(once), c.expected) << c.name;
    EXPECT_TRUE(once.beta_mode && once.update_channel == "beta") << c.name << ": other fields changed";
    // A second pass must change nothing in the whole record. If it did, each start would rewrite
    // the file and log again.
    EXPECT_EQ(normalize_stt_prefs(once, c.policy), once) << c.name << ": not stable";
  }
}

// Every test gets a new folder and its own log recorder, so line counts start at zero. The policy
// is cloud locked, so a stored local route is always something to change.
class NormalizeSavedSttPrefs : public ::testing::Test {
 protected:
  std::size_t normalized_lines() const {
    return logs.sink().count(support::log::Level::Info, "[stt-policy] normalized desktop speech preferences");
  }

  testing::SttFolder folder;
  // Mutable because the const counter above needs to reach the sink.
  mutable support::log::testing::ScopedRecordingLogger logs;
  const SttSetupPolicy policy = build_stt_setup_policy(1);
};

TEST_F(NormalizeSavedSttPrefs, RewritesOnceThenLeavesTheFileAlone) {
  folder.store_prefs("local", "nemotron-q4", "oriserve");

  auto first = normalize_saved_stt_prefs(folder.folders, policy);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->dictation_stt, kCloud);
  EXPECT_EQ(first->local_stt_model, "nemotron-q4");
  EXPECT_FALSE(first->local_stt_compat_override.has_value());
  // Loads the file again, so the returned record and the saved one are shown to agree.
  EXPECT_EQ(core::load_prefs(folder.folders), *first) << "the file holds the normalised record";
  ASSERT_EQ(normalized_lines(), 1u);
  // Held in a local so the iterator found below stays valid. The count of exactly 1 asserted above
  // means the search finds a line, so `line` can be dereferenced.
  auto events = logs.sink().events();
  auto line = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.message == "[stt-policy] normalized desktop speech preferences";
  });
  EXPECT_EQ(line->target, "hesk_desktop::stt_policy");
  EXPECT_EQ(line->fields,
            (support::log::Fields{
                {"platform", "linux"}, {"dictation_stt", std::string(kCloud)}, {"local_stt_model", "nemotron-q4"}}));

  // The file's bytes are kept, since comparing records alone would miss a rewrite with equal
  // content.
  const std::string written = core::testing::read_file_or_missing(folder.prefs_file());
  auto second = normalize_saved_stt_prefs(folder.folders, policy);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(core::testing::read_file_or_missing(folder.prefs_file()), written);
  EXPECT_EQ(normalized_lines(), 1u) << "the second start logged again";
}

TEST_F(NormalizeSavedSttPrefs, NothingToChangeWritesNothing) {
  // Hand-written, so a rewrite would show in the bytes.
  const std::string text = "{\"dictation_stt\": \"cloud-deepinfra-whisper-v3-turbo\", \"beta_mode\": true}";
  std::filesystem::create_directories(folder.app_data());
  // The folder helper takes a path relative to its root, hence the conversion. The text has the
  // cloud route and no model or override, and fields that are absent do not count as a change.
  folder.temp.write(std::filesystem::relative(folder.prefs_file(), folder.temp.path()), text);

  auto result = normalize_saved_stt_prefs(folder.folders, policy);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->beta_mode);
  EXPECT_EQ(core::testing::read_file_or_missing(folder.prefs_file()), text);
  EXPECT_EQ(normalized_lines(), 0u);
}

TEST_F(NormalizeSavedSttPrefs, AFailedSaveGivesItsErrorAndLogsNothing) {
  // A non-empty folder where the file should be: it reads as missing (defaults, route "local"),
  // and nothing can be renamed over it.
  std::filesystem::create_directories(folder.prefs_file() / "blocker");

  // The default route "local" has to become cloud under this policy, so a save is attempted, and
  // its last step, the rename, fails on the folder.
  auto result = normalize_saved_stt_prefs(folder.folders, policy);
  ASSERT_FALSE(result);
  // Searching backwards from position 0 tests for a prefix. The rest of the sentence is left open
  // because it depends on the system's error text.
  EXPECT_EQ(result.error().rfind("rename prefs tmp: ", 0), 0u) << result.error();
  EXPECT_EQ(normalized_lines(), 0u);
  // The failed save must leave what was in its way untouched.
  EXPECT_TRUE(std::filesystem::is_directory(folder.prefs_file() / "blocker"));
}

// A cloud-locked policy answers yes without regard to the stored route, even with no file. Under a
// local policy the route decides, and a missing file counts as local.
TEST(CloudWhisperSelected, PolicyFirstThenTheStoredRoute) {
  struct Case {
    const char* name;
    SttSetupPolicy policy;
    std::optional<std::string> stored_route;  // none: no preferences file
    bool expected;
  };
  const Case cases[] = {
      {"cloud policy, local route", build_stt_setup_policy(1), "local", true},
      {"cloud policy, no file", build_stt_setup_policy(1), std::nullopt, true},
      {"local policy, cloud route", local_required(std::nullopt), std::string(kCloud), true},
      {"local policy, retired cloud route upgraded on read", local_required(std::nullopt), "cloud-nemotron-3.5", true},
      {"local policy, local route", local_required(std::nullopt), "local", false},
      {"local policy, no file (default local)", local_required(std::nullopt), std::nullopt, false},
  };
  for (const Case& c : cases) {
    // A new folder for each row, so the preferences of one row cannot answer for a later row that
    // has no file.
    testing::SttFolder folder;
    if (c.stored_route) folder.store_prefs(*c.stored_route, "oriserve");
    EXPECT_EQ(cloud_whisper_selected(folder.folders, c.policy), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace hesk::stt
