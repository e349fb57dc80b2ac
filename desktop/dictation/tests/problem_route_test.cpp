// How a developer problem take ends: the problem transcription's form, the project match the pages
// are told, the solve or the parked report, and the state the take leaves; then whole takes
// started and stopped by the problem mode's commands.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/assistant/developer_profiles.h"
#include "desktop/assistant/problem_commands.h"
#include "desktop/assistant/problem_solve.h"
#include "desktop/dictation/assistant_link.h"
#include "desktop/dictation/problem_route.h"
#include "desktop/shell/state/dictation_states.h"
#include "desktop/shell/tray/tray_polish.h"
#include "testing/dictation_harness/dictation_harness.h"

namespace hesk::dictation {
namespace {

using namespace std::chrono_literals;
using support::json::Object;
using support::json::Value;
using testing::DictationHarness;

// Scripts the fake backend's answers to the transcribe and solve requests, runs a problem take
// against them, and checks the requests sent, the events shown and the state left behind. The
// ProblemRoute tests call the route directly with ready-made inputs, while the ProblemEndToEnd
// tests record a take through the begin and end commands. In both, the transcript that is matched
// against the projects comes from the backend's answer, not from the local speech-to-text, whose
// text is only sent along. Answers have to be scripted before the route runs, and events and
// requests pile up in a harness, which is why most tests build a fresh one.
std::string transcribe_body(std::string_view transcript, bool with_latency = true) {
  Object body{{"transcript", std::string(transcript)}, {"source", "whisper"}, {"confidence", 0.9}, {"word_count", 3}};
  // The route refuses an answer without latency_ms, so leaving it out makes a parse failure. When
  // present, 321 comes back as the transcription time in the stored summary.
  if (with_latency) body.insert_or_assign("latency_ms", 321);
  return Value(std::move(body)).dump();
}

// Builds the solver's answer. `output` is the text to be typed, and `total_ms` is the one latency
// that reaches the stored summary; the tests pass zero and negative values to see how it is
// converted.
std::string solve_body(std::string_view output, std::int64_t total_ms = 50) {
  return Value(Object{{"run_id", "srv-1"},
                      {"output", std::string(output)},
                      {"model_used", "solver-2"},
                      {"prompt_version", "p7"},
                      {"latency_ms", Object{{"prompt", 5}, {"model", 40}, {"total", total_ms}}},
                      {"context_mode", "project"}})
      .dump();
}

// The harness with what the problem mode needs of the program: the field insertion, the
// pipeline's link and the pending-report slot; the mode on with two projects unless told.
struct ProblemHarness {
  // Registers the extra states and saves the settings before any test body runs, so the route
  // finds them on its first call. The members declared at the end of the struct are already
  // constructed here, the harness before the pending slot.
  explicit ProblemHarness(bool mode_on = true) {
    auto insertion = std::make_shared<shell::TextInsertionState>();
    insertion->uia_worker = h.uia;
    insertion->paster = h.paster;
    h.states->manage(insertion);
    register_assistant_link(*h.states);
    h.states->manage(pending);
    assistant::DeveloperSettings settings;
    settings.enabled = mode_on;
    // The aliases decide what a transcript matches: "the order service times out" finds p-orders
    // alone, while "the api and pay are down" finds both p-gate and p-bill and is therefore
    // ambiguous.
    settings.profiles = {profile("p-orders", "Orders", {"order service"}), profile("p-gate", "Gateway", {"api"}),
                         profile("p-bill", "Billing", {"pay"})};
    // EXPECT rather than ASSERT, since a fatal assertion returns from its function in a way a
    // constructor does not allow.
    EXPECT_TRUE(assistant::developer_save_settings(*h.folders, settings, 1).has_value());
  }
  static assistant::DeveloperProjectProfile profile(std::string id, std::string name,
                                                    std::vector<std::string> aliases) {
    assistant::DeveloperProjectProfile p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.aliases = std::move(aliases);
    // Derived from the name, so a test can tell from the solve request whose context was sent:
    // Orders gives "context of Orders".
    p.context = "context of " + p.name;
    p.updated_at = 1;
    return p;
  }
  // Inputs for calling the route without recording anything. The default WAV is just a marker of
  // twelve bytes, which is enough because the tests compare the uploaded part byte for byte and
  // never decode it.
  ProblemRouteInputs inputs(std::string wav = "RIFFxxxxWAVE", std::optional<std::string> local = "the build fails") {
    ProblemRouteInputs in;
    in.wav = std::move(wav);
    in.run_id = "run-5";
    in.target_pid = testing::kTargetPid;
    if (local) {
      in.stt = testing::cloud_transcript(*local);
    } else {
      // A result with no transcript, as opposed to an empty one, is what makes the form leave out
      // both pre_transcript parts.
      in.stt.transcript.reset();
    }
    in.screen_context = "error: E0382";
    in.shared = h.shared;
    in.backend = h.backend;
    return in;
  }
  // Returns every POST to the path since the harness was built, not just those of the latest run,
  // so a test that runs the route repeatedly has to look at the last one.
  std::vector<backend_client::testing::FakeRequest> requests(std::string_view path) {
    return testing::requests_to(*h.fake_backend, "POST", path);
  }
  void answer(std::string_view path, int status, const std::string& body) {
    h.fake_backend->script_answer("POST " + std::string(path), status, body);
  }

