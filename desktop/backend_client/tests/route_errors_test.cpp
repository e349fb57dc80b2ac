// How each kind of failure becomes a route's text, on representative routes: no answer, an
// error status with or without its body, an answer that is not the route's record; and the
// values that must never reach the wire as they are.

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "desktop/backend_client/assistant_routes.h"
#include "desktop/backend_client/cloud_account.h"
#include "desktop/backend_client/history.h"
#include "desktop/backend_client/preferences.h"
#include "desktop/backend_client/request.h"
#include "desktop/backend_client/retrain.h"
#include "desktop/backend_client/site_context.h"
#include "desktop/backend_client/tests/fake_backend_program.h"
#include "desktop/backend_client/tests/hermetic_client.h"
#include "desktop/backend_client/usage.h"
#include "desktop/backend_client/vocabulary_routes.h"
#include "desktop/backend_client/voice_routes.h"
#include "desktop/backend_client/voice_runs.h"
#include "desktop/backend_client/workspace.h"
#include "support/http/error.h"
#include "support/http/status.h"
#include "support/log/testing/recording_sink.h"
#include "testing/http_server/loopback_server.h"
#include "testing/http_server/refused_port.h"

namespace hesk::backend_client {
namespace {

using support::http::HttpClient;

// Gives each test a fake backend whose routes answer with built-in replies until script_answer
// sets another one. Tests that talk to it first assert `fake_.ok()`, then pass `endpoint()` to the
// route functions, and some finally look at `received()` to see what was really sent.
class RouteErrors : public ::testing::Test {
 protected:
  void TearDown() override {
    // TearDown also runs after a failed `ASSERT_TRUE(fake_.ok())`, so the check keeps it from
    // talking to a program that did not start.
    if (fake_.ok()) fake_.clear_answers();
  }
  // Read from the fake at each call, so it is meaningful only once `fake_.ok()` has been asserted.
  BackendEndpoint endpoint() const { return {fake_.base_url(), fake_.secret()}; }

