/*
 * Exercises the path a page command takes from the shell's handler through the Dispatcher to a
 * bound body and back as an answer. Tests bind bodies by command name, call them through the
 * fixture and compare the answer; a few hand dispatch_command their own Resolver to see its return
 * value or the thread that answers. The command's name, not the bind call, decides whether a body
 * runs on the caller's thread or in a task, so task answers are awaited with kAnswerGuard. The
 * diagnostic sink and the shell's handler are shared state and are reset after each test.
 */
#include "desktop/commands/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "desktop/commands/tests/command_answers.h"
#include "desktop/shell/logging/panic_guard.h"
#include "desktop/shell/testing/app_fixture.h"
#include "support/base/panic.h"

namespace hesk::commands {
namespace {

using platform::CommandAnswer;
using support::json::Value;

// The dispatcher is built from fixture.app, so `fixture` must stay declared before it.
struct DispatcherTest : ::testing::Test {
  shell::testing::AppFixture fixture;
  std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>(fixture.app);
  std::vector<std::string> reported;  // diagnostics the guards sent

  // The sink captures `this` and keeps only the diagnostic's type, which is enough to count and
  // name the reports.
  void SetUp() override {
    shell::replace_diagnostic_sink_for_tests(
        [this](std::string_view type, core::DiagnosticSeverity, Value) { reported.emplace_back(type); });
  }
  // The sink must go before the fixture is destroyed, since it would otherwise still point at
  // `reported`.
  void TearDown() override {
    shell::replace_diagnostic_sink_for_tests({});
    // The handler holds the dispatcher, which holds the shell: let go of the loop.
    fixture.shell->set_command_handler({});
  }

