#pragma once
// A private application-data folder for the speech tests, with helpers to store preferences and
// to place model files of a chosen length (sparse, so the real sizes cost nothing).

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/paths/app_paths.h"
#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "core/prefs/prefs_file.h"

namespace hesk::stt::testing {

class SttFolder {
 public:
  SttFolder() { folders.local_app_data_folder = temp.path(); }

  std::filesystem::path app_data() const { return core::app_data_dir(folders); }
  std::filesystem::path prefs_file() const { return core::prefs_path(folders); }

  void store_prefs(std::string dictation_stt, std::string local_stt_model,
                   std::optional<std::string> override_key = std::nullopt) const {
    core::DesktopPrefs prefs;
    prefs.dictation_stt = std::move(dictation_stt);
    prefs.local_stt_model = std::move(local_stt_model);
    prefs.local_stt_compat_override = std::move(override_key);
    auto saved = core::save_prefs(folders, prefs);
    if (!saved) ADD_FAILURE() << saved.error();
  }

  // A file of `size` bytes at `name` in the models folder.
  std::filesystem::path place_model(const std::string& name, std::uintmax_t size) const {
    std::filesystem::path file = temp.write(relative_model(name), "");
    std::filesystem::resize_file(file, size);
    return file;
  }
  std::filesystem::path model_path(const std::string& name) const { return app_data() / "models" / name; }

  core::testing::TempFolder temp;
  core::FixedFolderProvider folders;

 private:
  std::filesystem::path relative_model(const std::string& name) const {
    return std::filesystem::relative(model_path(name), temp.path());
  }
};

}  // namespace hesk::stt::testing
