// The models folder's inventory on a fixture tree: the listing records, the knob reconciliation,
// the clean-up of old whisper models, the Silero model installed from the program's folders and
// the deletions with their refusal.
#include "desktop/meeting/engine/models/model_inventory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>

#include "core/prefs/prefs_file.h"
#include "desktop/meeting/engine/models/model_files.h"
#include "desktop/meeting/engine/models/model_search.h"
#include "desktop/meeting/engine/models/tests/model_tree.h"
#include "desktop/meeting/engine/processing/tests/tiny_word_model.h"
#include "desktop/meeting/model/meeting_settings.h"
#include "support/log/testing/recording_sink.h"
#include "testing/silero_models/silero_writer.h"

namespace hesk::meeting {
namespace {

namespace fs = std::filesystem;
using testing::kCatalogModel;
using testing::ModelTree;

// A file that is missing or cannot be opened reads as an empty string, so the comparisons below
// fail instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates the parent folders first and replaces any earlier content. The temporary stream closes
// before the return, so the file is complete when the caller uses its path.
fs::path write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Fills one folder with names to remove and names to keep, then checks the report and what is
// left. A name decides, not the content: these files are fillers of chosen lengths.
TEST(RemoveLegacyWhisperModels, RemovesOldModelsAndLinksButKeepsCatalogAndSilero) {
  ModelTree tree;
  const fs::path models = tree.models();
  // The old models appear in three forms: finished, partly downloaded and temporary. Their
  // different sizes let the report show which entry freed what.
  tree.file(models / "ggml-base.en.bin", 3000);
  tree.file(models / "ggml-small.bin.part", 2000);
  tree.file(models / "ggml-tiny.bin.tmp", 1000);
  tree.silero(models);
  // This unfinished file and the catalog model's below belong to models that are kept, so the
  // clean-up has to spare them even though other ".part" files go.
  tree.file(models / "ggml-silero-v4.bin.part", 10);
  tree.catalog_model(models);
  tree.file(models / (std::string(kCatalogModel) + ".part"), 500);
  tree.file(models / "notes.txt", 5);
  // A folder with an old model's name stays: files and links are removed, directories are not.
  fs::create_directories(models / "ggml-large.bin");
  // A link named like an old model, pointing at a file that must survive.
  const fs::path target = tree.file(tree.root() / "keep" / "ggml-medium.bin", 4000);
  fs::create_symlink(target, models / "ggml-medium.bin");
  // A symbolic link's size is the length of the path it stores. Removing it frees that much, not
  // the 4,000 bytes of the file it points to.
  const std::uint64_t link_size = target.string().size();

  auto cleaned = remove_legacy_whisper_models(models);
  ASSERT_TRUE(cleaned) << cleaned.error();
  // The report is ordered by name, not by creation: the link was made last and comes second.
  EXPECT_EQ(cleaned->removed, (std::vector<RemovedWhisperModelInfo>{{"ggml-base.en.bin", 3000},
                                                                    {"ggml-medium.bin", link_size},
                                                                    {"ggml-small.bin.part", 2000},
                                                                    {"ggml-tiny.bin.tmp", 1000}}));
  // The regular files add up to 3,000 + 2,000 + 1,000 bytes, and the link adds its own length.
  EXPECT_EQ(cleaned->freed_bytes, 6000 + link_size);

  // Collected in a set because directory iteration has no defined order.
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(models)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left,
            (std::set<std::string>{std::string(kCatalogModel), std::string(kCatalogModel) + ".part", "ggml-large.bin",
                                   "ggml-silero-v4.bin.part", "ggml-silero-v5.1.2.bin", "notes.txt"}));
  EXPECT_EQ(fs::file_size(target), 4000u);

