#include "desktop/vocabulary/classification.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/shell/testing/app_fixture.h"
#include "support/json/record.h"
#include "support/log/testing/recording_sink.h"
#include "testing/http_server/loopback_server.h"

namespace hesk::vocabulary {
namespace {

using support::json::Value;
using support::log::Level;

MeaningfulEdit edit_of(std::optional<std::string> run_id, std::string base_url = "http://127.0.0.1:9") {
  MeaningfulEdit edit;
  edit.watch.output = "meet Ana today";
  edit.watch.baseline = "meet Ana today";
  edit.watch.recording_id = "rec-1";
  edit.watch.run_id = std::move(run_id);
  edit.watch.edited = true;
  edit.kept_text = "meet Ann today";
  edit.endpoint = backend_client::BackendEndpoint{std::move(base_url), "secret"};
  return edit;
}

backend_client::ClassifyEditResponse reply_of(std::string_view json) {
  auto reply = support::json::decode<backend_client::ClassifyEditResponse>(json);
  EXPECT_TRUE(reply.has_value()) << json;
  return reply.value_or(backend_client::ClassifyEditResponse{});
}

// Status-bar reasons and events in one timeline, as "bar:<reason>" and "<event> <payload>".
struct Timeline {
  shell::testing::AppFixture fx;
  std::vector<std::pair<std::size_t, std::string>> bars;  // emitted-event count when shown
  int polls = 0;
  LearningHooks hooks() {
    return LearningHooks{[this](const shell::AppHandle&, std::string_view reason) {
                           bars.emplace_back(fx.shell->emitted().size(), std::string(reason));
                         },
                         [this](const shell::AppHandle&, backend_client::BackendEndpoint) { ++polls; }};
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    const auto events = fx.shell->emitted();
    std::size_t bar = 0;
    for (std::size_t i = 0; i <= events.size(); ++i) {
      while (bar < bars.size() && bars[bar].first == i) out.push_back("bar:" + bars[bar++].second);
      if (i < events.size()) out.push_back(events[i].name + " " + events[i].payload.dump());
    }
    return out;
  }
};

TEST(Classification, VerdictsBecomeEventsInOrder) {
  struct Case {
    const char* name;
    const char* reply;
    std::vector<std::string> timeline;
    int polls;
  };
  const Case cases[] = {
      {"stt error learned",
       R"({"class":"stt_error","reason":"r","learned":true,"notify":true,"promoted_terms":["Ann"],"promoted_count":1})",
       {R"(vocab-toast {"kind":"added","term":"Ann","source":"auto"})", "bar:vocab-learned",
        R"(vocab-learned {"term":"Ann","message":"Will recognise \"Ann\" next time"})", "pending-edits-changed null"},
       1},
      {"stt error learned again",
       R"({"class":"STT_ERROR","reason":"r","learned":true,"notify":true,"is_repeat":true,"promoted_terms":["Ann"]})",
       {R"(vocab-toast {"kind":"added","term":"Ann","source":"auto"})", "bar:vocab-learned",
        R"(vocab-learned {"term":"Ann","message":"Added new spelling for \"Ann\""})", "pending-edits-changed null"},
       1},
      {"polish error without a term",
       R"({"class":"polish_error","reason":"r","learned":true})",
       {"bar:vocab-learned", R"(vocab-learned {"term":"your correction","message":"Updated writing preference"})",
        "pending-edits-changed null"},
       1},
      {"mixed-case class is a plain correction",
       R"({"class":"Stt_Error","reason":"r","notify":true})",
       {"bar:vocab-learned", R"(vocab-learned {"term":"your correction","message":"Remembered your correction"})"},
       0},
      {"a learned address suppresses the term events",
       R"({"class":"stt_error","reason":"r","learned":true,"notify":true,"promoted_terms":["Ann"],)"
       R"("learned_emails":["ann@x.io"]})",
       {"bar:email-learned", R"(email-learned {"email":"ann@x.io","message":"Email saved for next time"})",
        "pending-edits-changed null"},
       1},
      {"three ambiguous terms",
       R"({"class":"c","reason":"r","ambiguous_terms":[)"
       R"({"original":"a","corrected":"A","context":"x","recording_id":"r1"},)"
       R"({"original":"b","corrected":"B","context":"y","recording_id":"r2"},)"
       R"({"original":"c","corrected":"C","context":"z","recording_id":"r3"}]})",
       {"bar:vocab-confirm", R"(vocab-confirm {"term":"A","original":"a","context":"x","recording_id":"r1"})",
        "bar:vocab-confirm", R"(vocab-confirm {"term":"B","original":"b","context":"y","recording_id":"r2"})",
        "bar:vocab-confirm", R"(vocab-confirm {"term":"C","original":"c","context":"z","recording_id":"r3"})"},
       0},
      {"queued two of three, only the first shown",
       R"({"class":"c","reason":"r","queued_terms":[{"term":"Ann","sighting_count":2,"k":3},)"
       R"({"term":"Bo","sighting_count":1,"k":3}]})",
       {"bar:vocab-queued", R"(vocab-queued {"term":"Ann","remaining":1,"sighting_count":2,"k":3})"},
       0},
      {"review card and wrong correction, pending id",
       R"({"class":"c","reason":"r","pending_id":"p1","review_session_id":"s1",)"
       R"("review_candidates":[{"original":"a","corrected":"A","term_type":"name","learnable":true,"tag":"t"}],)"
       R"("changes":[{"original":"a","corrected":"A","reason":"case","confidence":0.5}],)"
       R"("negative_terms":[{"term":"Ann","wrong_replacement":"Anne","correction_count":1}]})",
       {"bar:vocab-review",
        R"(vocab-review {"candidates":[{"original":"a","corrected":"A","term_type":"name","learnable":true,)"
        R"("tag":"t","context":null}],"detected_changes":[{"original":"a","corrected":"A","reason":"case",)"
        R"("should_learn":false,"confidence":0.5,"skip_reason":null}],"review_session_id":"s1","recording_id":"rec-1"})",
        "bar:vocab-wrong-fixed", R"(vocab-wrong-fixed {"term":"Ann","wrong_replacement":"Anne"})",
        "pending-edits-changed null"},
       0},
      {"nothing learned", R"({"class":"none","reason":"r"})", {}, 0},
  };
  for (const auto& c : cases) {
    Timeline t;
    act_on_classification(t.fx.app, edit_of(std::nullopt), reply_of(c.reply), t.hooks());
    EXPECT_EQ(t.entries(), c.timeline) << c.name;
    EXPECT_EQ(t.polls, c.polls) << c.name;
  }
}

