/*
 * Checks the assistant's commands: choosing a connection, storing credentials, setting the active
 * thread, sending a message, and beginning or ending a spoken follow-up. The tables build new
 * state for each row, so no row sees what another left. Shared values sit behind mutexes, and
 * several tests poison one to see what a command does when an earlier holder failed. Sends go to a
 * loopback HTTP server, and follow-ups to a link that records its calls.
 */
#include "desktop/assistant/kelo_commands.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "desktop/assistant/testing/recording_dictation_link.h"
#include "desktop/assistant/tests/kelo_fixture.h"
#include "support/log/testing/recording_sink.h"
#include "testing/http_server/loopback_server.h"

namespace hesk::assistant {
namespace {

// Throws while the guard is alive, so the guard is released during unwinding and the mutex becomes
// poisoned. The exception is swallowed here and the test goes on. The value behind the lock stays
// as it was, so tests store what they need before calling this.
template <class T>
void poison(support::Mutex<T>& mutex) {
  try {
    auto guard = mutex.lock();
    throw std::runtime_error("a holder that failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(mutex.is_poisoned());
}

TEST(KeloConnection, TheDirectEndpointWinsOverStoredCredentialsWhenItHoldsText) {
  struct Case {
    const char* name;
    support::Env env;
    bool stored;
    std::optional<KeloConnection> expected;
  };
  const Case cases[] = {
      {"nothing", support::Env::hermetic(), false, std::nullopt},
      {"stored", support::Env::hermetic(), true, KeloConnection{"https://kelo.test", "tok", false}},
      {"direct, trimmed, its token raw",
       support::Env::hermetic().set("TOLVANE_KELO_DIRECT", "  https://d.test ").set("TOLVANE_KELO_DIRECT_TOKEN", " t "),
       true, KeloConnection{"https://d.test", " t ", true}},
      {"direct without a token", support::Env::hermetic().set("TOLVANE_KELO_DIRECT", "https://d.test"), false,
       KeloConnection{"https://d.test", "", true}},
      {"blank direct falls back", support::Env::hermetic().set("TOLVANE_KELO_DIRECT", " \t"), true,
       KeloConnection{"https://kelo.test", "tok", false}},
  };
  for (const Case& c : cases) {
    KeloState state;
    if (c.stored) *state.credentials.lock() = KeloCredentials{"https://kelo.test", "tok"};
    const auto got = resolve_kelo_connection(state, c.env);
    // Fatal, so after this line both sides hold a connection or neither does, and the row without
    // one can be skipped.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->base_url, c.expected->base_url) << c.name;
    EXPECT_EQ(got->token, c.expected->token) << c.name;
    EXPECT_EQ(got->direct, c.expected->direct) << c.name;
  }

  KeloState poisoned;
  *poisoned.credentials.lock() = KeloCredentials{"https://kelo.test", "tok"};
  // Credentials were stored first, so the empty result shows that they are not used once their
  // lock is poisoned. The hermetic environment offers no direct endpoint to take their place.
  poison(poisoned.credentials);
  EXPECT_EQ(resolve_kelo_connection(poisoned, support::Env::hermetic()), std::nullopt);
}

// The hotkey is asked for whether credentials are stored now, and the command says so.
void expect_hotkey_asked(support::log::testing::ScopedRecordingLogger& logs, bool configured, const char* name) {
  // The flag appears in both log lines as what was requested. The first line reports enabled=false
  // and plugged_out=true in either case.
  const std::string flag = configured ? "true" : "false";
  EXPECT_TRUE(logs.sink().contains(support::log::Level::Info,
                                   "[hotkey] Kelo Ctrl hotkey enabled=false requested=" + flag + " plugged_out=true"))
      << name;
  EXPECT_TRUE(logs.sink().contains(support::log::Level::Info, "[kelo] credentials updated — hotkey enabled=" + flag))
      << name;
}

TEST(KeloCredentialsCommand, StoresBothTextsUnchangedOrClearsWhenEitherIsBlankOrTheAddressIsNotSecure) {
  struct Case {
    const char* name;
    const char* url;
    const char* token;
    std::optional<KeloCredentials> stored;
    const char* refusal;  // the start of the error; none: the call succeeds
  };
  // The full error is this text followed by the address exactly as the caller gave it.
  constexpr const char* kInsecure = "assistant server address must use https:// (plain http:// only on this machine): ";
  const Case cases[] = {
      {"both", " https://kelo.test/ ", " tok ", KeloCredentials{" https://kelo.test/ ", " tok "}, nullptr},
      {"plain http on this machine", "http://127.0.0.1:8080", "tok", KeloCredentials{"http://127.0.0.1:8080", "tok"},
       nullptr},
      {"blank address", "  ", "tok", std::nullopt, nullptr},
      {"blank token", "https://kelo.test", "\t", std::nullopt, nullptr},
      {"plain http to another machine", "http://kelo.example", "tok", std::nullopt, kInsecure},
      {"a file", "file:///etc/passwd", "tok", std::nullopt, kInsecure},
      {"another scheme", "gopher://kelo.example/", "tok", std::nullopt, kInsecure},
  };
  for (const Case& c : cases) {
    support::log::testing::ScopedRecordingLogger logs;
    // Starts with older credentials, so an empty result in the table means that the command
    // cleared them. A refused address clears them too, rather than keeping the old pair.
    KeloState state;
    *state.credentials.lock() = KeloCredentials{"https://before.test", "old"};
    const auto result = kelo_set_credentials(state, c.url, c.token);
    EXPECT_EQ(*state.credentials.lock(), c.stored) << c.name;
    // Checked for refused rows as well: the hotkey request follows every outcome, with false
    // whenever nothing is stored.
    expect_hotkey_asked(logs, c.stored.has_value(), c.name);
    if (c.refusal) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), std::string(c.refusal) + c.url) << c.name;
      EXPECT_TRUE(logs.sink().contains(support::log::Level::Warn, "[kelo] credentials refused: " + result.error()))
          << c.name;
    } else {
      EXPECT_TRUE(result.has_value()) << c.name;
    }
  }