  testing::FakeBackendProgram fake_{"errors-secret"};
};

TEST_F(RouteErrors, NoAnswerGivesTheTransportTextAndTheClientsDescription) {
  test_http::RefusedPort refused;
  const BackendEndpoint nowhere{refused.url(), "s"};
  // The same URL asked without any route function. Its description is what the route's text must
  // end with.
  auto direct = testing::hermetic_client().send(support::http::Request::get(refused.url("/v1/vocabulary")));
  ASSERT_FALSE(direct);
  auto listed = list_vocabulary(testing::hermetic_client(), nowhere);
  ASSERT_FALSE(listed);
  // curl names how long each attempt took, which differs between the two attempts.
  const std::regex elapsed(" after [0-9]+ ms");
  EXPECT_EQ(std::regex_replace(listed.error(), elapsed, ""),
            std::regex_replace("list vocab failed: " + direct.error().display(), elapsed, ""));
  struct Case {
    const char* name;
    std::string error;
    const char* prefix;
  };
  // The routes run while this table is being built, one call per kind of route, and only their
  // error texts are kept. The loop below merely compares strings.
  const Case cases[] = {
      {"status-only route", delete_recording(testing::hermetic_client(), nowhere, "rec-1").error(),
       "delete recording failed: "},
      {"record route", fetch_retrain_status(testing::hermetic_client(), nowhere).error(), "retrain status failed: "},
      {"stream route", stream_text_polish(testing::hermetic_client(), nowhere, {}, [](VoiceStreamEvent) {}).error(),
       "text polish request failed: "},
      {"audio", fetch_recording_audio(testing::hermetic_client(), nowhere, "rec-1").error(), "audio fetch failed: "},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.error.starts_with(c.prefix)) << c.name << ": " << c.error;
    // The loopback address can only come from the client's description, so finding it shows that
    // the description was kept after the prefix.
    EXPECT_NE(c.error.find("127.0.0.1"), std::string::npos) << c.name << ": " << c.error;
  }
}

// The whole text, not only its start: "{request} failed: " and exactly the client's own sentence
// for the same URL.
TEST(RouteErrorsOfNoAnswer, EachKindOfRouteNamesItsRequestBeforeTheClientsDescription) {
  test_http::RefusedPort refused;
  const BackendEndpoint nowhere{refused.url(), "s"};
  const std::optional<AssistantConnection> assistant = AssistantConnection{refused.url(), "t", false};
  const WorkspaceConnection workspace{refused.url(), "t", std::nullopt};
  // The cloud route takes no endpoint but finds its server through the environment. A hermetic
  // environment with this one variable points it at the refusing port.
  const support::Env cloud = support::Env::hermetic().set("CLOUD_API_URL", refused.url());
  auto ignore = [](VoiceStreamEvent) {};
  struct Case {
    const char* name;
    // Kept as a function so that the loop can run each route next to its own reference attempt,
    // instead of all of them while the table is built.
    std::function<std::string()> call;
    std::string prefix;
    std::string path;  // what the route asked for, as the client names it
  };
  // The path has to match what the route asks for down to the query, because the URL is part of
  // the client's sentence. That is why the thread list spells out `?page=1&pageSize=30`.
  const Case cases[] = {
      {"status only", [&] { return delete_recording(testing::hermetic_client(), nowhere, "rec-1").error(); },
       "delete recording failed: ", "/v1/recordings/rec-1"},
      {"status not tested", [&] { return send_site_context(testing::hermetic_client(), nowhere, "h", "a").error(); },
       "record site failed: ", "/v1/site-context"},
      {"record", [&] { return fetch_retrain_status(testing::hermetic_client(), nowhere).error(); },
       "retrain status failed: ", "/v1/retrain-status"},
      {"whole reply", [&] { return send_invite_email(testing::hermetic_client(), nowhere, "a@x.test").error(); },
       "invite request failed: ", "/v1/invite"},
      {"event stream", [&] { return stream_text_polish(testing::hermetic_client(), nowhere, {}, ignore).error(); },
       "text polish request failed: ", "/v1/text/polish"},
      {"problem answer", [&] { return problem_solve(testing::hermetic_client(), nowhere, {}).error().display(); },
       "problem solve request failed: ", "/v1/problem/solve"},
      {"audio", [&] { return fetch_recording_audio(testing::hermetic_client(), nowhere, "rec-1").error(); },
       "audio fetch failed: ", "/v1/recordings/rec-1/audio"},
      {"workspace server", [&] { return workspace_deactivate_org(testing::hermetic_client(), workspace).error(); },
       "deactivate org failed: ", "/v1/orgs/deactivate"},
      {"cloud account service",
       [&] { return cloud_authenticate(testing::hermetic_client(), cloud, CloudAuthKind::Signup, "a", "b").error(); },
       "cloud signup failed: ", "/v1/auth/signup"},
      {"assistant server", [&] { return kelo_list_threads(testing::hermetic_client(), assistant).error(); },
       "kelo unreachable: ", "/v1/kelo/threads?page=1&pageSize=30"},
  };
  // curl names how long each attempt took, which differs between the two attempts.
  const std::regex elapsed(" after [0-9]+ ms");
  for (const Case& c : cases) {
    // The reference is a GET even for routes that post or delete. The comparison works because the
    // client's sentence depends on the URL and not on the method.
    auto direct = testing::hermetic_client().send(support::http::Request::get(refused.url(c.path)));
    ASSERT_FALSE(direct) << c.name;
    EXPECT_EQ(std::regex_replace(c.call(), elapsed, ""),
              std::regex_replace(c.prefix + direct.error().display(), elapsed, ""))
        << c.name;
  }
  // The texts above were compared through `display()`, which does not show the kind, so the kind
  // is checked separately.
  EXPECT_EQ(problem_solve(testing::hermetic_client(), nowhere, {}).error().kind(), ApiErrorKind::Transport);
}

TEST(RouteErrorsOfACutBody, AudioCutOffOnTheWayIsAFailedRead) {
  test_http::LoopbackServer server;
  // The server answers but the body ends early, so this is neither a refused connection nor an
  // error status.
  server.reply("GET", "/v1/recordings/rec-1/audio", test_http::Reply::cut_short("RIFF", 400));
  auto direct = testing::hermetic_client().send(support::http::Request::get(server.url("/v1/recordings/rec-1/audio")));
  ASSERT_FALSE(direct);
  // The prefix is "audio read failed", not the "audio fetch failed" used when there is no answer
  // at all, so the two situations can be told apart.
  EXPECT_EQ(fetch_recording_audio(testing::hermetic_client(), {server.url(), "s"}, "rec-1").error(),
            "audio read failed: " + direct.error().display());
}

TEST_F(RouteErrors, AnErrorStatusGivesTheRoutesTextWithTheStatusAndWhereAskedAnExcerpt) {
  ASSERT_TRUE(fake_.ok());
  // Ten characters more than the 300 that an excerpt keeps, so the expected text below differs
  // from the full body.
  const std::string long_body = std::string(310, 'e');
  // Answers are keyed by method and route template. `{id}` stands for whatever value the call puts
  // in that segment, such as "rec-1".
  fake_.script_answer("POST /v1/vocabulary", 400, "term too long", "text/plain");
  fake_.script_answer("DELETE /v1/recordings/{id}", 404, "{}");
  fake_.script_answer("POST /v1/voice/repair", 422, long_body, "text/plain");
  fake_.script_answer("POST /v1/text/polish", 401, R"({"message":"API keys required"})");
  fake_.script_answer("POST /v1/problem/solve", 500, R"({"error_code":"solver_down","message":"x"})");
  fake_.script_answer("DELETE /v1/vocabulary/all", 599, "");
  fake_.script_answer("POST /v1/edit-review-sessions/{id}/skip", 409, "busy");
  fake_.script_answer("POST /v1/invite", 400, R"({"detail":{"code":"email_not_configured"}})");
  fake_.script_answer("GET /v1/recordings/{id}/audio", 404, "not here");

  // Whether the body is quoted depends on the route: adding a term repeats "term too long", while
  // deleting a recording was answered with `{}` and reports only the status.
  EXPECT_EQ(add_vocabulary_term(testing::hermetic_client(), endpoint(), "x").error(),
            "add vocab error 400 Bad Request: term too long");
  EXPECT_EQ(delete_recording(testing::hermetic_client(), endpoint(), "rec-1").error(), "delete error: 404 Not Found");
  EXPECT_EQ(stream_voice_repair(testing::hermetic_client(), endpoint(), {}, [](VoiceStreamEvent) {}).error(),
            "voice/repair error " + support::http::status_text(422) + ": " + long_body.substr(0, 300));
  EXPECT_EQ(stream_text_polish(testing::hermetic_client(), endpoint(), {}, [](VoiceStreamEvent) {}).error(),
            R"(text/polish error 401 Unauthorized: {"message":"API keys required"})");
  // A failed solve carries more than text: its kind is Status, and the `error_code` member of the
  // JSON body comes back through `code()`.
  auto solve = problem_solve(testing::hermetic_client(), endpoint(), {});
  ASSERT_FALSE(solve);
  EXPECT_EQ(solve.error().kind(), ApiErrorKind::Status);
  EXPECT_EQ(solve.error().code(), "solver_down");
  EXPECT_TRUE(solve.error().display().starts_with("problem/solve error 500 Internal Server Error: ")) << solve.error();
  // 599 has no registered reason phrase, so the placeholder takes its place in the text.
  EXPECT_EQ(reset_all_vocabulary(testing::hermetic_client(), endpoint()).error(),
            "reset vocab error 599 <unknown status code>");
  EXPECT_EQ(skip_edit_review_session(testing::hermetic_client(), endpoint(), "rev-1").error(),
            "skip edit review session returned 409 Conflict");
  // A 400 whose detail code is `email_not_configured` is not an error but an outcome that tells
  // the caller to fall back to mailto. The 403 scripted next for the same route is an ordinary
  // failure with its body quoted.
  EXPECT_EQ(send_invite_email(testing::hermetic_client(), endpoint(), "a@x.test"), InviteOutcome::FallbackMailto);
  EXPECT_EQ(fetch_recording_audio(testing::hermetic_client(), endpoint(), "rec-1").error(),
            "audio fetch error: 404 Not Found");

  fake_.script_answer("POST /v1/invite", 403, "forbidden", "text/plain");
  EXPECT_EQ(send_invite_email(testing::hermetic_client(), endpoint(), "a@x.test").error(),
            "invite send error 403 Forbidden: forbidden");
  // A route that does not test the status: any answer is success.
  fake_.script_answer("POST /v1/site-context", 500, "boom", "text/plain");
  EXPECT_TRUE(send_site_context(testing::hermetic_client(), endpoint(), "example.org", "chromium"));
  // A refused term edit is an error.
  fake_.script_answer("PATCH /v1/vocabulary/{term}", 500, "boom", "text/plain");
  // Only the status is reported here; the body "boom" does not appear in the text.
  EXPECT_EQ(patch_vocabulary_term(testing::hermetic_client(), endpoint(), "x", {}).error(),
            "patch vocab error 500 Internal Server Error");
}

TEST_F(RouteErrors, AnAnswerThatIsNotTheRecordGivesTheParseText) {
  ASSERT_TRUE(fake_.ok());
  // The single term lacks the other members of its record, so the list is refused. The same string
  // is decoded directly below to get the sentence expected after the prefix.
  const std::string bad_list = R"({"terms":[{"term":"a"}],"total":1})";
  fake_.script_answer("GET /v1/vocabulary", 200, bad_list);
  // The status is not tested: a JSON error body is simply not the record.
  fake_.script_answer("POST /v1/confirm-batch", 500, R"({"error":"boom"})");
  // Neither the 503 nor the HTML type is mentioned in the result: this route goes straight to
  // reading the record and reports a parse failure.
  fake_.script_answer("GET /v1/voice-runs/latest-failed", 503, "<html>down</html>", "text/html");
  fake_.script_answer("GET /v1/edit-review-sessions/next", 200, "{}");
  fake_.script_answer("POST /v1/vocabulary/{term}/star", 200, R"({"starred":"yes"})");
  fake_.script_answer("POST /v1/openai-oauth/initiate", 200, R"({"url":"x"})");
  fake_.script_answer("POST /v1/problem/solve", 200, "<html>", "text/html");

  EXPECT_EQ(list_vocabulary(testing::hermetic_client(), endpoint()).error(),
            "parse vocab list: " + support::json::decode<VocabListResponse>(bad_list).error().text());
  EXPECT_TRUE(send_confirm_batch(testing::hermetic_client(), endpoint(), {}, std::nullopt, std::nullopt)
                  .error()
                  .starts_with("parse confirm batch: missing field `learned_count`"));
  EXPECT_TRUE(fetch_latest_failed_voice_run(testing::hermetic_client(), endpoint())
                  .error()
                  .starts_with("parse latest failed voice run failed: "));
  EXPECT_TRUE(get_next_edit_review_session(testing::hermetic_client(), endpoint())
                  .error()
                  .starts_with("parse next edit review session: missing field `id`"));
  // A `starred` that is not a boolean does not fail the call; the route succeeds and answers
  // false.
  EXPECT_EQ(star_vocabulary_term(testing::hermetic_client(), endpoint(), "x"), false);
  // The answer is valid JSON but has `url` where the route looks for `auth_url`, which gets a
  // fixed sentence and no parse text.
  EXPECT_EQ(openai_initiate(testing::hermetic_client(), endpoint()).error(), "no auth_url in response");
  // The whole error is compared, not just its text. The expected sentence comes from parsing
  // `<html>` as plain JSON, so the failure is one of syntax and not of a missing member.
  EXPECT_EQ(
      problem_solve(testing::hermetic_client(), endpoint(), {}).error(),
      ApiError::parse("problem solve response parse failed: " + support::json::Value::parse("<html>").error().text()));

  // And the null session is no session at all.
  fake_.script_answer("GET /v1/edit-review-sessions/next", 200, " null ");
  // Two layers are checked: the outer result says the call worked, the inner optional says there
  // is no session. An empty object, as scripted earlier, is an error instead, because `id` is
  // missing.
  auto none = get_next_edit_review_session(testing::hermetic_client(), endpoint());
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
}

TEST(RouteErrorsOfACutBody, AnAnswerCutOffOnTheWayIsUnreadableNotUnanswered) {
  test_http::LoopbackServer server;
  const BackendEndpoint at{server.url(), "s"};
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    int status;
    std::function<std::string()> call;
    std::string prefix;  // followed by the client's description of the cut
  };
  // These routes report a broken body with their parse prefix, not with the "failed" text of an
  // unanswered request. The latest failed run does so even at 503, which again shows that its
  // status is not consulted.
  const Case cases[] = {
      {"preferences", "GET", "/v1/preferences", 200,
       [&] { return fetch_preferences(testing::hermetic_client(), at).error(); }, "parse prefs failed: "},
      {"retrain status", "GET", "/v1/retrain-status", 200,
       [&] { return fetch_retrain_status(testing::hermetic_client(), at).error(); }, "parse retrain status: "},
      {"vocabulary", "GET", "/v1/vocabulary", 200,
       [&] { return list_vocabulary(testing::hermetic_client(), at).error(); }, "parse vocab list: "},
      {"history", "GET", "/v1/history", 200,
       [&] { return fetch_history(testing::hermetic_client(), at, 5, std::nullopt).error(); },
       "parse history failed: "},
      {"app usage", "GET", "/v1/history/apps", 200,
       [&] { return get_app_usage(testing::hermetic_client(), at).error(); }, "parse app usage failed: "},
      {"latest failed run", "GET", "/v1/voice-runs/latest-failed", 503,
       [&] { return fetch_latest_failed_voice_run(testing::hermetic_client(), at).error(); },
       "parse latest failed voice run failed: "},
      {"next review session", "GET", "/v1/edit-review-sessions/next", 200,
       [&] { return get_next_edit_review_session(testing::hermetic_client(), at).error(); },
       "parse next edit review session: "},
      {"problem transcribe", "POST", "/v1/problem/transcribe", 200,
       [&] { return problem_transcribe(testing::hermetic_client(), at, {}).error().display(); },
       "problem transcribe response parse failed: "},
  };
  for (const Case& c : cases) {
    // All cases share one server, and each sets the reply for its own method and path just before
    // its call.
    server.reply(c.method, c.path, test_http::Reply::cut_short(R"({"half":)", 400));
    const std::string error = c.call();
    // Compared only up to the URL; the rest of the client's sentence, about how the body broke
    // off, is left open.
    EXPECT_TRUE(error.starts_with(c.prefix + "reading the response body from " + server.url(c.path)))
        << c.name << ": " << error;
  }

