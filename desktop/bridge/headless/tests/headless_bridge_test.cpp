// The headless shell behind a real bridge on 127.0.0.1, driven by an HTTP client as a browser
// would drive it, while the test's own thread runs the event loop.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/bridge/headless/headless_shell.h"
#include "desktop/bridge/testing/loopback_client.h"
#include "platform/shell/updater.h"
#include "support/base/panic.h"
#include "support/base/spawn_thread.h"
#include "support/time/manual_clock.h"

namespace hesk::config {
AssetTable bridge_fixture_assets();
}  // namespace hesk::config

namespace hesk::headless {
namespace {

using bridge::testing::bridge_request;
using bridge::testing::exchange;
using bridge::testing::HttpAnswer;
using bridge::testing::kRealBound;
using bridge::testing::open_address;
using bridge::testing::StreamClient;
using platform::RunEvent;
using platform::WindowBuilder;
using support::json::Object;
using support::json::Value;

// Something another thread does, waited for in real time only as a failure guard.
class Signal {
 public:
  // The flag is set under the mutex, so a waiter cannot miss it between testing it and going to
  // sleep.
  void raise() {
    {
      std::lock_guard lock(mutex_);
      raised_ = true;
    }
    changed_.notify_all();
  }
  // Returns true at once if raise() came first, and false when the time bound runs out.
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kRealBound, [&] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// Starts a shell with three windows for each test. Calls go over real HTTP; those that need the
// event loop are made inside run_with(), because the test's own thread has to be free to run it.
class HeadlessBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    HeadlessShell::Options options;
    options.table = config::bridge_fixture_assets();
    options.clock = clock;
    options.identity = {"Tolvane", "2.4.4", "app.tolvane.desktop"};
    auto started = HeadlessShell::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    shell = std::move(*started);
    // The options leave the port at 0, so the system's choice has to be read back.
    port = shell->bridge().port();
    // The size matters to the position test: centred on 1920 × 1080, a 940 × 680 window lands at
    // 490, 200.
    ASSERT_TRUE(shell->build_window(WindowBuilder("main", "index.html").inner_size(940, 680)));
    ASSERT_TRUE(shell->build_window(
        WindowBuilder("status-bar", "index.html?view=statusbar#statusbar").inner_size(300, 142).visible(false)));
    ASSERT_TRUE(shell->build_window(
        WindowBuilder("meeting-pill", "index.html?view=meeting-pill#meeting-pill").inner_size(200, 52).visible(false)));
  }

  // Runs the event loop on this thread while `client` runs on another; then asks the loop to
  // end, unless `then_exit` is false and the client's calls end it.
  void run_with(std::function<void()> client, bool then_exit = true) {
    auto thread = support::spawn_thread("test-client", [&] {
      client();
      // exit() only posts to the loop, so the client thread may call it. It comes after the
      // client's calls, which therefore still find a running loop.
      if (then_exit) shell->exit(0);
    });
    // Blocks until the loop ends. With `then_exit` false, a client that never causes an exit would
    // leave the test hanging here.
    shell->run();
    ASSERT_TRUE(thread.join());
  }

  // Opens the window's address as a browser would and takes the token from the page's metadata.
  // Failures use EXPECT and an empty string, since ASSERT cannot be used in a function that
  // returns a value.
  std::string token(const std::string& label) {
    auto address = shell->window_address(label);
    EXPECT_TRUE(address) << address.error();
    if (!address) return {};
    auto opened = open_address(port, *address);
    EXPECT_TRUE(opened && opened->meta) << label;
    if (!opened || !opened->meta) return {};
    return std::string(*(*opened->meta)["token"].as_string());
  }

  // Fetches a fresh token for each request, so every call opens the window's page once more. A
  // refused command is expected to come with status 200 too: the refusal is an `error` member in
  // the body.
  Value post(const std::string& label, const std::string& path, Value body) {
    auto answer = exchange(port, bridge_request(port, token(label), path, body.dump()));
    EXPECT_TRUE(answer) << path;
    if (!answer) return Value();
    EXPECT_EQ(answer->status, 200) << path << ": " << answer->body;
    auto parsed = Value::parse(answer->body);
    // A body that is not JSON comes back as a string, so a failed comparison shows what was
    // received.
    return parsed ? *parsed : Value(answer->body);
  }
  Value invoke(const std::string& label, const std::string& command, Value args = Object{}) {
    return post(label, "/__bridge/invoke", Object{{"command", command}, {"args", std::move(args)}});
  }
  Value call(const std::string& label, const std::string& operation, Value args = Object{}) {
    return post(label, "/__bridge/call", Object{{"operation", operation}, {"args", std::move(args)}});
  }

