/*
 * Follows a chat reply from the server's bytes to the events shown in the pages. One table checks
 * how a single named server event is translated, a second feeds KeloEventReader pieces of text
 * that it must cut into lines, and the KeloStreamTest cases run whole sends against a loopback
 * server. A generation counter decides which stream may still emit, so that only the newest send
 * speaks. Gates in the server's replies and a manual clock hold a stream at a chosen point, which
 * keeps the order of steps fixed.
 */
#include "desktop/assistant/kelo_stream.h"

#include <gtest/gtest.h>

#include "desktop/assistant/kelo_commands.h"
#include "desktop/assistant/tests/kelo_fixture.h"
#include "support/base/text.h"
#include "testing/http_server/loopback_server.h"

namespace hesk::assistant {
namespace {

using support::json::Value;
using test_http::Reply;
using test_http::Step;

// Dereferences the result without a check, so it is only for text known to be valid JSON.
Value parse(std::string_view text) { return *Value::parse(text); }

TEST(KeloEventOutcome, EachServerEventYieldsItsUiEventThreadLabelAndEnd) {
  struct Case {
    const char* name;
    const char* event;
    const char* data;
    const char* ui_event;  // "name payload", or "" for none
    std::optional<std::string> thread_id;
    std::optional<std::string> pending_label;
    bool terminal;
  };
  // Wrongly typed fields count as missing: a threadId of 7 gives no event, and an "ok" of "no"
  // reads as true, so only a real false marks a tool as failed. A missing tool name becomes an
  // empty string, while the other missing tool fields become null. Status data is passed on whole,
  // including keys that are not interpreted here.
  const Case cases[] = {
      {"meta with a thread", "meta", R"({"threadId":"t1"})", R"(kelo-meta {"threadId":"t1"})", "t1", {}, false},
      {"meta without one", "meta", R"({"threadId":7})", "", {}, {}, false},
      {"status passes its data",
       "status",
       R"({"phase":"working","liveLabel":"x","progressPct":5})",
       R"(kelo-status {"phase":"working","liveLabel":"x","progressPct":5})",
       {},
       {},
       false},
      {"approval with its label",
       "status",
       R"({"phase":"awaiting_approval","liveLabel":"Approve the send"})",
       R"(kelo-status {"phase":"awaiting_approval","liveLabel":"Approve the send"})",
       {},
       "Approve the send",
       false},
      {"approval without a label",
       "status",
       R"({"phase":"awaiting_approval"})",
       R"(kelo-status {"phase":"awaiting_approval"})",
       {},
       "Pending approval in Lark",
       false},
      {"thinking", "thinking", R"({"text":"hm"})", R"(kelo-thinking {"text":"hm"})", {}, {}, false},
      {"thinking without text", "thinking", R"({"text":null})", "", {}, {}, false},
      {"tool start",
       "tool.start",
       R"({"name":"search","family":"web","verb":"Searching","callId":"c1"})",
       R"(kelo-tool {"callId":"c1","family":"web","name":"search","phase":"start","verb":"Searching"})",
       {},
       {},
       false},
      {"tool start bare",
       "tool.start",
       "{}",
       R"(kelo-tool {"callId":null,"family":null,"name":"","phase":"start","verb":null})",
       {},
       {},
       false},
      {"tool end defaults",
       "tool.end",
       R"({"name":"search"})",
       R"(kelo-tool {"callId":null,"name":"search","ok":true,"past":null,"phase":"end"})",
       {},
       {},
       false},
      {"tool end failed",
       "tool.end",
       R"({"ok":false,"past":"Searched","callId":"c1"})",
       R"(kelo-tool {"callId":"c1","name":"","ok":false,"past":"Searched","phase":"end"})",
       {},
       {},
       false},
      {"tool end ok not a boolean",
       "tool.end",
       R"({"ok":"no"})",
       R"(kelo-tool {"callId":null,"name":"","ok":true,"past":null,"phase":"end"})",
       {},
       {},
       false},
      {"done with a message",
       "done",
       R"({"message":{"content":"Hi","threadId":"t9"}})",
       R"(kelo-done {"content":"Hi","threadId":"t9"})",
       "t9",
       {},
       true},
      {"done without one", "done", "{}", R"(kelo-done {"content":"","threadId":null})", {}, {}, true},
      {"error with a message", "error", R"({"message":"quota"})", R"(kelo-error {"message":"quota"})", {}, {}, true},
      {"error without one", "error", "{}", R"(kelo-error {"message":"Kelo failed"})", {}, {}, true},
      {"unknown name", "ping", R"({"text":"x"})", "", {}, {}, false},
      {"no name", "", R"({"threadId":"t1"})", "", {}, {}, false},
  };
  for (const Case& c : cases) {
    const KeloEventOutcome outcome = kelo_event_outcome(c.event, parse(c.data));
    std::string ui;
    // Only the first event is turned into text; the size check below makes sure that there is no
    // second one being overlooked.
    if (!outcome.events.empty()) ui = outcome.events[0].name + " " + outcome.events[0].payload.dump();
    EXPECT_LE(outcome.events.size(), 1u) << c.name;
    EXPECT_EQ(ui, c.ui_event) << c.name;
    EXPECT_EQ(outcome.thread_id, c.thread_id) << c.name;
    EXPECT_EQ(outcome.pending_label, c.pending_label) << c.name;
    EXPECT_EQ(outcome.terminal, c.terminal) << c.name;
  }
}

TEST(KeloEventReader, ALineLongerThanTheLimitEndsTheStreamWithARefusal) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> events;  // of every piece, in order
  };
  // With a limit of 20 bytes, which "data: {\"message\":12}" fills.
  const std::string refusal =
      R"(kelo-error {"message":"Kelo sent a line longer than 20 bytes; its reply was stopped."})";
  // The row at the limit has exactly 20 bytes, "data: " with 6 and the object with 14, and its
  // message of 12 is no text, so the default error appears. With "abcd" the line has 21. In the
  // split row the pieces add up to 10, 16 and 21 bytes, so the refusal comes before any line break
  // arrives. The last row holds far more than 20 bytes in total, but no line above 18.
  const Case cases[] = {
      {"a line at the limit is read",
       {"event: error\n", "data: {\"message\":12}", "\n"},
       {R"(kelo-error {"message":"Kelo failed"})"}},
      {"a whole line over it", {"event: thinking\ndata: {\"text\":\"abcd\"}\nevent: done\ndata: {}\n"}, {refusal}},
      {"an unfinished line over it, piece by piece",
       {"data: {\"te", "xt\":\"a", "bcdef", "\"}\n", "data: {}\n"},
       {refusal}},
      {"lines before the long one still count",
       {"event: thinking\ndata: {\"text\":\"a\"}\ndata: {\"text\":\"bcdefghij\"}\n"},
       {R"(kelo-thinking {"text":"a"})", refusal}},
      {"short lines pass however many there are",
       {"event: thinking\n", "data: {\"text\":\"a\"}\n", "data: {\"text\":\"b\"}\nevent: done\n", "data: {}\n"},
       {R"(kelo-thinking {"text":"a"})", R"(kelo-thinking {"text":"b"})",
        R"(kelo-done {"content":"","threadId":null})"}},
  };
  for (const Case& c : cases) {
    // The reader carries an unfinished line and the current event name from one piece to the next,
    // so each row needs its own.
    KeloEventReader reader(20);
    std::vector<std::string> events;
    bool ended = false;
    for (const std::string& piece : c.pieces) {
      for (const KeloEventOutcome& outcome : reader.feed(piece)) {
        // Checked before the flag is updated, so the ending outcome itself passes and a later one
        // fails. Pieces are still fed after the end, and the reader must ignore them.
        EXPECT_FALSE(ended) << c.name << ": an outcome after the end";
        for (const KeloUiEvent& event : outcome.events) events.push_back(event.name + " " + event.payload.dump());
        ended = ended || outcome.terminal;
      }
    }
    EXPECT_EQ(events, c.events) << c.name;
    EXPECT_TRUE(ended) << c.name;
  }
}

