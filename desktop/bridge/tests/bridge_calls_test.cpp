// Commands and shell operations: where they run, who they say called, how they are answered,
// and which operations a window may call.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/bridge/tests/bridge_harness.h"
#include "desktop/config/asset_http.h"
#include "support/base/spawn_thread.h"

namespace hesk::bridge {
namespace {

using support::json::Object;
using support::json::Value;
using testing::BridgeHarness;
using testing::Wire;

// Sends commands and shell operations to a running bridge over loopback connections and checks the
// JSON bodies that come back. A test fills `options` before it starts the bridge, then makes
// requests as one of three windows; a handler runs on the event loop and answers through the
// call's resolver. Refusals and errors also come with status 200, so the tests tell them apart by
// the "ok" or "error" member of the body. What handlers record is shared with the test thread, so
// it is read under a mutex or after the loop has stopped.
class BridgeCalls : public BridgeHarness {};

TEST_F(BridgeCalls, ACommandIsAnsweredByTheHandlerWithTheCallersLabel) {
  options.invoke = answer_at_once([](const CommandInvocation& call) -> Answer {
    // The unexpected string becomes the "error" member of the answer, still with status 200.
    if (call.name == "fail") return std::unexpected(std::string("invalid meeting id"));
    return Value(Object{{"name", call.name}, {"args", (*call.json())}, {"label", call.window}});
  });
  start();
  for (const char* label : {"main", "status-bar", "meeting-pill"}) {
    auto answer = invoke(label, "get_snapshot", Object{{"meetingId", "m-1"}, {"n", 3}});
    ASSERT_TRUE(answer) << label;
    EXPECT_EQ(answer->status, 200) << label;
    EXPECT_EQ(answer->header("Content-Type"), "application/json") << label;
    EXPECT_EQ(parsed(*answer), Value(Object{{"ok", Object{{"name", "get_snapshot"},
                                                          {"args", Object{{"meetingId", "m-1"}, {"n", 3}}},
                                                          {"label", label}}}}))
        << label << ": " << answer->body;
  }
  // Arguments left out arrive as an empty object; a body error reaches the page as it is.
  auto bare = exchange(bridge_request("main", "/__bridge/invoke", R"({"command":"bare"})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(parsed(*bare)["ok"]["args"], Value(Object{}));
  auto failed = invoke("main", "fail", Object{});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 200);
  EXPECT_EQ(failed->body, R"({"error":"invalid meeting id"})");
}

TEST_F(BridgeCalls, AnAnswerLargerThanAStreamsBacklogArrivesWhole) {
  // A whole answer is already made when it is written: the bound on a slow stream reader's
  // backlog is no reason to cut it (a long log tail, a long take's audio).
  const std::string large(config::kMaxHeldBacklogBytes + 1024 * 1024, 'x');
  // The value is one MiB longer than the backlog bound, so an answer cut at that bound could not
  // pass the size check.
  options.invoke = answer_at_once([&](const CommandInvocation&) -> Answer { return Value(large); });
  start();
  auto answer = invoke("main", "read_backend_log", Object{});
  ASSERT_TRUE(answer) << "the connection was closed without an answer";
  EXPECT_EQ(answer->status, 200);
  // The letter x needs no escaping in JSON, so the body is exactly the string plus the 9 bytes of
  // its wrapping.
  EXPECT_EQ(answer->body.size(), large.size() + std::string(R"({"ok":""})").size());
}

TEST_F(BridgeCalls, ARejectionReachesThePageAsASentence) {
  // A string is the sentence itself; any other value arrives as its compact JSON text.
  options.invoke = [](CommandInvocation call) {
    // The object's JSON text is put inside a JSON string, so its quotes arrive escaped: the page
    // reads a sentence in both cases, never a nested object.
    call.resolver.reject(call.name == "text" ? Value("invalid meeting id") : Value(Object{{"code", 3}}));
    return true;
  };
  start();
  struct Case {
    const char* command;
    const char* body;
  };
  const Case cases[] = {
      {"text", R"({"error":"invalid meeting id"})"},
      {"object", R"({"error":"{\"code\":3}"})"},
  };
  for (const Case& c : cases) {
    auto answer = invoke("main", c.command, Object{});
    ASSERT_TRUE(answer) << c.command;
    EXPECT_EQ(answer->status, 200) << c.command;
    EXPECT_EQ(answer->body, c.body) << c.command;
  }
}

TEST_F(BridgeCalls, ANameNoHandlerKnowsIsNotFound) {
  options.invoke = [](CommandInvocation call) {
    // Returning false leaves the resolver unused and tells the bridge that the name is unknown;
    // the bridge then writes the "not found" answer itself.
    if (call.name != "get_snapshot") return false;
    call.resolver.resolve(Value("snapshot"));
    return true;
  };
  start();
  // Names are matched exactly: a capital letter, a trailing space or a suffix makes another name,
  // and the error repeats it as it was sent.
  for (const char* name : {"Get_snapshot", "get_snapshot ", "get_snapshot_v2", "other"}) {
    auto answer = invoke("main", name, Object{});
    ASSERT_TRUE(answer) << name;
    EXPECT_EQ(parsed(*answer), Value(Object{{"error", "Command " + std::string(name) + " not found"}})) << name;
  }
  // Without any handler every command and every granted operation is not found.
  options = {};
  restart();
  auto command = invoke("main", "get_snapshot", Object{});
  ASSERT_TRUE(command);
  EXPECT_EQ(command->body, R"({"error":"Command get_snapshot not found"})");
  // The default table grants this operation to main, so the call passes the capability check and
  // fails only for want of a handler; a refusal would read "not allowed by ACL" instead.
  auto operation = call("main", "window:outer_position", Object{});
  ASSERT_TRUE(operation);
  EXPECT_EQ(operation->body, R"({"error":"Command window:outer_position not found"})");
}

TEST_F(BridgeCalls, AnAnswerMayComeLaterFromAnyThread) {
  std::mutex mutex;
  // A stored copy of the resolver keeps its request open after the handler has returned.
  std::vector<Resolver> waiting;
  options.invoke = [&](CommandInvocation call) {
    std::lock_guard lock(mutex);
    if (call.name == "drop") return true;  // handled, and its resolver let go unanswered
    waiting.push_back(call.resolver);
    return true;
  };
  start();
  // Two requests on one connection: the first is answered later, and the connection then
  // carries the second.
  Wire wire(bridge->port());
  ASSERT_TRUE(wire.send(request_text(bridge_request("main", "/__bridge/invoke", R"({"command":"slow"})"))));
  // The handler runs on the loop's thread, so the test polls until the call has arrived; if it
  // never does, the size check below fails instead of the test hanging.
  for (auto until = std::chrono::steady_clock::now() + testing::kRealBound; std::chrono::steady_clock::now() < until;
       std::this_thread::yield()) {
    std::lock_guard lock(mutex);
    if (!waiting.empty()) break;
  }
  std::vector<Resolver> taken;
  {
    std::lock_guard lock(mutex);
    taken.swap(waiting);
  }
  ASSERT_EQ(taken.size(), 1u);
  // This thread is neither the loop's nor the test's. It is joined before the second resolve, so
  // 42 is certain to be the first answer.
  auto task = support::spawn_thread("test-answer", [resolver = taken[0]] { resolver.resolve(Value(42)); });
  ASSERT_TRUE(task.join());
  taken[0].resolve(Value(43));  // a second answer is ignored
  EXPECT_TRUE(taken[0].answered());
  auto first = wire.read_answer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, R"({"ok":42})");
  EXPECT_EQ(first->header("Connection"), "keep-alive");
  taken.clear();

  // The same connection is used again, so an extra answer left by the ignored 43 would be read
  // here in place of the one for "drop".
  ASSERT_TRUE(wire.send(request_text(bridge_request("main", "/__bridge/invoke", R"({"command":"drop"})"))));
  auto dropped = wire.read_answer();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->body, R"({"error":"drop ended without an answer"})");
}

TEST_F(BridgeCalls, CommandsRunOnTheEventLoopOneAfterAnother) {
  std::mutex mutex;
  std::vector<std::string> trace;  // "+label" on entry, "-" on exit
  std::atomic<int> off_loop{0};
  options.invoke = [&](CommandInvocation call) {
    // Counted here and checked once at the end, since calls come from many clients at the same
    // time.
    if (!loop->is_current()) ++off_loop;
    {
      std::lock_guard lock(mutex);
      trace.push_back("+" + call.window);
    }
    // A task answers: the next call may start before this answer is written.
    call.resolver.resolve(Value(call.window));
    {
      std::lock_guard lock(mutex);
      trace.push_back("-");
    }
    return true;
  };
  // Both kinds of call share one handler and one trace, so a command overlapping an operation
  // shows up as well.
  options.operations = options.invoke;
  start();
  const char* labels[] = {"main", "status-bar", "meeting-pill"};
  std::map<std::string, std::string> tokens;
  // All tokens are fetched before the clients start, so the lookups in their threads find an
  // existing key and insert nothing.
  for (const char* label : labels) tokens[label] = token(label);

  constexpr int kClients = 12;
  constexpr int kCallsEach = 8;
  std::atomic<int> right{0};
  std::vector<support::ThreadHandle> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(support::spawn_thread("test-client-" + std::to_string(i), [&, i] {
      std::string label = labels[i % 3];
      for (int n = 0; n < kCallsEach; ++n) {
        testing::RequestSpec spec;
        // Each client alternates, beginning with a command: four commands and four operations.
        spec.path = n % 2 ? "/__bridge/call" : "/__bridge/invoke";
        spec.origin = bridge->origin();
        spec.token = tokens[label];
        spec.body = n % 2 ? R"({"operation":"window:outer_position"})" : R"({"command":"get_snapshot"})";
        Wire wire(bridge->port());
        // A failed send is skipped without being counted, so it shows later as a total that is too
        // low.
        if (!wire.send(request_text(spec))) continue;
        auto answer = wire.read_answer();
        // The request body does not name the window, so the right label can come back only if the
        // bridge derived it from the token.
        if (answer && answer->body == "{\"ok\":\"" + label + "\"}") ++right;
      }
    }));
  }
  for (auto& c : clients) ASSERT_TRUE(c.join());
  loop->stop();  // the last handler may still be after its answer
  EXPECT_EQ(right, kClients * kCallsEach);
  EXPECT_EQ(off_loop, 0);
  std::lock_guard lock(mutex);
  // 12 clients with 8 calls each make 96 calls, and an entry and an exit for each make 192 trace
  // entries.
  ASSERT_EQ(trace.size(), 2u * kClients * kCallsEach);
  // Calls that do not overlap leave strict pairs, such as "+main", "-", "+status-bar", "-". Two
  // entries in a row would put a "+" at an odd index and fail.
  for (std::size_t i = 0; i < trace.size(); i += 2) {
    EXPECT_EQ(trace[i][0], '+') << i;
    EXPECT_EQ(trace[i + 1], "-") << "call " << i / 2 << " overlapped another";
  }
}