  // Returns only after every `event:listen` was answered with `ok`, so an event emitted afterwards
  // cannot come too early for the stream. Null on any failure.
  std::unique_ptr<StreamClient> open_stream(const std::string& label, std::vector<std::string> events) {
    auto stream = std::make_unique<StreamClient>(port);
    std::string t = token(label);
    if (!stream->open(bridge::testing::request_text(bridge_request(port, t, "/__bridge/events", "{}"),
                                                    "127.0.0.1:" + std::to_string(port)))) {
      return nullptr;
    }
    for (const std::string& event : events) {
      Value answer = call(label, "event:listen", Object{{"event", event}, {"stream", Value(stream->id())}});
      if (!answer.contains("ok")) return nullptr;
    }
    return stream;
  }

  // Declared before `shell`, so it is destroyed after it.
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::unique_ptr<HeadlessShell> shell;
  std::uint16_t port = 0;
};

TEST_F(HeadlessBridge, WindowsBuiltThroughTheShellAreServedAtTheirAddresses) {
  for (const char* label : {"main", "status-bar", "meeting-pill"}) {
    auto address = shell->window_address(label);
    ASSERT_TRUE(address) << address.error();
    EXPECT_TRUE(address->starts_with(shell->bridge().origin() + "/index.html")) << *address;
    auto opened = open_address(port, *address);
    ASSERT_TRUE(opened) << *address;
    // The launch address answers with a redirect, and the page behind it carries the bridge's
    // metadata.
    EXPECT_EQ(opened->redirect.status, 303) << label;
    EXPECT_EQ(opened->page.status, 200) << label;
    ASSERT_TRUE(opened->meta) << label << ": the page came without the bridge";
    EXPECT_EQ((*opened->meta)["label"], Value(label));
    EXPECT_EQ((*opened->meta)["protocol"], Value(1));
    // The token may appear in the page only: an address can end up in a browser's history.
    EXPECT_EQ(address->find(*(*opened->meta)["token"].as_string()), std::string::npos) << "a token in an address";
  }
  // The address depends on the window's record, so it is refused as soon as the record goes.
  ASSERT_TRUE(shell->remove_window("meeting-pill"));
  EXPECT_FALSE(shell->window_address("meeting-pill"));
}

// Runs without the event loop: the listens, the stream messages and the core listener for the
// shell's own emits all have to work before run() is called.
TEST_F(HeadlessBridge, ACoreEmitReachesEveryWindowAndItsListenersAndEmitToOnlyThatWindow) {
  auto main = open_stream("main", {"app-state", "sentinel"});
  auto bar = open_stream("status-bar", {"app-state", "sentinel"});
  ASSERT_TRUE(main && bar);
  std::vector<std::string> core_heard;
  shell->listen("app-state", [&](const Value& payload, const platform::EventSource& source) {
    core_heard.push_back(payload.dump() + (source.from_core() ? " from core" : " from a page"));
  });
  ASSERT_TRUE(shell->emit("app-state", Object{{"state", "idle"}}));
  ASSERT_TRUE(shell->emit_to("status-bar", "app-state", Value(2)));
  // Marks the end of the sequence on both streams. Reading up to it shows that "main" did not get
  // the payload 2, without waiting for a message that should not come.
  ASSERT_TRUE(shell->emit("sentinel", Value(0)));
  EXPECT_FALSE(shell->emit("bad name!", Value())) << "event names are checked";

  auto messages = [](StreamClient& stream) {
    std::vector<std::string> got;
    while (auto m = stream.next_message()) {
      got.push_back(m->dump());
      if ((*m)["event"] == Value("sentinel")) break;
    }
    return got;
  };
  EXPECT_EQ(messages(*main), (std::vector<std::string>{R"({"event":"app-state","payload":{"state":"idle"}})",
                                                       R"({"event":"sentinel","payload":0})"}));
  EXPECT_EQ(messages(*bar),
            (std::vector<std::string>{R"({"event":"app-state","payload":{"state":"idle"}})",
                                      R"({"event":"app-state","payload":2})", R"({"event":"sentinel","payload":0})"}));
  // One entry only: an event sent with emit_to() to a window is not heard by the core's listener.
  EXPECT_EQ(core_heard, (std::vector<std::string>{R"({"state":"idle"} from core)"}));
}

TEST_F(HeadlessBridge, APageEventReachesACoreListenerWithItsSenderOnTheLoop) {
  // run_with() runs the loop on the test's own thread, so this id is the loop's.
  const std::thread::id loop_thread = std::this_thread::get_id();
  std::vector<std::string> heard;  // written on the loop, read after it ended
  Signal got;
  shell->listen("frontend-ready", [&](const Value& payload, const platform::EventSource& source) {
    heard.push_back(payload.dump() + " from " + source.window.value_or("core") +
                    (std::this_thread::get_id() == loop_thread ? " on the loop" : " off the loop"));
    got.raise();
  });
  run_with([&] {
    Value answer = post("status-bar", "/__bridge/emit",
                        Object{{"event", "frontend-ready"}, {"payload", Object{{"view", "statusbar"}}}});
    EXPECT_EQ(answer, Value(Object{{"ok", Value()}}));
    // Waits before the client returns, because its return posts the exit, and an ended loop drops
    // what is still queued.
    EXPECT_TRUE(got.wait());
  });
  EXPECT_EQ(heard, (std::vector<std::string>{R"({"view":"statusbar"} from status-bar on the loop)"}));
}

TEST_F(HeadlessBridge, InvokesRunOnTheLoopThreadOneAtATime) {
  const std::thread::id loop_thread = std::this_thread::get_id();
  std::atomic<int> inside{0}, overlaps{0}, off_loop{0};
  shell->set_command_handler([&](platform::CommandInvocation call) {
    // Returning false declares the name unknown; the page then gets the "not found" error checked
    // further down.
    if (call.name != "get_snapshot") return false;
    // Two handlers at once would bring `inside` to 2 and be counted. The counters are atomic
    // because that is exactly the case in which several threads would touch them.
    if (++inside > 1) ++overlaps;
    if (std::this_thread::get_id() != loop_thread) ++off_loop;
    call.resolver.resolve(Value(call.window));
    --inside;
    return true;
  });
  constexpr int kClients = 6;
  constexpr int kCallsEach = 6;
  std::atomic<int> right{0};
  run_with([&] {
    // Fetched once before the callers start, so the threads only read the vector and spend their
    // time on overlapping invokes.
    std::vector<std::string> tokens = {token("main"), token("status-bar"), token("meeting-pill")};
    std::vector<std::string> labels = {"main", "status-bar", "meeting-pill"};
    std::vector<support::ThreadHandle> clients;
    // With six clients and `i % 3`, each window is used by two of them: clients 0 and 3 speak for
    // "main".
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(support::spawn_thread("test-caller", [&, i] {
        for (int n = 0; n < kCallsEach; ++n) {
          auto answer =
              exchange(port, bridge_request(port, tokens[i % 3], "/__bridge/invoke", R"({"command":"get_snapshot"})"));
          // The handler answers with `call.window`, so a match also shows that the token decides
          // which window a call comes from.
          if (answer && answer->body == "{\"ok\":\"" + labels[i % 3] + "\"}") ++right;
        }
      }));
    }
    for (auto& c : clients) EXPECT_TRUE(c.join());
    EXPECT_EQ(invoke("main", "start_meeting"), Value(Object{{"error", "Command start_meeting not found"}}));
  });
  // 6 × 6 = 36 right answers; a lost or mixed-up answer would leave fewer.
  EXPECT_EQ(right, kClients * kCallsEach);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(off_loop, 0);
}

