// A credential knob through the real credential store: the Secret Service of a throw-away keyring
// daemon on a private session bus.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "desktop/meeting/model/meeting_settings.h"
#include "desktop/meeting/model/tests/meeting_settings_fixture.h"
#include "platform/credentials/linux/secret_service_store.h"
#include "support/time/manual_clock.h"
#include "testing/keyring/keyring_session.h"
#include "testing/system_parts/skip.h"

namespace hesk::meeting {
namespace {

class MeetingSettingsKeyringTest : public testing::MeetingSettingsFixture {
 protected:
  void SetUp() override {
    MeetingSettingsFixture::SetUp();
    if (auto reason = test_keyring::KeyringSession::unavailable_reason()) SKIP_WITHOUT_SYSTEM_PART(*reason);
    auto started = test_keyring::KeyringSession::start();
    ASSERT_TRUE(started) << started.error();
    keyring = std::move(*started);
    auto store = platform::secret::SecretServiceStore::connect(keyring->env(), clock);
    ASSERT_TRUE(store) << store.error();
    secret_service = std::move(*store);
  }

  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::unique_ptr<test_keyring::KeyringSession> keyring;
  std::shared_ptr<platform::secret::SecretServiceStore> secret_service;
};

TEST_F(MeetingSettingsKeyringTest, ACredentialKnobRoundTripsThroughTheSecretService) {
  const std::string key = "TOLVANE_MEETING_AI_API_KEY";
  auto keyring_holds = [&]() { return keyring->lookup(platform::secret::kNameAttribute, key); };
  const auto env = support::Env::hermetic().set(key, "from-env");
  use(env, secret_service);

  ASSERT_TRUE(update_meeting_setting(key, " sk-live\xc3\xa9 "));
  EXPECT_EQ(keyring_holds(), support::Result<std::optional<std::string>>("sk-live\xc3\xa9"));
  EXPECT_EQ(meeting_setting(key), "sk-live\xc3\xa9");
  EXPECT_EQ(settings_text(), "{}");
  EXPECT_TRUE(meeting_settings_snapshot().empty());

  // A later process finds the key in the keyring, not in the file.
  use(env, secret_service);
  EXPECT_EQ(meeting_setting(key), "sk-live\xc3\xa9");

  // Removal deletes the entry, and the environment is used again.
  ASSERT_TRUE(update_meeting_setting(key, std::nullopt));
  EXPECT_EQ(keyring_holds(), support::Result<std::optional<std::string>>(std::nullopt));
  EXPECT_EQ(meeting_setting(key), "from-env");

  // A locked keyring refuses a change, and nothing goes to the file instead.
  ASSERT_TRUE(keyring->lock_default_collection());
  EXPECT_EQ(update_meeting_setting(key, "sk-other"),
            std::unexpected("failed to write meeting settings: " + std::string(platform::secret::kLockedText)));
  EXPECT_EQ(settings_text(), "{}");
  EXPECT_EQ(meeting_setting(key), "from-env");
}

}  // namespace
}  // namespace hesk::meeting
