/*
 * Checks how the token of an enterprise sign-in gets from a callback link to the main window. The
 * token is read from a list of texts, which may be links or program arguments, and goes out as an
 * event only while the sign-in gate is open; delivering it closes the gate. At program start the
 * same delivery runs on a thread after a delay, so these tests wait for that thread to sleep,
 * advance the manual clock and join before they look at the events.
 */
#include "desktop/shell/state/enterprise_token.h"

#include <gtest/gtest.h>

#include <chrono>

#include "desktop/shell/testing/app_fixture.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::shell {
namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

// The texts are tried in order and those that are not callback links are passed over. A callback
// with a query but no token moves the scan on, while one with no query at all ends it, even if a
// later link has a token.
TEST(AuthTokenFromUrls, ReadsTheFirstCallbackThatCarriesAToken) {
  struct Case {
    const char* name;
    Texts texts;
    std::optional<std::string> token;
  };
  // Values are trimmed but not unescaped: " abc " gives "abc", while "%20" is kept as a token of
  // three characters. A token that is blank after trimming is skipped in favour of the next token
  // pair. In "?x=1?token=abc" the query is only "x=1", so nothing is found.
  const Case cases[] = {
      {"plain", {"tolvane://auth/callback?token=abc"}, "abc"},
      {"pair before the token", {"tolvane://auth/callback?state=x&token=abc"}, "abc"},
      {"escapes kept", {"tolvane://auth/callback?token=a%2Bb%3D"}, "a%2Bb%3D"},
      {"surrounding blanks", {"  tolvane://auth/callback?token= abc \n"}, "abc"},
      {"blank token, next pair", {"tolvane://auth/callback?token= \t&x=1&token=def"}, "def"},
      {"an escaped blank is a token", {"tolvane://auth/callback?token=%20"}, "%20"},
      {"no query stops the scan", {"tolvane://auth/callback", "tolvane://auth/callback?token=abc"}, std::nullopt},
      {"second ? ends the query", {"tolvane://auth/callback?x=1?token=abc"}, std::nullopt},
      {"unrelated link first", {"https://example.invalid/?token=no", "tolvane://auth/callback?token=abc"}, "abc"},
      {"program path first", {"/usr/bin/hesk_desktop", "tolvane://auth/callback?token=abc"}, "abc"},
      {"no token in the first, token in the second",
       {"tolvane://auth/callback?code=1", "tolvane://auth/callback?token=abc"},
       "abc"},
      {"other scheme case", {"TOLVANE://auth/callback?token=abc"}, std::nullopt},
      {"empty list", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(auth_token_from_urls(c.texts), c.token) << c.name;
}

class EnterpriseTokenDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts hidden and without focus, so a test can tell whether a delivery brought it forward.
    ASSERT_TRUE(fx.shell->build_window(platform::WindowBuilder("main", "index.html").visible(false).focused(false)));
    // The code under test finds this same gate through the app's states; a test plays the waiting
    // sign-in by opening it.
    fx.states->manage(gate);
  }

  // Keeps only the token events, so that other events the shell emits do not upset the counts.
  std::vector<platform::fake::EmittedEvent> token_events() const {
    std::vector<platform::fake::EmittedEvent> found;
    for (auto& event : fx.shell->emitted()) {
      if (event.name == kEnterpriseTokenEvent) found.push_back(event);
    }
    return found;
  }

  testing::AppFixture fx;
  std::shared_ptr<EnterpriseSignInGate> gate = std::make_shared<EnterpriseSignInGate>();
  support::log::testing::ScopedRecordingLogger logs;
};

TEST_F(EnterpriseTokenDelivery, AWaitingSignInGetsTheTokenOnceAndTheMainWindowComesForward) {
  gate->open();
  handle_auth_callback_urls(fx.app, {"tolvane://auth/callback?token=t1"});
  ASSERT_EQ(token_events().size(), 1u);
  EXPECT_EQ(token_events()[0].payload, support::json::Value(support::json::Object{{"token", "t1"}}));
  auto main = fx.shell->window_state("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  // The sign-in took its token: a second link finds nobody waiting.
  EXPECT_FALSE(gate->is_open());
  handle_auth_callback_urls(fx.app, {"tolvane://auth/callback?token=t2"});
  EXPECT_EQ(token_events().size(), 1u);
}

TEST_F(EnterpriseTokenDelivery, ATokenNobodyAskedForIsDroppedWithoutShowingIt) {
  // The gate has not been opened, so the link answers no request. The token must reach neither a
  // page nor the log, and the window stays hidden so that a stray link cannot pull it to the
  // front.
  handle_auth_callback_urls(fx.app, {"tolvane://auth/callback?token=forged-secret"});
  EXPECT_TRUE(token_events().empty());
  EXPECT_FALSE(fx.shell->window_state("main")->visible);
  EXPECT_TRUE(logs.sink().contains(support::log::Level::Info, "no enterprise sign-in is waiting"));
  // Goes through each recorded line, whatever its level, since a token is a credential.
  for (const std::string& line : logs.sink().lines()) EXPECT_EQ(line.find("forged-secret"), std::string::npos);
  // Closed by the account's sign-in when it gave up: the same.
  gate->open();
  gate->close();
  handle_auth_callback_urls(fx.app, {"tolvane://auth/callback?token=t"});
  EXPECT_TRUE(token_events().empty());
}

TEST_F(EnterpriseTokenDelivery, TheStartupTokenComesAfterTheDelayAndNotBefore) {
  gate->open();
  // With no start links reported, the program arguments are searched instead; the program path in
  // front of the link is passed over.
  fx.shell->set_start_links(std::nullopt);
  auto thread = deliver_startup_auth_token(fx.app, {"/usr/bin/hesk_desktop", "tolvane://auth/callback?token=boot"});
  ASSERT_TRUE(thread);
  // The thread has to be asleep before the clock moves, or its delay would be counted from the
  // later time.
  ASSERT_TRUE(fx.clock->wait_for_waiters(1, 10s));
  // Stops one millisecond short of the delay; the last one is added below.
  fx.clock->advance(kStartupTokenDelay - 1ms);
  EXPECT_TRUE(token_events().empty());
  fx.clock->advance(1ms);
  // Joining first makes sure the delivery is complete before the events are counted.
  ASSERT_TRUE(thread->join());
  ASSERT_EQ(token_events().size(), 1u);
  EXPECT_EQ(token_events()[0].payload["token"], support::json::Value("boot"));
}

TEST_F(EnterpriseTokenDelivery, TheDeepLinkFacilityWinsOverTheArgumentsAndNoTokenStartsNoThread) {
  gate->open();
  // Both sources carry a token, so the one delivered shows which source was used.
  fx.shell->set_start_links(Texts{"tolvane://auth/callback?token=from-link"});
  auto thread = deliver_startup_auth_token(fx.app, {"tolvane://auth/callback?token=from-args"});
  ASSERT_TRUE(thread);
  ASSERT_TRUE(fx.clock->wait_for_waiters(1, 10s));
  fx.clock->advance(kStartupTokenDelay);
  ASSERT_TRUE(thread->join());
  ASSERT_EQ(token_events().size(), 1u);
  EXPECT_EQ(token_events()[0].payload["token"], support::json::Value("from-link"));

  // Start links that are present but hold no token still rule out the arguments. The result is
  // then empty and there is no thread to join.
  fx.shell->set_start_links(Texts{"tolvane://other"});
  EXPECT_FALSE(deliver_startup_auth_token(fx.app, {"tolvane://auth/callback?token=from-args"}));
}

}  // namespace
}  // namespace hesk::shell