  // Nothing left to remove, and a missing folder is an empty result too.
  EXPECT_EQ(remove_legacy_whisper_models(models), WhisperModelCleanupResult{});
  EXPECT_EQ(remove_legacy_whisper_models(tree.root() / "absent"), WhisperModelCleanupResult{});
}

// Unlike an absent folder, which gives an empty result, a path that exists but cannot be listed is
// an error. The prefix alone is compared, since the rest of the message depends on the system.
TEST(RemoveLegacyWhisperModels, AFileInPlaceOfTheFolderCannotBeRead) {
  ModelTree tree;
  const fs::path not_a_folder = tree.file(tree.root() / "models-file", 10);
  auto cleaned = remove_legacy_whisper_models(not_a_folder);
  ASSERT_FALSE(cleaned);
  EXPECT_TRUE(cleaned.error().starts_with("couldn't read models folder: ")) << cleaned.error();
}

// Two settings are involved: the knob, which belongs to the user, and the program's own key.
// Reconciling may write or erase the second, but in these cases it leaves the first as stored,
// even when its file is gone.
TEST(ReconcileActiveWhisperModel, TheProgramRecordsItsChoiceUnderItsOwnKeyAndLeavesTheKnobAlone) {
  struct Case {
    std::string name;
    std::string knob;              // stored by the user, relative to the tree's root
    bool catalog_in_models;        // a valid catalog model in the models folder
    std::uint64_t knob_file_size;  // 0: the knob's file does not exist
    bool chosen;                   // the program's key names the models folder's model
    std::optional<std::string> result;
  };
  const std::string catalog(kCatalogModel);
  // A knob holds when it names an existing file with the catalog's name and enough bytes.
  // Otherwise the models folder's model is chosen, and without one the result is empty. In the
  // third case the file is long enough but has the wrong name, so the folder's model wins.
  const Case cases[] = {
      {"valid catalog file elsewhere holds", "other/" + catalog, true, kMinModelFileBytes, false, catalog},
      {"deleted file, catalog model present", "gone/" + catalog, true, 0, true, catalog},
      {"not a catalog name", "other/ggml-base.bin", true, kMinModelFileBytes, true, catalog},
      {"deleted file, no catalog model", "gone/" + catalog, false, 0, false, std::nullopt},
      {"too short to be a model", "other/" + catalog, false, 500'000, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelTree tree;
    if (c.catalog_in_models) tree.catalog_model(tree.models());
    // With size 0 no file is created, so the stored knob points at nothing.
    if (c.knob_file_size > 0) tree.file(c.knob, c.knob_file_size);
    tree.store("TOLVANE_WHISPER_CPP_MODEL", (tree.root() / c.knob).string());
    // The program's record of an earlier choice, gone stale.
    tree.store(kChosenModelKey, (tree.root() / "stale" / catalog).string());

    // The result is a file name, not a path, so the first three cases return the same value. The
    // stored keys checked below tell them apart.
    EXPECT_EQ(reconcile_active_whisper_model(tree.sources()), c.result);
    const std::map<std::string, std::string> stored = meeting_settings_snapshot();
    EXPECT_EQ(stored.at("TOLVANE_WHISPER_CPP_MODEL"), (tree.root() / c.knob).string()) << "the user's value stays";
    const auto chosen = stored.find(std::string(kChosenModelKey));
    // The stale record never survives: it is overwritten with the models folder's path when the
    // program chooses, and erased when the knob holds or no model is found.
    if (c.chosen) {
      ASSERT_NE(chosen, stored.end());
      EXPECT_EQ(chosen->second, (tree.models() / catalog).string());
    } else {
      EXPECT_EQ(chosen, stored.end());
    }
  }
}

// One start finds the model in the models folder; a later one has the knob set in the
// environment to another file, which is the one meetings use. A settings file an earlier
// version left with its own choice under the knob's name reads the same way; a value the user
// stored still wins over the environment.
TEST(ReconcileActiveWhisperModel, TheEnvironmentHoldsOverTheProgramsOwnChoice) {
  const std::string catalog(kCatalogModel);
  struct Case {
    std::string name;
    std::optional<std::string> stored_knob;  // relative to the tree's root; "models": the models folder's file
    std::string expected;                    // relative to the tree's root, likewise
  };
  // With nothing stored, or with the models folder's own file stored under the knob, the
  // environment wins. Any other stored path counts as the user's and comes first.
  const Case cases[] = {
      {"the program chose at an earlier start", std::nullopt, "env"},
      {"an earlier version stored its choice under the knob", "models", "env"},
      {"the user stored another file", "user", "user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelTree tree;
    // The three models share one file name and differ only in their folder, so the resolved path,
    // not the returned name, shows which one is used.
    const fs::path in_models = tree.catalog_model(tree.models());
    const fs::path from_env = tree.catalog_model(tree.root() / "env");
    const fs::path from_user = tree.catalog_model(tree.root() / "user");
    auto path_of = [&](const std::string& which) {
      return which == "models" ? in_models : which == "env" ? from_env : from_user;
    };
    if (c.stored_knob) tree.store("TOLVANE_WHISPER_CPP_MODEL", path_of(*c.stored_knob).string());
    // The first start, with no knob in the environment yet. The catalog name comes back in each
    // case, whichever file holds.
    EXPECT_EQ(reconcile_active_whisper_model(tree.sources()), catalog);

    // The later start: the same settings file, the knob now in the environment.
    tree.set_env("TOLVANE_WHISPER_CPP_MODEL", from_env.string());
    EXPECT_EQ(reconcile_active_whisper_model(tree.sources()), catalog);
    // The precedence itself is checked here, because the name returned above would be the same for
    // each of the three files.
    EXPECT_EQ(resolve_whisper_model_path(tree.sources()), path_of(c.expected));
    const std::map<std::string, std::string> stored = meeting_settings_snapshot();
    // In the first case the earlier start had recorded the models folder's path under this key.
    // The second start has to erase it once the knob holds.
    EXPECT_FALSE(stored.contains(std::string(kChosenModelKey))) << "the knob holds; the program chose nothing";
    if (c.expected == "env") {
      // The value stored under the knob in the "models" case is erased, since it would otherwise
      // keep winning over the environment as if the user had set it.
      EXPECT_FALSE(stored.contains("TOLVANE_WHISPER_CPP_MODEL"));
    }
  }
}

// The clean-up spares the catalog model, so the reconciliation after it still finds a model to
// record. The choice goes under the program's own key and the knob stays unset.
TEST(ReclaimOldModels, CleansThenReconciles) {
  ModelTree tree;
  tree.file(tree.models() / "ggml-base.bin", 70);
  tree.catalog_model(tree.models());
  auto cleaned = reclaim_old_models(tree.sources());
  ASSERT_TRUE(cleaned) << cleaned.error();
  EXPECT_EQ(cleaned->removed, (std::vector<RemovedWhisperModelInfo>{{"ggml-base.bin", 70}}));
  EXPECT_EQ(meeting_settings_snapshot().at(std::string(kChosenModelKey)),
            (tree.models() / std::string(kCatalogModel)).string());
  EXPECT_FALSE(meeting_settings_snapshot().contains("TOLVANE_WHISPER_CPP_MODEL"));
}

// One tree passes through several states in turn, and each block builds on the files left by the
// one before.
TEST(InventoryRecords, ListingCatalogSileroAndDictationModel) {
  ModelTree tree;
  EXPECT_TRUE(list_whisper_models(tree.sources()).empty());
  EXPECT_EQ(silero_vad_model_status(tree.sources()), SileroVadModelStatus{});

  // No model in it: listed as incomplete, not active, yet installed for the catalog.
  const fs::path model = tree.file(tree.models() / std::string(kCatalogModel), 500'000);
  EXPECT_EQ(list_whisper_models(tree.sources()),
            (std::vector<WhisperModelInfo>{{std::string(kCatalogModel), model.string(), 500'000, false, true}}));
  // The size in the catalog record is the catalog's own figure, not the 500,000 bytes on disk.
  EXPECT_EQ(whisper_model_catalog(tree.sources()),
            (std::vector<CatalogModel>{{std::string(kCatalogModel), 148'000'000, true}}));
  // The same short file counts as installed for the catalog but as incomplete for dictation, so
  // the two records must not be used in place of each other.
  EXPECT_EQ(dictation_model_status(tree.sources()), (DictationModelStatus{false, 500'000, model.string()}));

  // Replaces the short file under the same name, so the path held in "model" stays valid for the
  // checks that follow.
  tree.catalog_model(tree.models(), 140'000'000);
  EXPECT_EQ(list_whisper_models(tree.sources()),
            (std::vector<WhisperModelInfo>{{std::string(kCatalogModel), model.string(), 140'000'000, true, false}}));
  EXPECT_EQ(dictation_model_status(tree.sources()), (DictationModelStatus{true, 140'000'000, model.string()}));

  const fs::path silero = tree.silero(tree.program_folder() / "models", "ggml-silero-v6.bin", 200'000);
  // The record's name is the file the program would download, while its size and path describe the
  // one found, here a differently named model in the program's folder.
  EXPECT_EQ(silero_vad_model_status(tree.sources()),
            (SileroVadModelStatus{"ggml-silero-v5.1.2.bin", true, 200'000, silero.string()}));
}

// What the models folder's catalog file holds decides, not its size: a real model is usable at
// any size, and a download cut short or a file of something else is listed as incomplete.
TEST(InventoryRecords, TheModelFileIsJudgedByWhatItHolds) {
  const std::string model = testing::tiny_word_model_bytes(11);
  std::string random(15'000'000, '\0');
  // A fixed seed makes the noise the same on each run, so a failure can be repeated.
  std::mt19937 noise(5);
  for (char& byte : random) byte = static_cast<char>(noise());
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // none: no file
    WhisperFileState state;
  };
  // An existing empty file is unusable, not absent. The cuts fall at different depths, inside the
  // header and in the tensors, so a file that begins correctly still has to be complete. The
  // random file is long but holds no model.
  const Case cases[] = {
      {"no file", std::nullopt, WhisperFileState::absent},
      {"a tiny real model", model, WhisperFileState::usable},
      {"the model cut short in its tensors", model.substr(0, model.size() - 4096), WhisperFileState::unusable},
      {"the first 100 KB of a download", model.substr(0, 100'000), WhisperFileState::unusable},
      {"cut inside the header", model.substr(0, 30), WhisperFileState::unusable},
      {"15 MB of random bytes", random, WhisperFileState::unusable},
      {"empty", std::string(), WhisperFileState::unusable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelTree tree;
    const fs::path path = tree.models() / std::string(kCatalogModel);
    if (c.bytes) write_file(path, *c.bytes);
    EXPECT_EQ(whisper_model_file_state(path), c.state);
    const std::vector<WhisperModelInfo> listed = list_whisper_models(tree.sources());
    // With no file there is no listing entry to examine, so the remaining checks are skipped for
    // this case.
    if (!c.bytes) {
      EXPECT_TRUE(listed.empty());
      continue;
    }
    ASSERT_EQ(listed.size(), 1u);
    // The listing gives the real length even for an unusable file; only the incomplete mark sets
    // it apart.
    EXPECT_EQ(listed[0].size_bytes, c.bytes->size());
    EXPECT_EQ(listed[0].incomplete, c.state != WhisperFileState::usable);
    // The model meetings are told of is only ever a usable one.
    tree.set_env("TOLVANE_WHISPER_CPP_MODEL", path.string());
    const std::optional<WhisperModelInfo> named = named_whisper_model(tree.sources());
    if (named) {
      EXPECT_EQ(named->incomplete, c.state != WhisperFileState::usable);
    }
  }
  // A folder of that name is no file.
  ModelTree tree;
  fs::create_directories(tree.models() / std::string(kCatalogModel));
  EXPECT_EQ(whisper_model_file_state(tree.models() / std::string(kCatalogModel)), WhisperFileState::absent);
}

// Unlike the models folder's own file, which is listed even when incomplete, a file named from
// elsewhere is listed only if it exists, has the catalog's name and is long enough.
TEST(InventoryRecords, TheModelTheEnvironmentNamesIsListedWhereverItLies) {
  struct Case {
    std::string name;
    std::string named;                // relative to the tree's root
    std::uint64_t size;               // 0: no such file
    bool catalog_in_models;           // a valid catalog model in the models folder too
    std::vector<std::string> listed;  // the paths listed, relative; the named one is active
  };
  const std::string catalog(kCatalogModel);
  // Spelled out relative to the root so that it can serve as a table entry. It has to match the
  // place of tree.models(), or the case with the folder's own model would test a file outside it.
  const std::string in_models = "data/Glossmere/models/" + catalog;
  // Where two models are listed, the folder's comes first and the named one last; the check of the
  // named model relies on that order. The third case names the folder's own file, which must not
  // appear twice.
  const Case cases[] = {
      {"a model outside the models folder",
       "elsewhere/" + catalog,
       kMinModelFileBytes,
       false,
       {"elsewhere/" + catalog}},
      {"beside a model in the folder, the named one is used",
       "elsewhere/" + catalog,
       kMinModelFileBytes,
       true,
       {in_models, "elsewhere/" + catalog}},
      {"the folder's own model, listed once", in_models, kMinModelFileBytes, false, {in_models}},
      {"too short to be a model", "elsewhere/" + catalog, 500'000, false, {}},
      {"not a catalog name", "elsewhere/ggml-base.bin", kMinModelFileBytes, false, {}},
      {"no such file", "elsewhere/" + catalog, 0, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelTree tree;
    if (c.catalog_in_models) tree.catalog_model(tree.models());
    if (c.size > 0) tree.whisper_model(c.named, c.size);
    tree.set_env("TOLVANE_WHISPER_CPP_MODEL", (tree.root() / c.named).string());

    std::vector<WhisperModelInfo> expected;
    for (const std::string& path : c.listed) {
      const bool named = path == c.named;
      // The named path is the active one. The other entry can only be the folder's model, which
      // the tree creates at the minimum size. Each listed model is complete.
      expected.push_back(WhisperModelInfo{fs::path(path).filename().string(), (tree.root() / path).string(),
                                          named ? c.size : kMinModelFileBytes, named, false});
    }
    EXPECT_EQ(list_whisper_models(tree.sources()), expected);
    const std::optional<WhisperModelInfo> named = named_whisper_model(tree.sources());
    if (c.listed.empty()) {
      EXPECT_EQ(named, std::nullopt);
    } else {
      // Holds for lists of one and of two, because the named model is last in both.
      EXPECT_EQ(named, expected.back());
    }
  }
}

TEST(InstallSileroVadFromResources, CopiesFromTheFirstResourceFolderThatHasOne) {
  support::log::testing::ScopedRecordingLogger logs;
  // The two shipped models differ in content, so the installed bytes show which folder they came
  // from.
  ModelTree tree;
  const std::string first = test_silero::silero_bytes(test_silero::make_silero(1));
  const std::string second = test_silero::silero_bytes(test_silero::make_silero(2));
  // A precondition of the test: a generated model below the minimum length would count as too
  // short, and the checks below would then fail for another reason.
  ASSERT_GE(first.size(), kMinVadFileBytes);
  // The source names differ from the destination's: a shipped model is installed under the fixed
  // v5.1.2 name whatever its own version. The folder order decides, so this v5.0 file is taken
  // although a v6.0 lies in the later folder.
  write_file(tree.program_folder() / "models" / "ggml-silero-v5.0.bin", first);
  write_file(tree.program_folder() / "resources" / "models" / "ggml-silero-v6.0.bin", second);
  const fs::path destination = tree.models() / "ggml-silero-v5.1.2.bin";
  tree.file(destination, 10);  // too short: replaced

  install_silero_vad_from_resources(tree.sources());
  EXPECT_TRUE(read_file(destination) == first);
  EXPECT_TRUE(logs.sink().contains(support::log::Level::Info,
                                   "[meeting_engine] installed bundled Silero VAD → " + destination.string()));

  // A usable model in place stays as it is.
  const std::string usable = test_silero::silero_bytes(test_silero::make_silero(3));
  // These bytes differ from both shipped models, so finding them unchanged after the second call
  // proves that nothing was copied over them.
  write_file(destination, usable);
  install_silero_vad_from_resources(tree.sources());
  EXPECT_TRUE(read_file(destination) == usable);
}

TEST(InstallSileroVadFromResources, AModelThatDoesNotLoadIsReplaced) {
  ModelTree tree;
  const std::string shipped = test_silero::silero_bytes(test_silero::make_silero(1));
  write_file(tree.program_folder() / "models" / "ggml-silero-v5.1.2.bin", shipped);
  const fs::path destination = tree.models() / "ggml-silero-v5.1.2.bin";

  test_silero::SileroFile nan_weights = test_silero::make_silero(4);
  const float nan = std::nanf("");
  // Overwrites one four-byte float at byte 400, the weight with index 100. The file keeps its
  // structure and length, so the value itself has to be examined to reject it.
  std::memcpy(nan_weights.find("_model.decoder.rnn.weight_ih")->data.data() + 4 * 100, &nan, sizeof nan);
  const std::pair<const char*, std::string> cases[] = {
      {"a NaN weight", test_silero::silero_bytes(nan_weights)},
      {"no model at all", std::string(120'000, 'c')},
  };
  // Both cases use the same tree. Writing the bad file replaces the good copy installed by the
  // round before, so each round starts from a model that does not load.
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    support::log::testing::ScopedRecordingLogger logs;
    write_file(destination, bytes);
    install_silero_vad_from_resources(tree.sources());
    EXPECT_TRUE(read_file(destination) == shipped);
    // The warning names the destination, and the replacement is still made: a model that does not
    // load is not an error for the caller.
    EXPECT_TRUE(logs.sink().contains(
        support::log::Level::Warn,
        "[meeting_engine] Silero VAD at " + destination.string() + " does not load; reinstalling it"));
  }
}

// The function returns no value, so the absence of the destination file is what shows that an
// empty program folder is handled quietly.
TEST(InstallSileroVadFromResources, NothingShippedInstallsNothing) {
  ModelTree tree;
  install_silero_vad_from_resources(tree.sources());
  EXPECT_FALSE(fs::exists(tree.models() / "ggml-silero-v5.1.2.bin"));
}

TEST(RemoveOriserveModel, RefusedWhileDictationUsesItOtherwiseDeletesModelAndPart) {
  ModelTree tree;
  // At 2,000 bytes this is no usable model, yet its removal is refused below: the preferences
  // decide, not the state of the file.
  const fs::path model = tree.catalog_model(tree.models(), 2000);
  const fs::path part = tree.file(tree.models() / (std::string(kCatalogModel) + ".part"), 20);
  // The preferences are saved through the same folder provider that the removal gets with its
  // sources, so it reads what the test has stored.
  const core::FolderProvider& folders = tree.sources().folder_provider();
  core::DesktopPrefs prefs;
  prefs.dictation_stt = "local";
  prefs.local_stt_model = "oriserve";
  ASSERT_TRUE(core::save_prefs(folders, prefs));

  auto refused = remove_oriserve_model(tree.sources());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Switch dictation to Cloud Nemotron before removing the active Oriserve model.");
  // A refusal must come before any deletion; otherwise the leftover part could be lost although
  // the call reported an error.
  EXPECT_TRUE(fs::exists(model));
  EXPECT_TRUE(fs::exists(part));

  // Dictation stays local and just the chosen model changes, which is enough to allow the removal.
  // The change has to be saved first, because the function is given the sources and not this
  // object.
  prefs.local_stt_model = "nemotron-q4";
  ASSERT_TRUE(core::save_prefs(folders, prefs));
  ASSERT_TRUE(remove_oriserve_model(tree.sources()));
  EXPECT_FALSE(fs::exists(model));
  EXPECT_FALSE(fs::exists(part));
  // Nothing left: still no error.
  EXPECT_TRUE(remove_oriserve_model(tree.sources()));
}

TEST(DeleteSileroVadModel, RemovesOwnModelAndLeftoverPartOnly) {
  ModelTree tree;
  // A leftover part with no model beside it: the missing model is no error, and the part is still
  // removed.
  const fs::path part = tree.file(tree.models() / "ggml-silero-v5.1.2.bin.part", 30);
  ASSERT_TRUE(delete_silero_vad_model(tree.sources()));
  EXPECT_FALSE(fs::exists(part));

  const fs::path own = tree.silero(tree.models());
  // This copy lies in the program's folder, outside the models folder, so the deletion must not
  // reach it.
  const fs::path shipped = tree.silero(tree.program_folder(), "ggml-silero-v5.0.bin");
  ASSERT_TRUE(delete_silero_vad_model(tree.sources()));
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(shipped));
  // The status still reports an installed model after the deletion, because its search also covers
  // the program's folder.
  EXPECT_TRUE(silero_vad_model_status(tree.sources()).installed);
}

}  // namespace
}  // namespace hesk::meeting
