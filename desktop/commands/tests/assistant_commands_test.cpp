// The assistant's commands through the dispatcher, as the page calls them on the event loop. The
// chat task's arguments are read back from what it sends: the request at the loopback assistant
// server and its "kelo-started" event.

#include "desktop/commands/assistant/assistant_commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/assistant/kelo_state.h"
#include "desktop/assistant/testing/recording_dictation_link.h"
#include "desktop/backend_client/backend_states.h"
#include "desktop/commands/tests/command_answers.h"
#include "desktop/shell/tests/shell_state_fixture.h"
#include "testing/http_server/loopback_server.h"

namespace hesk::commands {
namespace {

using platform::CommandAnswer;
using shell::AppPhase;
using support::json::Object;
using support::json::Value;

class AssistantCommands : public shell::testing::ShellStateTest {
 protected:
  AssistantCommands() {
    fx.states->manage(kelo);
    fx.states->manage(backend);
    fx.states->manage<assistant::DictationLink>(link);
    server.reply("POST", "/api/tolvane/chat",
                 test_http::Reply::events({test_http::Step::send("event: done\ndata: {}\n")}));
    bind_assistant_commands(*dispatcher);
    fx.shell->set_command_handler(command_handler(dispatcher));
  }
  ~AssistantCommands() override { fx.shell->set_command_handler({}); }

  CommandAnswer call(std::string_view name, Value payload = Object{}) {
    std::optional<CommandAnswer> answer;
    on_event_loop([&] { answer = fx.shell->invoke("main", name, std::move(payload))->answer(); });
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(CommandAnswer{true, Value("no answer")});
  }

  void direct_to_server() { set_env("TOLVANE_KELO_DIRECT", server.url()); }

  std::vector<std::string> kelo_events() const {
    std::vector<std::string> out;
    for (const auto& event : fx.shell->emitted()) {
      if (event.name.starts_with("kelo-")) out.push_back(event.name + " " + event.payload.dump());
    }
    return out;
  }

  // The chat request the n-th task sent, as JSON.
  Value chat_body(std::size_t n) {
    EXPECT_TRUE(server.wait_for_requests(n + 1));
    const auto requests = server.requests();
    if (requests.size() <= n) return Value();
    // The environment's direct server takes the direct route.
    EXPECT_EQ(requests[n].path, "/api/tolvane/chat");
    auto body = Value::parse(requests[n].body);
    EXPECT_TRUE(body.has_value()) << requests[n].body;
    return body.value_or(Value());
  }

  void set_phase(AppPhase phase) { shared->record.lock()->phase = phase; }

