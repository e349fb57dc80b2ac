/*
 * Checks the vocabulary and pending-edit commands from call to outcome: the HTTP request that a
 * loopback backend receives, the reply or error text, the events emitted and the notifications
 * shown. Most commands are covered by a table in rows(), where one entry holds the canned answer
 * and the outcome expected from it. The separate tests cover what the table cannot express, such
 * as a backend that is not started, ids refused before sending, the timeout on a manual clock, and
 * the variants that return nothing and show their success by an event.
 */
#include "desktop/vocabulary/vocabulary_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/testing/app_fixture.h"
#include "desktop/vocabulary/pending_edit_commands.h"
#include "support/log/testing/recording_sink.h"
#include "testing/http_server/loopback_server.h"

namespace hesk::vocabulary {
namespace {

using support::json::Value;
using test_http::Reply;

Value parse(std::string_view text) { return Value::parse(text).value(); }

// A backend on loopback, the fixture's app over the manual clock, and what a call left behind.
struct Harness {
  Harness() {
    // Puts the HTTP timeouts on the manual clock, so a test can run one out by advancing it.
    environment->http.clock = fx.clock;
    fx.states->manage<shell::ShellEnvironment>(environment);
    *backend.endpoint.lock() = backend_client::BackendEndpoint{server.url(), "secret"};
  }
  // What a call left behind: its reply or error, the request the backend received, the events
  // and the notifications.
  struct Outcome {
    std::string reply;  // the reply's JSON, or "error: " and the text
    std::string request;
    std::vector<std::string> events;
    std::vector<std::string> notifications;
  };
  // Makes the call and gathers its traces. Requests, events and notifications pile up over the
  // life of the Harness, so the outcome describes a single call only when the Harness is new.
  Outcome run(const std::function<CommandReply()>& call) {
    const CommandReply reply = call();
    Outcome out;
    // A JSON null is still a successful reply: the result is tested, not the value in it, and the
    // text becomes "null". The "error: " prefix keeps a failure apart from any reply.
    out.reply = reply ? reply->dump() : "error: " + reply.error();
    const auto requests = server.requests();
    // With nothing received, request stays empty; otherwise the newest request is described, with
    // its body after a space if it has one.
    if (!requests.empty()) {
      const auto& r = requests.back();
      out.request = r.method + " " + r.path + (r.body.empty() ? "" : " " + r.body);
      // Checked here so that every request seen through run is held to carry the endpoint's
      // secret.
      EXPECT_EQ(r.header("authorization"), std::optional<std::string>("Bearer secret"));
    }
    for (const auto& e : fx.shell->emitted()) out.events.push_back(e.name + " " + e.payload.dump());
    out.notifications = fx.shell->log_of("notification");
    return out;
  }

