// Start-up on a machine without a display, a sound server, an accessibility bus or a credential
// store: each layer
// is a stand-in that says what is missing, one line each, and the program goes on.
#include "desktop/app/platform_layers.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/app/cloud_speech.h"
#include "desktop/shell/events/voice_events.h"
#include "support/log/testing/recording_sink.h"
#include "support/time/manual_clock.h"

namespace hesk::app {
namespace {

using support::log::Level;

// The probe's last three fields name a part as missing and give the reason. Its first field, for
// the display, is left empty, so that reason has to come from the environment, which here holds no
// DISPLAY. Each check then looks for the given reason inside the error of the layer that needed
// the part.
TEST(PlatformLayers, EachMissingSystemPartGivesOneLineAndAStandInThatSaysWhy) {
  // The recorder has to be in place before the layers are connected, or a warning raised while
  // connecting would escape the counts at the end.
  support::log::testing::ScopedRecordingLogger logs;
  auto clock = std::make_shared<support::ManualClock>();
  // No DISPLAY in the environment; the sound server and the bus are named missing.
  PlatformLayers layers =
      connect_platform_layers(support::Env::hermetic(), clock,
                              PlatformProbe{std::nullopt, "could not connect to the PulseAudio server",
                                            "no session bus", "no Secret Service on the session bus"});

  // One missing display reaches three layers: the keyboard hook, the key injection and the
  // clipboard. Each words its own error around the same reason.
  auto hook = layers.key_source->install();
  ASSERT_FALSE(hook);
  EXPECT_EQ(hook.error(), "the keyboard hook is unavailable: DISPLAY is not set");
  const platform::KeyEvent key{};
  EXPECT_EQ(layers.input->inject(std::span(&key, 1)), 0u);
  auto clipboard = layers.clipboard->open();
  ASSERT_FALSE(clipboard);
  EXPECT_EQ(clipboard.error(), "the clipboard is unavailable: DISPLAY is not set");
  auto microphone = layers.audio->default_input_device();
  ASSERT_FALSE(microphone);
  EXPECT_EQ(microphone.error(), "no microphone is available: could not connect to the PulseAudio server");
  // System audio fails for the same reason as the microphone, since both depend on the sound
  // server, but the error names a different function.
  auto system_audio = layers.loopback->default_playback_endpoint();
  ASSERT_FALSE(system_audio);
  EXPECT_EQ(system_audio.error(), "system audio capture is unavailable: could not connect to the PulseAudio server");
  EXPECT_FALSE(layers.accessibility->connect());
  // The worker is still created when the accessibility service cannot connect, so callers don't
  // have to handle a null one.
  ASSERT_TRUE(layers.uia_worker);
  const std::string no_store = "credential store is unavailable: no Secret Service on the session bus";
  // A lookup has three outcomes: a value, an empty optional or an error. Comparing the whole
  // result proves that a missing store is an error and can't be mistaken for a key that was never
  // saved.
  EXPECT_EQ(layers.credentials->get("OPENAI_API_KEY"),
            support::Result<std::optional<std::string>>(std::unexpected(no_store)));
  // The value is a distinctive text so that the search through the log lines below can recognise
  // it if it leaks.
  EXPECT_EQ(layers.credentials->set("OPENAI_API_KEY", "sk-kept-nowhere"),
            support::Result<void>(std::unexpected(no_store)));
  EXPECT_EQ(layers.credentials->remove("OPENAI_API_KEY"), support::Result<void>(std::unexpected(no_store)));

  // The counts run after every layer has been used, so they also show that the failed calls above
  // did not repeat a warning.
  EXPECT_EQ(logs.sink().count(Level::Warn, "[platform] no X display (DISPLAY is not set)"), 1u);
  EXPECT_EQ(logs.sink().count(Level::Warn, "[platform] no microphone host: could not connect"), 1u);
  EXPECT_EQ(logs.sink().count(Level::Warn, "[platform] no accessibility service: no session bus"), 1u);
  EXPECT_EQ(logs.sink().count(Level::Warn, "[platform] credential store is unavailable: no Secret Service"), 1u);
  // Four lines cover more than four failing layers: the display's three share one line, the
  // microphone and system audio share another, and accessibility and the credential store have one
  // each.
  EXPECT_EQ(logs.sink().events().size(), 4u) << "one line per missing part";
  for (const std::string& line : logs.sink().lines()) EXPECT_EQ(line.find("sk-kept-nowhere"), std::string::npos);
}

TEST(PlatformLayers, AnUnopenableDisplayIsNamedInTheLine) {
  support::log::testing::ScopedRecordingLogger logs;
  support::Env env = support::Env::hermetic();
  // DISPLAY is set this time, so the reason can't be that it is missing. The test relies on no X
  // server answering at this display number.
  env.set("DISPLAY", ":999");
  PlatformLayers layers = connect_platform_layers(env, std::make_shared<support::ManualClock>(),
                                                  PlatformProbe{std::nullopt, "none", "none", "none"});
  auto hook = layers.key_source->install();
  ASSERT_FALSE(hook);
  EXPECT_NE(hook.error().find(":999"), std::string::npos) << hook.error();
  EXPECT_EQ(logs.sink().count(Level::Warn, "[platform] no X display ("), 1u);
}

TEST(PlatformLayers, WithoutASessionBusTheCredentialStoreIsTheStandIn) {
  support::log::testing::ScopedRecordingLogger logs;
  // A hermetic environment names no session bus.
  PlatformLayers layers = connect_platform_layers(support::Env::hermetic(), std::make_shared<support::ManualClock>(),
                                                  PlatformProbe{"none", "none", "none", std::nullopt});
  // The empty probe field is now the credential store's, so its reason is worked out from the
  // environment instead of being handed in.
  auto got = layers.credentials->get("OPENAI_API_KEY");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "credential store is unavailable: no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
  EXPECT_EQ(logs.sink().count(Level::Warn, "[platform] credential store is unavailable: no session bus"), 1u);
}

TEST(CloudSpeechSettings, AreFilledForTheClientAndAMissingKeyIsSaidOnce) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::size_t lines;
  };
  // A key of two spaces counts as missing and gives the same single warning as no key at all. Only
  // the third case should stay silent.
  const Case cases[] = {{"no key", std::nullopt, 1}, {"blank key", "  ", 1}, {"a key", "secret-key", 0}};
  for (const Case& c : cases) {
    // A fresh recorder for each case keeps one case's warning out of the next one's count.
    support::log::testing::ScopedRecordingLogger logs;
    auto env = std::make_shared<support::Env>(support::Env::hermetic());
    if (c.key) env->set("DEEPINFRA_API_KEY", *c.key);
    auto clock = std::make_shared<support::ManualClock>();
    asr_cloud::CloudSpeechServices services = cloud_speech_services(env, clock);
    // These compare shared pointers, so the services must hold the very environment and clock
    // passed in, not copies.
    EXPECT_EQ(services.env, env) << c.name;
    EXPECT_EQ(services.clock, clock) << c.name;
    EXPECT_EQ(services.settings.endpoint, asr_cloud::kDefaultDeepInfraEndpoint) << c.name;
    EXPECT_EQ(logs.sink().count(Level::Warn, "[stt] DEEPINFRA_API_KEY is not set"), c.lines) << c.name;
    for (const std::string& line : logs.sink().lines()) EXPECT_EQ(line.find("secret-key"), std::string::npos);
  }
}