  // Where only the status decides, an unreadable body counts as empty.
  test_http::Reply refused = test_http::Reply::cut_short("email_not", 400);
  // Set by hand, because the case needs an error status together with a body that breaks off.
  refused.status = 400;
  server.reply("POST", "/v1/invite", refused);
  // The part that did arrive, "email_not", is not quoted, so the text ends right after the colon.
  // With no code to read, the mailto fallback does not apply either and the 400 is a plain error.
  EXPECT_EQ(send_invite_email(testing::hermetic_client(), at, "a@x.test").error(),
            "invite send error 400 Bad Request: ");
  test_http::Reply failed = test_http::Reply::cut_short(R"({"error_code":"x")", 400);
  failed.status = 500;
  server.reply("POST", "/v1/problem/transcribe", failed);
  auto problem = problem_transcribe(testing::hermetic_client(), at, {});
  ASSERT_FALSE(problem);
  // The fragment contained `"error_code":"x"`, yet the error has no code, since the cut body is
  // treated as empty and not searched.
  EXPECT_EQ(problem.error(), ApiError::status("problem/transcribe error 500 Internal Server Error: ", std::nullopt));
}

TEST_F(RouteErrors, ARefusedTraceUploadIsLoggedOnce) {
  ASSERT_TRUE(fake_.ok());
  fake_.script_answer("POST /v1/observability/dictation/{recording_id}/trace", 404, "");
  // Has to exist before the upload, because the warning is written during that call. The test gets
  // no result from the upload itself, so the log is where the failure can be seen.
  support::log::testing::ScopedRecordingLogger logs;
  upload_dictation_trace(testing::hermetic_client(), endpoint(), "rec-1",
                         support::json::Value(support::json::Object{}));
  EXPECT_EQ(logs.sink().count(support::log::Level::Warn,
                              "[observability] dictation paste trace patch failed recording_id=rec-1: "
                              "patch dictation trace HTTP 404 Not Found"),
            1u);
  // Together with the count above, this rules out a second entry with a different text or level.
  EXPECT_EQ(logs.sink().events().size(), 1u);
}