TEST_F(HeadlessBridge, OperationsAreAnsweredFromTheShellsRecords) {
  // One call: the window that makes it, the operation with its arguments, and the whole answer
  // expected.
  struct Case {
    const char* label;
    const char* operation;
    Value args;
    Value expected;
  };
  const Object monitor{{"name", "headless"},
                       {"position", Object{{"x", 0}, {"y", 0}}},
                       {"size", Object{{"width", 1920}, {"height", 1080}}},
                       {"scaleFactor", 1.0}};
  // Run in this order on one shell, so `window:minimize` has to stand before
  // `window:is_minimized`. The position is (1920 - 940) / 2 = 490 and (1080 - 680) / 2 = 200. A
  // `label` argument asks about another window than the caller's. Errors come in three kinds: the
  // facility's own text, "not allowed by ACL" for a refused operation, and "not found" for an
  // unknown one.
  const std::vector<Case> cases = {
      {"main", "window:outer_position", Object{}, Object{{"ok", Object{{"x", 490}, {"y", 200}}}}},
      {"main", "window:inner_size", Object{}, Object{{"ok", Object{{"width", 940}, {"height", 680}}}}},
      {"main", "window:is_visible", Object{}, Object{{"ok", true}}},
      {"status-bar", "window:is_visible", Object{}, Object{{"ok", false}}},
      {"main", "window:is_visible", Object{{"label", "meeting-pill"}}, Object{{"ok", false}}},
      {"meeting-pill", "window:current_monitor", Object{}, Object{{"ok", monitor}}},
      {"main", "window:available_monitors", Object{}, Object{{"ok", support::json::Array{monitor}}}},
      {"main", "window:cursor_position", Object{}, Object{{"ok", Object{{"x", 960}, {"y", 540}}}}},
      {"main", "window:scale_factor", Object{}, Object{{"ok", 1.0}}},
      {"main", "window:minimize", Object{}, Object{{"ok", Value()}}},
      {"main", "window:is_minimized", Object{}, Object{{"ok", true}}},
      {"main", "app:version", Object{}, Object{{"ok", "2.4.4"}}},
      {"main", "updater:check", Object{}, Object{{"error", std::string(platform::kNoSelfUpdate)}}},
      {"main", "updater:download", Object{{"rid", 1}}, Object{{"error", "no update is kept under rid 1"}}},
      // No session bus: nothing can show a notification, and the page hears so.
      {"status-bar", "notification:is_permission_granted", Object{}, Object{{"ok", false}}},
      {"status-bar", "notification:permission_state", Object{}, Object{{"ok", "unavailable"}}},
      {"status-bar", "notification:request_permission", Object{}, Object{{"ok", "unavailable"}}},
      {"status-bar", "notification:notify", Object{{"title", "Update ready"}, {"body", "2.4.5"}},
       Object{{"error", "there is no D-Bus session bus"}}},
      {"main", "window:close", Object{}, Object{{"error", "Command window:close not allowed by ACL"}}},
      {"main", "autostart:enable", Object{}, Object{{"error", "Command autostart:enable not allowed by ACL"}}},
      {"main", "path:resolve_directory", Object{}, Object{{"error", "Command path:resolve_directory not found"}}},
  };
  run_with([&] {
    for (const Case& c : cases) {
      EXPECT_EQ(call(c.label, c.operation, c.args), c.expected) << c.label << " " << c.operation;
    }
  });
  // The record keeps what the page's call changed, also after the loop has ended.
  EXPECT_TRUE(shell->window_state("main")->minimised);
  EXPECT_TRUE(shell->notifications_shown().empty());
}