// Runs sends against a loopback server with the fixture's empty state. A test stores credentials
// itself, so one that does not is signed out.
class KeloStreamTest : public ::testing::Test {
 protected:
  // One send of "hello" against the server's reply, to its end.
  void send_and_wait(std::optional<std::string_view> thread = std::nullopt) {
    // The assertions here end only this helper, not the calling test. Joining the task means all
    // its events are out before the caller reads them.
    auto task = kelo_send(k.fx.app, "hello", thread);
    ASSERT_TRUE(task.has_value());
    ASSERT_TRUE(task->join_until(std::chrono::steady_clock::now() + testing::kRealBound).has_value());
  }
  // This path belongs to stored credentials; a direct endpoint is called at /api/tolvane/chat
  // instead.
  void answer(Reply reply) { server.reply("POST", "/v1/kelo/chat", std::move(reply)); }

  // Declared before the fixture and so destroyed after it, which keeps the server there while the
  // application is taken down.
  test_http::LoopbackServer server;
  testing::KeloFixture k;
};

TEST_F(KeloStreamTest, ABlankMessageOrNoConnectionSendsNothing) {
  // A working reply is prepared, so the request count of 0 below cannot be put down to a server
  // with nothing to answer.
  answer(Reply::events({Step::send(test_http::sse_event("{}", "done"))}));
  // A blank message is dropped silently, before the connection is looked at: nobody is signed in
  // here, yet no error appears.
  EXPECT_FALSE(kelo_send(k.fx.app, " \t\n ", std::nullopt).has_value());
  EXPECT_TRUE(k.kelo_events().empty());

  EXPECT_FALSE(kelo_send(k.fx.app, "hello", std::nullopt).has_value());
  EXPECT_EQ(k.kelo_events(), std::vector<std::string>{R"(kelo-error {"message":"Sign in with Lark to use Kelo."})"});
  EXPECT_EQ(server.request_count(), 0u);
  // A send that is turned down leaves the generation alone, so it would not silence a stream that
  // is still running.
  EXPECT_EQ(k.state->generation.load(), 0u);
}