TEST_F(RouteErrors, AudioComesBackUnchangedEvenWhenEmpty) {
  ASSERT_TRUE(fake_.ok());
  // Nothing is scripted yet, so this is the fake's built-in audio reply.
  auto audio = fetch_recording_audio(testing::hermetic_client(), endpoint(), "rec-1");
  ASSERT_TRUE(audio) << audio.error();
  // The length is given because the data contains zero bytes; built from the literal alone, the
  // string would stop after `RIFF\x04`. It counts 4 + 4 + 4 + 2 = 14 bytes, and the final 0xff
  // shows that bytes which are not valid UTF-8 pass through unchanged.
  EXPECT_EQ(*audio, std::string("RIFF\x04\x00\x00\x00WAVE\x00\xff", 14));
  // A 200 without a single byte counts as success and gives an empty string, not an error.
  fake_.script_answer("GET /v1/recordings/{id}/audio", 200, "", "audio/wav");
  auto empty = fetch_recording_audio(testing::hermetic_client(), endpoint(), "rec-1");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
}

TEST_F(RouteErrors, PathValuesCannotChangeTheRoute) {
  ASSERT_TRUE(fake_.ok());
  // The term "all" would be the very request that resets the whole vocabulary.
  auto all = delete_vocabulary_term(testing::hermetic_client(), endpoint(), "all");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(),
            "delete vocab failed: the term \"all\" cannot be deleted on its own: the backend reads that request as "
            "resetting the whole vocabulary");
  // An empty value would name the collection.
  struct Case {
    const char* name;
    std::string error;
    const char* expected;
  };
  // All these calls are made while the table is built, before `received()` is read. The assistant
  // and workspace connections use the fake's URL too, so a request from any of them would be
  // noticed there.
  const Case cases[] = {
      {"recording", delete_recording(testing::hermetic_client(), endpoint(), "").error(),
       "delete recording failed: recording id is empty"},
      {"term", delete_vocabulary_term(testing::hermetic_client(), endpoint(), "").error(),
       "delete vocab failed: vocabulary term is empty"},
      {"pending edit", dismiss_pending_edit(testing::hermetic_client(), endpoint(), "").error(),
       "dismiss pending edit failed: pending edit id is empty"},
      {"run", mark_voice_paste(testing::hermetic_client(), endpoint(), "", true).error(),
       "mark voice paste request failed: run id is empty"},
      {"audio", fetch_recording_audio(testing::hermetic_client(), endpoint(), "").error(),
       "audio fetch failed: recording id is empty"},
      {"assistant thread",
       kelo_fetch_thread(testing::hermetic_client(), AssistantConnection{fake_.base_url(), "t", false}, "").error(),
       "kelo unreachable: thread id is empty"},
      {"workspace",
       workspace_activate_org(testing::hermetic_client(), {fake_.base_url(), "t", std::nullopt}, "").error(),
       "activate org failed: organisation id is empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, c.expected) << c.name;
  // Covers the refused term "all" as well as the empty values: each of them is stopped before
  // anything is sent.
  EXPECT_TRUE(fake_.received().empty()) << "a refused value must send nothing";

  // Other terms named like routes stay inside their own segment.
  ASSERT_TRUE(delete_vocabulary_term(testing::hermetic_client(), endpoint(), "All"));
  ASSERT_TRUE(delete_vocabulary_term(testing::hermetic_client(), endpoint(), "all/star"));
  // Encoding the slashes is enough here. The dots stay as they are, but
  // `..%2F..%2Fvocabulary%2Fall` is one segment, so it cannot climb out of /v1/pending-edits.
  ASSERT_TRUE(resolve_pending_edit(testing::hermetic_client(), endpoint(), "../../vocabulary/all", "accept"));
  auto received = fake_.received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].path, "/v1/vocabulary/All");
  EXPECT_EQ(received[1].path, "/v1/vocabulary/all%2Fstar");
  // The method matters as well: "all/star" goes out as a DELETE of one term, not as the POST that
  // stars a term.
  EXPECT_EQ(received[1].method, "DELETE");
  EXPECT_EQ(received[2].path, "/v1/pending-edits/..%2F..%2Fvocabulary%2Fall/resolve");
}

TEST(SiteContext, SendsTheHostOnlyWhenThereIsOneAndABackend) {
  test_http::LoopbackServer server;
  server.reply("POST", "/v1/site-context", test_http::Reply::empty(204));
  // Starts without an endpoint, which is the first of the two reasons for sending nothing. The
  // second, a host reader that returns no value, is tried once an endpoint is stored.
  BackendState state;
  record_site_context(testing::hermetic_client(), state, "chromium",
                      [] { return std::optional<std::string>("example.org"); });
  EXPECT_EQ(server.request_count(), 0u) << "no backend recorded";
  *state.endpoint.lock() = BackendEndpoint{server.url(), "s"};
  record_site_context(testing::hermetic_client(), state, "chromium", [] { return std::optional<std::string>(); });
  EXPECT_EQ(server.request_count(), 0u) << "no host read";
  record_site_context(testing::hermetic_client(), state, "chromium",
                      [] { return std::optional<std::string>("example.org"); });
  auto requests = server.requests();
  // Exactly one request in total, so the two earlier calls did not send anything late either.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"host":"example.org","target_app":"chromium"})");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer s");
}

}  // namespace
}  // namespace hesk::backend_client
