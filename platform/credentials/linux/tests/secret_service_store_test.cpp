// The credential store against a real Secret Service: a throw-away gnome-keyring daemon on a
// private session bus, started and stopped by each test.
#include "platform/credentials/linux/secret_service_store.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "support/base/spawn_thread.h"
#include "support/time/manual_clock.h"
#include "testing/dbus_session/dbus_session.h"
#include "testing/keyring/keyring_session.h"
#include "testing/system_parts/skip.h"

namespace hesk::platform::secret {
namespace {

using namespace std::string_literals;

// What a get answers when the store holds `value`.
support::Result<std::optional<std::string>> keyring_holds(std::string value) {
  // Spelled as the full result type, so one EXPECT_EQ checks both that the call succeeded and what
  // it returned.
  return std::optional<std::string>(std::move(value));
}

// Gives each test a keyring and a connected store of its own, so entries never carry over between
// tests.
class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip comes before anything is started, so a machine without the needed parts skips the
    // test instead of failing it.
    if (auto reason = test_keyring::KeyringSession::unavailable_reason()) SKIP_WITHOUT_SYSTEM_PART(*reason);
    auto started = test_keyring::KeyringSession::start();
    ASSERT_TRUE(started) << started.error();
    keyring_ = std::move(*started);
    auto store = SecretServiceStore::connect(keyring_->env(), clock_);
    ASSERT_TRUE(store) << store.error();
    store_ = std::move(*store);
  }

  // Time moves only when a test advances this clock, so a slow machine cannot run into the 10
  // second deadline by itself. Members are destroyed in reverse order: the store goes before the
  // keyring it talks to.
  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  std::unique_ptr<test_keyring::KeyringSession> keyring_;
  std::shared_ptr<SecretServiceStore> store_;
};

// The steps run in order against one store, and later ones rely on what earlier ones left behind.
// An inserted or moved step can therefore change what the following ones should expect.
TEST_F(SecretServiceStoreTest, EntriesAreSetReplacedAndRemovedByExactName) {
  const std::string head = "Schl\xc3\xbcssel\nzweite Zeile\n";
  // Exactly 4000 bytes: head is 24 bytes long (each half of the ü counts), then come 3972 times k,
  // then 4 bytes for the NUL and "end". The s suffix matters, because a plain literal would stop
  // at the NUL and add nothing.
  const std::string long_value = head + std::string(4000 - head.size() - 4, 'k') + "\0end"s;
  struct Step {
    const char* what;
    char op;  // s(et), g(et), r(emove)
    std::string name;
    std::string value;  // set: the value; get: the expected value, "" for none
    std::string error;  // the expected error; "" for success
  };
  // In the value that is not UTF-8, the byte c3 opens a two-byte character, but the bracket after
  // it cannot continue one. The get that follows shows the refusal came before the stored value
  // was touched.
  const Step steps[] = {
      {"absent", 'g', "OPENAI_API_KEY", "", ""},
      {"set", 's', "OPENAI_API_KEY", "sk-first", ""},
      {"get", 'g', "OPENAI_API_KEY", "sk-first", ""},
      {"other case is absent", 'g', "openai_api_key", "", ""},
      {"set other case", 's', "openai_api_key", "lower", ""},
      {"replace", 's', "OPENAI_API_KEY", "sk-second", ""},
      {"replaced", 'g', "OPENAI_API_KEY", "sk-second", ""},
      {"other case kept", 'g', "openai_api_key", "lower", ""},
      {"remove", 'r', "OPENAI_API_KEY", "", ""},
      {"removed", 'g', "OPENAI_API_KEY", "", ""},
      {"remove again", 'r', "OPENAI_API_KEY", "", ""},
      {"remove never set", 'r', "NEVER_API_KEY", "", ""},
      {"other case survives the remove", 'g', "openai_api_key", "lower", ""},
      {"unicode, line breaks and 4000 bytes", 's', "LONG_API_KEY", long_value, ""},
      {"kept byte for byte", 'g', "LONG_API_KEY", long_value, ""},
      {"not UTF-8", 's', "LONG_API_KEY", "secret-\xc3(",
       "credential store: the value for LONG_API_KEY is not valid UTF-8"},
      {"refused value left the old one", 'g', "LONG_API_KEY", long_value, ""},
      {"empty name get", 'g', "", "", "credential store: the name is empty"},
      {"empty name set", 's', "", "v", "credential store: the name is empty"},
      {"empty name remove", 'r', "", "", "credential store: the name is empty"},
  };
  for (const Step& step : steps) {
    if (step.op == 'g') {
      auto got = store_->get(step.name);
      if (!step.error.empty()) {
        EXPECT_EQ(got, std::unexpected(step.error)) << step.what;
      } else {
        ASSERT_TRUE(got) << step.what << ": " << got.error();
        EXPECT_EQ(got->value_or(""), step.value) << step.what;
        // An empty expected value stands for no entry, so this table cannot describe a stored
        // empty string. The check also tells an absent entry from an empty one, which value_or("")
        // alone would hide.
        EXPECT_EQ(got->has_value(), !step.value.empty()) << step.what;
      }
    } else {
      auto done = step.op == 's' ? store_->set(step.name, step.value) : store_->remove(step.name);
      if (step.error.empty()) {
        EXPECT_TRUE(done) << step.what << ": " << done.error();
      } else {
        EXPECT_EQ(done, std::unexpected(step.error)) << step.what;
      }
    }
  }
}

