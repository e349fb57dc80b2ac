// Events: the core's to the windows that listen, the pages' to the other windows and the core,
// and the streams that carry them, which must never hold up the rest of the bridge.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/bridge/tests/bridge_harness.h"
#include "desktop/config/asset_http.h"

namespace hesk::bridge {
namespace {

using support::json::Object;
using support::json::Value;
using testing::BridgeHarness;
using testing::StreamClient;

Value message(std::string event, Value payload) {
  return Value(Object{{"event", std::move(event)}, {"payload", std::move(payload)}});
}

class BridgeEvents : public BridgeHarness {
 protected:
  // Every stream below also listens to "sentinel", sent last: the first message a stream gets
  // after an event it should not have had is the sentinel, so "nothing came" needs no waiting.
  void expect_next(StreamClient& stream, const Value& expected, const std::string& what) {
    auto got = stream.next_message();
    ASSERT_TRUE(got) << what << ": nothing came";
    EXPECT_EQ(*got, expected) << what;
  }
  void send_sentinel() { bridge->emit("sentinel", Value(0)); }

  // No connection is open but the held streams, which have nothing queued: the clock has no timer.
  bool quiet() {
    for (auto until = std::chrono::steady_clock::now() + testing::kRealBound; std::chrono::steady_clock::now() < until;
         std::this_thread::yield()) {
      if (clock->waiter_count() == 0) return true;
    }
    return false;
  }
};

TEST_F(BridgeEvents, ACoreEventReachesEveryListeningStreamAndOneForAWindowOnlyThatWindow) {
  start();
  auto main_a = open_stream("main", {"app-state", "sentinel"});
  auto main_b = open_stream("main", {"app-state", "sentinel"});
  auto main_deaf = open_stream("main", {"sentinel"});
  auto bar = open_stream("status-bar", {"app-state", "sentinel"});
  auto pill = open_stream("meeting-pill", {"app-state", "meeting-stt-state", "sentinel"});
  ASSERT_TRUE(main_a && main_b && main_deaf && bar && pill);
  StreamClient* listening[] = {main_a.get(), main_b.get(), bar.get(), pill.get()};

  Value snapshot = Object{{"state", "recording"}, {"recording_id", "r-1"}};
  bridge->emit("app-state", snapshot);
  for (StreamClient* s : listening) expect_next(*s, message("app-state", snapshot), "every window");

  bridge->emit("meeting-stt-state", Value("ready"));
  bridge->emit_to("status-bar", "app-state", Value("for the bar"));
  bridge->emit_to("settings", "app-state", Value("for no window"));
  send_sentinel();
  expect_next(*pill, message("meeting-stt-state", Value("ready")), "the only listener");
  expect_next(*bar, message("app-state", Value("for the bar")), "the window it was sent to");
  for (StreamClient* s : {main_a.get(), main_b.get(), main_deaf.get(), bar.get(), pill.get()}) {
    expect_next(*s, message("sentinel", Value(0)), "nothing else in between");
  }
}

TEST_F(BridgeEvents, APageEventReachesTheWindowsAndTheCore) {
  std::mutex mutex;
  std::vector<PageEvent> core;
  std::atomic<int> off_loop{0};
  options.page_events = [&](const PageEvent& event) {
    if (!loop->is_current()) ++off_loop;
    std::lock_guard lock(mutex);
    core.push_back(event);
  };
  start();
  auto main = open_stream("main", {"auto-update-ready", "tolvane://apply-update", "sentinel"});
  auto bar = open_stream("status-bar", {"auto-update-ready", "tolvane://apply-update", "sentinel"});
  auto pill = open_stream("meeting-pill", {"auto-update-ready", "tolvane://apply-update", "sentinel"});
  ASSERT_TRUE(main && bar && pill);

  Value ready = Object{{"version", "2.5.0"}, {"message", "Update 2.5.0 downloaded."}};
  auto sent = emit("main", "auto-update-ready", ready);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->body, R"({"ok":null})");
  // To every window, the sender's own too.
  for (StreamClient* s : {main.get(), bar.get(), pill.get()}) {
    expect_next(*s, message("auto-update-ready", ready), "emit");
  }

  // To one window, by the emit path and by the operation.
  auto to_main = emit("status-bar", "tolvane://apply-update", Object{{"requestedAt", 1}}, Value("main"));
  ASSERT_TRUE(to_main);
  EXPECT_EQ(to_main->body, R"({"ok":null})");
  auto by_call =
      call("meeting-pill", "event:emit_to",
           Object{{"target", "main"}, {"event", "tolvane://apply-update"}, {"payload", Object{{"requestedAt", 2}}}});
  ASSERT_TRUE(by_call);
  EXPECT_EQ(by_call->body, R"({"ok":null})");
  send_sentinel();
  expect_next(*main, message("tolvane://apply-update", Object{{"requestedAt", 1}}), "emitTo");
  expect_next(*main, message("tolvane://apply-update", Object{{"requestedAt", 2}}), "event:emit_to");
  for (StreamClient* s : {main.get(), bar.get(), pill.get()})
    expect_next(*s, message("sentinel", Value(0)), "only main");

