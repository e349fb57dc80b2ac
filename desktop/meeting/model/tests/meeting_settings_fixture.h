#pragma once
// For the meeting settings tests: the process's store made afresh for each test over a temporary
// app-data folder, an environment of the test's own and a fake credential store.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/model/meeting_settings.h"
#include "platform/credentials/fake/fake_credential_store.h"
#include "support/base/env.h"

namespace hesk::meeting::testing {

class MeetingSettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.ok());
    folders->local_app_data_folder = temp.path();
    std::filesystem::create_directories(app_data());
    use(support::Env::hermetic());
  }
  void TearDown() override { reset_meeting_settings_for_tests({}); }

  // A fresh store, not loaded yet, over `env` and the fake credential store.
  void use(support::Env env) { reset_meeting_settings_for_tests({folders, std::move(env), credentials}); }
  // The same with `store` (none: no credential store at all).
  void use(support::Env env, std::shared_ptr<platform::CredentialStore> store) {
    reset_meeting_settings_for_tests({folders, std::move(env), std::move(store)});
  }

  std::filesystem::path app_data() const { return temp.path() / "Glossmere"; }
  std::filesystem::path settings_file() const { return app_data() / kMeetingSettingsFileName; }
  std::string settings_text() const { return core::testing::read_file_or_missing(settings_file()); }
  void write_settings(std::string_view text) const {
    std::ofstream(settings_file(), std::ios::binary | std::ios::trunc) << text;
  }

  core::testing::TempFolder temp;
  std::shared_ptr<core::FixedFolderProvider> folders = std::make_shared<core::FixedFolderProvider>();
  std::shared_ptr<platform::FakeCredentialStore> credentials = std::make_shared<platform::FakeCredentialStore>();
};

}  // namespace hesk::meeting::testing
