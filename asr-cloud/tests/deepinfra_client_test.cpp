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
      // Plain http only where nothing crosses a network.
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1/inference/openai/whisper-large-v3-turbo"},
      {"http://127.9.0.1:8080", "http://127.9.0.1:8080/v1/inference/openai/whisper-large-v3-turbo"},
      {"HTTP://LocalHost:81", "HTTP://LocalHost:81/v1/inference/openai/whisper-large-v3-turbo"},
      {"http://[::1]:81", "http://[::1]:81/v1/inference/openai/whisper-large-v3-turbo"},
      {"http://127.0.0.1.speech.example", ""},
      {"http://127.0.0.1@speech.example", ""},
      {"http://128.0.0.1", ""},
      {"http://127.0.0.256", ""},
      {"http://127.0.0", ""},
      {"http://localhost.speech.example", ""},
      {"http://", ""},
      {"ftp://speech.example", ""},
      {"https://", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto made = make_deepinfra_client(services_with("k1", c.endpoint));
    if (c.url.empty()) {
      ASSERT_FALSE(made) << c.endpoint;
      // The installation's address is at fault, not the service's answer.
      EXPECT_EQ(made.error(), refused_address_text(c.endpoint));
      EXPECT_EQ(made.error().find("unreadable"), std::string::npos) << made.error();
    } else {
      ASSERT_TRUE(made) << c.endpoint << ": " << made.error();
      EXPECT_EQ((*made)->inference_url(), c.url);
    }
  }
  EXPECT_EQ(DeepInfraSettings{}.endpoint, "https://api.deepinfra.com");
}

TEST(DeepInfraClient, ARefusedAddressSaysWhichAndWhy) {
  struct Case {
    std::string endpoint;
    std::string text;
  };
  const Case cases[] = {
      {"http://10.1.2.3:8080",
       "The speech service address \"http://10.1.2.3:8080\" was refused: plain http:// is allowed only on this "
       "machine, and the key would cross the network unencrypted — use https:// (TOLVANE_DEEPINFRA_BASE_URL)."},
      {"HTTP://speech.example",
       "The speech service address \"HTTP://speech.example\" was refused: plain http:// is allowed only on this "
       "machine, and the key would cross the network unencrypted — use https:// (TOLVANE_DEEPINFRA_BASE_URL)."},
      {"ftp://speech.example",
       "The speech service address \"ftp://speech.example\" was refused: it must be an https:// address "
       "(TOLVANE_DEEPINFRA_BASE_URL)."},
  };
  for (const Case& c : cases) {
    auto made = make_deepinfra_client(services_with("k1", c.endpoint));
    ASSERT_FALSE(made) << c.endpoint;
    EXPECT_EQ(made.error(), c.text);
  }
}

TEST(DeepInfraClient, SetUpFailureHidesTheAddressCredentials) {
  auto made = make_deepinfra_client(services_with("sk-very-secret", "http://user:pw@speech.example"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().find("sk-very-secret"), std::string::npos);
  EXPECT_EQ(made.error().find("pw"), std::string::npos) << made.error();
}

TEST(DeepInfraSettings, TheInstallationNamesTheAddressAndTheExtraTrust) {
  struct Case {
    const char* name;
    std::optional<std::string> base;
    std::optional<std::string> ca;
    std::string endpoint;  // empty: refused
    std::optional<std::string> ca_file;
  };
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, "https://api.deepinfra.com", std::nullopt},
      {"blanks count as unset", "  ", " \t", "https://api.deepinfra.com", std::nullopt},
      {"trimmed, trailing slashes dropped", " https://speech.example:8443// ", " /etc/ca.pem\n",
       "https://speech.example:8443", "/etc/ca.pem"},
      {"plain http on this machine", "http://127.0.0.1:9000", std::nullopt, "http://127.0.0.1:9000", std::nullopt},
      {"plain http elsewhere", "http://speech.example", "/etc/ca.pem", "", std::nullopt},
      {"no address at all", "speech.example", std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    support::Env env = support::Env::hermetic();
    if (c.base) env.set("TOLVANE_DEEPINFRA_BASE_URL", *c.base);
    if (c.ca) env.set("TOLVANE_DEEPINFRA_CA_FILE", *c.ca);
    auto settings = deepinfra_settings(env);
    if (c.endpoint.empty()) {
      ASSERT_FALSE(settings) << c.name;
      EXPECT_EQ(settings.error().rfind("the speech service address must use https:// (plain http:// only on this "
                                       "machine), not ",
                                       0),
                0u)
          << settings.error();
      continue;
    }
    ASSERT_TRUE(settings) << c.name << ": " << settings.error();
    EXPECT_EQ(settings->endpoint, c.endpoint) << c.name;
    EXPECT_EQ(settings->extra_ca_file, c.ca_file) << c.name;
  }
}

TEST(DeepInfraSettings, ARefusalHidesTheAddressCredentials) {
  support::Env env = support::Env::hermetic();
  env.set("TOLVANE_DEEPINFRA_BASE_URL", "http://user:hunter2@speech.example");
  auto settings = deepinfra_settings(env);
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().find("hunter2"), std::string::npos) << settings.error();
  EXPECT_NE(settings.error().find("speech.example"), std::string::npos) << settings.error();
}

}  // namespace
}  // namespace asr_cloud