TEST_F(BridgeCalls, AnOperationIsCheckedAgainstTheCapabilitiesOfTheCallersWindow) {
  config::CapabilityTable table;
  // A grant names the windows it holds for, so the same operation can be open to main and refused
  // to status-bar.
  table.grants["window:set_size"].push_back({config::CallOrigin::local, {"main"}, {}, false});
  table.grants["updater:check"].push_back({config::CallOrigin::local, {"main", "status-bar"}, {}, false});
  table.grants["event:listen"].push_back({config::CallOrigin::remote, {"meeting-pill"}, {}, false});
  options.capabilities = table;
  std::vector<std::string> reached;
  options.operations = answer_at_once([&](const CommandInvocation& call) -> Answer {
    // Records only what got past the capability check, which is how the test sees that refused
    // calls never reach the handler.
    reached.push_back(call.name + "@" + call.window);
    return Value(call.window);
  });
  start();
  struct Case {
    const char* label;
    const char* operation;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "window:set_size", true},          {"status-bar", "window:set_size", false},
      {"meeting-pill", "window:set_size", false}, {"status-bar", "updater:check", true},
      {"meeting-pill", "updater:check", false},   {"main", "window:close", false},
      {"meeting-pill", "event:listen", false},  // granted only to pages served from elsewhere
      {"main", "Window:set_size", false},
  };
  for (const Case& c : cases) {
    auto answer = call(c.label, c.operation, Object{});
    ASSERT_TRUE(answer) << c.label << " " << c.operation;
    EXPECT_EQ(answer->status, 200);
    Value expected = c.allowed
                         ? Value(Object{{"ok", c.label}})
                         : Value(Object{{"error", "Command " + std::string(c.operation) + " not allowed by ACL"}});
    EXPECT_EQ(parsed(*answer), expected) << c.label << " " << c.operation << ": " << answer->body;
  }
  // `reached` is written on the loop without a lock, so the loop is stopped before it is read.
  loop->stop();
  // Only the two allowed cases appear, in the order of the table, because each call is answered
  // before the next is sent.
  EXPECT_EQ(reached, (std::vector<std::string>{"window:set_size@main", "updater:check@status-bar"}));
}