// The installation points the client elsewhere; an address the key must not go to is said in
// one error line and kept, so that the client refuses it rather than use another.
TEST(CloudSpeechSettings, TheInstallationsAddressAndTrustReachTheClient) {
  struct Case {
    const char* name;
    std::string base;
    std::string endpoint;
    bool refused;
  };
  const Case cases[] = {
      {"https elsewhere", "https://speech.example/", "https://speech.example", false},
      {"plain http here", "http://127.0.0.1:9000", "http://127.0.0.1:9000", false},
      {"plain http elsewhere", " http://user:pw@speech.example ", "http://user:pw@speech.example", true},
      {"plain http to another machine's address", "http://10.1.2.3:8080", "http://10.1.2.3:8080", true},
  };
  for (const Case& c : cases) {
    support::log::testing::ScopedRecordingLogger logs;
    auto env = std::make_shared<support::Env>(support::Env::hermetic());
    env->set("DEEPINFRA_API_KEY", "secret-key");
    env->set("TOLVANE_DEEPINFRA_BASE_URL", c.base);
    env->set("TOLVANE_DEEPINFRA_CA_FILE", "/no/such/ca.pem");
    asr_cloud::CloudSpeechServices services = cloud_speech_services(env, std::make_shared<support::ManualClock>());
    EXPECT_EQ(services.settings.endpoint, c.endpoint) << c.name;
    EXPECT_EQ(logs.sink().count(Level::Error,
                                "[stt] TOLVANE_DEEPINFRA_BASE_URL refused: the speech service address "
                                "must use https://"),
              c.refused ? 1u : 0u)
        << c.name;
    // A refused address does not stop the settings from being built. The refusal takes effect
    // here, where making the client returns an error instead of a client.
    auto client = asr_cloud::make_deepinfra_client(services);
    EXPECT_EQ(client.has_value(), !c.refused) << c.name;
    if (!client) {
      // What the pill shows of a take that fails on it: the address was refused, and why.
      EXPECT_EQ(shell::friendly_error_text(client.error()),
                "Speech service address refused — plain http:// is allowed only on this machine; set an https:// "
                "address.")
          << c.name;
    }
    // The endpoint keeps its password, so the line that reports the refusal must leave the
    // address's credentials out. The third case is the one that tests this.
    for (const std::string& line : logs.sink().lines()) {
      EXPECT_EQ(line.find("secret-key"), std::string::npos);
      EXPECT_EQ(line.find("pw@"), std::string::npos) << line;
    }
    // With a refused address the certificate file is not carried into the settings either, so the
    // remaining checks apply only to accepted addresses.
    if (c.refused) {
      EXPECT_FALSE(services.settings.extra_ca_file) << c.name;
      continue;
    }
    // An unreadable certificate file is warned about, but its path is still passed on rather than
    // dropped in silence.
    EXPECT_EQ(services.settings.extra_ca_file, std::optional<std::string>("/no/such/ca.pem")) << c.name;
    EXPECT_EQ(logs.sink().count(Level::Warn,
                                "[stt] TOLVANE_DEEPINFRA_CA_FILE names /no/such/ca.pem, which is not a "
                                "readable file"),
              1u)
        << c.name;
  }
}

}  // namespace
}  // namespace hesk::app
