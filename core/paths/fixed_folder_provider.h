#pragma once
// A provider whose folders are plain values, for tests and for tools that choose their own
// folders. An empty member is a folder the system could not name.

#include "core/paths/folder_provider.h"

namespace hesk::core {

struct FixedFolderProvider final : FolderProvider {
  std::optional<std::filesystem::path> local_app_data_folder;
  std::optional<std::filesystem::path> profile_folder;
  std::optional<std::filesystem::path> temp_folder;
  std::optional<std::filesystem::path> executable_file;
  std::optional<std::filesystem::path> working;

  std::optional<std::filesystem::path> local_app_data() const override { return local_app_data_folder; }
  std::optional<std::filesystem::path> profile() const override { return profile_folder; }
  std::optional<std::filesystem::path> temp() const override { return temp_folder; }
  std::optional<std::filesystem::path> executable_path() const override { return executable_file; }
  std::optional<std::filesystem::path> working_folder() const override { return working; }
};

}  // namespace hesk::core