  // Installs the dispatcher as the shell's handler and calls `name` as a page would.
  std::shared_ptr<platform::fake::PendingCall> invoke(std::string_view name, Value payload = support::json::Object{}) {
    // Each call wraps the same dispatcher in a new handler, so bodies bound between two calls are
    // seen by the later one.
    fixture.shell->set_command_handler(command_handler(dispatcher));
    return fixture.shell->invoke("main", name, std::move(payload));
  }
};

TEST_F(DispatcherTest, NamesOutsideTheTableGoBackToTheShell) {
  // Near misses of get_hostname in case, trailing space, one extra letter and a cut-off end:
  // folding, trimming or prefix matching in the lookup would let one of them through.
  for (std::string_view name : {"Get_hostname", "get_hostname ", "get_hostnames", "get_host", "plugin:event|listen"}) {
    auto call = invoke(name);
    EXPECT_EQ(call->answer(), rejection("Command " + std::string(name) + " not found")) << name;
  }
  // Directly: not handled, and the call is left unanswered for the shell.
  std::optional<CommandAnswer> seen;
  // `seen` is declared first so that it outlives the callback writing to it.
  platform::Resolver resolver("nope", [&](CommandAnswer answer) { seen = std::move(answer); });
  EXPECT_FALSE(dispatcher->dispatch_command({"nope", Value(support::json::Object{}), "main", resolver}));
  EXPECT_FALSE(resolver.answered());
}

TEST_F(DispatcherTest, ASyncBodyRunsOnTheCallingThreadAndAnswersBeforeReturning) {
  std::thread::id ran_on;
  // Plain captures by reference are enough here, because the body has finished by the time invoke
  // returns.
  dispatcher->bind("resize_status_bar", [&](const CommandContext& call) -> support::Result<Value> {
    ran_on = std::this_thread::get_id();
    EXPECT_EQ(call.name, "resize_status_bar");
    return Value(call.args.number("width") + call.args.number("height"));
  });
  // One whole and one fractional number, 3 + 0.5 = 3.5, so number() has to take both forms.
  auto call = invoke("resize_status_bar", *Value::parse(R"({"width":3,"height":0.5})"));
  EXPECT_EQ(call->answer(), reply(Value(3.5)));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(DispatcherTest, BodyErrorsReachThePageUnchanged) {
  // The body's error string becomes the rejection as it stands, without the "invalid args" prefix
  // that argument failures carry.
  dispatcher->bind("meeting_engine_get_notes", [](const CommandContext&) -> support::Result<Value> {
    return std::unexpected(std::string("invalid meeting id"));
  });
  auto call = invoke("meeting_engine_get_notes", *Value::parse(R"({"meetingId":"../x"})"));
  EXPECT_EQ(call->answer(), rejection("invalid meeting id"));
}

TEST_F(DispatcherTest, ArgumentFailuresKeepTheBodyFromRunning) {
  bool ran = false;
  dispatcher->bind("open_external", [&](const CommandContext&) -> support::Result<Value> {
    ran = true;
    return Value();
  });
  // The key is present but null, which must fail as a wrong type. The answer is awaited before
  // `ran` is read, so the check cannot pass just because a body had not started yet.
  auto call = invoke("open_external", *Value::parse(R"({"url":null})"));
  EXPECT_EQ(call->wait(kAnswerGuard),
            rejection("invalid args `url` for command `open_external`: invalid type: null, expected a string"));
  EXPECT_FALSE(ran);
}

TEST_F(DispatcherTest, SyncBodiesRunOneAtATimeWhicheverThreadCalls) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> runs{0};
  dispatcher->bind("get_hostname", [&](const CommandContext&) -> support::Result<Value> {
    // If two bodies overlapped, the second would get 2 here and `most` would keep it after both
    // had left.
    int now = ++inside;
    most = std::max(most.load(), now);
    // Yielding stretches the time spent inside the body, giving other threads a real chance to
    // enter if nothing holds them back.
    for (int i = 0; i < 200; ++i) std::this_thread::yield();
    --inside;
    ++runs;
    return Value("h");
  });
  constexpr int kThreads = 6;
  constexpr int kCalls = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        platform::Resolver resolver("get_hostname", [](CommandAnswer) {});
        dispatcher->dispatch_command({"get_hostname", Value(support::json::Object{}), "main", resolver});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 6 threads with 50 calls each must give 300 runs: calls that meet a busy dispatcher wait their
  // turn and are not dropped.
  EXPECT_EQ(runs, kThreads * kCalls);
  EXPECT_EQ(most, 1);
}

TEST_F(DispatcherTest, AnAsyncCallMovesToATaskAndIsAnsweredLater) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::thread::id> ran_on;
  // The body reports its thread and then blocks on `released`, so the test can look at the call
  // while it is certainly unanswered. ran_on can be set once only; a second run of the body would
  // throw.
  dispatcher->bind("confirm_term", [&, released](const CommandContext& call) -> support::Result<Value> {
    ran_on.set_value(std::this_thread::get_id());
    // The wait is bounded so that a test that goes wrong cannot block the task for good.
    released.wait_for(kAnswerGuard);
    support::json::Object echoed;
    echoed.insert_or_assign("term", Value(call.args.string("term")));
    // The payload has no recordingId, so the optional lookup comes back empty and the echo holds
    // null, as the last check expects.
    echoed.insert_or_assign("recordingId", call.args.optional_string("recordingId") ? Value("set") : Value());
    return Value(std::move(echoed));
  });
  auto call = invoke("confirm_term", *Value::parse(R"({"term":"k8s","original":"kates","action":"add"})"));
  // dispatch has returned true; the task holds the call until the body ends.
  EXPECT_EQ(call->answer(), std::nullopt);
  auto thread = ran_on.get_future();
  // Stops the test here on a timeout, since get() below would wait without limit.
  ASSERT_EQ(thread.wait_for(kAnswerGuard), std::future_status::ready);
  EXPECT_NE(thread.get(), std::this_thread::get_id());
  release.set_value();
  EXPECT_EQ(call->wait(kAnswerGuard), reply(*Value::parse(R"({"term":"k8s","recordingId":null})")));
}

TEST_F(DispatcherTest, AnAsyncArgumentFailureIsAnsweredByItsTask) {
  std::promise<std::thread::id> answered_on;
  // Setting the promise comes last in the callback: once the future is ready, the comparison above
  // it has finished too.
  platform::Resolver resolver("diagnose_ax", [&](CommandAnswer answer) {
    EXPECT_EQ(
        answer,
        rejection("invalid args `delaySecs` for command `diagnose_ax`: invalid value: integer `-1`, expected u64"));
    answered_on.set_value(std::this_thread::get_id());
  });
  // dispatch_command returns true even for bad arguments, because they are checked in the task and
  // not before the hand-over. -1 is a valid integer but outside the unsigned range.
  EXPECT_TRUE(dispatcher->dispatch_command({"diagnose_ax", *Value::parse(R"({"delaySecs":-1})"), "main", resolver}));
  auto thread = answered_on.get_future();
  ASSERT_EQ(thread.wait_for(kAnswerGuard), std::future_status::ready);
  EXPECT_NE(thread.get(), std::this_thread::get_id());
}

// A command without a body still checks its arguments first: limit 5 passes and meets the
// not-available text, while 0.5 fails as a non-integer and that error wins.
TEST_F(DispatcherTest, UnboundCommandsRefuseAsNotAvailableAfterTakingTheirArguments) {
  EXPECT_EQ(invoke("bootstrap")->answer(), rejection(std::string(kNotAvailableText)));
  EXPECT_EQ(invoke("get_history", *Value::parse(R"({"limit":5})"))->wait(kAnswerGuard),
            rejection(std::string(kNotAvailableText)));
  EXPECT_EQ(
      invoke("get_history", *Value::parse(R"({"limit":0.5})"))->wait(kAnswerGuard),
      rejection("invalid args `limit` for command `get_history`: invalid type: floating point `0.5`, expected i64"));
}

TEST_F(DispatcherTest, APanickingBodyIsAnsweredAndTheProgramGoesOn) {
  for (std::string_view name : {"get_hostname", "get_preferences"}) {  // one sync, one async
    dispatcher->bind(name, [](const CommandContext&) -> support::Result<Value> { support::panic("body broke"); });
  }
  EXPECT_EQ(invoke("get_hostname")->answer(), rejection(unanswered_text("get_hostname")));
  EXPECT_EQ(invoke("get_preferences")->wait(kAnswerGuard), rejection(unanswered_text("get_preferences")));
  // Comparing the whole list also catches a panic that is reported twice.
  EXPECT_EQ(reported, (std::vector<std::string>{"panic.recovered", "panic.recovered"}));
  // The dispatcher still serves calls.
  EXPECT_EQ(invoke("bootstrap")->answer(), rejection(std::string(kNotAvailableText)));
}

// bind throws a Panic for a second body under the same name, for a name that is not in the table
// (get_host_name has one underscore too many) and for an empty body.
TEST_F(DispatcherTest, BindingIsCheckedOnce) {
  auto body = [](const CommandContext&) -> support::Result<Value> { return Value(); };
  EXPECT_FALSE(dispatcher->bound("get_hostname"));
  dispatcher->bind("get_hostname", body);
  EXPECT_TRUE(dispatcher->bound("get_hostname"));
  EXPECT_THROW(dispatcher->bind("get_hostname", body), support::Panic);
  EXPECT_THROW(dispatcher->bind("get_host_name", body), support::Panic);
  EXPECT_THROW(dispatcher->bind("get_device_id", CommandBody()), support::Panic);
}

TEST_F(DispatcherTest, ARecordCheckBoundWithTheBodyRunsInParameterOrder) {
  // `a` is the one described field, so an empty object fails with exactly one possible message.
  struct Pair {
    std::int32_t a = 0;
    static support::json::RecordDescriptor<Pair> describe() {
      return support::json::record("Pair", support::json::field("a", &Pair::a));
    }
  };
  // The third argument ties the key "items" to a check that decodes the whole array before the
  // body runs, so the body can decode it again without handling a failure.
  dispatcher->bind("meeting_engine_set_manual_actions",
                   [](const CommandContext& call) -> support::Result<Value> {
                     return Value(static_cast<std::int64_t>(call.args.decoded<std::vector<Pair>>("items").size()));
                   },
                   {{"items", record_check<std::vector<Pair>>()}});
  EXPECT_EQ(invoke("meeting_engine_set_manual_actions", *Value::parse(R"({"meetingId":"m","items":[{"a":1},{"a":2}]})"))
                ->answer(),
            reply(Value(2)));
  // The second element lacks `a`, and positions count from zero, hence `[1]` in the message.
  EXPECT_EQ(
      invoke("meeting_engine_set_manual_actions", *Value::parse(R"({"meetingId":"m","items":[{"a":1},{}]})"))->answer(),
      rejection("invalid args `items` for command `meeting_engine_set_manual_actions`: missing field `a` at `[1]`"));
  // The earlier key still fails first.
  EXPECT_EQ(invoke("meeting_engine_set_manual_actions", *Value::parse(R"({"items":[{}]})"))->answer(),
            rejection("invalid args `meetingId` for command `meeting_engine_set_manual_actions`: command "
                      "meeting_engine_set_manual_actions missing required key meetingId"));
}

}  // namespace
}  // namespace hesk::commands
