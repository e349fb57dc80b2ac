#include "desktop/vocabulary/edit_gate.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/shell/testing/app_fixture.h"
#include "desktop/vocabulary/testing/recording_edit_classification.h"
#include "support/log/testing/recording_sink.h"
#include "testing/http_server/loopback_server.h"

namespace hesk::vocabulary {
namespace {

using support::log::Level;

constexpr const char* kUnchanged =
    R"({"edit_detected":false,"edit_bucket":"none","accepted_as_is":true,"finalize":true})";

// A watch of a field that held only the output: the span is the whole field.
WatchOutcome outcome_of(std::string output, std::string final_text) {
  WatchOutcome outcome;
  outcome.recording_id = "rec-1";
  outcome.run_id = "run-1";
  outcome.baseline = output;
  outcome.final_text = std::move(final_text);
  outcome.context.field_text = output;
  outcome.context.before_text = "";
  outcome.context.owned_span = find_output_span(std::string(), output, output);
  outcome.output = std::move(output);
  return outcome;
}

TEST(EditGate, VerdictsAndThePatchEachSends) {
  struct Case {
    const char* name;
    WatchOutcome outcome;
    std::optional<std::string> patch;     // the JSON body, or none
    std::optional<std::string> classify;  // the kept text sent on, or none
  };
  WatchOutcome unreadable = outcome_of("hello there", "hello there!");
  unreadable.baseline = "";
  WatchOutcome lost = outcome_of("hello there", "hello there");
  lost.context.owned_span->prefix = "Dear ";
  lost.final_text = "Hi hello there";
  const Case cases[] = {
      {"punctuation and case only", outcome_of("we meet at noon", "We meet at noon!"), kUnchanged, std::nullopt},
      {"a term with a digit", outcome_of("meet at noon", "meet at 1pm"), std::nullopt, "meet at 1pm"},
      {"a mixed-case name, one letter", outcome_of("meet Ana today", "meet Ann today"), std::nullopt, "meet Ann today"},
      {"one letter of a plain word is jitter", outcome_of("the cat sat", "the cot sat"), kUnchanged, std::nullopt},
      {"short output, shared characters", outcome_of("ok", "lorem ipsum"), std::nullopt, "lorem ipsum"},
      {"unrelated replacement", outcome_of("Paris", "Rome"), kUnchanged, std::nullopt},
      {"an e-mail address is exempt", outcome_of("contact me", "jo@x.io"), std::nullopt, "jo@x.io"},
      {"a phone number is exempt", outcome_of("call the office", "+1 (555) 010-9999"), std::nullopt,
       "+1 (555) 010-9999"},
      {"six digits are no phone number", outcome_of("call the office", "555-019"), kUnchanged, std::nullopt},
      {"whole deletion", outcome_of("hello there", ""),
       R"({"edit_detected":true,"edit_bucket":"deleted","edit_distance_chars":11,"edit_distance_words":2,)"
       R"("accepted_as_is":true,"deleted_entire_output":true,"finalize":true})",
       std::nullopt},
      {"trailing space only", outcome_of("hello there", "hello there "),
       R"({"edit_detected":false,"edit_bucket":"none","edit_distance_chars":0,"edit_distance_words":0,)"
       R"("accepted_as_is":true,"deleted_entire_output":false,"finalize":true})",
       std::nullopt},
      {"unreadable field", unreadable, kUnchanged, std::nullopt},
      {"field unchanged", outcome_of("hello there", "hello there"), kUnchanged, std::nullopt},
      {"span lost", lost, R"({"edit_detected":false,"edit_bucket":"excluded:prefix_mismatch","finalize":true})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    const EditVerdict verdict = decide_edit(c.outcome);
    const auto body =
        verdict.patch ? std::optional<std::string>(shell::telemetry_patch_json(*verdict.patch)) : std::nullopt;
    EXPECT_EQ(body, c.patch) << c.name;
    EXPECT_EQ(verdict.classify_kept_text, c.classify) << c.name;
  }
}

TEST(EditGate, LogExcerptsAreRedacted) {
  support::log::testing::ScopedRecordingLogger logger;
  const std::string secret = "sk_live_4eC39HqLyjWDarjtT1zdp7dc";
  (void)decide_edit(outcome_of("the key is here", "the key is " + secret));
  const auto lines = logger.sink().lines();
  ASSERT_TRUE(logger.sink().contains(Level::Info, "[edit-watch] ax_capture for rec-1"));
  for (const auto& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

class EditCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.reply("PATCH", "/v1/telemetry/runs/run-1", test_http::Reply::empty(204));
    *backend->endpoint.lock() = backend_client::BackendEndpoint{server.url(), "secret"};
  }
  std::vector<std::string> sent_bodies() {
    fx.app.executor().shutdown();
    std::vector<std::string> out;
    for (const auto& request : server.requests()) out.push_back(request.body);
    return out;
  }

  test_http::LoopbackServer server;
  shell::testing::AppFixture fx;
  std::shared_ptr<backend_client::BackendState> backend = std::make_shared<backend_client::BackendState>();
  testing::RecordingEditClassification classification;
};

TEST_F(EditCaptureTest, AMeaningfulEditReachesClassificationWithItsEndpoint) {
  capture_edit(fx.app, backend, outcome_of("meet at noon", "meet at 1pm"), classification);
  const auto edits = classification.edits();
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].kept_text, "meet at 1pm");
  EXPECT_EQ(edits[0].capture_method, "ax");
  EXPECT_EQ(edits[0].endpoint.base_url, server.url());
  EXPECT_EQ(edits[0].watch.recording_id, "rec-1");
  EXPECT_TRUE(sent_bodies().empty());
}

TEST_F(EditCaptureTest, ARejectionSendsItsPatchOnlyWithARunIdAndAnEndpoint) {
  capture_edit(fx.app, backend, outcome_of("Paris", "Rome"), classification);
  WatchOutcome no_run = outcome_of("Paris", "Rome");
  no_run.run_id.reset();
  capture_edit(fx.app, backend, no_run, classification);
  auto no_endpoint = std::make_shared<backend_client::BackendState>();
  capture_edit(fx.app, no_endpoint, outcome_of("Paris", "Rome"), classification);
  capture_edit(fx.app, no_endpoint, outcome_of("meet at noon", "meet at 1pm"), classification);
  EXPECT_EQ(sent_bodies(), std::vector<std::string>{kUnchanged});
  EXPECT_TRUE(classification.edits().empty());
}

}  // namespace
}  // namespace hesk::vocabulary
