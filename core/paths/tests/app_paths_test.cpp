/*
 * Checks how the data, log and model paths are built from whichever known folders exist. A fixed
 * provider supplies the folders, so the results don't depend on the machine and nothing is created
 * on disk. Paths are compared as whole strings.
 */
#include <gtest/gtest.h>

#include "core/paths/app_paths.h"
#include "core/paths/fixed_folder_provider.h"

namespace hesk::core {
namespace {

TEST(AppPaths, FallBackThroughTheKnownFolders) {
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> local;
    std::optional<std::filesystem::path> profile;
    std::optional<std::filesystem::path> temp;
    std::string app_data;
    std::string logs;
  };
  // Data and logs fall back differently: without a local folder, data goes below the profile's
  // .local/share while logs go to temp, even though a profile is known. With no folder at all,
  // both become relative to the working folder.
  const Case cases[] = {
      {"local data folder first", "/data", "/home/u", "/tmp", "/data/Glossmere", "/data/Tolvane/logs"},
      {"no local folder: profile for data, temp for logs", std::nullopt, "/home/u", "/tmp",
       "/home/u/.local/share/Glossmere", "/tmp/Tolvane/logs"},
      {"only temp", std::nullopt, std::nullopt, "/var/tmp", "/var/tmp/Glossmere", "/var/tmp/Tolvane/logs"},
      {"nothing known", std::nullopt, std::nullopt, std::nullopt, "./Glossmere", "./Tolvane/logs"},
  };
  for (const Case& c : cases) {
    FixedFolderProvider folders;
    folders.local_app_data_folder = c.local;
    folders.profile_folder = c.profile;
    folders.temp_folder = c.temp;
    EXPECT_EQ(app_data_dir(folders).string(), c.app_data) << c.name;
    EXPECT_EQ(logs_dir(folders).string(), c.logs) << c.name;
  }
}

TEST(AppPaths, ModelLivesUnderAppData) {
  FixedFolderProvider folders;
  folders.local_app_data_folder = "/data";
  EXPECT_EQ(hinglish_model_path(folders).string(), "/data/Glossmere/models/ggml-oriserve-hinglish-fp16.bin");
}

}  // namespace
}  // namespace hesk::core