TEST_F(KeloStreamTest, AServerThatWouldGetTheTokenInTheClearIsRefusedAsAnAssistantError) {
  // Placed straight into the state, past the check in kelo_set_credentials, so the send has to
  // refuse the address itself. The loopback server's address is plain http too, but stays on this
  // machine.
  k.store_credentials("http://kelo.example.com", "tok");
  EXPECT_FALSE(kelo_send(k.fx.app, "hello", std::nullopt).has_value());
  const auto events = k.kelo_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("kelo-error")) << events[0];
  EXPECT_NE(events[0].find("https://"), std::string::npos) << events[0];
}

TEST_F(KeloStreamTest, ADirectEndpointWithASlashAndNoTokenGetsTheChatPathAndABareBearer) {
  // The environment is fixed when the fixture is built, so this test needs its own. The spaces are
  // trimmed and the final slash must not lead to a double one in the path.
  testing::KeloFixture direct(support::Env::hermetic().set("TOLVANE_KELO_DIRECT", " " + server.url() + "/ "));
  server.reply("POST", "/api/tolvane/chat", Reply::events({Step::send(test_http::sse_event("{}", "done"))}));
  auto task = kelo_send(direct.fx.app, "hello", std::nullopt);
  ASSERT_TRUE(task && task->join_until(std::chrono::steady_clock::now() + testing::kRealBound));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/tolvane/chat");
  const auto authorization = requests[0].header("Authorization");
  ASSERT_TRUE(authorization.has_value());
  // Trimmed because a space may follow the scheme when the token is empty.
  EXPECT_EQ(support::trim(*authorization), "Bearer") << "no token after the scheme";
  EXPECT_EQ(direct.kelo_events().back(), R"(kelo-done {"content":"","threadId":null})");
}

TEST_F(KeloStreamTest, TheThreadIsTrimmedIntoTheBodyAndNoThreadStartsANewChat) {
  k.store_credentials(server.url(), "tok");
  // The reply names no thread, so whatever the active thread is afterwards comes from the send
  // alone.
  answer(Reply::events({Step::send(test_http::sse_event("{}", "done"))}));
  set_kelo_active_thread(*k.state, "old");
  send_and_wait(" t1 ");
  // The thread given to a follow-up goes into the request only; it does not become the active one
  // by itself.
  EXPECT_EQ(kelo_active_thread(*k.state), "old") << "a follow-up keeps the thread";
  send_and_wait();
  EXPECT_EQ(kelo_active_thread(*k.state), std::nullopt);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  const Value followup = parse(requests[0].body);
  EXPECT_EQ(followup["threadId"].as_string(), "t1");
  EXPECT_EQ(followup["message"].as_string(), "hello");
  EXPECT_EQ(followup["mode"].as_string(), "high");
  // Without a thread the key is left out altogether, not sent as null.
  EXPECT_FALSE(parse(requests[1].body).contains("threadId"));
  const auto events = k.kelo_events();
  // Each send gives a start and an end, so positions 0 and 2 are the two starts.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], R"(kelo-started {"followup":true})");
  EXPECT_EQ(events[2], R"(kelo-started {"followup":false})");
}