  DictationHarness h;
  std::shared_ptr<assistant::PendingProblemState> pending = std::make_shared<assistant::PendingProblemState>();
};

// Keeps the order of the parts, so comparing with a list checks their order as well as their
// presence.
std::vector<std::string> part_names(const backend_client::testing::FakeRequest& request) {
  std::vector<std::string> names;
  for (const auto& part : request.parts) names.push_back(part.name);
  return names;
}

TEST(ProblemRoute, TheTranscriptionFormHasOnlyThePartsThereAre) {
  struct Case {
    const char* name;
    std::string wav;
    std::optional<std::string> run_id;
    std::optional<std::string> local;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {"everything",
       "RIFFxxxxWAVE",
       "run-5",
       "the build fails",
       {"audio", "client_run_id", "pre_transcript", "pre_transcript_meta"}},
      {"empty recording", "", "run-5", "the build fails", {"client_run_id", "pre_transcript", "pre_transcript_meta"}},
      {"no local transcript", "RIFFxxxxWAVE", "run-5", std::nullopt, {"audio", "client_run_id"}},
      {"nothing at all", "", std::nullopt, std::nullopt, {}},
  };
  // One harness serves all the cases, and the one scripted answer is used for each of them. Its
  // blank transcript ends the route right after the transcription, so no match or solve takes
  // part.
  ProblemHarness p;
  ASSERT_TRUE(p.h.fake_backend->ok());
  p.answer("/v1/problem/transcribe", 200, transcribe_body("  "));
  for (const Case& c : cases) {
    ProblemRouteInputs in = p.inputs(c.wav, c.local);
    in.run_id = c.run_id;
    (void)run_problem_route_steps(*p.h.app, in);
    auto sent = p.requests("/v1/problem/transcribe");
    ASSERT_FALSE(sent.empty()) << c.name;
    // The request list still holds the earlier cases' requests. Neighbouring cases expect
    // different parts, so if a case sent nothing, the previous request would be compared here and
    // fail.
    EXPECT_EQ(part_names(sent.back()), c.parts) << c.name;
    EXPECT_EQ(sent.back().header("authorization"), "Bearer " + std::string(testing::kBackendSecret)) << c.name;
    // An empty recording has no audio part, and part_named then returns null, which must not be
    // dereferenced.
    if (!c.wav.empty()) {
      EXPECT_EQ(testing::part_named(sent.back(), "audio")->file_name, "problem-recording.wav") << c.name;
      EXPECT_EQ(testing::part_named(sent.back(), "audio")->content, c.wav) << c.name;
    }
  }
}

TEST(ProblemRoute, TranscriptionFailuresEndTheRouteBeforeAnyMatch) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error_start;
  };
  const Case cases[] = {
      {"a transcript of spaces", 200, transcribe_body("   "), "No speech detected — try speaking again"},
      {"no latency_ms", 200, transcribe_body("the build fails", false), "problem transcribe response parse failed: "},
      {"an error status", 503, "busy", "problem/transcribe error 503"},
  };
  for (const Case& c : cases) {
    ProblemHarness p;
    ASSERT_TRUE(p.h.fake_backend->ok());
    p.answer("/v1/problem/transcribe", c.status, c.body);
    ProblemRouteResult result = run_problem_route_steps(*p.h.app, p.inputs());
    // Checked fatally, because std::get on the wrong alternative would throw in the next
    // statement.
    ASSERT_TRUE(std::holds_alternative<ProblemFailed>(result)) << c.name;
    const std::string& error = std::get<ProblemFailed>(result).error;
    EXPECT_TRUE(error.starts_with(c.error_start)) << c.name << ": " << error;
    // The prefix check alone would also accept the sentence with a full stop, which is how a
    // silent dictation words it.
    if (c.error_start.starts_with("No speech")) {
      EXPECT_EQ(error, c.error_start) << "no full stop";
    }
    EXPECT_TRUE(p.h.events_named("problem-command-context").empty()) << c.name;
    EXPECT_TRUE(p.requests("/v1/problem/solve").empty()) << c.name;
  }
  // Without a backend nothing is sent and nothing is shown first.
  ProblemHarness p;
  // Clears the endpoint although the fake server exists, so the route sees a backend that has not
  // been started.
  p.h.backend->endpoint.lock()->reset();
  ProblemRouteResult result = run_problem_route_steps(*p.h.app, p.inputs());
  EXPECT_EQ(std::get<ProblemFailed>(result).error, "backend not started");
  EXPECT_TRUE(p.h.events_named("voice-status").empty());
}