TEST_F(BridgeCalls, TheProgramsOwnTableGrantsWhatItsWindowsNeed) {
  // The handler accepts every operation, so whether "ok" is present depends on the capability
  // check alone; a null result still yields an "ok" member.
  options.operations = answer_at_once([](const CommandInvocation&) -> Answer { return Value(); });
  start();
  struct Case {
    const char* operation;
    bool allowed;
  };
  const Case cases[] = {
      {"window:outer_position", true}, {"window:start_dragging", true}, {"window:minimize", true},
      {"updater:check", true},         {"notification:notify", true},   {"process:restart", true},
      {"window:close", false},         {"window:set_size", false},      {"process:exit", false},
      {"autostart:enable", false},
  };
  for (const char* label : {"main", "status-bar", "meeting-pill"}) {
    for (const Case& c : cases) {
      auto answer = call(label, c.operation, Object{});
      ASSERT_TRUE(answer);
      EXPECT_EQ(parsed(*answer).contains("ok"), c.allowed) << label << " " << c.operation << ": " << answer->body;
    }
  }
}

TEST_F(BridgeCalls, CallsAfterTheEventLoopStoppedAreAnsweredAtOnce) {
  options.invoke = answer_at_once([](const CommandInvocation&) -> Answer { return Value(1); });
  start();
  std::string t = token("main");
  // From here on the handler can no longer run, so the bridge has to answer by itself; otherwise
  // the request would stay open until the client's read gave up.
  loop->stop();
  auto answer = invoke("main", "get_snapshot", Object{});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"error":"the shell's event loop has stopped"})");
}

}  // namespace
}  // namespace hesk::bridge