TEST_F(KeloStreamTest, ARefusedChatShowsTheServersReason) {
  struct Case {
    const char* name;
    Reply reply;
    const char* message;
  };
  // The reason is looked for in steps: the "error" text of a JSON body, then the body itself, then
  // a message with the status code. A blank text at one step passes on to the next. In the fourth
  // row the body is shown as it came, its quotes escaped because it sits inside a JSON payload.
  const Case cases[] = {
      {"JSON error", Reply::json(R"({"error":"expired"})", 401), "expired"},
      {"plain text", Reply::text("Unauthorized", 401), "Unauthorized"},
      {"empty body", Reply::empty(401), "Kelo error (401)"},
      {"a blank JSON error falls to the body", Reply::json(R"({"error":" "})", 403), R"({\"error\":\" \"})"},
      {"a blank body", Reply::text(" \n", 502), "Kelo error (502)"},
  };
  k.store_credentials(server.url(), "tok");
  for (const Case& c : cases) {
    // All rows share one fixture, so the events of earlier rows have to be hidden before the next
    // send.
    k.forget_events();
    answer(c.reply);
    send_and_wait();
    EXPECT_EQ(k.kelo_events(),
              (std::vector<std::string>{R"(kelo-started {"followup":false})",
                                        std::string(R"(kelo-error {"message":")") + c.message + "\"}"}))
        << c.name;
  }
}

TEST_F(KeloStreamTest, LinesAreCutOutOfTheStreamWhereverThePiecesSplit) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> events;  // after "kelo-started"
  };
  // After a blank line the data has no event name and is dropped, which is why "b" is missing in
  // the second row. Data that is not JSON is skipped without ending the event. Text is cut into
  // lines as bytes, so the two halves of é are joined before they are parsed. The last approval
  // label is kept even when a "working" status follows, and it turns the end of the body into a
  // pending message instead of an error.
  const Case cases[] = {
      {"CR LF lines",
       {"event: meta\r\ndata: {\"threadId\":\"abc\"}\r\n\r\nevent: done\r\n", "data: {}\r\n"},
       {R"(kelo-meta {"threadId":"abc"})", R"(kelo-done {"content":"","threadId":null})"}},
      {"a blank line ends the event's name",
       {"event: thinking\ndata: {\"text\":\"a\"}\n\ndata: {\"text\":\"b\"}\nevent: done\ndata: {}\n"},
       {R"(kelo-thinking {"text":"a"})", R"(kelo-done {"content":"","threadId":null})"}},
      {"the name holds for several data lines",
       {"event: thinking\ndata: {\"text\":\"a\"}\ndata: not json\ndata: {\"text\":\"b\"}\n\nevent: done\ndata: {}\n"},
       {R"(kelo-thinking {"text":"a"})", R"(kelo-thinking {"text":"b"})",
        R"(kelo-done {"content":"","threadId":null})"}},
      {"a character split between pieces",
       {"event: thinking\ndata: {\"text\":\"caf\xC3", "\xA9\"}\n", "event: done\ndata: {}\n"},
       {"kelo-thinking {\"text\":\"caf\xC3\xA9\"}", R"(kelo-done {"content":"","threadId":null})"}},
      {"a line split between pieces",
       {"eve", "nt: err", "or\ndata: {\"mess", "age\":\"boom\"}", "\n"},
       {R"(kelo-error {"message":"boom"})"}},
      {"done stops the reading",
       {"event: done\ndata: {\"message\":{\"content\":\"Hi\"}}\n\nevent: error\ndata: {}\n"},
       {R"(kelo-done {"content":"Hi","threadId":null})"}},
      {"pending approval at the end of the body",
       {"event: status\ndata: {\"phase\":\"awaiting_approval\"}\n\n"},
       {R"(kelo-status {"phase":"awaiting_approval"})", R"(kelo-pending {"message":"Pending approval in Lark"})"}},
      {"a later approval replaces the label",
       {"event: status\ndata: {\"phase\":\"awaiting_approval\",\"liveLabel\":\"A\"}\n",
        "data: {\"phase\":\"awaiting_approval\",\"liveLabel\":\"B\"}\ndata: {\"phase\":\"working\"}\n"},
       {R"(kelo-status {"phase":"awaiting_approval","liveLabel":"A"})",
        R"(kelo-status {"phase":"awaiting_approval","liveLabel":"B"})", R"(kelo-status {"phase":"working"})",
        R"(kelo-pending {"message":"B"})"}},
      {"the end of the body without an end event",
       {"event: thinking\n", ": comment\nid: 4\n"},
       {R"(kelo-error {"message":"Kelo stopped responding."})"}},
  };
  k.store_credentials(server.url(), "tok");
  for (const Case& c : cases) {
    k.forget_events();
    std::vector<Step> steps;
    // One step for each piece, so the server sends them separately and in order.
    for (const auto& piece : c.pieces) steps.push_back(Step::send(piece));
    answer(Reply::events(std::move(steps)));
    send_and_wait();
    std::vector<std::string> expected{R"(kelo-started {"followup":false})"};
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(k.kelo_events(), expected) << c.name;
  }
}

