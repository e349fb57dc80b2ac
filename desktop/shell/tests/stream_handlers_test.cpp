/*
 * Checks how events from the backend's voice stream become application events, log lines and
 * cached failed runs. Polish events are compared with the current session generation first: the
 * fixture and its context both start at 5, and once the session moves on only errors still get
 * through. A polish error is also handed to the dictation pipeline as a failed run. Repair and
 * refine take the same event types through simpler handlers, which send null run ids, pass the
 * reset token on and give a shorter error. Events are fed in directly and the results read from
 * the recording shell, logger and pipeline.
 */
#include "desktop/shell/events/stream_handlers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/shell/events/voice_events.h"
#include "desktop/shell/state/dictation_states.h"
#include "desktop/shell/testing/app_fixture.h"
#include "desktop/shell/testing/recording_dictation.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::shell {
namespace {

using backend_client::VoiceDone;
using backend_client::VoiceStatus;
using backend_client::VoiceStreamError;
using backend_client::VoiceToken;
using support::log::Level;

// The transcript and the polished text differ, so a test can tell which one a handler used. The
// four stage times are distinct and add up to the total: 11 + 22 + 33 + 44 = 110.
VoiceDone done_with(std::string polished) {
  VoiceDone done;
  done.recording_id = "rec";
  done.transcript = "raw";
  done.polished = std::move(polished);
  done.model_used = "model-x";
  done.transcribe_ms = 11;
  done.embed_ms = 22;
  done.retrieve_ms = 33;
  done.polish_ms = 44;
  done.total_ms = 110;
  return done;
}

// Leaves the event's run id and diagnostic unset, so a test using it as it comes exercises the
// fallbacks to the context's run id and to the message.
VoiceStreamError error_with(std::string message, std::optional<std::string> audio_id = std::nullopt,
                            std::optional<std::string> error_code = std::nullopt) {
  VoiceStreamError error;
  error.message = std::move(message);
  error.audio_id = std::move(audio_id);
  error.error_code = std::move(error_code);
  return error;
}

// Builds the failed run a test expects. The target app and the message_polish flag must stay equal
// to those in polish_context, as whole records are compared.
FailedVoiceRun cached(std::optional<std::string> audio_id, std::string error, std::optional<std::string> error_code,
                      std::string client_run_id) {
  FailedVoiceRun run;
  run.audio_id = std::move(audio_id);
  run.error = std::move(error);
  run.error_code = std::move(error_code);
  run.target_app = "Slack";
  run.client_run_id = std::move(client_run_id);
  run.message_polish = true;
  return run;
}

class StreamHandlersTest : public ::testing::Test {
 protected:
  StreamHandlersTest() {
    // Must equal the session_generation in polish_context; otherwise the streams built from it
    // would be stale from the start.
    sessions->generation.store(5);
    fx.states->manage(sessions);
    fx.states->manage<DictationPipeline>(dictation);
  }

  PolishStreamContext polish_context() {
    PolishStreamContext context{fx.app};
    context.stream_run_id = "run-1";
    context.target_app = "Slack";
    context.client_run_id = "client-1";
    context.session_generation = 5;
    context.message_polish = true;
    return context;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& event : fx.shell->emitted()) out.push_back(event.name);
    return out;
  }

  // Declared first and so destroyed last: the logger outlives the application fixture and the
  // states below.
  support::log::testing::ScopedRecordingLogger logger;
  testing::AppFixture fx;
  std::shared_ptr<RecordingSessionState> sessions = std::make_shared<RecordingSessionState>();
  std::shared_ptr<testing::RecordingDictation> dictation = std::make_shared<testing::RecordingDictation>();
};