TEST(ProblemRoute, TheModeSwitchedOffSolvesWithoutAProject) {
  ProblemHarness p(false);
  ASSERT_TRUE(p.h.fake_backend->ok());
  // Names the alias "order service" on purpose: with the mode on it would match p-orders, so the
  // outcome "none" shows that the switch is respected. The spaces around the text must be gone in
  // the solve request.
  p.answer("/v1/problem/transcribe", 200, transcribe_body("  the order service is down "));
  p.answer("/v1/problem/solve", 200, solve_body("restart it"));
  ProblemRouteResult result = run_problem_route_steps(*p.h.app, p.inputs());
  ASSERT_TRUE(std::holds_alternative<shell::ProcessSummary>(result));
  auto context = p.h.events_named("problem-command-context");
  ASSERT_EQ(context.size(), 1u);
  EXPECT_EQ(context[0].payload.dump(),
            R"({"candidates":[],"label":"No Project Context","outcome":"none","project":null})");
  auto solve = p.requests("/v1/problem/solve");
  ASSERT_EQ(solve.size(), 1u);
  auto body = Value::parse(solve[0].body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["context_mode"].as_string(), "generic");
  EXPECT_EQ((*body)["transcript"].as_string(), "the order service is down");
  EXPECT_EQ((*body)["screen_context"].as_string(), "error: E0382");
}

TEST(ProblemRoute, AnAmbiguousMatchIsParkedAndTheTakeGoesIdle) {
  ProblemHarness p;
  ASSERT_TRUE(p.h.fake_backend->ok());
  p.answer("/v1/problem/transcribe", 200, transcribe_body("the api and pay are down"));
  // Starts from processing, so that finding idle at the end proves the route itself changed the
  // phase.
  p.h.shared->record.lock()->phase = shell::AppPhase::processing;
  run_developer_problem_route(*p.h.pipeline->services(), *p.h.app, p.inputs());

  auto context = p.h.events_named("problem-command-context");
  ASSERT_EQ(context.size(), 1u);
  // The candidates follow neither the order of the saved settings nor that of the words in the
  // transcript, both of which have Gateway's alias first. The parked report must list them in the
  // same order as the event.
  EXPECT_EQ(context[0].payload.dump(),
            R"({"candidates":[{"id":"p-bill","matched_alias":"pay","name":"Billing"},)"
            R"({"id":"p-gate","matched_alias":"api","name":"Gateway"}],"label":"Ambiguous Project Match",)"
            R"("outcome":"ambiguous","project":null})");
  auto outputs = p.h.events_named("voice-output");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].payload.dump(),
            R"({"message":"Ambiguous Project Match","run_id":"run-5","status":"manual_paste"})");
  EXPECT_TRUE(p.requests("/v1/problem/solve").empty());

  // Copies the parked report out, so the slot's lock is released at the end of this statement. The
  // report has to carry everything a later solve needs, since the take itself is over.
  auto parked = *p.pending->problem.lock();
  ASSERT_TRUE(parked.has_value());
  EXPECT_EQ(parked->transcript, "the api and pay are down");
  ASSERT_EQ(parked->candidates.size(), 2u);
  EXPECT_EQ(parked->candidates[0].id, "p-bill");
  EXPECT_EQ(parked->candidates[1].id, "p-gate");
  EXPECT_EQ(parked->screen_context, "error: E0382");
  EXPECT_EQ(parked->run_id, "run-5");
  EXPECT_EQ(parked->focused_pid, testing::kTargetPid);

  // Holds the record's lock until the end of the test. As it is declared after the harness, it is
  // released before the harness is torn down.
  auto record = p.h.shared->record.lock();
  EXPECT_EQ(record->phase, shell::AppPhase::idle);
  EXPECT_FALSE(record->last_result.has_value());
  EXPECT_FALSE(record->last_error.has_value());
  EXPECT_EQ(p.h.long_dictation->outcomes(), std::vector<std::string>{"problem_done"});
}