TEST_F(HeadlessBridge, ARestartEndsTheLoopWithCodeZeroAndLeavesThePageWaiting) {
  // Lives outside the client's function, so the connection stays open after that thread is done.
  bridge::testing::Wire wire(port);
  run_with(
      [&] {
        std::string t = token("main");
        // Sends without reading: no answer is expected, and waiting for one would hold up the
        // client thread.
        ASSERT_TRUE(wire.send(bridge::testing::request_text(
            bridge_request(port, t, "/__bridge/call", R"({"operation":"process:restart"})"),
            "127.0.0.1:" + std::to_string(port))));
      },
      /*then_exit=*/false);
  EXPECT_TRUE(shell->restart_requested());
  // A restart carries code 0, whereas an exit caused by closing the last window carries none.
  EXPECT_EQ(shell->exit_code(), 0);
  // Stopping the bridge closes the connection; nothing came on it before.
  shell->bridge().stop();
  // Waits for the close first, so the read below finds either a finished answer or the end of the
  // connection.
  EXPECT_TRUE(wire.wait_closed());
  EXPECT_FALSE(wire.read_answer()) << "the restart call was answered";
}

TEST_F(HeadlessBridge, APreventedExitKeepsTheLoopRunningAndOneNotPreventedEndsIt) {
  std::vector<std::string> events;
  shell->on_run_event([&](RunEvent& e) {
    if (e.kind() == RunEvent::Kind::exit_requested) {
      events.push_back("exit_requested");
      // The event is pushed before the test, so a size of 1 means the first request: that one is
      // prevented and the second goes through.
      if (events.size() == 1) e.prevent_exit();
    }
    if (e.kind() == RunEvent::Kind::exit) events.push_back("exit");
  });
  shell->set_command_handler(platform::answer_at_once(
      [](const platform::CommandInvocation&) -> support::Result<Value> { return Value("still here"); }));
  run_with([&] {
    // The first of two requests; run_with() posts the second after the client returns.
    shell->exit(0);
    // The exit request is delivered on the loop before this call, which the loop still runs.
    EXPECT_EQ(invoke("main", "get_snapshot"), Value(Object{{"ok", "still here"}}));
  });
  // Prevented request, accepted request, then the final event: `exit` must not follow the first
  // one.
  EXPECT_EQ(events, (std::vector<std::string>{"exit_requested", "exit_requested", "exit"}));
}

TEST_F(HeadlessBridge, APanickingCommandIsAnsweredAndTheLoopGoesOn) {
  // Keeps the deliberate panic out of the default hook.
  support::set_panic_hook([](const support::PanicInfo&) {});
  shell->set_command_handler([](platform::CommandInvocation call) -> bool {
    // Leaves the handler before the resolver is used. The page must still get an answer, or it
    // would wait for ever.
    if (call.name == "chaos_inject") support::panic("injected");
    call.resolver.resolve(Value("fine"));
    return true;
  });
  run_with([&] {
    EXPECT_EQ(invoke("main", "chaos_inject"), Value(Object{{"error", "chaos_inject ended without an answer"}}));
    // Needs a loop that survived the panic, since commands are run there.
    EXPECT_EQ(invoke("main", "get_snapshot"), Value(Object{{"ok", "fine"}}));
  });
  support::reset_panic_hook_for_tests();
}

}  // namespace
}  // namespace hesk::headless