TEST_F(KeloStreamTest, TheServersThreadIsActiveBeforeItsMetaReachesThePages) {
  k.store_credentials(server.url(), "tok");
  auto rest = server.gate();
  // The server holds back "done" until the gate opens; otherwise its thread "def" could replace
  // "abc" before the test has looked.
  answer(Reply::events({Step::send(test_http::sse_event(R"({"threadId":"abc"})", "meta")), Step::pause(rest),
                        Step::send(test_http::sse_event(R"({"message":{"threadId":"def"}})", "done"))}));
  auto task = kelo_send(k.fx.app, "hello", std::nullopt);
  ASSERT_TRUE(k.wait_for_event("kelo-meta"));
  // Read as soon as the event is seen, so the thread must have been stored before the event went
  // out. A page that asks for the active thread on receiving it gets the new one.
  EXPECT_EQ(kelo_active_thread(*k.state), "abc");
  rest->open();
  ASSERT_TRUE(task && task->join_until(std::chrono::steady_clock::now() + testing::kRealBound));
  EXPECT_EQ(kelo_active_thread(*k.state), "def") << "the thread named by done";
}

TEST_F(KeloStreamTest, ANewerSendSilencesTheOlderStreamAndClosesItsConnectionAtOnce) {
  k.store_credentials(server.url(), "tok");
  auto never = server.gate();
  // The replies are used in order, the first for "one" and the second for "two".
  server.script("POST", "/v1/kelo/chat",
                {Reply::events({Step::send(test_http::sse_event(R"({"phase":"working"})", "status")),
                                Step::pause(never), Step::send(test_http::sse_event("{}", "done"))}),
                 Reply::events({Step::send(test_http::sse_event(R"({"threadId":"t2"})", "meta")),
                                Step::send(test_http::sse_event(R"({"message":{"content":"two"}})", "done"))})});
  auto first = kelo_send(k.fx.app, "one", std::nullopt);
  ASSERT_TRUE(k.wait_for_event("kelo-status"));
  // The server has reached the pause, so the first transfer is truly open and waiting when the
  // second send comes.
  ASSERT_TRUE(never->wait_arrivals(1));
  auto second = kelo_send(k.fx.app, "two", std::nullopt);
  ASSERT_TRUE(first && second);
  // The first transfer ends while its server still holds the rest of the reply.
  ASSERT_TRUE(first->join_until(std::chrono::steady_clock::now() + testing::kRealBound).has_value());
  // The gate is still closed, so the first stream ended because of the newer send and not because
  // its reply was complete.
  EXPECT_FALSE(never->is_open());
  ASSERT_TRUE(second->join_until(std::chrono::steady_clock::now() + testing::kRealBound).has_value());
  EXPECT_EQ(k.state->generation.load(), 2u);
  // The older stream adds nothing after the second start: no error and no end event, though it was
  // cut off.
  EXPECT_EQ(k.kelo_events(),
            (std::vector<std::string>{R"(kelo-started {"followup":false})", R"(kelo-status {"phase":"working"})",
                                      R"(kelo-started {"followup":false})", R"(kelo-meta {"threadId":"t2"})",
                                      R"(kelo-done {"content":"two","threadId":null})"}));
}