TEST(ProblemRoute, TheStoredSummaryFollowsTheSolve) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> foreground;
    std::int64_t total_ms;
    double confidence;
    std::uint64_t polish_ms;
  };
  // The foreground process decides the confidence: 1.0 when it is the target and the text is
  // typed, 0.0 when the text is deferred. The transcription's own 0.9 is not used. A total of -3
  // must be stored as 0, because a plain conversion to the unsigned field would wrap to a huge
  // number.
  const Case cases[] = {
      {"typed into the target", testing::kTargetPid, 50, 1.0, 50},
      {"deferred, and a latency below one", 7, 0, 0.0, 0},
      {"a negative latency", testing::kTargetPid, -3, 1.0, 0},
  };
  for (const Case& c : cases) {
    ProblemHarness p;
    ASSERT_TRUE(p.h.fake_backend->ok());
    p.h.accessibility->set_foreground_process_id(c.foreground);
    p.answer("/v1/problem/transcribe", 200, transcribe_body("orders are stuck"));
    p.answer("/v1/problem/solve", 200, solve_body("drain the queue", c.total_ms));
    run_developer_problem_route(*p.h.pipeline->services(), *p.h.app, p.inputs());
    auto record = p.h.shared->record.lock();
    // A deferred answer is stored too, so this holds for the second case, where nothing is typed.
    ASSERT_TRUE(record->last_result.has_value()) << c.name;
    EXPECT_EQ(*record->last_result, (shell::ProcessSummary{"orders are stuck", "drain the queue", "solver-2",
                                                           c.confidence, 321, c.polish_ms}))
        << c.name;
    EXPECT_EQ(record->phase, shell::AppPhase::idle) << c.name;
  }
}

TEST(ProblemRoute, ASolveErrorIsStoredAndShownOnce) {
  ProblemHarness p;
  ASSERT_TRUE(p.h.fake_backend->ok());
  p.answer("/v1/problem/transcribe", 200, transcribe_body("orders are stuck"));
  p.answer("/v1/problem/solve", 502, "upstream down");
  run_developer_problem_route(*p.h.pipeline->services(), *p.h.app, p.inputs());
  auto errors = p.h.events_named("voice-error");
  ASSERT_EQ(errors.size(), 1u);
  // The text joins the endpoint, the status with its reason phrase and the answer's body. The
  // event and the stored error must be identical.
  EXPECT_EQ(errors[0].payload["raw_error"].as_string(), "problem/solve error 502 Bad Gateway: upstream down");
  EXPECT_EQ(p.h.shared->record.lock()->last_error, "problem/solve error 502 Bad Gateway: upstream down");
  EXPECT_TRUE(p.h.events_named("voice-output").empty());
  EXPECT_EQ(p.h.typed_text(), "");
  // The outcome is the same as for a solved or parked report: it says the take is over, not that
  // it succeeded.
  EXPECT_EQ(p.h.long_dictation->outcomes(), std::vector<std::string>{"problem_done"});
}