  loop->stop();  // every page event has reached the core
  std::lock_guard lock(mutex);
  ASSERT_EQ(core.size(), 3u);
  EXPECT_EQ(core[0].event, "auto-update-ready");
  EXPECT_EQ(core[0].payload, ready);
  EXPECT_EQ(core[0].target, std::nullopt);
  EXPECT_EQ(core[0].sender, "main");
  EXPECT_EQ(core[1].target, std::optional<std::string>("main"));
  EXPECT_EQ(core[1].sender, "status-bar");
  EXPECT_EQ(core[2].sender, "meeting-pill");
  EXPECT_EQ(off_loop, 0);
}

TEST_F(BridgeEvents, AListenerEndsWithItsUnlistenAndOnlyItsWindowMayEndIt) {
  start();
  auto main = open_stream("main", {"sentinel"});
  ASSERT_TRUE(main);
  auto listen = [&](std::string_view label) {
    auto answer = call(label, "event:listen", Object{{"event", "voice-status"}, {"stream", Value(main->id())}});
    return answer ? parsed(*answer) : Value();
  };
  Value first = listen("main");
  Value second = listen("main");
  ASSERT_TRUE(first["ok"].is_integer() && second["ok"].is_integer());
  EXPECT_NE(first["ok"], second["ok"]);
  // Another window can neither listen on this stream nor end its listeners.
  EXPECT_EQ(listen("status-bar"),
            Value(Object{{"error", "this window has no open event stream " + std::to_string(main->id())}}));
  ASSERT_TRUE(call("status-bar", "event:unlisten", Object{{"event", "voice-status"}, {"id", first["ok"]}}));
  ASSERT_TRUE(call("status-bar", "event:unlisten", Object{{"event", "voice-status"}, {"id", second["ok"]}}));
  bridge->emit("voice-status", Value(1));
  expect_next(*main, message("voice-status", Value(1)), "both listeners still there");

  auto unlisten = [&](const Value& id) {
    auto answer = call("main", "event:unlisten", Object{{"event", "voice-status"}, {"id", id}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, R"({"ok":null})");
  };
  unlisten(first["ok"]);
  bridge->emit("voice-status", Value(2));
  expect_next(*main, message("voice-status", Value(2)), "one listener left");
  unlisten(second["ok"]);
  unlisten(second["ok"]);  // already gone: still fine
  bridge->emit("voice-status", Value(3));
  send_sentinel();
  expect_next(*main, message("sentinel", Value(0)), "no listener left");

  struct Bad {
    const char* operation;
    Value args;
  };
  const Bad bad[] = {
      {"event:listen", Object{{"event", "voice-status"}}},
      {"event:listen", Object{{"event", "two words"}, {"stream", Value(main->id())}}},
      {"event:listen", Object{{"event", "voice-status"}, {"stream", "1"}}},
      {"event:unlisten", Object{{"event", "voice-status"}}},
      {"event:emit_to", Object{{"event", "voice-status"}}},
  };
  for (const Bad& b : bad) {
    auto answer = call("main", b.operation, b.args);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(parsed(*answer)["error"].is_string()) << b.operation << " " << b.args.dump() << ": " << answer->body;
  }
}

TEST_F(BridgeEvents, StreamsAndAnswersStillToComeHoldNoWorker) {
  std::mutex mutex;
  std::vector<std::pair<std::string, Resolver>> pending;
  options.invoke = [&](CommandInvocation call) {
    if (call.name == "now") {
      call.resolver.resolve(Value(call.window));
    } else {
      std::lock_guard lock(mutex);
      pending.emplace_back(call.name, call.resolver);
    }
    return true;
  };
  start();
  const char* labels[] = {"main", "status-bar", "meeting-pill"};
  // Every window holds all the streams it may: more than there are workers.
  std::vector<std::unique_ptr<StreamClient>> streams;
  for (const char* label : labels) {
    for (std::size_t i = 0; i < kMaxStreamsPerWindow; ++i) {
      streams.push_back(open_stream(label, {"app-state"}));
      ASSERT_TRUE(streams.back()) << label << " stream " << i;
    }
  }
  ASSERT_GT(streams.size(), config::kAnswerWorkers);
  // And as many commands as there are workers wait for their answers.
  std::vector<std::unique_ptr<testing::Wire>> waiting;
  for (std::size_t i = 0; i < config::kAnswerWorkers; ++i) {
    waiting.push_back(std::make_unique<testing::Wire>(bridge->port()));
    std::string body = "{\"command\":\"later-" + std::to_string(i) + "\"}";
    ASSERT_TRUE(waiting.back()->send(request_text(bridge_request(labels[i % 3], "/__bridge/invoke", body))));
  }
  for (auto until = std::chrono::steady_clock::now() + testing::kRealBound; std::chrono::steady_clock::now() < until;
       std::this_thread::yield()) {
    std::lock_guard lock(mutex);
    if (pending.size() == config::kAnswerWorkers) break;
  }
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(pending.size(), config::kAnswerWorkers);
  }

  // Pages, commands and events still go through.
  auto page = get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  for (const char* label : labels) {
    auto answer = invoke(label, "now", Object{});
    ASSERT_TRUE(answer) << label;
    EXPECT_EQ(parsed(*answer), Value(Object{{"ok", label}})) << label;
  }
  bridge->emit("app-state", Value("idle"));
  for (auto& s : streams) expect_next(*s, message("app-state", Value("idle")), "every stream");

  // The waiting commands are answered when their answers come.
  {
    std::lock_guard lock(mutex);
    for (const auto& [name, resolver] : pending) resolver.resolve(Value(name));
  }
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    auto answer = waiting[i]->read_answer();
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->body, "{\"ok\":\"later-" + std::to_string(i) + "\"}");
  }
}