  support::log::testing::ScopedRecordingLogger logs;
  KeloState poisoned;
  *poisoned.credentials.lock() = KeloCredentials{"https://before.test", "old"};
  poison(poisoned.credentials);
  // With a poisoned lock the command still succeeds and asks for the hotkey with false, but leaves
  // the old pair where it is.
  EXPECT_TRUE(kelo_set_credentials(poisoned, "", "").has_value());
  EXPECT_EQ(*poisoned.credentials.lock(), (KeloCredentials{"https://before.test", "old"}));
  expect_hotkey_asked(logs, false, "poisoned lock");
}

TEST(KeloActiveThreadCommand, ABlankOrMissingIdClearsAndAnIdIsTrimmed) {
  struct Case {
    const char* name;
    std::optional<std::string_view> id;
    std::optional<std::string> active;
  };
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt},
      {"blank", " \n", std::nullopt},
      {"an id", " t1 ", "t1"},
  };
  for (const Case& c : cases) {
    KeloState state;
    // Without an earlier thread, an empty result could not be told apart from a command that did
    // nothing.
    set_kelo_active_thread(state, "before");
    kelo_set_active_thread(state, c.id);
    EXPECT_EQ(kelo_active_thread(state), c.active) << c.name;
  }
}

TEST(KeloSend, ABlankThreadStartsANewChatAndEachAcceptedSendRaisesTheGeneration) {
  test_http::LoopbackServer server;
  server.reply("POST", "/api/tolvane/chat",
               test_http::Reply::events({test_http::Step::send("event: done\ndata: {}\n")}));
  // The direct endpoint makes stored credentials unnecessary and selects the /api/tolvane/chat
  // path.
  testing::KeloFixture k(support::Env::hermetic().set("TOLVANE_KELO_DIRECT", server.url()));
  set_kelo_active_thread(*k.state, "old");
  auto first = kelo_send(k.fx.app, "one", std::string_view("   "));
  // This and the generation are read before the join, so they show what the send had done by the
  // time it returned.
  EXPECT_EQ(kelo_active_thread(*k.state), std::nullopt);
  EXPECT_EQ(k.state->generation.load(), 1u);
  // The first stream must finish here, because a newer send would cut it short.
  ASSERT_TRUE(first && first->join_until(std::chrono::steady_clock::now() + testing::kRealBound));
  set_kelo_active_thread(*k.state, "kept");
  auto second = kelo_send(k.fx.app, "two", std::string_view("kept"));
  EXPECT_EQ(kelo_active_thread(*k.state), "kept");
  EXPECT_EQ(k.state->generation.load(), 2u);
  ASSERT_TRUE(second && second->join_until(std::chrono::steady_clock::now() + testing::kRealBound));
}