TEST_F(StreamHandlersTest, CurrentStreamEmitsStatusTokensAndDoneWithItsRunId) {
  auto observer = polish_stream_observer(polish_context());
  observer(VoiceStatus{"transcribing", std::nullopt});
  // The status carries a transcript this time; the one before has none, which the log shows as a
  // dash.
  observer(VoiceStatus{"polishing", "raw"});
  observer(VoiceToken{"Hel"});
  observer(VoiceDone(done_with("Hello")));
  EXPECT_EQ(names(), (std::vector<std::string>{"voice-status", "voice-status", "voice-token", "voice-done"}));
  auto events = fx.shell->emitted();
  EXPECT_EQ(events[0].payload, voice_status_payload("transcribing", std::nullopt, "run-1"));
  // Comparing the full dump also shows that a token carries no run id, unlike the status and done
  // events.
  EXPECT_EQ(events[2].payload.dump(), R"({"token":"Hel"})");
  EXPECT_EQ(events[3].payload["run_id"].as_string(), "run-1");
  EXPECT_TRUE(logger.sink().contains(Level::Info, "[pipeline] status: phase=transcribing transcript=—"));
  EXPECT_TRUE(logger.sink().contains(
      Level::Info, "[pipeline] ✓ done: 5 chars, model=model-x, latency: stt=11ms embed=22ms polish=44ms total=110ms"));
}

TEST_F(StreamHandlersTest, AfterANewSessionOnlyTheErrorGetsThrough) {
  auto context = polish_context();
  // The context was made for generation 5, so moving the session to 6 turns its stream stale.
  sessions->generation.store(6);
  on_polish_stream_event(context, VoiceStatus{"polishing", std::nullopt});
  on_polish_stream_event(context, VoiceToken{"stale"});
  on_polish_stream_event(context, done_with("stale"));
  EXPECT_TRUE(fx.shell->emitted().empty());
  // Stale events leave no pipeline log line either, so the log cannot mix an old run into the new
  // session.
  EXPECT_FALSE(logger.sink().contains(Level::Info, "[pipeline]"));

  on_polish_stream_event(context, error_with("boom"));
  EXPECT_EQ(names(), (std::vector<std::string>{"voice-error"}));
  // The flag sits behind a pointer in the context, where the owner of the stream can see that the
  // user has already been told.
  EXPECT_TRUE(context.error_emitted->load());
  EXPECT_TRUE(logger.sink().contains(Level::Error, "[pipeline] backend error: boom"));
  EXPECT_EQ(dictation->failed_runs().size(), 1u);
}

TEST_F(StreamHandlersTest, WithoutSessionStateNothingIsStale) {
  // This application manages no session state, so there is no generation to hold the 99 against
  // and the token goes out.
  testing::AppFixture bare;
  PolishStreamContext context{bare.app};
  context.session_generation = 99;
  on_polish_stream_event(context, VoiceToken{"x"});
  EXPECT_EQ(bare.shell->emitted().size(), 1u);
}

TEST_F(StreamHandlersTest, OnlyTheExactResetTokenIsDropped) {
  auto context = polish_context();
  const std::string reset(kResetToken);
  // The token is 11 bytes long while "__RESET__" has 9, so the two are different texts. The
  // one-space variant below rules out a prefix match as well.
  ASSERT_EQ(reset.size(), 11u);
  on_polish_stream_event(context, VoiceToken{reset});
  on_polish_stream_event(context, VoiceToken{"__RESET__"});
  on_polish_stream_event(context, VoiceToken{reset + " "});
  auto events = fx.shell->emitted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload["token"].as_string(), "__RESET__");
  EXPECT_EQ(events[1].payload["token"].as_string(), reset + " ");
}

TEST_F(StreamHandlersTest, PreviewIsCutAfter400Characters) {
  struct Case {
    std::size_t chars;
    std::string expected_tail;
  };
  // At 400 characters the closing quote follows directly; at 401 the last one gives way to an
  // ellipsis.
  const Case cases[] = {{400, "\""}, {401, "…\""}};
  for (const auto& c : cases) {
    logger.sink().clear();
    std::string polished;
    // This letter takes two bytes in UTF-8, so 400 of them are 800 bytes. A limit counted in bytes
    // would cut far too early and could split a letter.
    for (std::size_t i = 0; i < c.chars; ++i) polished += "é";
    on_polish_stream_event(polish_context(), done_with(polished));
    std::string shown;
    for (std::size_t i = 0; i < 400; ++i) shown += "é";
    EXPECT_TRUE(logger.sink().contains(Level::Info, "[pipeline] polished text: \"" + shown + c.expected_tail))
        << c.chars;
    // The count in the done line is that of the whole text, 401 in the second case, and not of the
    // shortened preview.
    EXPECT_TRUE(logger.sink().contains(Level::Info, "✓ done: " + std::to_string(c.chars) + " chars")) << c.chars;
  }
}

