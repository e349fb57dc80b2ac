/*
 * Checks the keys and the catalogue of local speech models and how a file on disk is judged to be
 * installed. The two families follow different rules: a Nemotron file must have its exact size,
 * while the Whisper file only has to reach a threshold. The tests put files, folders and links
 * into a new folder for each case, then ask both the function for that family and
 * describe_local_model, which have to agree. The last test reads the selected Nemotron variant
 * from stored preferences.
 */
#include <functional>

#include <gtest/gtest.h>

#include "desktop/stt/local_models.h"
#include "desktop/stt/tests/model_files.h"
#include "desktop/stt/tests/stt_fixture.h"
#include "desktop/stt/whisper_model_info.h"

namespace hesk::stt {
namespace {

using testing::kHinglishFile;
using testing::kQ4File;
using testing::kQ4Size;
using testing::kQ8File;
using testing::kQ8Size;

// Has to remain kQ4File plus ".part"; with another name the case below would no longer stand for
// an unfinished download.
constexpr const char* kQ4PartFile = "nemotron-3.5-asr-streaming-0.6b-Q4_K_M.gguf.part";

// Keys are compared exactly, with no trimming and no change of case. The old key "nemotron" means
// Q8, and a key that is not known comes back unchanged, so "Nemotron-Q4" stays as it is and has no
// variant.
TEST(LocalModelKeys, CanonicalKeysAndNemotronVariants) {
  struct Case {
    std::string key;
    std::string canonical;
    std::optional<NemotronVariant> variant;
  };
  const Case cases[] = {
      {"nemotron", "nemotron-q8", NemotronVariant::Q8},
      {"nemotron-q8", "nemotron-q8", NemotronVariant::Q8},
      {"nemotron-q4", "nemotron-q4", NemotronVariant::Q4},
      {"oriserve", "oriserve", std::nullopt},
      {"Nemotron", "Nemotron", std::nullopt},
      {"Nemotron-Q4", "Nemotron-Q4", std::nullopt},
      {" nemotron", " nemotron", std::nullopt},
      {"nemotron-q4 ", "nemotron-q4 ", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonical_local_model_key(c.key), c.canonical) << '"' << c.key << '"';
    EXPECT_EQ(nemotron_variant(c.key), c.variant) << '"' << c.key << '"';
    EXPECT_EQ(is_nemotron_key(c.key), c.variant.has_value()) << '"' << c.key << '"';
  }
}

// The order is part of the contract: the inventory lists its rows in the same order.
TEST(LocalModelCatalog, EntriesInOrderWithTheirFiles) {
  ASSERT_EQ(kLocalModelCatalog.size(), 3u);
  EXPECT_EQ(kLocalModelCatalog[0].key, "oriserve");
  EXPECT_EQ(kLocalModelCatalog[0].name, "Oriserve Hinglish");
  EXPECT_EQ(kLocalModelCatalog[0].size_hint, "~148 MB");
  EXPECT_EQ(kLocalModelCatalog[1].key, "nemotron-q4");
  EXPECT_EQ(kLocalModelCatalog[1].name, "Nemotron Streaming 3.5 (Q4)");
  EXPECT_EQ(kLocalModelCatalog[1].size_hint, "~496 MB");
  EXPECT_EQ(kLocalModelCatalog[2].key, "nemotron-q8");
  EXPECT_EQ(kLocalModelCatalog[2].name, "Nemotron Streaming 3.5 (Q8)");
  EXPECT_EQ(kLocalModelCatalog[2].size_hint, "~751 MB");

  testing::SttFolder folder;
  EXPECT_EQ(nemotron_model_path(folder.folders, NemotronVariant::Q4), folder.model_path(kQ4File));
  EXPECT_EQ(nemotron_model_path(folder.folders, NemotronVariant::Q8), folder.model_path(kQ8File));
  EXPECT_EQ(nemotron_file(NemotronVariant::Q4).display_name, "Nemotron Streaming 3.5 (Q4)");
}

// One byte too few or too many is enough for "not installed", yet the length found is still
// reported. A folder or a dangling link in the file's place reports zero, just like a missing
// file.
TEST(NemotronModelInstalled, OnlyARegularFileOfTheExactSize) {
  struct Case {
    const char* name;
    NemotronVariant variant;
    // Run after the case's folder has been made, because the paths it fills in exist only from
    // then on.
    std::function<void(const testing::SttFolder&)> arrange;
    bool installed;
    std::uint64_t size_bytes;
  };
  const Case cases[] = {
      {"missing", NemotronVariant::Q4, [](const auto&) {}, false, 0},
      {"exact Q4", NemotronVariant::Q4, [](const auto& f) { f.place_model(kQ4File, kQ4Size); }, true, kQ4Size},
      {"exact Q8", NemotronVariant::Q8, [](const auto& f) { f.place_model(kQ8File, kQ8Size); }, true, kQ8Size},
      {"Q8 one byte short", NemotronVariant::Q8, [](const auto& f) { f.place_model(kQ8File, kQ8Size - 1); }, false,
       kQ8Size - 1},
      {"Q4 one byte long", NemotronVariant::Q4, [](const auto& f) { f.place_model(kQ4File, kQ4Size + 1); }, false,
       kQ4Size + 1},
      {"the other variant's size", NemotronVariant::Q4, [](const auto& f) { f.place_model(kQ4File, kQ8Size); }, false,
       kQ8Size},
      {"only the partial download", NemotronVariant::Q4, [](const auto& f) { f.place_model(kQ4PartFile, kQ4Size); },
       false, 0},
      {"a folder of that name", NemotronVariant::Q8,
       [](const auto& f) { std::filesystem::create_directories(f.model_path(kQ8File)); }, false, 0},
      {"a link to an exact file", NemotronVariant::Q4,
       [](const auto& f) {
         // Nemotron checks follow links, so the target's exact size counts. The Whisper check
         // further down treats a link differently.
         auto target = f.place_model("elsewhere.gguf", kQ4Size);
         std::filesystem::create_symlink(target, f.model_path(kQ4File));
       },
       true, kQ4Size},
      {"a dangling link", NemotronVariant::Q4,
       [](const auto& f) {
         // No file is placed in this case, so the models folder has to be created first or the
         // link could not be made. The name "x" serves only to get at the parent folder.
         std::filesystem::create_directories(f.model_path("x").parent_path());
         std::filesystem::create_symlink(f.model_path("gone.gguf"), f.model_path(kQ4File));
       },
       false, 0},
  };
  for (const Case& c : cases) {
    testing::SttFolder folder;
    c.arrange(folder);
    EXPECT_EQ(nemotron_model_installed(folder.folders, c.variant), c.installed) << c.name;
    // describe_local_model wants the full catalogue key; the bare "nemotron" is refused, as a
    // later test shows.
    const std::string key = c.variant == NemotronVariant::Q4 ? "nemotron-q4" : "nemotron-q8";
    auto described = describe_local_model(folder.folders, key);
    ASSERT_TRUE(described) << c.name;
    EXPECT_EQ(*described, (LocalModelFileStatus{c.installed, c.size_bytes})) << c.name;
  }
}

// The threshold is 90 per cent of the nominal size: 0.9 * 148'000'000 = 133'200'000. That length
// is complete, and one byte less is not.
TEST(WhisperModelInfo, CompleteFromTheThresholdOnAndOnlyAsARealFile) {
  struct Case {
    const char* name;
    std::function<void(const testing::SttFolder&)> arrange;
    bool complete;
    std::uint64_t size_bytes;
  };
  const Case cases[] = {
      {"missing", [](const auto&) {}, false, 0},
      {"one byte short", [](const auto& f) { f.place_model(kHinglishFile, 133'199'999); }, false, 133'199'999},
      {"at the threshold", [](const auto& f) { f.place_model(kHinglishFile, 133'200'000); }, true, 133'200'000},
      {"full size", [](const auto& f) { f.place_model(kHinglishFile, 148'000'000); }, true, 148'000'000},
      {"a folder", [](const auto& f) { std::filesystem::create_directories(f.model_path(kHinglishFile)); }, false, 0},
      {"a link to a full file",
       [](const auto& f) {
         // The size is read through the link, 148'000'000, but the model still does not count as
         // complete because the entry itself is not a regular file.
         auto target = f.place_model("real.bin", 148'000'000);
         std::filesystem::create_symlink(target, f.model_path(kHinglishFile));
       },
       false, 148'000'000},
  };
  for (const Case& c : cases) {
    testing::SttFolder folder;
    c.arrange(folder);
    const LocalWhisperModelInfo info = whisper_model_info(folder.folders);
    // The path is filled in whether or not the file exists.
    EXPECT_EQ(info.path, folder.model_path(kHinglishFile).string()) << c.name;
    EXPECT_EQ(info.complete, c.complete) << c.name;
    EXPECT_EQ(info.size_bytes, c.size_bytes) << c.name;
    auto described = describe_local_model(folder.folders, "oriserve");
    ASSERT_TRUE(described) << c.name;
    EXPECT_EQ(described->installed, c.complete) << c.name;
    EXPECT_EQ(described->size_bytes, info.size_bytes) << c.name;
  }
}

// Even "nemotron" is refused here, although canonical_local_model_key knows it, so a stored key
// has to be made canonical before it is passed in. The message repeats the key exactly as given.
TEST(DescribeLocalModel, KeysOutsideTheCatalogAreRefused) {
  testing::SttFolder folder;
  for (std::string key : {"nemotron", "whisper", "Oriserve", ""}) {
    auto described = describe_local_model(folder.folders, key);
    ASSERT_FALSE(described) << key;
    EXPECT_EQ(described.error(), "Unsupported local speech model: " + key);
  }
}

// Only the stored model counts. With dictation on the cloud route and "nemotron-q4" stored, the
// answer is still Q4.
TEST(SelectedNemotronVariant, FollowsTheStoredModelWhateverTheRoute) {
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, std::string>> stored;  // route, model; none: no file
    std::optional<NemotronVariant> variant;
  };
  const Case cases[] = {
      {"legacy key", std::pair{"local", "nemotron"}, NemotronVariant::Q8},
      {"q4 while dictation uses the cloud", std::pair{"cloud-deepinfra-whisper-v3-turbo", "nemotron-q4"},
       NemotronVariant::Q4},
      {"q8", std::pair{"local", "nemotron-q8"}, NemotronVariant::Q8},
      {"the whisper model", std::pair{"local", "oriserve"}, std::nullopt},
      {"no preferences", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    testing::SttFolder folder;
    // When this is skipped there is no preferences file at all, which has to read as no Nemotron
    // model selected and not as an error.
    if (c.stored) folder.store_prefs(c.stored->first, c.stored->second);
    EXPECT_EQ(selected_nemotron_variant(folder.folders), c.variant) << c.name;
    EXPECT_EQ(nemotron_selected(folder.folders), c.variant.has_value()) << c.name;
  }
}

}  // namespace
}  // namespace hesk::stt
