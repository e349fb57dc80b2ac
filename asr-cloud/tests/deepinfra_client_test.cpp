#include <gtest/gtest.h>

#include "asr-cloud/deepinfra.h"
#include "support/time/manual_clock.h"

namespace asr_cloud {
namespace {

const std::string kKeyMissing =
    "Speech service unavailable — no DeepInfra key is configured (set DEEPINFRA_API_KEY in the "
    "environment or in a .env file).";

CloudSpeechServices services_with(std::optional<std::string> key, std::string endpoint = "https://speech.test") {
  support::Env env = support::Env::hermetic();
  if (key) env.set("DEEPINFRA_API_KEY", *key);
  return {std::make_shared<support::ManualClock>(), std::make_shared<const support::Env>(env),
          DeepInfraSettings{std::move(endpoint), std::nullopt}};
}

TEST(CloudSpeechKey, TrimmedAndNeverBlank) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"blanks only", " \t\n ", std::nullopt},
      {"not valid unicode", std::string("key\xff"), std::nullopt},
      {"surrounded by blanks", "  abc123 \n", "abc123"},
      {"inner blank kept", "ab c", "ab c"},
  };
  for (const Case& c : cases) {
    support::Env env = support::Env::hermetic();
    if (c.value) env.set("DEEPINFRA_API_KEY", *c.value);
    EXPECT_EQ(cloud_speech_key(env), c.key) << c.name;
  }
}

TEST(DeepInfraClientCell, BlankKeyGivesTheKeyMissingSentenceAndStoresNothing) {
  DeepInfraClientCell cell;
  auto first = cell.get_or_create(services_with("   "));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), kKeyMissing);
  EXPECT_EQ(cell.get(), nullptr);

  // The next call reads the environment again.
  auto second = cell.get_or_create(services_with("k1"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(cell.get(), *second);
}

TEST(DeepInfraClientCell, TheFirstStoredClientIsKept) {
  DeepInfraClientCell cell;
  auto first = cell.get_or_create(services_with("k1", "https://one.test"));
  ASSERT_TRUE(first);
  // Later calls get the stored client, whatever they bring (even no key).
  auto later = cell.get_or_create(services_with(std::nullopt, "https://two.test"));
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, *first);
  EXPECT_EQ((*later)->inference_url(), "https://one.test/v1/inference/openai/whisper-large-v3-turbo");
}

TEST(DeepInfraClient, TheAddressIsASettingAndMustBeHttps) {
  struct Case {
    std::string endpoint;
    std::string url;  // empty: refused
  };
  const Case cases[] = {
      {"https://api.deepinfra.com", "https://api.deepinfra.com/v1/inference/openai/whisper-large-v3-turbo"},
      {"https://127.0.0.1:8443/", "https://127.0.0.1:8443/v1/inference/openai/whisper-large-v3-turbo"},
      {"HTTPS://Speech.Example", "HTTPS://Speech.Example/v1/inference/openai/whisper-large-v3-turbo"},
      {"http://speech.example", ""},
      {"ftp://speech.example", ""},
      {"https://", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto made = make_deepinfra_client(services_with("k1", c.endpoint));
    if (c.url.empty()) {
      ASSERT_FALSE(made) << c.endpoint;
      EXPECT_EQ(made.error().rfind("The speech service returned an unreadable response: couldn't "
                                   "initialize the DeepInfra client: ",
                                   0),
                0u)
          << made.error();
    } else {
      ASSERT_TRUE(made) << c.endpoint << ": " << made.error();
      EXPECT_EQ((*made)->inference_url(), c.url);
    }
  }
  EXPECT_EQ(DeepInfraSettings{}.endpoint, "https://api.deepinfra.com");
}

TEST(DeepInfraClient, SetUpFailureHidesTheAddressCredentials) {
  auto made = make_deepinfra_client(services_with("sk-very-secret", "http://user:pw@speech.example"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().find("sk-very-secret"), std::string::npos);
  EXPECT_EQ(made.error().find("pw"), std::string::npos) << made.error();
}

}  // namespace
}  // namespace asr_cloud