// Reads the entry back through the keyring session instead of get(). A store that wrote under a
// wrong attribute and searched by the same wrong one would pass a round trip, but not this.
TEST_F(SecretServiceStoreTest, TheEntryLivesInTheKeyringUnderTheKnobAttribute) {
  ASSERT_TRUE(store_->set("ANTHROPIC_API_KEY", "k\xc3\xbc\nv"));
  auto found = keyring_->lookup(kNameAttribute, "ANTHROPIC_API_KEY");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, std::optional<std::string>("k\xc3\xbc\nv"));
  ASSERT_TRUE(store_->remove("ANTHROPIC_API_KEY"));
  found = keyring_->lookup(kNameAttribute, "ANTHROPIC_API_KEY");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, std::nullopt);
}

// Writes go in both directions and the last step is a removal, so a store that answered from a
// copy of its own would be caught at one of the reads.
TEST_F(SecretServiceStoreTest, TwoStoresInOneProcessSeeEachOthersEntries) {
  auto other = SecretServiceStore::connect(keyring_->env(), clock_);
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(store_->set("A_API_KEY", "from the first"));
  EXPECT_EQ((*other)->get("A_API_KEY"), keyring_holds("from the first"));
  ASSERT_TRUE((*other)->set("A_API_KEY", "from the second"));
  EXPECT_EQ(store_->get("A_API_KEY"), keyring_holds("from the second"));
  ASSERT_TRUE((*other)->remove("A_API_KEY"));
  // The absent entry must be a success without a value, not an error.
  EXPECT_EQ(store_->get("A_API_KEY"), support::Result<std::optional<std::string>>(std::nullopt));
}

// The clock is never advanced here, so the errors come from the lost daemon and not from the
// deadline. The values used before and after the kill both contain "value-", so one search finds
// either of them in an error text.
TEST_F(SecretServiceStoreTest, AKilledDaemonIsAClearFailure) {
  ASSERT_TRUE(store_->set("A_API_KEY", "value-before"));
  ASSERT_TRUE(keyring_->kill_daemon());
  std::vector<std::string> errors;
  auto got = store_->get("A_API_KEY");
  ASSERT_FALSE(got);
  errors.push_back(got.error());
  // Both calls run before the loop body starts, as the list is built first.
  for (auto done : {store_->set("A_API_KEY", "value-after"), store_->remove("A_API_KEY")}) {
    ASSERT_FALSE(done);
    errors.push_back(done.error());
  }
  for (const std::string& error : errors) {
    // The prefix also rules out the locked sentence, which starts with "the".
    EXPECT_EQ(error.rfind("credential store: ", 0), 0u) << error;
    EXPECT_EQ(error.find("value-"), std::string::npos) << "a value is named in the error";
  }
}

TEST_F(SecretServiceStoreTest, ADaemonThatAnswersNothingEndsTheCallAtItsDeadline) {
  ASSERT_TRUE(store_->set("A_API_KEY", "v"));
  ASSERT_TRUE(keyring_->stop_daemon());
  std::promise<support::Result<std::optional<std::string>>> answer;
  auto answered = answer.get_future();
  // The get blocks until the clock moves, so it runs on a thread of its own while this one
  // advances the time.
  support::ThreadHandle call =
      support::spawn_thread("cred-call", [this, &answer] { answer.set_value(store_->get("A_API_KEY")); });
  // The call's deadline is the one timer on the clock while it waits.
  ASSERT_TRUE(clock_->wait_for_waiters(1, test_keyring::KeyringSession::kGuard));
  // Advances by exactly the limit, so a timer due at that very moment must fire.
  clock_->advance(SecretServiceStore::kCallDeadline);
  // The guard bounds the wait, so a call that ignores its cancellation fails the test here.
  ASSERT_EQ(answered.wait_for(test_keyring::KeyringSession::kGuard), std::future_status::ready);
  ASSERT_TRUE(call.join());
  EXPECT_EQ(answered.get(), std::unexpected(std::string("credential store: no answer within 10 s")));
}

// The entry is written before the lock, so the refused get cannot be explained by a missing entry.
// The exact text matters: a refusal by any other route would carry the "credential store: "
// prefix.
TEST_F(SecretServiceStoreTest, ALockedCollectionIsRefusedWithoutAPrompt) {
  ASSERT_TRUE(store_->set("A_API_KEY", "v"));
  ASSERT_TRUE(keyring_->lock_default_collection());
  EXPECT_EQ(store_->get("A_API_KEY"), std::unexpected(std::string(kLockedText)));
  EXPECT_EQ(store_->set("A_API_KEY", "w"), std::unexpected(std::string(kLockedText)));
  EXPECT_EQ(store_->remove("A_API_KEY"), std::unexpected(std::string(kLockedText)));
}

// Uses no fixture, since that would start the very daemon whose absence is tested. The first half
// needs no bus and runs before the skip, so it counts on every machine.
TEST(SecretServiceConnect, MissingBusOrServiceIsTheReason) {
  auto clock = std::make_shared<support::ManualClock>();
  auto none = SecretServiceStore::connect(support::Env::hermetic(), clock);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");

  // The program's bus while no keyring daemon runs on it.
  if (auto reason = test_dbus::DbusSession::unavailable_reason()) SKIP_WITHOUT_SYSTEM_PART(*reason);
  auto bus = test_keyring::KeyringSession::process_bus();
  ASSERT_TRUE(bus) << bus.error();
  support::Env empty_bus = support::Env::hermetic();
  // Names the process's own bus, because libsecret connects through the process environment and
  // not through the env passed in.
  empty_bus.set("DBUS_SESSION_BUS_ADDRESS", (*bus)->address());
  auto no_service = SecretServiceStore::connect(empty_bus, clock);
  ASSERT_FALSE(no_service);
  // Only the start is compared; the reason in brackets comes from the libraries and may be worded
  // differently.
  EXPECT_EQ(no_service.error().rfind("no Secret Service on the session bus (", 0), 0u) << no_service.error();
}

}  // namespace
}  // namespace hesk::platform::secret