TEST_F(KeloStreamTest, AStreamWhoseGenerationMovedOnEmitsNothingWhenItsBodyEnds) {
  auto rest = server.gate();
  answer(Reply::events({Step::send(test_http::sse_event(R"({"phase":"working"})", "status")), Step::pause(rest),
                        Step::send(test_http::sse_event(R"({"text":"late"})", "thinking"))}));
  // Set by hand to match the 1 in the request below; a stream whose number differs from the
  // current one stays silent.
  k.state->generation = 1;
  KeloStreamRequest request{{server.url(), "tok", false}, "hello", std::nullopt, 1, {}};
  // Calls the stream directly instead of through kelo_send, so nothing closes the transfer when
  // the generation changes. Only the stream's own comparison can hold back its events.
  std::thread stream([&] { stream_kelo_chat(k.fx.app, k.state, request); });
  ASSERT_TRUE(k.wait_for_event("kelo-status"));
  k.state->generation = 2;  // as a newer send does, without touching this transfer
  // The server now sends "late" and ends the body. A current stream would show the text and then
  // report that Kelo stopped responding; this one must emit neither.
  rest->open();
  stream.join();
  EXPECT_EQ(k.kelo_events(),
            (std::vector<std::string>{R"(kelo-started {"followup":false})", R"(kelo-status {"phase":"working"})"}));
}

TEST_F(KeloStreamTest, AStreamThatGoesQuietEndsAfterTheIdleLimit) {
  struct Case {
    const char* name;
    std::string first;
    const char* last_event;
  };
  const Case cases[] = {
      {"working", test_http::sse_event(R"({"phase":"working"})", "status"),
       R"(kelo-error {"message":"Kelo stopped responding."})"},
      {"approval pending", test_http::sse_event(R"({"phase":"awaiting_approval","liveLabel":"Approve"})", "status"),
       R"(kelo-pending {"message":"Approve"})"},
  };
  k.store_credentials(server.url(), "tok");
  for (const Case& c : cases) {
    k.forget_events();
    auto never = server.gate();
    answer(Reply::events({Step::send(c.first), Step::pause(never)}));
    auto task = kelo_send(k.fx.app, "hello", std::nullopt);
    ASSERT_TRUE(task.has_value());
    ASSERT_TRUE(k.wait_for_event("kelo-status")) << c.name;
    // The clock may only be moved once the stream is waiting on it. Time advanced earlier would
    // not count towards this wait, and the stream would never reach its limit.
    ASSERT_TRUE(k.fx.clock->wait_for_waiters(1, testing::kRealBound)) << c.name;
    // One millisecond short of five minutes must not end the stream; the next advance supplies
    // exactly the missing one.
    k.fx.clock->advance(std::chrono::minutes(5) - std::chrono::milliseconds(1));
    EXPECT_FALSE(task->is_finished()) << c.name << ": ended before the limit";
    k.fx.clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(task->join_until(std::chrono::steady_clock::now() + testing::kRealBound).has_value()) << c.name;
    // Both rows go quiet in the same way, but a pending approval ends as a pending message,
    // because the user still has something to do.
    EXPECT_EQ(k.kelo_events().back(), c.last_event) << c.name;
    // Lets the server finish the reply it is holding before the next row prepares another.
    never->open();
  }
}

TEST_F(KeloStreamTest, AnEndlessLineIsRefusedInThePanelOnceItPassesTheLimit) {
  k.store_credentials(server.url(), "tok");
  auto never = server.gate();
  // A line that never ends, a megabyte at a time: the limit passes while the server still sends.
  const std::string megabyte(1024 * 1024, 'x');
  std::vector<Step> steps{Step::send("event: thinking\ndata: {\"text\":\"")};
  // With the limit of 4194304 bytes named in the message, the loop runs for 0, 1, 2, 3 and 4
  // megabytes sent, which makes five pieces. The comparison includes equality, so the line goes
  // past the limit instead of just filling it.
  for (std::size_t sent = 0; sent <= backend_client::kMaxSseLineBytes; sent += megabyte.size()) {
    steps.push_back(Step::send(megabyte));
  }
  // Keeps the body open, so the stream can only end through the limit and not through the end of
  // the reply.
  steps.push_back(Step::pause(never));
  answer(Reply::events(std::move(steps)));
  // Returns while the gate is still closed, so the client gave up the transfer by itself. None of
  // the unfinished text reaches the panel.
  send_and_wait();
  EXPECT_EQ(k.kelo_events(),
            (std::vector<std::string>{R"(kelo-started {"followup":false})",
                                      R"(kelo-error {"message":"Kelo sent a line longer than 4194304 bytes; its reply )"
                                      R"(was stopped."})"}));
  never->open();
}

}  // namespace
}  // namespace hesk::assistant