TEST_F(BridgeEvents, AWindowsStreamsAreBounded) {
  start();
  std::vector<std::unique_ptr<StreamClient>> streams;
  for (std::size_t i = 0; i < kMaxStreamsPerWindow; ++i) {
    streams.push_back(open_stream("main"));
    ASSERT_TRUE(streams.back());
  }
  auto refused = exchange(bridge_request("main", "/__bridge/events", "{}"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body, "this window already holds 8 event streams");
  EXPECT_TRUE(open_stream("status-bar")) << "another window has its own budget";

  // A page that goes away frees its stream, once the bridge has seen it go.
  streams.front()->wire().close();
  std::unique_ptr<StreamClient> again;
  for (auto until = std::chrono::steady_clock::now() + testing::kRealBound;
       !again && std::chrono::steady_clock::now() < until; std::this_thread::yield()) {
    again = open_stream("main");
  }
  EXPECT_TRUE(again);
}

TEST_F(BridgeEvents, AStreamWhoseReaderStopsIsDroppedNotBufferedWithoutEnd) {
  start();
  const Value piece(std::string(256 * 1024, 'x'));
  struct Case {
    const char* name;
    bool by_deadline;  // else by the backlog bound
  };
  for (const Case& c : {Case{"deadline", true}, Case{"backlog", false}}) {
    auto stream = open_stream("main", {"big"});
    ASSERT_TRUE(stream) << c.name;
    ASSERT_TRUE(quiet()) << c.name;
    // The reader reads nothing: once the socket is full, bytes wait, and their deadline runs.
    std::size_t sent = 0;
    while (clock->waiter_count() == 0 && sent < config::kMaxHeldBacklogBytes) {
      bridge->emit("big", piece);
      sent += piece.get_string()->size();
      // The front writes on its own thread; give it the moment it needs to find the socket full.
      clock->wait_for_waiters(1, std::chrono::milliseconds(20));
    }
    ASSERT_EQ(clock->waiter_count(), 1u) << c.name << ": nothing waited after " << sent << " bytes";
    if (c.by_deadline) {
      // For a moment after the writer first finds the socket full it may still get bytes out
      // (the kernel is still moving them between the two ends), and each time it arms its
      // deadline afresh, in the middle of the clock's move too: the clock runs out whichever
      // deadline is armed until none is left.
      const auto give_up = std::chrono::steady_clock::now() + testing::kRealBound;
      do {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the writer's deadline never ran out";
        clock->advance(config::kAnswerWriteDeadline);
      } while (clock->waiter_count() != 0);
    } else {
      for (std::size_t more = 0; more <= config::kMaxHeldBacklogBytes; more += piece.get_string()->size()) {
        bridge->emit("big", piece);
      }
    }
    EXPECT_TRUE(stream->wire().wait_closed()) << c.name;
    EXPECT_TRUE(quiet()) << c.name << ": the dropped stream left a timer";
  }
}

TEST_F(BridgeEvents, StoppingTheBridgeEndsEveryStreamCleanly) {
  start();
  auto main = open_stream("main", {"app-state"});
  auto bar = open_stream("status-bar", {"app-state"});
  ASSERT_TRUE(main && bar);
  bridge->stop();
  for (StreamClient* s : {main.get(), bar.get()}) {
    EXPECT_FALSE(s->next_message());
    EXPECT_TRUE(s->got_last_chunk());
  }
  bridge->emit("app-state", Value(1));  // into closed streams: nothing happens
}

}  // namespace
}  // namespace hesk::bridge
