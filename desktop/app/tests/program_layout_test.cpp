// Where the build put the program and what it starts: the searches the program runs from its own
// file find this tree's helpers beside it and look for shipped models in the resource folder the
// install has beside bin/. And the local files the pages may load: the configuration's scope.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/paths/file_owner.h"
#include "core/paths/fixed_folder_provider.h"
#include "desktop/app/asset_scope.h"
#include "desktop/backend_client/backend_search.h"
#include "desktop/meeting/engine/models/asr_sources.h"
#include "desktop/meeting/engine/models/whisper_tool_search.h"
#include "desktop/stt/gpu_worker_client.h"
#include "support/base/env.h"

namespace hesk::app {
namespace {

namespace fs = std::filesystem;

// The searches get the built program's real path but a data folder under the temp directory and a
// hermetic environment, so whatever they find comes from the build tree and not from tools or
// models installed on the machine.
meeting::MeetingAsrSources sources_of_the_built_program() {
  auto folders = std::make_shared<core::FixedFolderProvider>();
  folders->executable_file = fs::path(HESK_DESKTOP_EXE);
  folders->local_app_data_folder = fs::temp_directory_path() / "hesk-layout-no-data";
  meeting::MeetingAsrSources sources;
  sources.folders = folders;
  // Nothing of the machine's: no tool named by the environment, nothing on PATH.
  sources.env = support::Env::hermetic();
  return sources;
}

TEST(ProgramLayout, TheHelpersTheProgramStartsAreFoundBesideItsFile) {
  const meeting::MeetingAsrSources sources = sources_of_the_built_program();
  // The paths in capitals are supplied by the build. This check ties the program to its folder
  // first, so a wrong layout shows up here and not only as a helper that can't be found.
  EXPECT_EQ(fs::path(HESK_DESKTOP_EXE).parent_path(), fs::path(TOLVANE_PROGRAM_DIR));
  EXPECT_EQ(meeting::find_whisper_tool(sources), std::optional<fs::path>(fs::path(WHISPER_CLI_PATH)));
  auto worker = stt::find_worker_executable(HESK_DESKTOP_EXE, core::current_owner());
  ASSERT_TRUE(worker) << worker.error();
  EXPECT_EQ(*worker, fs::path(TOLVANE_ASR_GPU_PATH));
  // The search above could also succeed from a later candidate, so the order is checked
  // separately.
  EXPECT_EQ(stt::worker_candidates(HESK_DESKTOP_EXE).front(), fs::path(TOLVANE_ASR_GPU_PATH))
      << "the worker beside the program is the first place looked at";
}

TEST(ProgramLayout, ShippedModelsAreLookedForInTheResourceFolderBesideBin) {
  const std::vector<fs::path> folders = meeting::resource_model_dirs(sources_of_the_built_program());
  // Normalising works on the text alone and needs no folder on disk. It lets a path such as
  // a/bin/../models equal a/models, so both sides are normalised before comparing.
  const fs::path shipped = fs::path(TOLVANE_RESOURCE_MODEL_DIR).lexically_normal();
  EXPECT_TRUE(std::any_of(folders.begin(), folders.end(),
                          [&](const fs::path& folder) { return folder.lexically_normal() == shipped; }))
      << "no resource folder is " << shipped;
}

TEST(ProgramAssetScope, TheConfiguredPatternBecomesTheAppDataFolderAndAnythingElseServesNothing) {
  core::FixedFolderProvider folders;
  folders.local_app_data_folder = "/home/u/.local/share";
  struct Case {
    const char* name;
    bool enabled;
    std::vector<std::string> patterns;
    std::optional<fs::path> root;
  };
  const Case cases[] = {
      {"the program's scope", true, {"$LOCALDATA/Glossmere/**"}, fs::path("/home/u/.local/share/Glossmere")},
      {"the protocol off", false, {"$LOCALDATA/Glossmere/**"}, std::nullopt},
      {"no pattern", true, {}, std::nullopt},
      {"two patterns", true, {"$LOCALDATA/Glossmere/**", "$LOCALDATA/Other/**"}, std::nullopt},
      {"the whole data folder", true, {"$LOCALDATA/**"}, std::nullopt},
      {"a climb out of it", true, {"$LOCALDATA/../**"}, std::nullopt},
      {"a nested wildcard", true, {"$LOCALDATA/Glo*/**"}, std::nullopt},
      {"another base folder", true, {"$HOME/Glossmere/**"}, std::nullopt},
      {"files of one level only", true, {"$LOCALDATA/Glossmere/*"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::SecurityConfig security;
    security.asset_protocol_enabled = c.enabled;
    security.asset_protocol_scope = c.patterns;
    std::optional<config::LocalAssetScope> scope = program_asset_scope(security, folders);
    // A mismatch ends the test here, so the root below is compared only when both the scope and
    // the expected path exist.
    ASSERT_EQ(scope.has_value(), c.root.has_value());
    if (scope) {
      EXPECT_EQ(scope->root(), *c.root);
    }
  }
  // The program's own configuration is the first case's.
  auto scope = program_asset_scope(config::app_config().security, folders);
  // Checking the real configuration as well makes an edit to its pattern fail here, even if the
  // cases above still pass.
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->root(), fs::path("/home/u/.local/share/Glossmere"));

  // A provider with no folder set leaves $LOCALDATA without a value, and the result is no scope
  // rather than a root built from an empty path.
  core::FixedFolderProvider unknown;
  EXPECT_FALSE(program_asset_scope(config::app_config().security, unknown)) << "no data folder, no files";
  // With only the profile folder known, the data folder is derived from it: /home/v gives
  // /home/v/.local/share, and the configured folder follows.
  unknown.profile_folder = "/home/v";
  scope = program_asset_scope(config::app_config().security, unknown);
  ASSERT_TRUE(scope) << "the home's data folder, as the app-data folder finds it";
  EXPECT_EQ(scope->root(), fs::path("/home/v/.local/share/Glossmere"));
}

}  // namespace
}  // namespace hesk::app
