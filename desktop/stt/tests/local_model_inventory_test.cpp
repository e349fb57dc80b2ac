/*
 * Checks the inventory that combines the setup policy, the stored preferences and the model files
 * on disk into one row per catalogue model plus a few totals. The main test is a table: for each
 * situation it fills a new folder, builds the inventory and compares every row's flags, written as
 * a short string of letters. It also makes sure that building the inventory leaves the preferences
 * file as it was. The remaining tests fix the JSON text of the inventory and of a cleanup result.
 */
#include <functional>

#include <gtest/gtest.h>

#include "desktop/stt/local_model_inventory.h"
#include "desktop/stt/local_models.h"
#include "desktop/stt/tests/model_files.h"
#include "desktop/stt/tests/stt_fixture.h"
#include "support/json/record.h"

namespace hesk::stt {
namespace {

using testing::kCloud;
using testing::kHinglishFile;
using testing::kQ4File;
using testing::kQ4Size;
using testing::kQ8File;
using testing::kQ8Size;

// This model counts as installed from 133'200'000 bytes on, so the figure need not be exact,
// unlike kQ4Size and kQ8Size.
constexpr std::uint64_t kHinglishSize = 148'000'000;

// The argument is 16 GiB, or 17'179'869'184 bytes. The ull suffix matters, because 16 << 30 does
// not fit a 32-bit int.
SttSetupPolicy cloud_policy() { return build_stt_setup_policy(16ull << 30); }
// Starts from the cloud policy and changes only the setup kind and the model. Without a value it
// describes a local setup that recommends nothing.
SttSetupPolicy local_policy(std::optional<std::string> recommended) {
  SttSetupPolicy policy = cloud_policy();
  policy.setup_kind = SttSetupKind::LocalRequired;
  policy.local_model = std::move(recommended);
  return policy;
}

// A row's flags as letters: Installed, Recommended, Active for dictation, needed by Meetings,
// Compatibility candidate, Safe to remove.
std::string flags(const LocalModelInfo& row) {
  // Letters are always added in the order I, R, A, M, C, S, so expected strings must keep that
  // order: "IAMC" can match, "IMAC" never. A row without flags gives an empty string.
  std::string out;
  if (row.installed) out += 'I';
  if (row.recommended) out += 'R';
  if (row.active_for_dictation) out += 'A';
  if (row.required_for_meetings) out += 'M';
  if (row.compatibility_candidate) out += 'C';
  if (row.safe_to_remove) out += 'S';
  return out;
}

// The first two files are placed at full size when set. Q8 takes a length instead, so a case can
// leave it one byte short.
struct Files {
  bool hinglish = false;
  bool q4 = false;
  std::optional<std::uint64_t> q8;  // the Q8 file's length, when present
};

// The override decides the selection where the policy recommends a model: model "oriserve" with
// override "nemotron" selects nemotron-q8. Under the cloud policy it has no effect: model
// "nemotron-q8" with override "oriserve" still selects nemotron-q8.
struct Prefs {
  std::string route;
  std::string model;
  std::optional<std::string> override_key;
};

TEST(LocalModelInventory, FlagsAndFiguresOfEachSituation) {
  struct Case {
    const char* name;
    SttSetupPolicy policy;
    Files files;
    std::optional<Prefs> prefs;  // none: no preferences file
    // Expected in canonical form, so a stored "nemotron" shows up as "nemotron-q8". Without a
    // preferences file the cloud policy gives "oriserve".
    std::string selected;
    std::array<std::string, 3> rows;  // flags of oriserve, nemotron-q4, nemotron-q8
    bool recommended_installed;
    // An installed model that can serve in place of the recommended one. The selected model comes
    // first if it qualifies. Otherwise, while the recommended file is missing, Q8 goes before
    // Hinglish, as in the case that selects the missing Q4 and expects "nemotron-q8". With the
    // recommended model both installed and selected there is none.
    std::optional<std::string> compatible;
    // The sum of the sizes of the rows flagged S. With both Nemotron files removable that is
    // 495'831'520 + 751'094'240 = 1'246'925'760. Hinglish is needed by Meetings in every case and
    // so never adds to it.
    std::uint64_t reclaimable;
  };
  // A does not depend on I: a selected model whose file is missing is still active, as the rows
  // "RA" and "A" show. It does need the local route and a local setup, so the cloud cases have no
  // A even where the stored route is "local".
  const Case cases[] = {
      {"cloud, nothing installed, no preferences",
       cloud_policy(),
       {},
       std::nullopt,
       "oriserve",
       {"M", "", ""},
       false,
       std::nullopt,
       0},
      {"cloud, everything installed: both Nemotron files reclaimable",
       cloud_policy(),
       {true, true, kQ8Size},
       Prefs{"local", "nemotron-q8", "oriserve"},
       "nemotron-q8",
       {"IM", "IS", "IS"},
       false,
       std::nullopt,
       1'246'925'760},
      {"cloud, Q8 one byte short",
       cloud_policy(),
       {false, false, kQ8Size - 1},
       Prefs{"local", "oriserve", {}},
       "oriserve",
       {"M", "", ""},
       false,
       std::nullopt,
       0},
      {"local, legacy key active",
       local_policy(std::nullopt),
       {false, false, kQ8Size},
       Prefs{"local", "nemotron", {}},
       "nemotron-q8",
       {"M", "", "IA"},
       false,
       std::nullopt,
       0},
      {"local, cloud route: nothing active",
       local_policy(std::nullopt),
       {true, true, std::nullopt},
       Prefs{kCloud, "nemotron-q4", {}},
       "nemotron-q4",
       {"IM", "IS", ""},
       false,
       std::nullopt,
       kQ4Size},
      {"q4 recommended and missing, Hinglish kept by the user",
       local_policy("nemotron-q4"),
       {true, false, kQ8Size},
       Prefs{"local", "oriserve", "oriserve"},
       "oriserve",
       {"IAMC", "R", "ICS"},
       false,
       "oriserve",
       kQ8Size},
      {"q4 recommended and missing, recommendation selected",
       local_policy("nemotron-q4"),
       {true, false, kQ8Size},
       Prefs{"local", "oriserve", {}},
       "nemotron-q4",
       {"IMC", "RA", "ICS"},
       false,
       "nemotron-q8",
       kQ8Size},
      {"q4 recommended and missing, only Hinglish installed",
       local_policy("nemotron-q4"),
       {true, false, std::nullopt},
       Prefs{"local", "oriserve", "nemotron"},
       "nemotron-q8",
       {"IMC", "R", "A"},
       false,
       "oriserve",
       0},
      {"q4 recommended and installed, selected",
       local_policy("nemotron-q4"),
       {true, true, kQ8Size},
       Prefs{"local", "oriserve", {}},
       "nemotron-q4",
       {"IMC", "IRA", "ICS"},
       true,
       std::nullopt,
       kQ8Size},
      {"q4 recommended and installed, Q8 kept by the user",
       local_policy("nemotron-q4"),
       {true, true, kQ8Size},
       Prefs{"local", "oriserve", "nemotron-q8"},
       "nemotron-q8",
       {"IMC", "IR", "IAC"},
       true,
       "nemotron-q8",
       0},
  };
  for (const Case& c : cases) {
    testing::SttFolder folder;
    if (c.files.hinglish) folder.place_model(kHinglishFile, kHinglishSize);
    if (c.files.q4) folder.place_model(kQ4File, kQ4Size);
    if (c.files.q8) folder.place_model(kQ8File, *c.files.q8);
    if (c.prefs) folder.store_prefs(c.prefs->route, c.prefs->model, c.prefs->override_key);
    // Read before the build and compared after it. A missing file has its own reading, so creating
    // one would be noticed as well.
    const std::string before = core::testing::read_file_or_missing(folder.prefs_file());

    auto inventory = build_local_model_inventory(folder.folders, c.policy);
    ASSERT_TRUE(inventory) << c.name << ": " << inventory.error();
    EXPECT_EQ(inventory->setup_kind, c.policy.setup_kind) << c.name;
    EXPECT_EQ(inventory->recommended_model, c.policy.local_model) << c.name;
    EXPECT_EQ(inventory->selected_model, c.selected) << c.name;
    ASSERT_EQ(inventory->models.size(), 3u) << c.name;
    for (std::size_t i = 0; i < 3; ++i) {
      // Rows must come in catalogue order, since the expected flags are matched to them by
      // position.
      EXPECT_EQ(inventory->models[i].key, kLocalModelCatalog[i].key) << c.name;
      EXPECT_EQ(flags(inventory->models[i]), c.rows[i]) << c.name << ", row " << inventory->models[i].key;
    }
    EXPECT_EQ(inventory->recommended_installed, c.recommended_installed) << c.name;
    EXPECT_EQ(inventory->existing_compatible_model, c.compatible) << c.name;
    EXPECT_EQ(inventory->reclaimable_bytes, c.reclaimable) << c.name;
    EXPECT_EQ(core::testing::read_file_or_missing(folder.prefs_file()), before)
        << c.name << ": the inventory changed the preferences file";
  }
}

TEST(LocalModelInventory, JsonFormForThePage) {
  testing::SttFolder folder;
  // A file one byte short shows that the page gets the real length, 751094239, although the model
  // is not installed and nothing is reclaimable.
  folder.place_model(kQ8File, kQ8Size - 1);
  auto inventory = build_local_model_inventory(folder.folders, cloud_policy());
  ASSERT_TRUE(inventory);
  // The part shared by all three rows. It stops right after the last key, so each row adds its own
  // value: true for oriserve, false for the others. The j delimiter is needed because names such
  // as "(Q4)" put a bracket and a quote side by side, which would end a plain raw string.
  const std::string row_tail = R"j("recommended":false,"active_for_dictation":false,"required_for_meetings":)j";
  EXPECT_EQ(support::json::encode(*inventory),
            R"j({"setup_kind":"cloud_locked","recommended_model":null,"selected_model":"oriserve",)j"
            R"j("recommended_installed":false,"existing_compatible_model":null,"models":[)j"
            R"j({"key":"oriserve","name":"Oriserve Hinglish","installed":false,"size_bytes":0,)j"
            R"j("size_hint":"~148 MB",)j" +
                row_tail +
                R"j(true,"compatibility_candidate":false,"safe_to_remove":false},)j"
                R"j({"key":"nemotron-q4","name":"Nemotron Streaming 3.5 (Q4)","installed":false,"size_bytes":0,)j"
                R"j("size_hint":"~496 MB",)j" +
                row_tail +
                R"j(false,"compatibility_candidate":false,"safe_to_remove":false},)j"
                R"j({"key":"nemotron-q8","name":"Nemotron Streaming 3.5 (Q8)","installed":false,)j"
                R"j("size_bytes":751094239,"size_hint":"~751 MB",)j" +
                row_tail +
                R"j(false,"compatibility_candidate":false,"safe_to_remove":false}],"reclaimable_bytes":0})j");
}

TEST(LocalModelCleanupResult, JsonForm) {
  LocalModelCleanupResult result{{{"nemotron-q4", "Nemotron Streaming 3.5 (Q4)", kQ4Size}}, kQ4Size};
  EXPECT_EQ(support::json::encode(result),
            R"j({"removed":[{"key":"nemotron-q4","name":"Nemotron Streaming 3.5 (Q4)","size_bytes":495831520}],)j"
            R"j("freed_bytes":495831520})j");
  // With nothing removed the list is still written, as an empty array and not as null.
  EXPECT_EQ(support::json::encode(LocalModelCleanupResult{}), R"j({"removed":[],"freed_bytes":0})j");
}

}  // namespace
}  // namespace hesk::stt
