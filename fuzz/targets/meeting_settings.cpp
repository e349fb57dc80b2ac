// The meeting settings file, loaded as the store loads it at its first use, then every knob it
// holds read through the typed readers.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/paths/fixed_folder_provider.h"
#include "desktop/meeting/model/meeting_setting_readers.h"
#include "desktop/meeting/model/meeting_settings.h"
#include "fuzz/fuzz_support.h"
#include "support/base/env.h"

namespace {

struct AppData {
  tolvane_fuzz::ScratchFolder root;
  std::shared_ptr<hesk::core::FixedFolderProvider> folders = std::make_shared<hesk::core::FixedFolderProvider>();

  AppData() { folders->local_app_data_folder = root.path(); }
};

}  // namespace

FUZZ_ENTRY(meeting_settings)(const std::uint8_t* data, std::size_t size) {
  static AppData app_data;
  // A fresh store over this folder and an empty environment, loaded by the first lookup below.
  hesk::meeting::reset_meeting_settings_for_tests({app_data.folders, support::Env::hermetic(), nullptr});
  const std::filesystem::path file = hesk::meeting::meeting_settings_path();
  std::filesystem::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good());
  }
  for (const auto& [key, value] : hesk::meeting::meeting_settings_snapshot()) {
    (void)hesk::meeting::meeting_setting(key);
    (void)hesk::meeting::meeting_setting_f32(key, 0.0f);
    (void)hesk::meeting::meeting_setting_bool(key, false);
    (void)hesk::meeting::meeting_setting_i32(key, 0, -1);
    (void)hesk::meeting::meeting_setting_u64(key, 0);
  }
  return 0;
}