TEST(Classification, PromotedTermsAreLoggedAfterTheRetrainPollStarts) {
  support::log::testing::ScopedRecordingLogger logger;
  Timeline t;
  act_on_classification(t.fx.app, edit_of(std::nullopt),
                        reply_of(R"({"class":"stt_error","reason":"why","learned":true,"promoted_count":2,)"
                                 R"("pending_id":"p9"})"),
                        t.hooks());
  EXPECT_TRUE(logger.sink().contains(
      Level::Info,
      "[edit-watch] classify_result class=stt_error promoted=2 repeat=false learned=true notify=false reason=why "
      "pending=Some(\"p9\")"));
  EXPECT_TRUE(
      logger.sink().contains(Level::Info, "[vocabulary] learned 2 promoted term(s); polish profile will pick them up"));
}

TEST(Classification, TheBodyIsByteExact) {
  MeaningfulEdit edit = edit_of(std::string("  run-1 "));
  edit.watch.pasted_at = support::SteadyTime(std::chrono::seconds(100));
  edit.watch.boundary = "app_switched";
  edit.watch.app_switched = true;
  edit.watch.final_pid = 42;
  edit.watch.context.target_pid = 41;
  edit.watch.context.before_text = "Hi ";
  edit.watch.context.owned_span = OwnedSpan{"meet Ana today", "Hi ", "", 3, 14};
  edit.watch.observations.entries = {{"a", "b", 1000}, {"c", "d", 1250}};
  edit.watch.observations.total = 5;
  const Value body = classify_edit_body(edit, support::SteadyTime(std::chrono::milliseconds(100'750)));
  Value trace = body["edit_trace_json"];
  const Value metadata = trace["stages"][0]["metadata"];
  EXPECT_EQ(metadata.dump(),
            R"({"app_switched":true,"boundary":"app_switched","capture_method":"ax","dropped_observation_count":3,)"
            R"("field_fingerprint":null,"final_front_pid":42,"initial_pid":41,"matches_clipboard":false,)"
            R"("observation_count":5,"observation_span_ms":250,"owned_span_len_chars":14,)"
            R"("owned_span_start_chars":3,"post_paste_readable":true,"retained_observation_count":2,)"
            R"("saw_user_edit":true,"time_since_paste_ms":750})");
  EXPECT_EQ(trace["stages"][0]["stage"], Value("edit_watch.capture"));
  EXPECT_EQ(trace["stages"][0]["risk"], Value("edit_capture"));
  Value rest = body;
  rest.get_object()->erase("edit_trace_json");
  EXPECT_EQ(rest.dump(),
            R"({"ai_output":"meet Ana today","app_switched":true,"capture_method":"ax","client_run_id":"run-1",)"
            R"("matches_clipboard":false,"prior_text":"Hi ","recording_id":"rec-1","time_since_paste_ms":750,)"
            R"("user_kept":"meet Ann today"})");

  MeaningfulEdit bare = edit_of(std::string("   "));
  bare.watch.baseline = "";
  bare.watch.context.before_text = "";
  const Value plain = classify_edit_body(bare, bare.watch.pasted_at);
  EXPECT_EQ(plain["client_run_id"], Value());
  EXPECT_EQ(plain["prior_text"], Value());
  const Value meta = plain["edit_trace_json"]["stages"][0]["metadata"];
  EXPECT_EQ(meta["observation_span_ms"], Value());
  EXPECT_EQ(meta["owned_span_len_chars"], Value());
  EXPECT_EQ(meta["post_paste_readable"], Value(false));
}

class ClassifyCallTest : public ::testing::Test {
 protected:
  std::vector<test_http::RecordedRequest> patches() {
    fx.app.executor().shutdown();
    std::vector<test_http::RecordedRequest> out;
    for (const auto& r : server.requests()) {
      if (r.method == "PATCH") out.push_back(r);
    }
    return out;
  }
  test_http::LoopbackServer server;
  Timeline t;
  shell::testing::AppFixture& fx = t.fx;
};

TEST_F(ClassifyCallTest, AVerdictPatchesTheRunTwice) {
  server.reply("POST", "/v1/classify-edit",
               test_http::Reply::json(R"({"class":"stt_error","reason":"r","learned":true,"notify":true})"));
  server.reply("PATCH", "/v1/telemetry/runs/run-1", test_http::Reply::empty(204));
  classify_and_learn(fx.app, edit_of(std::string("run-1"), server.url()), t.hooks());
  const auto sent = patches();
  ASSERT_EQ(sent.size(), 2u);
  std::vector<std::string> bodies{sent[0].body, sent[1].body};
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies[0], R"({"edit_detected":true,"edit_bucket":"minor","edit_distance_chars":0,"edit_distance_words":0,)"
                       R"("accepted_as_is":false,"deleted_entire_output":false,"finalize":false})");
  EXPECT_EQ(bodies[1], R"({"learning_candidate":true,"learning_modal_shown":true,"learning_confirmed":false,)"
                       R"("server_learning_saved":true,"finalize":true})");
  const auto classify = server.requests().front();
  EXPECT_EQ(classify.header("authorization"), std::optional<std::string>("Bearer secret"));
  EXPECT_EQ(t.polls, 1);
}

TEST_F(ClassifyCallTest, AnErrorBodyIsOneWarnLineAndNothingElse) {
  support::log::testing::ScopedRecordingLogger logger;
  server.reply("POST", "/v1/classify-edit", test_http::Reply::json(R"({"detail":"boom"})", 500));
  classify_and_learn(fx.app, edit_of(std::string("run-1"), server.url()), t.hooks());
  EXPECT_TRUE(patches().empty());
  EXPECT_TRUE(t.entries().empty());
  std::vector<std::string> warns;
  for (const auto& event : logger.sink().events()) {
    if (event.level == Level::Warn) warns.push_back(event.message);
  }
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].starts_with("[edit-watch] classify_edit call failed: parse classify response: ")) << warns[0];
}

}  // namespace
}  // namespace hesk::vocabulary