  test_http::LoopbackServer server;
  std::shared_ptr<assistant::KeloState> kelo = std::make_shared<assistant::KeloState>();
  std::shared_ptr<backend_client::BackendState> backend = std::make_shared<backend_client::BackendState>();
  std::shared_ptr<assistant::testing::RecordingDictationLink> link =
      std::make_shared<assistant::testing::RecordingDictationLink>();
  std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>(fx.app);
};

TEST_F(AssistantCommands, ABlankMessageAnswersNullAndDoesNothing) {
  direct_to_server();
  assistant::set_kelo_active_thread(*kelo, "kept");
  EXPECT_EQ(call("kelo_send", Object{{"message", " \n\t "}, {"threadId", nullptr}}), kNull);
  EXPECT_EQ(kelo_events(), std::vector<std::string>{});
  EXPECT_EQ(kelo->generation.load(), 0u);
  EXPECT_EQ(assistant::kelo_active_thread(*kelo), "kept");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(AssistantCommands, TheTaskGetsTheTrimmedMessageAndAThreadOnlyWhenOneHoldsText) {
  struct Case {
    const char* name;
    Value thread;  // null: the key is left out
    bool key_present;
    std::optional<std::string> sent_thread;
    std::optional<std::string> active_after_call;
  };
  const Case cases[] = {
      {"absent", Value(), false, std::nullopt, std::nullopt},
      {"null", Value(), true, std::nullopt, std::nullopt},
      {"white space", Value(" \t "), true, std::nullopt, std::nullopt},
      {"an id, trimmed", Value("  t-7 "), true, "t-7", "before"},
  };
  direct_to_server();
  std::size_t sent = 0;
  for (const Case& c : cases) {
    assistant::set_kelo_active_thread(*kelo, "before");
    Object payload{{"message", "  fix the tests \n"}};
    if (c.key_present) payload.append_unchecked("threadId", c.thread);
    EXPECT_EQ(call("kelo_send", Value(std::move(payload))), kNull) << c.name;
    // Cleared by the command itself, before the task could name a new thread.
    EXPECT_EQ(assistant::kelo_active_thread(*kelo), c.active_after_call) << c.name;

    const Value body = chat_body(sent++);
    EXPECT_EQ(body.find("message") ? body.find("message")->dump() : "", "\"fix the tests\"") << c.name;
    const Value* thread = body.find("threadId");
    EXPECT_EQ(thread && thread->as_string() ? std::optional<std::string>(*thread->as_string()) : std::nullopt,
              c.sent_thread)
        << c.name;
  }
  // The started event tells a follow-up (a named thread) from a new chat.
  std::vector<std::string> started;
  for (const auto& line : kelo_events()) {
    if (line.starts_with("kelo-started")) started.push_back(line);
  }
  EXPECT_EQ(started,
            (std::vector<std::string>{"kelo-started {\"followup\":false}", "kelo-started {\"followup\":false}",
                                      "kelo-started {\"followup\":false}", "kelo-started {\"followup\":true}"}));
}

TEST_F(AssistantCommands, TwoSendsTakeConsecutiveRequestNumbers) {
  direct_to_server();
  kelo->generation = 41;
  EXPECT_EQ(call("kelo_send", Object{{"message", "one"}}), kNull);
  EXPECT_EQ(kelo->generation.load(), 42u);
  EXPECT_EQ(call("kelo_send", Object{{"message", "two"}}), kNull);
  EXPECT_EQ(kelo->generation.load(), 43u);
  // The second send supersedes the first stream, so only the newer one is sure to reach the server.
  EXPECT_TRUE(server.wait_for_requests(1));
}

TEST_F(AssistantCommands, WithoutAConnectionTheUserIsAskedToSignInAndNoTaskStarts) {
  // An empty token leaves no credentials, and the environment names no direct server.
  EXPECT_EQ(call("kelo_set_credentials", Object{{"serverUrl", server.url()}, {"token", ""}}), kNull);
  EXPECT_EQ(*kelo->credentials.lock(), std::nullopt);
  EXPECT_EQ(call("kelo_send", Object{{"message", "hello"}}), kNull);
  EXPECT_EQ(kelo_events(), std::vector<std::string>{"kelo-error {\"message\":\"Sign in with Lark to use Kelo.\"}"});
  EXPECT_EQ(kelo->generation.load(), 0u);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(AssistantCommands, AnAddressThatWouldCarryTheTokenInTheClearIsRefusedAndNotStored) {
  *kelo->credentials.lock() = assistant::KeloCredentials{"https://kelo.test", "tok"};
  EXPECT_EQ(call("kelo_set_credentials", Object{{"serverUrl", "http://kelo.example"}, {"token", "secret"}}),
            (CommandAnswer{true, Value("assistant server address must use https:// (plain http:// only on this "
                                       "machine): http://kelo.example")}));
  EXPECT_EQ(*kelo->credentials.lock(), std::nullopt);
  EXPECT_EQ(call("kelo_send", Object{{"message", "hello"}}), kNull);
  EXPECT_EQ(kelo_events(), std::vector<std::string>{"kelo-error {\"message\":\"Sign in with Lark to use Kelo.\"}"});
  EXPECT_EQ(kelo->generation.load(), 0u);
}

TEST_F(AssistantCommands, StoredCredentialsReachTheServerWithTheirToken) {
  // Loopback is the one plain-http address the assistant accepts.
  EXPECT_EQ(call("kelo_set_credentials", Object{{"serverUrl", server.url()}, {"token", "tok-1"}}), kNull);
  server.reply("POST", "/v1/kelo/chat", test_http::Reply::events({test_http::Step::send("event: done\ndata: {}\n")}));
  EXPECT_EQ(call("kelo_send", Object{{"message", "hi"}}), kNull);
  ASSERT_TRUE(server.wait_for_requests(1));
  const auto request = server.requests()[0];
  EXPECT_EQ(request.path, "/v1/kelo/chat");
  EXPECT_EQ(request.header("Authorization").value_or(""), "Bearer tok-1");
}

TEST_F(AssistantCommands, ABlankAddressEmptiesTheCredentialsAndTurnsTheHotkeyOff) {
  *kelo->credentials.lock() = assistant::KeloCredentials{"https://kelo.test", "tok"};
  EXPECT_EQ(call("kelo_set_credentials", Object{{"serverUrl", "   "}, {"token", "tok"}}), kNull);
  EXPECT_EQ(*kelo->credentials.lock(), std::nullopt);
  EXPECT_TRUE(logger.sink().contains(support::log::Level::Info, "[kelo] credentials updated — hotkey enabled=false"));
  EXPECT_EQ(call("kelo_set_credentials", Object{{"serverUrl", "https://kelo.test"}}),
            (CommandAnswer{true, Value("invalid args `token` for command `kelo_set_credentials`: command "
                                       "kelo_set_credentials missing required key token")}));
}

TEST_F(AssistantCommands, TheActiveThreadIsSetTrimmedOrCleared) {
  EXPECT_EQ(call("kelo_set_active_thread", Object{{"threadId", " t1 "}}), kNull);
  EXPECT_EQ(assistant::kelo_active_thread(*kelo), "t1");
  EXPECT_EQ(call("kelo_set_active_thread", Object{{"threadId", "  "}}), kNull);
  EXPECT_EQ(assistant::kelo_active_thread(*kelo), std::nullopt);
  assistant::set_kelo_active_thread(*kelo, "t2");
  EXPECT_EQ(call("kelo_set_active_thread", Object{}), kNull);
  EXPECT_EQ(assistant::kelo_active_thread(*kelo), std::nullopt);
}

TEST_F(AssistantCommands, TheFollowupStartsOnlyWhenIdleAndStopsOnlyARecording) {
  struct Case {
    const char* command;
    AppPhase phase;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"kelo_followup_begin", AppPhase::idle, {"arm assistant_followup", "begin"}},
      {"kelo_followup_begin", AppPhase::recording, {}},
      {"kelo_followup_begin", AppPhase::processing, {}},
      {"kelo_followup_end", AppPhase::recording, {"finish"}},
      {"kelo_followup_end", AppPhase::idle, {}},
      {"kelo_followup_end", AppPhase::processing, {}},
  };
  for (const Case& c : cases) {
    set_phase(c.phase);
    const std::size_t before = link->calls().size();
    EXPECT_EQ(call(c.command), kNull) << c.command << " " << static_cast<int>(c.phase);
    const auto calls = link->calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), c.calls)
        << c.command << " " << static_cast<int>(c.phase);
  }
}

TEST_F(AssistantCommands, TheThreadReadsAnswerFromTheServerWithTheirThreadAsOneSegment) {
  direct_to_server();
  const std::string listing = R"({"data":{"threads":[{"id":"a/b","title":"One"}]}})";
  const std::string thread =
      R"({"data":{"messages":[{"role":"assistant","content":"Done."},{"role":"user","content":"thanks"}]}})";
  server.reply("GET", "/api/tolvane/threads", test_http::Reply::json(listing));
  server.reply("GET", "/api/tolvane/threads/a%2Fb", test_http::Reply::json(thread));
  const auto read = [&](std::string_view name, Value payload) {
    auto answer = fx.shell->invoke("main", name, std::move(payload))->wait(shell::testing::kRealBound);
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(CommandAnswer{true, Value("no answer")});
  };
  EXPECT_EQ(read("kelo_list_threads", Object{}), (CommandAnswer{false, *Value::parse(listing)}));
  EXPECT_EQ(read("kelo_thread_messages", Object{{"threadId", "a/b"}}), (CommandAnswer{false, *Value::parse(thread)}));
  EXPECT_EQ(read("kelo_fetch_thread", Object{{"threadId", "a/b"}}), (CommandAnswer{false, Value("Done.")}));
  EXPECT_EQ(read("kelo_fetch_thread", Object{}).rejected, true);  // the thread id is required
}

}  // namespace
}  // namespace hesk::commands
