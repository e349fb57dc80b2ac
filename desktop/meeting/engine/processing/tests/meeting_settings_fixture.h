#pragma once
// The meeting settings store of a test binary: over a private app-data folder and an empty
// environment, installed once, so knobs are set with update_meeting_setting and never come from
// the machine.

#include <filesystem>
#include <memory>

#include "core/paths/app_paths.h"
#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/model/meeting_settings.h"

namespace hesk::meeting::testing {

inline void use_private_meeting_settings() {
  // A static, not a leaked pointer: the folder goes with the process instead of staying behind.
  static core::testing::TempFolder folder;
  static const bool installed = [] {
    auto folders = std::make_shared<core::FixedFolderProvider>();
    folders->local_app_data_folder = folder.path();
    folders->profile_folder = folder.path();
    std::filesystem::create_directories(core::app_data_dir(*folders));
    (void)install_meeting_settings(MeetingSettingsSources{folders, support::Env::hermetic(), nullptr});
    return true;
  }();
  (void)installed;
}

}  // namespace hesk::meeting::testing