  test_http::LoopbackServer server;
  shell::testing::AppFixture fx;
  std::shared_ptr<shell::ShellEnvironment> environment = std::make_shared<shell::ShellEnvironment>();
  backend_client::BackendState backend;
};

// Takes over the Harness members directly, so each TEST_F starts with its own server, app and
// backend.
class CommandTest : public ::testing::Test, public Harness {};

// The last two fields have defaults, so a row that leaves them out still demands something: no
// events and no notifications. The error rows rely on this to show that a failed command announces
// nothing.
struct Row {
  const char* name;
  const char* method;
  const char* path;
  Reply answer;
  std::function<CommandReply(const shell::AppHandle&, backend_client::BackendState&)> call;
  std::string request;  // as the backend received it
  std::string reply;
  std::vector<std::string> events = {};
  std::size_t notifications = 0;
};

// Absent details are written as null here and must come back that way, since the reply is compared
// as text.
const char* const kVocabList =
    R"({"terms":[{"term":"Ann","weight":1.5,"use_count":2,"last_used":1700,"source":"auto","meaning":null,)"
    R"("term_type":null,"example_context":null}],"total":1})";
// Leaves out review_candidates and detected_changes. The expected reply has both as empty lists,
// which shows that they are filled in when the answer lacks them.
const char* const kSession = R"({"id":"s1","recording_id":"r1","ai_output":"a","user_kept":"b","created_at_ms":7})";

// Terms and ids go into the path as one segment, with every byte outside letters, digits and
// "-._~" percent-encoded. "a/b" becomes a%2Fb, so its slash cannot open another segment, "C++"
// becomes C%2B%2B, and the two UTF-8 bytes of "é" become %C3%A9.
std::vector<Row> rows() {
  using App = const shell::AppHandle&;
  using B = backend_client::BackendState&;
  // The list commands decode the body whatever the status: a valid list sent with 404 is accepted,
  // and HTML sent with 500 ends as a parse error. The commands that change something go by the
  // status and put its code and reason in the error. Starring gives true for a JSON true alone;
  // false, a missing key and the string "yes" all give false, with the change event but without
  // toast or notification. Confirming compares the action exactly, so "Learn" is sent on but emits
  // no event.
  return {
      {"list", "GET", "/v1/vocabulary", Reply::json(kVocabList), [](App a, B b) { return list_vocabulary(a, b); },
       "GET /v1/vocabulary", kVocabList},
      {"list on 404 with a valid body", "GET", "/v1/vocabulary", Reply::json(kVocabList, 404),
       [](App a, B b) { return list_vocabulary(a, b); }, "GET /v1/vocabulary", kVocabList},
      {"list on 500 HTML", "GET", "/v1/vocabulary", Reply::text("<html>down</html>", 500),
       [](App a, B b) { return list_vocabulary(a, b); }, "GET /v1/vocabulary", "error: parse vocab list: "},
      {"aliases", "GET", "/v1/vocabulary/aliases",
       Reply::json(R"({"aliases":[{"correct_form":"Ann","transcript_form":"Ana","use_count":1,"active":true}]})"),
       [](App a, B b) { return list_vocabulary_aliases(a, b); }, "GET /v1/vocabulary/aliases",
       R"({"aliases":[{"correct_form":"Ann","transcript_form":"Ana","use_count":1,"active":true}]})"},
      {"add",
       "POST",
       "/v1/vocabulary",
       Reply::empty(201),
       [](App a, B b) { return add_vocabulary_term(a, b, "Ann"); },
       R"(POST /v1/vocabulary {"term":"Ann"})",
       "null",
       {"vocabulary-changed null", R"(vocab-toast {"kind":"added","term":"Ann","source":"manual"})"},
       1},
      {"add refused with 422", "POST", "/v1/vocabulary", Reply::text("term too long\n", 422),
       [](App a, B b) { return add_vocabulary_term(a, b, "Ann"); }, R"(POST /v1/vocabulary {"term":"Ann"})",
       "error: add vocab error 422 Unprocessable Content: term too long\n"},
      {"star",
       "POST",
       "/v1/vocabulary/New%20York/star",
       Reply::json(R"({"starred":true})"),
       [](App a, B b) { return star_vocabulary_term(a, b, "New York"); },
       "POST /v1/vocabulary/New%20York/star",
       "true",
       {"vocabulary-changed null", R"(vocab-toast {"kind":"starred","term":"New York"})"},
       1},
      {"star false",
       "POST",
       "/v1/vocabulary/C%2B%2B/star",
       Reply::json(R"({"starred":false})"),
       [](App a, B b) { return star_vocabulary_term(a, b, "C++"); },
       "POST /v1/vocabulary/C%2B%2B/star",
       "false",
       {"vocabulary-changed null"}},
      {"star missing",
       "POST",
       "/v1/vocabulary/a%2Fb/star",
       Reply::json("{}"),
       [](App a, B b) { return star_vocabulary_term(a, b, "a/b"); },
       "POST /v1/vocabulary/a%2Fb/star",
       "false",
       {"vocabulary-changed null"}},
      {"star yes",
       "POST",
       "/v1/vocabulary/caf%C3%A9-1._~/star",
       Reply::json(R"({"starred":"yes"})"),
       [](App a, B b) { return star_vocabulary_term(a, b, "café-1._~"); },
       "POST /v1/vocabulary/caf%C3%A9-1._~/star",
       "false",
       {"vocabulary-changed null"}},
      {"reset",
       "DELETE",
       "/v1/vocabulary/all",
       Reply::empty(204),
       [](App a, B b) { return reset_all_vocabulary(a, b); },
       "DELETE /v1/vocabulary/all",
       "null",
       {"vocabulary-changed null"}},
      {"reset 401", "DELETE", "/v1/vocabulary/all", Reply::empty(401),
       [](App a, B b) { return reset_all_vocabulary(a, b); }, "DELETE /v1/vocabulary/all",
       "error: reset vocab error 401 Unauthorized"},
      {"reset 599", "DELETE", "/v1/vocabulary/all", Reply::empty(599),
       [](App a, B b) { return reset_all_vocabulary(a, b); }, "DELETE /v1/vocabulary/all",
       "error: reset vocab error 599 <unknown status code>"},
      {"confirm learn without ids",
       "POST",
       "/v1/confirm-term",
       Reply::empty(200),
       [](App a, B b) { return confirm_term(a, b, "Ann", "Ana", "learn", std::nullopt, std::nullopt); },
       R"(POST /v1/confirm-term {"term":"Ann","original":"Ana","action":"learn","recording_id":null,"context":null})",
       "null",
       {"vocabulary-changed null"}},
      {"confirm Learn is a skip", "POST", "/v1/confirm-term", Reply::empty(200),
       [](App a, B b) { return confirm_term(a, b, "Ann", "Ana", "Learn", "r1", "ctx"); },
       R"(POST /v1/confirm-term {"term":"Ann","original":"Ana","action":"Learn","recording_id":"r1","context":"ctx"})",
       "null"},
      {"confirm 404", "POST", "/v1/confirm-term", Reply::empty(404),
       [](App a, B b) { return confirm_term(a, b, "Ann", "Ana", "learn", std::nullopt, std::nullopt); },
       R"(POST /v1/confirm-term {"term":"Ann","original":"Ana","action":"learn","recording_id":null,"context":null})",
       "error: confirm-term returned 404 Not Found"},
      {"confirm batch drops unusable items",
       "POST",
       "/v1/confirm-batch",
       Reply::json(R"({"learned_count":1,"learned_terms":["b"]})"),
       [](App a, B b) {
         // One of the three items survives. {"original":"x"} has no corrected text and 7 is not an
         // object, so both are dropped. The first stays although its context is a number, which is
         // sent as null. The parsed value is a temporary that lives until the call returns, long
         // enough for the array passed from it.
         return confirm_batch(
             a, b, *parse(R"([{"original":"a","corrected":"b","context":5},{"original":"x"},7])").get_array(), "r1",
             std::nullopt);
       },
       R"(POST /v1/confirm-batch {"items":[{"original":"a","corrected":"b","context":null,"tag":null}],)"
       R"("recording_id":"r1","review_session_id":null})",
       R"({"learned_count":1,"learned_terms":["b"],"blocked_count":0,"server_owned":false})",
       {"vocabulary-changed null"}},
      {"block",
       "POST",
       "/v1/block-correction",
       Reply::empty(200),
       [](App a, B b) { return block_correction(a, b, "Anne", "Ann"); },
       R"(POST /v1/block-correction {"variant":"Anne","wrong_replacement":"Ann"})",
       "null",
       {"vocabulary-changed null"}},
      {"block 404", "POST", "/v1/block-correction", Reply::empty(404),
       [](App a, B b) { return block_correction(a, b, "Anne", "Ann"); },
       R"(POST /v1/block-correction {"variant":"Anne","wrong_replacement":"Ann"})",
       "error: block-correction returned 404 Not Found"},
      {"delete",
       "DELETE",
       "/v1/vocabulary/A%2FB%2B%20test",
       Reply::empty(204),
       [](App a, B b) { return delete_vocabulary_term(a, b, "A/B+ test"); },
       "DELETE /v1/vocabulary/A%2FB%2B%20test",
       "null",
       {"vocabulary-changed null", R"(vocab-toast {"kind":"removed","term":"A/B+ test"})"}},
      {"delete unknown", "DELETE", "/v1/vocabulary/caf%C3%A9", Reply::empty(404),
       [](App a, B b) { return delete_vocabulary_term(a, b, "café"); }, "DELETE /v1/vocabulary/caf%C3%A9",
       "error: delete vocab error 404 Not Found"},
      {"patch only a meaning",
       "PATCH",
       "/v1/vocabulary/Ann",
       Reply::empty(200),
       [](App a, B b) {
         // The two fields without a value are left out of the body rather than sent as null, so
         // the request names nothing but the meaning.
         return patch_vocabulary_term(a, b, "Ann", {"a name", std::nullopt, std::nullopt});
       },
       R"(PATCH /v1/vocabulary/Ann {"meaning":"a name"})",
       "null",
       {"vocabulary-changed null"}},
      {"patch all three, keys in byte order",
       "PATCH",
       "/v1/vocabulary/Ann",
       Reply::empty(200),
       [](App a, B b) {
         // An empty string is a value and is sent, unlike nullopt. The arguments come as meaning,
         // term type and example context, but the body has its keys sorted, so example_context
         // leads.
         return patch_vocabulary_term(a, b, "Ann", {"m", "name", ""});
       },
       R"(PATCH /v1/vocabulary/Ann {"example_context":"","meaning":"m","term_type":"name"})",
       "null",
       {"vocabulary-changed null"}},
      {"patch refused", "PATCH", "/v1/vocabulary/Ann", Reply::text("bad", 400),
       [](App a, B b) { return patch_vocabulary_term(a, b, "Ann", {}); }, "PATCH /v1/vocabulary/Ann {}",
       "error: patch vocab error 400 Bad Request"},
      {"pending edits", "GET", "/v1/pending-edits",
       Reply::json(R"({"edits":[{"id":"p1","ai_output":"a","user_kept":"b","timestamp_ms":3,"x":1}],"total":1})"),
       [](App a, B b) { return get_pending_edits(a, b); }, "GET /v1/pending-edits",
       R"({"edits":[{"id":"p1","recording_id":null,"ai_output":"a","user_kept":"b","timestamp_ms":3}],"total":1})"},
      {"pending edits on an error object", "GET", "/v1/pending-edits", Reply::json(R"({"error":"x"})", 500),
       [](App a, B b) { return get_pending_edits(a, b); }, "GET /v1/pending-edits", "error: parse pending edits: "},
      {"resolve", "POST", "/v1/pending-edits/p%2F1/resolve", Reply::empty(200),
       [](App a, B b) { return resolve_pending_edit(a, b, "p/1", "approve"); },
       R"(POST /v1/pending-edits/p%2F1/resolve {"action":"approve"})", "null"},
      {"resolve 500", "POST", "/v1/pending-edits/p1/resolve", Reply::empty(500),
       [](App a, B b) { return resolve_pending_edit(a, b, "p1", "x"); },
       R"(POST /v1/pending-edits/p1/resolve {"action":"x"})", "error: resolve error: 500 Internal Server Error"},
      {"dismiss 204", "POST", "/v1/pending-edits/..%2F..%2Fx/dismiss", Reply::empty(204),
       [](App a, B b) { return dismiss_pending_edit(a, b, "../../x"); }, "POST /v1/pending-edits/..%2F..%2Fx/dismiss",
       "null"},
      {"dismiss 404", "POST", "/v1/pending-edits/p1/dismiss", Reply::empty(404),
       [](App a, B b) { return dismiss_pending_edit(a, b, "p1"); }, "POST /v1/pending-edits/p1/dismiss",
       "error: dismiss error: 404 Not Found"},
      {"next review null", "GET", "/v1/edit-review-sessions/next", Reply::json("null"),
       [](App a, B b) { return get_next_edit_review_session(a, b); }, "GET /v1/edit-review-sessions/next", "null"},
      {"next review session", "GET", "/v1/edit-review-sessions/next", Reply::json(kSession),
       [](App a, B b) { return get_next_edit_review_session(a, b); }, "GET /v1/edit-review-sessions/next",
       R"({"id":"s1","recording_id":"r1","ai_output":"a","user_kept":"b","review_candidates":[],)"
       R"("detected_changes":[],"created_at_ms":7})"},
      {"next review empty body", "GET", "/v1/edit-review-sessions/next", Reply::empty(200),
       [](App a, B b) { return get_next_edit_review_session(a, b); }, "GET /v1/edit-review-sessions/next",
       "error: parse next edit review session: "},
      {"skip", "POST", "/v1/edit-review-sessions/s%201/skip", Reply::empty(200),
       [](App a, B b) { return skip_edit_review_session(a, b, "s 1"); }, "POST /v1/edit-review-sessions/s%201/skip",
       "null"},
      {"feedback without a target app", "POST", "/v1/edit-feedback", Reply::empty(200),
       [](App a, B b) { return submit_edit_feedback(a, b, "r1", "kept", std::nullopt); },
       R"(POST /v1/edit-feedback {"recording_id":"r1","user_kept":"kept","target_app":null})", "null"},
      {"feedback 500", "POST", "/v1/edit-feedback", Reply::empty(500),
       [](App a, B b) { return submit_edit_feedback(a, b, "r1", "kept", "Mail"); },
       R"(POST /v1/edit-feedback {"recording_id":"r1","user_kept":"kept","target_app":"Mail"})",
       "error: edit-feedback error: 500 Internal Server Error"},
  };
}

TEST(VocabularyCommands, EachCommandAgainstItsAnswer) {
  for (const Row& row : rows()) {
    // A new Harness for every row keeps the events and requests of one command out of the next
    // one's outcome.
    Harness t;
    t.server.reply(row.method, row.path, row.answer);
    const auto out = t.run([&] { return row.call(t.fx.app, t.backend); });
    // Parse errors carry the decoder's words after the fixed text.
    if (row.reply.starts_with("error: parse")) {
      // The size check demands that something follows the fixed text, without tying the test to
      // the decoder's wording.
      EXPECT_TRUE(out.reply.starts_with(row.reply) && out.reply.size() > row.reply.size()) << row.name << out.reply;
    } else {
      EXPECT_EQ(out.reply, row.reply) << row.name;
    }
    EXPECT_EQ(out.request, row.request) << row.name;
    EXPECT_EQ(out.events, row.events) << row.name;
    // The table compares just the number of notifications; their wording is checked in
    // NotificationsNameTheTerm.
    EXPECT_EQ(out.notifications.size(), row.notifications) << row.name;
  }
}

// Adding and starring both show a notification, in the order of the calls. The quotes around the
// term appear escaped because the recorded line puts the whole text in quotes.
TEST_F(CommandTest, NotificationsNameTheTerm) {
  server.reply("POST", "/v1/vocabulary", Reply::empty(200));
  server.reply("POST", "/v1/vocabulary/Ann/star", Reply::json(R"({"starred":true})"));
  // The reply to an add is JSON null, yet this holds, because it asks whether the call succeeded.
  ASSERT_TRUE(add_vocabulary_term(fx.app, backend, "Ann"));
  ASSERT_TRUE(star_vocabulary_term(fx.app, backend, "Ann"));
  EXPECT_EQ(
      fx.shell->log_of("notification"),
      (std::vector<std::string>{
          R"(notification: notify "Added to vocabulary" "Tolvane will recognise \"Ann\" on your next recording.")",
          R"(notification: notify "Pinned to vocabulary" "Tolvane will keep \"Ann\" even if you stop using it.")"}));
}

TEST_F(CommandTest, WithoutABackendNothingIsSent) {
  // Its endpoint is never set, while the fixture's server is running and would count any request
  // that got out.
  backend_client::BackendState none;
  const std::vector<std::function<CommandReply()>> calls = {
      [&] { return list_vocabulary(fx.app, none); },
      [&] { return add_vocabulary_term(fx.app, none, "x"); },
      [&] { return confirm_batch(fx.app, none, {}, std::nullopt, std::nullopt); },
      [&] { return delete_vocabulary_term(fx.app, none, "x"); },
      [&] { return patch_vocabulary_term(fx.app, none, "x", {}); },
      [&] { return get_pending_edits(fx.app, none); },
      [&] { return submit_edit_feedback(fx.app, none, "r", "k", std::nullopt); },
  };
  // Reads, changes and the batch call must all give the same text, with no prefix naming the
  // command.
  for (const auto& call : calls) {
    const auto reply = call();
    // Has to stop the test on failure, since error() on the next line needs a failed reply.
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "backend not started");
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(fx.shell->emitted().empty());
}

TEST_F(CommandTest, RefusedIdsAndTermsSendNothing) {
  // A term "all" would give DELETE /v1/vocabulary/all, the very path that reset_all_vocabulary
  // uses, so deleting one word would clear the whole vocabulary. The 20 characters compared are
  // exactly the fixed prefix, colon included.
  EXPECT_EQ(delete_vocabulary_term(fx.app, backend, "all").error().substr(0, 20), "delete vocab failed:");
  // An empty id would leave an empty segment in the path, so it is turned down before a request is
  // made.
  EXPECT_FALSE(dismiss_pending_edit(fx.app, backend, ""));
  EXPECT_FALSE(skip_edit_review_session(fx.app, backend, ""));
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(fx.shell->emitted().empty());
}

TEST_F(CommandTest, ASilentBackendEndsTheCallAfterThirtySeconds) {
  auto gate = server.gate();
  // The gate holds the answer back, so the request arrives but the command gets nothing to read.
  server.reply("DELETE", "/v1/vocabulary/Ann", Reply::empty(204).held_by(gate));
  // Starts as a success, so the failure checked at the end must have been written by the call. The
  // other thread writes it and this one reads it after the join.
  CommandReply reply = Value();
  std::thread call([&] { reply = delete_vocabulary_term(fx.app, backend, "Ann"); });
  ASSERT_TRUE(gate->wait_arrivals(1));
  // The clock may move only once the call is waiting on it. Advancing earlier would let the call
  // count its limit from the later time, and the steps below would no longer add up to it.
  ASSERT_TRUE(fx.clock->wait_for_waiters(1, test_http::kRealWaitBound));
  fx.clock->advance(kVocabularyCommandTimeout - std::chrono::seconds(1));
  // Still waiting a second before the bound.
  EXPECT_TRUE(fx.clock->wait_for_waiters(1, std::chrono::milliseconds(500)));
  // Together the two steps make up exactly kVocabularyCommandTimeout, so the call has to end now
  // and not before.
  fx.clock->advance(std::chrono::seconds(1));
  call.join();
  // Opened after the join, so a late answer cannot be what ended the call; it also lets the server
  // finish the held request.
  gate->open();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("delete vocab failed: ")) << reply.error();
  EXPECT_TRUE(fx.shell->emitted().empty());
}

TEST_F(CommandTest, SidecarActionsReportOnlySuccess) {
  const backend_client::BackendEndpoint endpoint{server.url(), "secret"};
  // The answers are used in order, one for each call below: a skip that succeeds, a learn that
  // fails and a learn that succeeds. Just the last of them may emit an event.
  server.script("POST", "/v1/confirm-term", {Reply::empty(200), Reply::empty(500), Reply::empty(200)});
  send_confirm_term(fx.app, endpoint, "Ann", "Ana", "skip", std::nullopt);
  send_confirm_term(fx.app, endpoint, "Ann", "Ana", "learn", std::nullopt);
  EXPECT_TRUE(fx.shell->emitted().empty());
  send_confirm_term(fx.app, endpoint, "Ann", "Ana", "learn", "r1");
  EXPECT_EQ(fx.shell->emitted().size(), 1u);
  // With a recording id but no context key, unlike the body of confirm_term, which writes a
  // missing context as null.
  EXPECT_EQ(server.requests().back().body, R"({"term":"Ann","original":"Ana","action":"learn","recording_id":"r1"})");

  // The refusal comes first, so the event count must stay at 1 and then rise to 2. The counts in
  // this test run on from one group of calls to the next.
  server.script("POST", "/v1/block-correction", {Reply::empty(404), Reply::empty(200)});
  send_block_correction(fx.app, endpoint, "Anne", "Ann");
  EXPECT_EQ(fx.shell->emitted().size(), 1u);
  send_block_correction(fx.app, endpoint, "Anne", "Ann");
  EXPECT_EQ(fx.shell->emitted().size(), 2u);

  // Set up after the calls above, so the check for an empty log concerns the batch call alone.
  support::log::testing::ScopedRecordingLogger logger;
  server.script("POST", "/v1/confirm-batch",
                {Reply::text("nope", 500), Reply::json(R"({"learned_count":0,"learned_terms":[]})")});
  auto vocabulary = make_notch_vocabulary(fx.app);
  // The answer is a 500: neither an event nor a log line may come from it.
  vocabulary->confirm_batch(endpoint, {{"a", "b", std::nullopt, "t"}}, std::nullopt);
  EXPECT_EQ(fx.shell->emitted().size(), 2u);
  EXPECT_TRUE(logger.sink().events().empty());
  // The answer says that nothing was learned, yet the event is emitted: success is judged by the
  // answer, not by learned_count.
  vocabulary->confirm_batch(endpoint, {{"a", "b", std::nullopt, "t"}}, std::nullopt);
  EXPECT_EQ(fx.shell->emitted().size(), 3u);
  EXPECT_EQ(server.requests().back().body,
            R"({"items":[{"original":"a","corrected":"b","context":null,"tag":"t"}],"recording_id":null,)"
            R"("review_session_id":null})");
}

TEST(ConfirmBatchItems, UsableItemsInOrder) {
  // The second entry lacks a corrected text and is dropped, so the third becomes items[1]. Its
  // context of 5 is not a string and turns into null, while the rest of that entry is kept.
  const auto items = collect_confirm_batch_items(
      *parse(
           R"([{"original":"a","corrected":"b"},{"original":"x"},{"original":"c","corrected":"d","context":5,"tag":"t"}])")
           .get_array());
  ASSERT_EQ(items.size(), 2u);
  // Missing optional fields are written as null instead of being left out, in contrast to the body
  // of a patch.
  EXPECT_EQ(support::json::to_value(items[0]).dump(), R"({"original":"a","corrected":"b","context":null,"tag":null})");
  EXPECT_EQ(support::json::to_value(items[1]).dump(), R"({"original":"c","corrected":"d","context":null,"tag":"t"})");
}

}  // namespace
}  // namespace hesk::vocabulary
