// Which key, model and address a meeting call is configured with, from the deployment setting,
// the meeting knobs (credential store, file, environment) and DEEPSEEK_API_KEY; and the limits.
#include "desktop/meeting/intelligence/llm_config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "desktop/meeting/intelligence/llm_limits.h"
#include "desktop/meeting/model/tests/meeting_settings_fixture.h"

namespace hesk::meeting {
namespace {

class LlmConfigTest : public testing::MeetingSettingsFixture {
 protected:
  support::Env env_with(const std::map<std::string, std::string>& vars) {
    support::Env env = support::Env::hermetic();
    for (const auto& [name, value] : vars) env.set(name, value);
    use(env);
    return env;
  }
};

TEST_F(LlmConfigTest, KeyAndModelComeFromTheirSourcesInOrder) {
  struct Side {
    std::string key;  // empty: the configuration fails for want of a key
    bool deployment;
    std::string model;
  };
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> credentials;
    Side minutes;  // meeting_ai_provider_config
    Side cleanup;  // resolve_cleanup_provider
  };
  const Case cases[] = {
      {"the deployment key wins over DEEPSEEK_API_KEY",
       {{"TOLVANE_DEPLOYMENT_DEEPSEEK_API_KEY", " dk-1 "},
        {"DEEPSEEK_API_KEY", "ds-1"},
        {"TOLVANE_MEETING_AI_API_KEY", "ai-1"}},
       {},
       {"dk-1", true, "deepseek-v4-pro"},
       {"dk-1", true, "deepseek-v4-pro"}},
      {"only the clean-up key and DEEPSEEK_API_KEY",
       {{"TOLVANE_MEETING_CLEANUP_API_KEY", "cl-1"}, {"DEEPSEEK_API_KEY", "ds-1"}},
       {},
       {"cl-1", false, "deepseek-v4-pro"},
       {"cl-1", false, "deepseek-v4-pro"}},
      {"the minutes key is not the clean-up's",
       {{"TOLVANE_MEETING_AI_API_KEY", "ai-1"}, {"TOLVANE_MEETING_AI_MODEL", "m-ai"}},
       {},
       {"ai-1", false, "m-ai"},
       {"", false, ""}},
      {"keys of spaces count as unset",
       {{"TOLVANE_DEPLOYMENT_DEEPSEEK_API_KEY", "   "},
        {"TOLVANE_MEETING_AI_API_KEY", " "},
        {"TOLVANE_MEETING_CLEANUP_API_KEY", "\t"},
        {"DEEPSEEK_API_KEY", "ds-2"}},
       {},
       {"ds-2", false, "deepseek-v4-pro"},
       {"ds-2", false, "deepseek-v4-pro"}},
      {"a key in the credential store, and both model knobs",
       {{"TOLVANE_MEETING_AI_API_KEY", "env-ai"},
        {"DEEPSEEK_API_KEY", "ds-3"},
        {"TOLVANE_MEETING_AI_MODEL", " m-ai "},
        {"TOLVANE_MEETING_CLEANUP_MODEL", "m-clean"}},
       {{"TOLVANE_MEETING_AI_API_KEY", "cred-ai"}},
       {"cred-ai", false, "m-ai"},
       {"ds-3", false, "m-clean"}},
      {"the clean-up model is the fallback of the minutes model",
       {{"DEEPSEEK_API_KEY", "ds-4"}, {"TOLVANE_MEETING_CLEANUP_MODEL", "m-clean"}},
       {},
       {"ds-4", false, "m-clean"},
       {"ds-4", false, "m-clean"}},
      {"no key anywhere", {{"TOLVANE_MEETING_AI_MODEL", "m-ai"}}, {}, {"", false, ""}, {"", false, ""}},
  };
  for (const Case& c : cases) {
    support::Env env = env_with(c.env);
    credentials = std::make_shared<platform::FakeCredentialStore>();
    for (const auto& [name, value] : c.credentials) ASSERT_TRUE(credentials->set(name, value));
    use(env);
    const std::pair<const Side&, support::Result<MeetingLlmConfig>> sides[] = {
        {c.minutes, meeting_ai_provider_config(env)}, {c.cleanup, resolve_cleanup_provider(env)}};
    for (const auto& [side, config] : sides) {
      if (side.key.empty()) {
        ASSERT_FALSE(config) << c.what;
        EXPECT_EQ(config.error(), kNoMeetingKeyError) << c.what;
        EXPECT_NE(config.error().find("_API_KEY"), std::string::npos);
        continue;
      }
      ASSERT_TRUE(config) << c.what << ": " << config.error();
      EXPECT_EQ(*config, (MeetingLlmConfig{"deepseek", "https://api.deepseek.com/chat/completions", "Authorization",
                                           "Bearer " + side.key, side.model, side.deployment}))
          << c.what;
    }
  }
}

TEST_F(LlmConfigTest, TheProviderAddressIsAnInstallationSettingOverTls) {
  struct Case {
    const char* base;
    std::optional<std::string> endpoint;  // none: refused
  };
  const Case cases[] = {
      {"https://llm.example.test/v1/", "https://llm.example.test/v1/chat/completions"},
      {"  ", "https://api.deepseek.com/chat/completions"},
      {"http://127.0.0.1:4100", "http://127.0.0.1:4100/chat/completions"},
      {"http://localhost:4100/", "http://localhost:4100/chat/completions"},
      {"http://llm.example.test", std::nullopt},
      {"http://user:secret@llm.example.test", std::nullopt},
  };
  for (const Case& c : cases) {
    support::Env env = env_with({{"DEEPSEEK_API_KEY", "ds-1"}, {"TOLVANE_DEEPSEEK_BASE_URL", c.base}});
    auto config = meeting_ai_provider_config(env);
    if (c.endpoint) {
      ASSERT_TRUE(config) << c.base << ": " << config.error();
      EXPECT_EQ(config->endpoint_url, *c.endpoint);
      continue;
    }
    ASSERT_FALSE(config) << c.base;
    EXPECT_EQ(config.error().rfind("meeting AI provider address must use https://", 0), 0u) << config.error();
    EXPECT_EQ(config.error().find("secret"), std::string::npos) << config.error();
    EXPECT_EQ(config.error().find("ds-1"), std::string::npos) << config.error();
  }
  // A page's meeting setting cannot move the address, as it could send the key elsewhere.
  EXPECT_FALSE(update_meeting_setting("TOLVANE_DEEPSEEK_BASE_URL", "http://127.0.0.1:1"));
}

TEST_F(LlmConfigTest, LimitsReadTheirKnobsWithDefaults) {
  struct Case {
    std::map<std::string, std::string> env;
    std::uint64_t timeout_secs;
    std::uint64_t max_tokens;
    bool verify;
  };
  const Case cases[] = {
      {{}, 60, 8192, true},
      {{{"TOLVANE_MEETING_CHAT_TIMEOUT_SECS", " 30 "},
        {"TOLVANE_MEETING_AI_MAX_TOKENS", "4096"},
        {"TOLVANE_MEETING_AI_VERIFY", "OFF"}},
       30,
       4096,
       false},
      {{{"TOLVANE_MEETING_CHAT_TIMEOUT_SECS", "0"},
        {"TOLVANE_MEETING_AI_MAX_TOKENS", "-5"},
        {"TOLVANE_MEETING_AI_VERIFY", "maybe"}},
       60,
       8192,
       true},
  };
  for (const Case& c : cases) {
    env_with(c.env);
    EXPECT_EQ(meeting_chat_timeout_secs(), c.timeout_secs);
    EXPECT_EQ(meeting_ai_max_tokens(), c.max_tokens);
    EXPECT_EQ(meeting_ai_verify_enabled(), c.verify);
  }
}

}  // namespace
}  // namespace hesk::meeting
