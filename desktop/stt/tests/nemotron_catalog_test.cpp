// The Nemotron catalogue: variant codes, status from sparse files of the exact size and one byte
// short, when removing a variant is refused, what removal deletes, and the progress event's form.
#include "desktop/stt/nemotron_catalog.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/stt/tests/model_files.h"
#include "desktop/stt/tests/stt_fixture.h"
#include "support/events/recording_app_events.h"
#include "support/json/value.h"

namespace hesk::stt {
namespace {

using testing::kQ4File;
using testing::kQ8File;

using testing::SttFolder;

// These short codes are separate from the catalogue keys: "nemotron-q4" is a valid key but not a
// valid code. Neither case nor spaces are forgiven.
TEST(NemotronCatalog, OnlyTheTwoLowerCaseCodesParse) {
  EXPECT_EQ(parse_nemotron_variant_code("q4"), NemotronVariant::Q4);
  EXPECT_EQ(parse_nemotron_variant_code("q8"), NemotronVariant::Q8);
  for (std::string_view bad : {"Q4", "nemotron-q4", "", " q8", "q16", "nemotron"}) {
    auto parsed = parse_nemotron_variant_code(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error(), kUnknownNemotronSentence);
  }
}

// Installed means the exact length and nothing else. A file of 495'831'521 bytes is one too long
// for Q4, so it is reported with that size but as not installed.
TEST(NemotronCatalog, StatusFollowsTheFileLength) {
  struct Case {
    std::string code;
    std::optional<std::uintmax_t> size;  // none: no file
    bool installed;
    std::uint64_t size_bytes;
  };
  const Case cases[] = {
      {"q8", 751'094'240, true, 751'094'240}, {"q8", 751'094'239, false, 751'094'239},
      {"q4", 495'831'520, true, 495'831'520}, {"q4", 495'831'521, false, 495'831'521},
      {"q4", std::nullopt, false, 0},         {"q8", 0, false, 0},
  };
  for (const Case& c : cases) {
    SttFolder folder;
    const std::string file(c.code == "q4" ? kQ4File : kQ8File);
    if (c.size) folder.place_model(file, *c.size);
    auto status = nemotron_model_status(folder.folders, c.code);
    ASSERT_TRUE(status) << status.error();
    // The whole status is compared, including the path, which is expected even when there is no
    // file.
    EXPECT_EQ(*status, (ModelStatus{c.code, c.installed, c.size_bytes, folder.model_path(file).string()}))
        << c.code << " " << (c.size ? std::to_string(*c.size) : "missing");
  }
  SttFolder folder;
  // An unknown code is an error, not a status that says "not installed".
  EXPECT_EQ(nemotron_model_status(folder.folders, "Q8").error(), kUnknownNemotronSentence);
  EXPECT_EQ(support::json::encode(ModelStatus{"q4", true, 5, "/m/x.gguf"}),
            R"({"variant":"q4","installed":true,"size_bytes":5,"path":"/m/x.gguf"})");
}

// Only a Q8 file is ever placed. A stored "nemotron" is satisfied by it, being the old key for Q8;
// a stored "nemotron-q4" is not, since another variant's file does not count. "oriserve" and an
// empty value select no Nemotron variant, so the answer is false.
TEST(NemotronCatalog, SelectedInstalledNeedsTheSelectedVariantsExactFile) {
  struct Case {
    std::string local_model;
    bool q8_complete;
    bool expected;
  };
  const Case cases[] = {
      {"nemotron-q8", true, true},  {"nemotron", true, true},  {"nemotron-q8", false, false},
      {"nemotron-q4", true, false}, {"oriserve", true, false}, {"", true, false},
  };
  for (const Case& c : cases) {
    SttFolder folder;
    folder.store_prefs("local", c.local_model);
    // The incomplete file is a single byte short, so its mere presence is not enough.
    folder.place_model(std::string(kQ8File), c.q8_complete ? 751'094'240 : 751'094'239);
    EXPECT_EQ(selected_nemotron_installed(folder.folders), c.expected) << c.local_model;
  }
}

// Removal is refused when the route is exactly "local" and the stored model is the variant to be
// removed. "Local" does not match, so that removal goes ahead, and the old key "nemotron" protects
// Q8. On the cloud route even the selected variant may go.
TEST(NemotronCatalog, RemovalIsRefusedOnlyForTheVariantLocalDictationUses) {
  struct Case {
    std::string dictation_stt;
    std::string local_model;
    std::string code;
    bool refused;
  };
  const Case cases[] = {
      {"local", "nemotron-q4", "q4", true},
      {"local", "nemotron-q8", "q8", true},
      {"local", "nemotron", "q8", true},
      {"local", "nemotron-q8", "q4", false},
      {"cloud-deepinfra-whisper-v3-turbo", "nemotron-q8", "q8", false},
      {"local", "oriserve", "q8", false},
      {"Local", "nemotron-q4", "q4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dictation_stt + " " + c.local_model + " " + c.code);
    SttFolder folder;
    folder.store_prefs(c.dictation_stt, c.local_model);
    const std::string file(c.code == "q4" ? kQ4File : kQ8File);
    // A hundred bytes are far from a complete model, so both the refusal and the removal are shown
    // not to depend on the file being complete.
    const std::filesystem::path model = folder.place_model(file, 100);
    const std::filesystem::path part = folder.place_model(fmt::format("{}.part", file), 10);
    int cleared = 0;
    std::vector<NemotronVariant> stopped;
    // The callbacks write to cleared and stopped by reference, and the folders are passed as a
    // pointer, so all three must outlive this object.
    NemotronRemoval removal{&folder.folders, [&] { ++cleared; }, [&](NemotronVariant v) { stopped.push_back(v); }};

    auto removed = remove_nemotron_model(removal, c.code);
    if (c.refused) {
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error(), kNemotronInUseSentence);
      EXPECT_TRUE(std::filesystem::exists(model));
      EXPECT_TRUE(std::filesystem::exists(part));
      // A refusal has to come before any effect: both files are still there and neither callback
      // has run.
      EXPECT_EQ(cleared, 0);
      EXPECT_TRUE(stopped.empty());
    } else {
      ASSERT_TRUE(removed) << removed.error();
      EXPECT_FALSE(std::filesystem::exists(model));
      EXPECT_FALSE(std::filesystem::exists(part));
      EXPECT_EQ(cleared, 1);
      // The stop callback runs once and names the removed variant, so the other variant is left
      // alone.
      ASSERT_EQ(stopped.size(), 1u);
      EXPECT_EQ(stopped[0], *parse_nemotron_variant_code(c.code));
    }
  }
}

TEST(NemotronCatalog, RemovalOfWhatIsNotThereAndWhatCannotBeDeleted) {
  SttFolder folder;
  NemotronRemoval removal{&folder.folders, [] {}, [](NemotronVariant) {}};
  // Never downloaded: success.
  EXPECT_TRUE(remove_nemotron_model(removal, "q4"));
  // The code is checked even when there would be nothing to delete, so a wrong one does not pass
  // as the success above.
  EXPECT_EQ(remove_nemotron_model(removal, "Q4").error(), kUnknownNemotronSentence);

  // A folder with something in it where the file should be cannot be deleted; the part stays.
  const std::filesystem::path blocked = folder.model_path(std::string(kQ8File));
  // An empty folder could be removed by std::filesystem::remove like a file, so the inner folder
  // is what makes the deletion fail.
  std::filesystem::create_directories(blocked / "inside");
  const std::filesystem::path part = folder.place_model(fmt::format("{}.part", kQ8File), 10);
  auto removed = remove_nemotron_model(removal, "q8");
  ASSERT_FALSE(removed);
  constexpr std::string_view kPrefix = "couldn't delete Nemotron Streaming 3.5: ";
  EXPECT_TRUE(removed.error().starts_with(kPrefix)) << removed.error();
  // Some cause must follow the prefix. Its wording comes from the system and differs between
  // platforms, so only its presence is checked.
  EXPECT_GT(removed.error().size(), kPrefix.size());
  EXPECT_TRUE(std::filesystem::exists(part));
}

// The caller passes the variant and the bytes received; the file name and the total are filled in
// from the variant, 751094240 for Q8 and 495831520 for Q4. A missing error is written as null, so
// the key is present in both payloads.
TEST(NemotronCatalog, ProgressEventCarriesTheCatalogueTotal) {
  support::RecordingAppEvents events;
  emit_nemotron_download_progress(events, NemotronVariant::Q8, 2'000'000, "downloading", std::nullopt);
  emit_nemotron_download_progress(events, NemotronVariant::Q4, 0, "error", std::string("Nemotron download failed"));
  // Payloads come back in the order they were emitted, which the two index checks below rely on.
  auto payloads = events.payloads("nemotron-model-download");
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0].dump(),
            R"({"name":"nemotron-3.5-asr-streaming-0.6b-Q8_0.gguf","received":2000000,"total":751094240,)"
            R"("status":"downloading","error":null})");
  EXPECT_EQ(payloads[1].dump(),
            R"({"name":"nemotron-3.5-asr-streaming-0.6b-Q4_K_M.gguf","received":0,"total":495831520,)"
            R"("status":"error","error":"Nemotron download failed"})");
}

}  // namespace
}  // namespace hesk::stt