// A whole report: the command starts the take, the user speaks, the command stops it.
void speak_report(ProblemHarness& p) {
  // A failed ASSERT leaves this helper but not the test that called it, which then goes on to its
  // own checks.
  ASSERT_TRUE(assistant::developer_problem_begin(*p.h.app, p.h.shared).has_value());
  ASSERT_EQ(p.h.phase(), shell::AppPhase::recording);
  p.h.play_tone(1000ms);
  p.h.clock->advance(1s);
  ASSERT_TRUE(assistant::developer_problem_end(*p.h.app, p.h.shared, p.h.backend).has_value());
  // Comes last, so that the callers check a take that has finished.
  p.h.settle();
}

TEST(ProblemEndToEnd, TheAnswerIsTypedIntoTheApplicationThatHadTheFocus) {
  ProblemHarness p;
  ASSERT_TRUE(p.h.fake_backend->ok());
  p.answer("/v1/problem/transcribe", 200, transcribe_body("the order service times out"));
  p.answer("/v1/problem/solve", 200, solve_body("raise the pool size"));
  p.h.field->set_value("pool exhausted after 30s");
  speak_report(p);

  EXPECT_EQ(p.h.typed_text(), "raise the pool size");
  EXPECT_EQ(p.h.phase(), shell::AppPhase::idle);
  auto transcribe = p.requests("/v1/problem/transcribe");
  ASSERT_EQ(transcribe.size(), 1u);
  // The harness's scripted speech supplies "hello world" as the local transcript. It travels with
  // the audio, yet the project match below rests on the backend's text.
  EXPECT_EQ(testing::part_named(transcribe[0], "pre_transcript")->content, "hello world");
  auto solve = p.requests("/v1/problem/solve");
  ASSERT_EQ(solve.size(), 1u);
  auto body = Value::parse(solve[0].body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["project_id"].as_string(), "p-orders");
  EXPECT_EQ((*body)["project_context"].as_string(), "context of Orders");
  EXPECT_EQ((*body)["screen_context"].as_string(), "pool exhausted after 30s");
  EXPECT_TRUE(p.requests("/v1/voice/polish").empty()) << "a problem report is not polished";
  auto outputs = p.h.events_named("voice-output");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].payload["status"].as_string(), "pasted");
  EXPECT_EQ(p.h.long_dictation->outcomes(), std::vector<std::string>{"problem_done"});
  EXPECT_EQ(p.h.latest_result(), "raise the pool size");
}

TEST(ProblemEndToEnd, WithTheFocusMovedTheAnswerWaitsForAPaste) {
  ProblemHarness p;
  ASSERT_TRUE(p.h.fake_backend->ok());
  p.answer("/v1/problem/transcribe", 200, transcribe_body("the order service times out"));
  p.answer("/v1/problem/solve", 200, solve_body("raise the pool size"));
  // The user moves to another application while the report is transcribed.
  p.h.scripted_speech->on_call([&] { p.h.accessibility->set_foreground_process_id(99); });
  speak_report(p);

  EXPECT_EQ(p.h.typed_text(), "");
  auto ready = p.h.events_named("problem-command-ready-to-paste");
  ASSERT_EQ(ready.size(), 1u);
  // The event tells the pages the length and not the text: "raise the pool size" has 19
  // characters.
  EXPECT_EQ(ready[0].payload.dump(), R"({"chars":19})");
  EXPECT_EQ(p.h.events_named("voice-output").at(0).payload["message"].as_string(), "Ready to Paste");
  EXPECT_EQ(p.h.latest_result(), "raise the pool size");
  EXPECT_EQ(p.h.phase(), shell::AppPhase::idle);
}

TEST(ProblemEndToEnd, APasswordFieldGivesNoScreenContext) {
  ProblemHarness p;
  ASSERT_TRUE(p.h.fake_backend->ok());
  p.answer("/v1/problem/transcribe", 200, transcribe_body("the order service times out"));
  p.answer("/v1/problem/solve", 200, solve_body("raise the pool size"));
  p.h.field->set_password(true);
  p.h.field->set_value("hunter2");
  speak_report(p);
  auto solve = p.requests("/v1/problem/solve");
  ASSERT_EQ(solve.size(), 1u);
  // Searches the raw body, so the field's value would be caught under any key, not just under
  // screen_context.
  EXPECT_EQ(solve[0].body.find("hunter2"), std::string::npos);
  auto body = Value::parse(solve[0].body);
  ASSERT_TRUE(body.has_value());
  EXPECT_TRUE((*body)["screen_context"].is_null());
}

}  // namespace
}  // namespace hesk::dictation