class KeloFollowupTest : public ::testing::Test {
 protected:
  // The commands find the link through the application's states, so it has to be registered before
  // they run. The members below are already built when this body runs.
  KeloFollowupTest() { k.fx.states->manage<DictationLink>(link); }
  void set_phase(shell::AppPhase phase) { shared->record.lock()->phase = phase; }

  testing::KeloFixture k;
  std::shared_ptr<testing::RecordingDictationLink> link = std::make_shared<testing::RecordingDictationLink>();
  std::shared_ptr<shell::SharedApp> shared = std::make_shared<shell::SharedApp>();
  std::shared_ptr<backend_client::BackendState> backend = std::make_shared<backend_client::BackendState>();
};

TEST_F(KeloFollowupTest, BeginStartsAnArmedTakeOnlyWhenIdleAndEndStopsOnlyARecording) {
  using Phase = shell::AppPhase;
  struct Case {
    const char* name;
    Phase phase;
    std::vector<std::string> begin_calls;
    std::vector<std::string> end_calls;
  };
  const Case cases[] = {
      {"idle", Phase::idle, {"arm assistant_followup", "begin"}, {}},
      {"recording", Phase::recording, {}, {"finish"}},
      {"processing", Phase::processing, {}, {}},
  };
  for (const Case& c : cases) {
    // A new application and recorder for each row, so the calls start out empty. The shared phase
    // is overwritten instead.
    testing::KeloFixture f;
    auto recording = std::make_shared<testing::RecordingDictationLink>();
    f.fx.states->manage<DictationLink>(recording);
    set_phase(c.phase);
    ASSERT_TRUE(kelo_followup_begin(f.fx.app, shared)) << c.name;
    EXPECT_EQ(recording->calls(), c.begin_calls) << c.name;
    // The recording link does not change the phase, so the end command sees the same one as the
    // begin. That is why the idle row has no "finish", although a take was begun.
    ASSERT_TRUE(kelo_followup_end(f.fx.app, shared, backend)) << c.name;
    // The recorder keeps earlier calls, so the second comparison needs the begin calls followed by
    // the end calls.
    auto both = c.begin_calls;
    both.insert(both.end(), c.end_calls.begin(), c.end_calls.end());
    EXPECT_EQ(recording->calls(), both) << c.name;
  }
}

TEST_F(KeloFollowupTest, APoisonedDictationLockFailsBothAndStartsNothing) {
  // The phase is read under this lock. When it cannot be trusted, both commands return the error
  // and the link is never called.
  poison(shared->record);
  EXPECT_EQ(kelo_followup_begin(k.fx.app, shared), std::unexpected(std::string("lock failed")));
  EXPECT_EQ(kelo_followup_end(k.fx.app, shared, backend), std::unexpected(std::string("lock failed")));
  EXPECT_TRUE(link->calls().empty());
}

}  // namespace
}  // namespace hesk::assistant
