// The dispatcher behind the headless shell and its loopback bridge, called over HTTP as a page
// calls it, while the test's own thread runs the event loop.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/bridge/headless/headless_shell.h"
#include "desktop/bridge/testing/loopback_client.h"
#include "desktop/commands/install.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "platform/uri/fake/fake_uri_opener.h"
#include "support/base/spawn_thread.h"
#include "support/time/manual_clock.h"

namespace hesk::config {
// The fixture wires one shell with a "main" window, a fake URI opener, an empty set of managed
// states and a fixed environment into an AppHandle, and the tests compare whole JSON answers. A
// command travels through invoke, which opens the window's address, takes the token from that
// page, posts to /__bridge/invoke and parses the body. Events come back on a second path, a
// StreamClient opened on /__bridge/events and then subscribed with an event:listen call. Test
// bodies put their requests inside the client passed to run_with, and register the state a command
// needs before that.
AssetTable commands_fixture_assets();
}  // namespace hesk::config

namespace hesk::commands {
namespace {

using bridge::testing::bridge_request;
using bridge::testing::exchange;
using bridge::testing::open_address;
using bridge::testing::StreamClient;
using support::json::Object;
using support::json::Value;

// The members are used from two threads, the one in run_with and the client's. What a test reads
// after run_with returns, such as the opener's list, is read once the client thread has been
// joined.
class HeadlessDispatch : public ::testing::Test {
 protected:
  // The order matters: the shell has to be running with its window before the AppHandle takes it,
  // and install comes last because it needs the handle, the folders and the environment. A fatal
  // failure here skips the test body but still runs TearDown, which is why TearDown checks for a
  // null shell.
  void SetUp() override {
    ASSERT_TRUE(data.ok());
    headless::HeadlessShell::Options options;
    options.table = config::commands_fixture_assets();
    options.clock = clock;
    options.identity = {"Tolvane", "0.0.0", "app.tolvane.desktop"};
    auto started = headless::HeadlessShell::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    // Ownership moves out of the start result and becomes shared, since the fixture and the
    // AppServices below both hold the shell.
    shell = std::shared_ptr<headless::HeadlessShell>(std::move(*started));
    ASSERT_TRUE(shell->build_window(platform::WindowBuilder("main", "index.html")));
    app = std::make_unique<shell::AppHandle>(shell::AppServices{shell, states, std::make_shared<support::Executor>(),
                                                                std::make_shared<support::BlockingPool>(), clock});
    auto folders = std::make_shared<core::FixedFolderProvider>();
    folders->local_app_data_folder = data.path();
    support::Env env = support::Env::hermetic();
    // The first test expects get_hostname to answer exactly this, so the result does not depend on
    // the machine running it.
    env.set("HOSTNAME", "test-box");
    install(*app, CommandServices{folders, env, opener});
  }
  void TearDown() override {
    // The handler holds the dispatcher, which holds the shell: let go of the loop.
    if (shell) shell->set_command_handler({});
  }

  // Runs the event loop on this thread while `client` calls from another.
  void run_with(std::function<void()> client) {
    // Capturing by reference is sound because the thread is joined before this function returns,
    // while `client` and the fixture are still alive.
    auto thread = support::spawn_thread("test-client", [&] {
      client();
      // This is what makes run() below return. A failed ASSERT inside the client leaves only the
      // client's own lambda, so this line is still reached and the test ends instead of hanging.
      shell->exit(0);
    });
    shell->run();
    ASSERT_TRUE(thread.join());
  }

  // Opens the page afresh for each call, so each request carries a token just read from it.
  // Failures are reported with EXPECT and answered with a null Value, because ASSERT cannot be
  // used in a function that returns something.
  Value invoke(const std::string& command, Value args = Object{}) {
    auto address = shell->window_address("main");
    EXPECT_TRUE(address);
    if (!address) return Value();
    auto opened = open_address(shell->bridge().port(), *address);
    EXPECT_TRUE(opened && opened->meta);
    if (!opened || !opened->meta) return Value();
    std::string token(*(*opened->meta)["token"].as_string());
    Object body{{"command", command}, {"args", std::move(args)}};
    auto answer = exchange(shell->bridge().port(),
                           bridge_request(shell->bridge().port(), token, "/__bridge/invoke", Value(body).dump()));
    EXPECT_TRUE(answer) << command;
    if (!answer) return Value();
    auto parsed = Value::parse(answer->body);
    // A body that is not JSON comes back as a JSON string, so a failing comparison prints the text
    // the bridge sent.
    return parsed ? *parsed : Value(answer->body);
  }

  // The main window's event stream, listening to `event`.
  std::unique_ptr<StreamClient> listen_on_main(const std::string& event) {
    auto address = shell->window_address("main");
    if (!address) return nullptr;
    auto opened = open_address(shell->bridge().port(), *address);
    if (!opened || !opened->meta) return nullptr;
    std::string token(*(*opened->meta)["token"].as_string());
    const std::uint16_t port = shell->bridge().port();
    // The stream is opened before the listen call, because that call has to name it by its id.
    auto stream = std::make_unique<StreamClient>(port);
    if (!stream->open(bridge::testing::request_text(bridge_request(port, token, "/__bridge/events", "{}"),
                                                    "127.0.0.1:" + std::to_string(port)))) {
      return nullptr;
    }
    Object listen{{"operation", "event:listen"}, {"args", Object{{"event", event}, {"stream", Value(stream->id())}}}};
    auto answer = exchange(port, bridge_request(port, token, "/__bridge/call", Value(listen).dump()));
    // Returning only after a 200 means the subscription is in place before the caller triggers an
    // event. Any failure gives null, which the test asserts on.
    if (!answer || answer->status != 200) return nullptr;
    return stream;
  }