TEST_F(StreamHandlersTest, SuppressedDoneIsLoggedButNotEmitted) {
  auto context = polish_context();
  // Suppression holds back only the event to the page; the log still gets the summary and the
  // text.
  context.suppress_voice_done = true;
  on_polish_stream_event(context, done_with("quiet"));
  EXPECT_TRUE(fx.shell->emitted().empty());
  EXPECT_TRUE(logger.sink().contains(Level::Info, "✓ done: 5 chars"));
  EXPECT_TRUE(logger.sink().contains(Level::Info, "polished text: \"quiet\""));
}

TEST_F(StreamHandlersTest, ErrorCachesTheDiagnosticWhileTheUserSeesTheFriendlyText) {
  struct Case {
    const char* name;
    VoiceStreamError error;
    FailedVoiceRun cached;
  };
  VoiceStreamError full = error_with("request timeout", "aud", "t");
  full.run_id = "srv-run";
  full.diagnostic = "diag";
  // The cached run prefers the event's diagnostic and run id; without them it takes the message
  // and the context's client run id.
  const Case cases[] = {
      {"diagnostic and run id of the event", full, cached("aud", "diag", "t", "srv-run")},
      {"message and the context's run id", error_with("request timeout"),
       cached(std::nullopt, "request timeout", std::nullopt, "client-1")},
  };
  for (const auto& c : cases) {
    // A fresh application and recorder for each case keep the counts at one. With no session state
    // managed here, the generation in the context does not matter.
    testing::AppFixture local;
    auto recorder = std::make_shared<testing::RecordingDictation>();
    local.states->manage<DictationPipeline>(recorder);
    auto context = polish_context();
    context.app = local.app;
    on_polish_stream_event(context, c.error);
    ASSERT_EQ(recorder->failed_runs().size(), 1u) << c.name;
    EXPECT_EQ(recorder->failed_runs()[0], c.cached) << c.name;
    auto events = local.shell->emitted();
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].payload["message"].as_string(), "Connection timed out") << c.name;
    // The raw error is the event's message even when a diagnostic is present; the diagnostic shows
    // up only in the cached run.
    EXPECT_EQ(events[0].payload["raw_error"].as_string(), "request timeout") << c.name;
    EXPECT_EQ(events[0].payload, full_voice_error_payload(c.error)) << c.name;
  }
}

TEST_F(StreamHandlersTest, RepairAndRefineSendNullRunIdsAndTheShortError) {
  using Handler = void (*)(const AppHandle&, backend_client::VoiceStreamEvent);
  // Lambdas without captures convert to plain function pointers, so both handlers can run through
  // the same sequence and the same checks.
  const Handler handlers[] = {
      [](const AppHandle& app, backend_client::VoiceStreamEvent event) {
        on_repair_stream_event(RepairStreamContext{app}, std::move(event));
      },
      [](const AppHandle& app, backend_client::VoiceStreamEvent event) {
        on_refine_stream_event(RefineStreamContext{app}, std::move(event));
      },
  };
  for (auto handler : handlers) {
    testing::AppFixture local;
    sessions->generation.store(77);  // never consulted
    handler(local.app, VoiceStatus{"polishing", "raw"});
    handler(local.app, VoiceToken{std::string(kResetToken)});
    handler(local.app, done_with("Fixed"));
    handler(local.app, error_with("Groq 403", "a", "c"));
    auto events = local.shell->emitted();
    // All four events arrive, the reset token among them, which the polish handler would have
    // dropped.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_TRUE(events[0].payload["run_id"].is_null());
    EXPECT_TRUE(events[0].payload["recording_id"].is_null());
    EXPECT_EQ(events[1].payload["token"].as_string(), std::string(kResetToken));
    EXPECT_EQ(events[2].name, "voice-done");
    EXPECT_TRUE(events[2].payload["run_id"].is_null());
    // The full dump shows the short form: three keys, the friendly message in place of the
    // backend's text, and no raw_error.
    EXPECT_EQ(events[3].payload.dump(), R"({"audio_id":"a","error_code":"c","message":"Groq key invalid"})");
  }
  EXPECT_TRUE(dictation->failed_runs().empty());
}

}  // namespace
}  // namespace hesk::shell
