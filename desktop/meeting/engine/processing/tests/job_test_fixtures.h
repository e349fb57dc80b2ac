#pragma once
// For the job tests: meeting settings of the test's own (a fresh store over a private app-data
// folder and an empty environment), and the fake language-model provider with the environment
// that points the meeting calls at it, on a clock of their own that never needs to move.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/paths/app_paths.h"
#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/intelligence/llm_config.h"
#include "desktop/meeting/intelligence/meeting_llm_call.h"
#include "desktop/meeting/model/meeting_settings.h"
#include "support/base/env.h"
#include "support/time/manual_clock.h"
#include "testing/fake_llm_server/fake_llm_server.h"

namespace hesk::meeting::testing {

inline constexpr std::string_view kJobTestKey = "dk-job-test-41";

// Minutes the summary step accepts.
inline constexpr std::string_view kMinutesReply =
    R"({"title": "Weekly sync", "tags": ["planning"], "summary": "We met.", "action_items": [], "decisions": []})";

class PrivateMeetingSettings {
 public:
  PrivateMeetingSettings() {
    EXPECT_TRUE(temp_.ok());
    folders->local_app_data_folder = temp_.path();
    folders->profile_folder = temp_.path();
    folders->executable_file = temp_.path() / "app" / "hesk_desktop";
    std::filesystem::create_directories(core::app_data_dir(*folders));
    reset_meeting_settings_for_tests({folders, support::Env::hermetic(), nullptr});
  }
  ~PrivateMeetingSettings() { reset_meeting_settings_for_tests(parked()); }
  PrivateMeetingSettings(const PrivateMeetingSettings&) = delete;
  PrivateMeetingSettings& operator=(const PrivateMeetingSettings&) = delete;

  void set(std::string_view knob, std::string_view value) {
    auto stored = update_meeting_setting(knob, value);
    ASSERT_TRUE(stored.has_value()) << stored.error();
  }

  std::shared_ptr<core::FixedFolderProvider> folders = std::make_shared<core::FixedFolderProvider>();

 private:
  // Between tests the store stays over a private folder too, never the user's.
  static MeetingSettingsSources parked() {
    // Removed when the process ends, so no run leaves it in the temporary folder.
    static core::testing::TempFolder folder;
    auto folders = std::make_shared<core::FixedFolderProvider>();
    folders->local_app_data_folder = folder.path();
    return MeetingSettingsSources{folders, support::Env::hermetic(), nullptr};
  }

  core::testing::TempFolder temp_;
};

class FakeMeetingProvider {
 public:
  // The calls' services, with the deployment key unless `with_key` is false.
  MeetingLlmServices services(bool with_key = true) const {
    support::Env env = support::Env::hermetic();
    if (with_key) env.set(std::string(kDeploymentKeyVariable), std::string(kJobTestKey));
    env.set(std::string(kProviderBaseUrlVariable), provider.base_url());
    return MeetingLlmServices{clock, std::make_shared<const support::Env>(std::move(env))};
  }
  std::vector<test_llm::LlmRequest> requests_of(test_llm::Route route) const {
    std::vector<test_llm::LlmRequest> out;
    for (test_llm::LlmRequest& request : provider.requests()) {
      if (request.route == route) out.push_back(std::move(request));
    }
    return out;
  }

  mutable test_llm::FakeLlmServer provider;
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
};

}  // namespace hesk::meeting::testing