  // Declared first and so destroyed last: the folder outlives the shell and the app that were
  // given its path.
  core::testing::TempFolder data;
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  // Starts empty. One test relies on that for its "never registered" answers, the other adds the
  // engine state itself.
  std::shared_ptr<support::ManagedState> states = std::make_shared<support::ManagedState>();
  std::shared_ptr<platform::FakeUriOpener> opener = std::make_shared<platform::FakeUriOpener>();
  std::shared_ptr<headless::HeadlessShell> shell;
  std::unique_ptr<shell::AppHandle> app;
};

// A success arrives under "ok" and a refusal under "error", both as ordinary answers. The cases
// cover a command name in the wrong case, a refused scheme, states that were never managed and an
// argument of the wrong range.
TEST_F(HeadlessDispatch, PagesReachTheBodiesThroughTheBridge) {
  run_with([&] {
    EXPECT_EQ(invoke("get_hostname"), Value(Object{{"ok", "test-box"}}));
    EXPECT_EQ(invoke("Get_hostname"), Value(Object{{"error", "Command Get_hostname not found"}}));
    // The upper-case scheme is accepted, and the address must reach the opener unchanged, with its
    // case and its & intact.
    EXPECT_EQ(invoke("open_external", Object{{"url", "HTTPS://example.com/?a=1&b=2"}}), Value(Object{{"ok", nullptr}}));
    EXPECT_EQ(invoke("open_external", Object{{"url", "file:///etc/hosts"}}),
              Value(Object{{"error", "refusing to open scheme: file:///etc/hosts"}}));
    EXPECT_EQ(invoke("get_backend_endpoint"), Value(Object{{"error",
                                                            "state not managed for field `backend` on command "
                                                            "`get_backend_endpoint`; the type "
                                                            "hesk::backend_client::BackendState was never "
                                                            "registered"}}));
    // An asynchronous command answers from its task.
    EXPECT_EQ(invoke("diagnose_ax", Object{{"delaySecs", -1}}),
              Value(Object{
                  {"error",
                   "invalid args `delaySecs` for command `diagnose_ax`: invalid value: integer `-1`, expected u64"}}));
    EXPECT_EQ(invoke("meeting_engine_toggle_mute"),
              Value(Object{{"error",
                            "state not managed for field `state` on command `meeting_engine_toggle_mute`; the type "
                            "hesk::meeting::MeetingEngineState was never registered"}}));
  });
  // Exactly one entry: the file: address was refused before it got to the opener.
  EXPECT_EQ(opener->opened(), std::vector<std::string>{"HTTPS://example.com/?a=1&b=2"});
}

// A file that cannot be opened reads as empty text, which is no JSON, so it fails the EXPECT and
// yields null.
Value idle_engine_status() {
  std::ifstream in(std::string(TOLVANE_SOURCE_DIR) + "/desktop/meeting/model/tests/golden/idle_engine_status.json");
  auto parsed = Value::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  EXPECT_TRUE(parsed);
  return parsed ? *parsed : Value();
}

TEST_F(HeadlessDispatch, MeetingEngineStatusAnswersThePageAndReachesTheWindows) {
  // Must come before the calls: without it both status commands would answer the "state not
  // managed" error of the test above.
  ASSERT_TRUE(states->manage(std::make_shared<meeting::MeetingEngineState>()));
  const Value idle = idle_engine_status();
  run_with([&] {
    // Subscribed before the first command, so the event that command causes is the first message
    // on the stream.
    auto stream = listen_on_main("meeting-engine-state");
    ASSERT_TRUE(stream);
    EXPECT_EQ(invoke("meeting_engine_get_status"), Value(Object{{"ok", idle}}));
    auto event = stream->next_message();
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, Value(Object{{"event", "meeting-engine-state"}, {"payload", idle}}));
    // Without a live capture the mute changes nothing, and the windows still hear the status.
    EXPECT_EQ(invoke("meeting_engine_toggle_mute"), Value(Object{{"ok", idle}}));
    auto unmuted = stream->next_message();
    ASSERT_TRUE(unmuted);
    EXPECT_EQ(*unmuted, Value(Object{{"event", "meeting-engine-state"}, {"payload", idle}}));

    auto live = Value::parse(R"({"ok":{"session_id":null,"status":"idle","provider":null,"model":null,)"
                             R"("language":null,"chunks":[],"error":null,"dropped_audio_chunks":0}})");
    ASSERT_TRUE(live);
    EXPECT_EQ(invoke("meeting_engine_get_live_transcript"), *live);
  });
}

}  // namespace
}  // namespace hesk::commands
