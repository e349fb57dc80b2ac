/*
 * Tests what the shell does when a page emits an event or the system opens a deep link, once both
 * sets of listeners are registered. Events go in through the fake shell, and the effect is read
 * from what it emitted, from the sign-in gate or from the recorded meeting calls.
 */
#include "desktop/shell/events/frontend_listeners.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop/shell/meeting/meeting_seam.h"
#include "desktop/shell/state/enterprise_token.h"
#include "desktop/shell/testing/app_fixture.h"
#include "desktop/shell/testing/recording_dictation.h"
#include "support/base/spawn_thread.h"

namespace hesk::shell {
namespace {

using support::json::Array;
using support::json::Value;

class FrontendListeners : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both states are in place before a listener is registered, so no event can arrive while they
    // are absent.
    fx.states->manage(gate);
    // The explicit type files the recorder under the interface and not under its own class.
    fx.states->manage<MeetingProcessing>(meetings);
    register_deep_link_listener(fx.app);
    register_frontend_listeners(fx.app);
  }

  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    // The comparison adds one for a match and zero otherwise.
    for (auto& event : fx.shell->emitted()) n += event.name == name;
    return n;
  }

  testing::AppFixture fx;
  std::shared_ptr<EnterpriseSignInGate> gate = std::make_shared<EnterpriseSignInGate>();
  std::shared_ptr<testing::RecordingMeetingProcessing> meetings =
      std::make_shared<testing::RecordingMeetingProcessing>();
};

TEST_F(FrontendListeners, AnOpenedCallbackLinkDeliversItsTokenAndOtherPayloadsDoNothing) {
  gate->open();
  // The link itself is valid, but neither a bare string nor an array with a number in it is
  // accepted. The gate staying open shows that no token was used up.
  fx.shell->page_emit("main", "deep-link://new-url", Value("tolvane://auth/callback?token=t"));
  fx.shell->page_emit("main", "deep-link://new-url", Value(Array{Value("tolvane://auth/callback?token=t"), Value(3)}));
  EXPECT_EQ(count(kEnterpriseTokenEvent), 0u);
  EXPECT_TRUE(gate->is_open());

  // The unrelated link comes first and must not keep the second from being handled.
  ASSERT_TRUE(fx.shell->open_deep_links({"tolvane://other", "tolvane://auth/callback?token=t"}));
  EXPECT_EQ(count(kEnterpriseTokenEvent), 1u);
}

TEST_F(FrontendListeners, FrontendReadyResyncsTheStatusBar) {
  fx.shell->page_emit("status-bar", "frontend-ready", Value());
  std::optional<platform::fake::EmittedEvent> resync;
  for (auto& event : fx.shell->emitted()) {
    if (event.name == "status-bar-resync") resync = event;
  }
  ASSERT_TRUE(resync);
  EXPECT_EQ(resync->payload["reason"], Value("frontend-ready"));
}

TEST_F(FrontendListeners, TheMeetingStopRunsOnTheBlockingPoolNotTheEventThread) {
  // page_emit is called on this thread, so it stands for the event thread.
  const std::thread::id event_thread = std::this_thread::get_id();
  fx.shell->page_emit("main", "meeting/request-stop", Value());
  fx.app.blocking_pool().shutdown();  // waits for the stop it was given
  EXPECT_EQ(meetings->exit_calls(), std::vector<std::string>{"request_stop"});
  EXPECT_NE(meetings->stop_thread, event_thread);
  EXPECT_TRUE(meetings->stop_thread_name.starts_with("blocking")) << meetings->stop_thread_name;
}

}  // namespace
}  // namespace hesk::shell
