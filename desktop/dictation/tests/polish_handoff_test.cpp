// The hand-off to the backend and what follows its answer: where the text goes, what is kept
// when it cannot go there, and how failures reach the user once.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/dictation/dictation_states.h"
#include "desktop/dictation/dictation_wav.h"
#include "desktop/dictation/polish_handoff.h"
#include "desktop/shell/events/voice_events.h"
#include "desktop/shell/state/dictation_states.h"
#include "testing/dictation_harness/dictation_harness.h"
#include "testing/fake_backend_service/polish_scripts.h"

namespace hesk::dictation {
namespace {

using namespace std::chrono_literals;
using testing::DictationHarness;
using testing::HarnessOptions;
using testing::kPolished;

std::string run_id_of_last_take(const DictationHarness& h) {
  return h.states->state<shell::RecordingSessionState>()->previous_id.lock()->value_or("");
}

std::vector<std::string> statuses(const DictationHarness& h) {
  std::vector<std::string> out;
  for (const auto& event : h.events_named("voice-output")) out.emplace_back(*event.payload["status"].as_string());
  return out;
}

std::vector<std::string> paste_reports(DictationHarness& h, const std::string& run_id) {
  std::vector<std::string> out;
  for (const auto& request : testing::requests_to(*h.fake_backend, "POST", "/v1/voice-runs/" + run_id + "/paste")) {
    out.push_back(request.body);
  }
  return out;
}

// Waits, bounded in real time, for the fake to have received a request on `path`.
TEST(FinalDelivery, ATakeSupersededDuringTheStreamTypesNothing) {
  DictationHarness h;
  ASSERT_TRUE(h.fake_backend->ok());
  // The backend holds its answer a while; a newer take's session begins meanwhile.
  testing::script_held_answer(*h.fake_backend, "POST /v1/voice/polish", 200,
                              fake_backend::find_polish_script("normal")->body(), 1500, false, "text/event-stream");
  h.dictate();
  ASSERT_TRUE(h.wait_for_request("/v1/voice/polish"));
  h.states->state<shell::RecordingSessionState>()->generation.fetch_add(1);
  h.settle();

  EXPECT_EQ(h.typed_text(), "");
  EXPECT_EQ(statuses(h), std::vector<std::string>{"manual_paste"});
  EXPECT_EQ(paste_reports(h, run_id_of_last_take(h)), std::vector<std::string>{"{\"paste_success\":false}"});
  EXPECT_EQ(h.latest_result(), std::nullopt);
  EXPECT_TRUE(h.edits->watches().empty());
  EXPECT_EQ(h.phase(), shell::AppPhase::processing) << "the newer take owns the state";
  EXPECT_EQ(h.long_dictation->outcomes(), std::vector<std::string>{"superseded_finish"});
}

// The text goes only to the application the take was aimed at; once the focus has moved on, it is
// kept for the paste shortcut instead of being typed into whatever has the focus now. A take
// that locked no application is typed only where still none is in front.
TEST(FinalDelivery, TextIsKeptWhenTheFocusLeftTheTarget) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> at_press;
    std::optional<std::uint32_t> at_delivery;
    bool typed;
  };
  const Case cases[] = {
      {"the target still in front", testing::kTargetPid, testing::kTargetPid, true},
      {"another application", testing::kTargetPid, 999u, false},
      {"no foreground window", testing::kTargetPid, std::nullopt, false},
      {"none locked, one in front since", std::nullopt, 999u, false},
      {"none locked, still none in front", std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DictationHarness h;
    ASSERT_TRUE(h.fake_backend->ok());
    h.accessibility->set_foreground_process_id(c.at_press);
    h.scripted_speech->on_call([&] { h.accessibility->set_foreground_process_id(c.at_delivery); });
    h.dictate();
    h.settle();
    EXPECT_EQ(h.typed_text(), c.typed ? kPolished : "");
    EXPECT_EQ(statuses(h), std::vector<std::string>{c.typed ? "pasted" : "manual_paste"});
    EXPECT_EQ(h.latest_result(), kPolished);
    EXPECT_EQ(paste_reports(h, run_id_of_last_take(h)),
              std::vector<std::string>{c.typed ? "{\"paste_success\":true}" : "{\"paste_success\":false}"});
    EXPECT_EQ(h.phase(), shell::AppPhase::idle);
  }
}

TEST(FinalDelivery, APasteReportThatNeverAnswersEndsAfterTenSeconds) {
  DictationHarness h;
  ASSERT_TRUE(h.fake_backend->ok());
  testing::script_held_answer(*h.fake_backend, "POST /v1/voice-runs/{run_id}/paste", 204, "", 0, true);
  h.dictate();
  ASSERT_TRUE(h.wait_for_request("/v1/voice-runs/" + run_id_of_last_take(h) + "/paste"));
  EXPECT_EQ(h.typed_text(), kPolished);
  h.clock->advance(kPasteReportTimeout - 100ms);
  EXPECT_EQ(h.phase(), shell::AppPhase::processing) << "still waiting for the report";
  h.clock->advance(100ms);
  h.settle();
  EXPECT_EQ(h.phase(), shell::AppPhase::idle);
  EXPECT_EQ(statuses(h), std::vector<std::string>{"pasted"});
}

struct LostTakeCase {
  const char* name;
  bool backend;
  support::Result<DictationSttResult> speech;
  std::string raw_error;
  bool polish_request;
};

// A take that fails before the backend has its recording is kept as a saved recording and offered
// for retry: nothing else holds its audio.
TEST(FailedTake, ATakeLostBeforeTheBackendHadItsAudioIsKeptForRetry) {
  DictationSttResult no_transcript = testing::cloud_transcript("unused");
  no_transcript.transcript.reset();
  const LostTakeCase cases[] = {
      {"speech-to-text failed", true, std::unexpected(std::string("cloud speech timed out")), "cloud speech timed out",
       false},
      {"no local transcript", true, no_transcript, std::string(kNoLocalTranscriptText), false},
      {"no backend", false, testing::cloud_transcript("hello"), "backend not started", false},
  };
  for (const LostTakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    DictationHarness h(HarnessOptions{.start_backend = c.backend});
    h.scripted_speech->answer(c.speech);
    h.dictate();
    h.settle();
    const std::string run_id = run_id_of_last_take(h);
    auto errors = h.events_named("voice-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload["raw_error"].as_string(), c.raw_error);
    // The take is saved before the error is shown, which names it for the page's retry.
    EXPECT_EQ(errors[0].payload["audio_id"].as_string(), run_id) << errors[0].payload.dump();
    EXPECT_EQ(h.phase(), shell::AppPhase::idle);
    EXPECT_EQ(h.shared->record.lock()->last_error, c.raw_error);
    const auto saved = h.saved_audio_dir() / (run_id + ".wav");
    ASSERT_TRUE(std::filesystem::exists(saved));
    EXPECT_EQ(std::filesystem::file_size(saved), 44u + 2u * 16000u);
    auto failed = *h.states->state<shell::LastFailedVoiceActionState>()->action.lock();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->audio_id, run_id);
    EXPECT_EQ(failed->client_run_id, run_id);
    EXPECT_EQ(failed->error, c.raw_error);
    if (c.backend) {
      EXPECT_TRUE(testing::requests_to(*h.fake_backend, "POST", "/v1/voice/polish").empty());
    }
    EXPECT_FALSE(h.recovery_files_exist());
  }
}

TEST(FailedTake, ASilentTakeIsNotKept) {
  DictationHarness h(HarnessOptions{.start_backend = false});
  h.press();
  h.clock->advance(1s);
  h.play_tone(1000ms, 0.001f);  // above the recorder's silence, below speech
  h.release();
  h.settle();
  auto errors = h.events_named("voice-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload["raw_error"].as_string(), "No speech detected — try speaking again.");
  EXPECT_TRUE(h.scripted_speech->calls().empty());
  EXPECT_FALSE(std::filesystem::exists(h.saved_audio_dir()));
  EXPECT_FALSE(*h.states->state<shell::LastFailedVoiceActionState>()->action.lock());
  EXPECT_EQ(h.long_dictation->outcomes(), std::vector<std::string>{"no_pre_transcript"});
}

// A refused status means the backend kept nothing of the take (unless its error names a saved
// copy): the take is kept here for retry, once, as for a take that never reached the backend.
TEST(FailedTake, ABackendErrorStatusIsShownOnceAndTheTakeKept) {
  struct Case {
    const char* name;
    std::string body;
    bool kept;
  };
  const Case cases[] = {
      {"the error names no copy", "{\"error_code\":\"x\",\"run_id\":\"r1\"}", true},
      {"the error names the backend's copy",
       "{\"error_code\":\"x\",\"run_id\":\"r1\",\"audio_id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\"}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DictationHarness h;
    ASSERT_TRUE(h.fake_backend->ok());
    h.fake_backend->script_answer("POST /v1/voice/polish", 502, c.body);
    h.dictate();
    h.settle();
    auto errors = h.events_named("voice-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload["error_code"].as_string(), "x");
    EXPECT_EQ(errors[0].payload["run_id"].as_string(), "r1");
    const std::string run_id = run_id_of_last_take(h);
    // The recording a retry replays: the one kept here, or the backend's copy.
    EXPECT_EQ(errors[0].payload["audio_id"].as_string(),
              c.kept ? run_id : std::string("0f8fad5b-d9cb-469f-a165-70867728950e"))
        << errors[0].payload.dump();
    const auto stored = h.shared->record.lock()->last_error;
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->starts_with("voice/polish error 502 Bad Gateway: ")) << *stored;
    EXPECT_TRUE(testing::requests_to(*h.fake_backend, "POST", "/v1/voice-runs/" + run_id + "/failed").empty());
    EXPECT_EQ(h.typed_text(), "");
    const auto saved = h.saved_audio_dir() / (run_id + ".wav");
    EXPECT_EQ(std::filesystem::exists(saved), c.kept);
    auto failed = *h.states->state<shell::LastFailedVoiceActionState>()->action.lock();
    ASSERT_EQ(failed.has_value(), c.kept);
    if (c.kept) {
      EXPECT_EQ(std::filesystem::file_size(saved), 44u + 2u * 16000u);
      EXPECT_EQ(failed->audio_id, run_id);
      EXPECT_TRUE(failed->error.starts_with("voice/polish error 502 Bad Gateway: ")) << failed->error;
    }
  }
}

TEST(FailedTake, AStreamWithoutItsResultIsMarkedFailedAndShownOnce) {
  DictationHarness h;
  ASSERT_TRUE(h.fake_backend->ok());
  h.fake_backend->use_polish_script("no_done");
  h.dictate();
  h.settle();
  auto errors = h.events_named("voice-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload["message"].as_string(), "Audio saved. Processing failed.");
  EXPECT_EQ(errors[0].payload["run_id"].as_string(), run_id_of_last_take(h));
  EXPECT_EQ(
      testing::requests_to(*h.fake_backend, "POST", "/v1/voice-runs/" + run_id_of_last_take(h) + "/failed").size(), 1u);
  EXPECT_EQ(h.shared->record.lock()->last_error, std::string(kMissingDoneText));
}

TEST(FailedTake, AStreamWithoutItsResultTakesTheSavedAudioOfTheBackendsFailedRun) {
  DictationHarness h;
  ASSERT_TRUE(h.fake_backend->ok());
  const std::string audio_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::filesystem::create_directories(h.saved_audio_dir());
  std::ofstream(h.saved_audio_dir() / (audio_id + ".wav")) << "RIFF";
  h.fake_backend->use_polish_script("no_done");
  // The backend's failed run is this take's: its id is known once the take has stopped.
  h.scripted_speech->on_call([&] {
    const std::string run_id = h.states->state<shell::RecordingSessionState>()->previous_id.lock()->value_or("");
    h.fake_backend->script_answer("GET /v1/voice-runs/latest-failed", 200,
                                  "{\"run\":{\"run_id\":\"" + run_id + "\",\"audio_id\":\"" + audio_id +
                                      "\",\"mode\":\"normal\",\"status\":\"failed\",\"retryable\":true,"
                                      "\"owned_by_tolvane\":true,\"attempt_count\":1,\"updated_at_ms\":5}}");
  });
  h.dictate();
  h.settle();
  auto errors = h.events_named("voice-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload["audio_id"].as_string(), audio_id);
  auto failed = *h.states->state<shell::LastFailedVoiceActionState>()->action.lock();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->audio_id, audio_id);
  EXPECT_EQ(failed->error_code, "sse_missing_done");
  EXPECT_EQ(failed->client_run_id, run_id_of_last_take(h));
}

// The hand-off borrows the take's WAV and gives it back on every path, so that its caller can
// still keep the take after a failure without having copied it first.
TEST(HandoffOutcome, TheWavComesBackUnchangedOnEveryPath) {
  DictationSttResult no_transcript = testing::cloud_transcript("unused");
  no_transcript.transcript.reset();
  struct Case {
    const char* name;
    bool backend;
    DictationSttResult stt;
    bool audio_sent;
  };
  const Case cases[] = {
      {"no backend", false, testing::cloud_transcript("hello"), false},
      {"no local transcript", true, no_transcript, false},
      {"sent and answered", true, testing::cloud_transcript("hello"), true},
  };
  const std::string wav = encode_dictation_wav(std::vector<float>{0.25f, -0.5f, 1.0f, 0.0f});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DictationHarness h(HarnessOptions{.start_backend = c.backend});
    HandoffInputs inputs;
    inputs.wav = wav;
    inputs.run_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    inputs.stt = c.stt;
    inputs.backend = h.backend;
    HandoffOutcome outcome = run_voice_polish_sse(*h.pipeline->services(), *h.app, std::move(inputs));
    EXPECT_EQ(outcome.audio_sent, c.audio_sent);
    EXPECT_EQ(outcome.result.has_value(), c.audio_sent);
    EXPECT_EQ(outcome.wav, wav);
    h.settle();
  }
}

TEST(ScreenContext, APasswordFieldLeavesTheMachineAsNothing) {
  DictationHarness h;
  ASSERT_TRUE(h.fake_backend->ok());
  h.field->set_value(std::string("hunter2-secret")).set_password(true);
  h.dictate();
  h.settle();
  auto polish = testing::requests_to(*h.fake_backend, "POST", "/v1/voice/polish");
  ASSERT_EQ(polish.size(), 1u);
  EXPECT_EQ(testing::part_named(polish[0], "screen_context"), nullptr);
  for (const auto& part : polish[0].parts) EXPECT_EQ(part.content.find("hunter2"), std::string::npos) << part.name;
}

// While the record key is held, some toolkits show no focused field (the key's grab took the
// window's focus); the target's field, focused again by the release, gives the context then. A
// field the press could read is not read again.
TEST(ScreenContext, AFieldThePressCouldNotSeeIsReadAfterTheRelease) {
  for (const bool seen_at_press : {false, true}) {
    SCOPED_TRACE(seen_at_press ? "seen at the press" : "hidden at the press");
    DictationHarness h;
    ASSERT_TRUE(h.fake_backend->ok());
    h.field->set_value(std::string("earlier words"));
    if (!seen_at_press) h.accessibility->focus(nullptr);
    h.press();
    h.clock->advance(std::chrono::seconds(1));
    h.play_tone(std::chrono::milliseconds(1000));
    // As the key comes up the field is focused again; a field the press could read has changed
    // since.
    h.accessibility->focus(h.field);
    if (seen_at_press) h.field->set_value(std::string("typed after the press"));
    h.release();
    h.settle();
    auto polish = testing::requests_to(*h.fake_backend, "POST", "/v1/voice/polish");
    ASSERT_EQ(polish.size(), 1u);
    const auto* context = testing::part_named(polish[0], "screen_context");
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->content, "earlier words");
  }
}

TEST(LogExcerpt, CutsAndRedactsDictatedText) {
  EXPECT_EQ(log_excerpt("short", 80), "short");
  std::string long_text;
  for (int i = 0; i < 100; ++i) long_text += "ab ";
  EXPECT_EQ(log_excerpt(long_text, 240), long_text.substr(0, 240) + "…");
  const std::string logged = log_excerpt("my password=hunter2 please", 80);
  EXPECT_EQ(logged.find("hunter2"), std::string::npos) << logged;
}

TEST(RunTelemetry, SpeechSourceFromTheTranscriptMeta) {
  using backend_client::TranscriptOrigin;
  struct Case {
    std::string model, provider, path;
    TranscriptOrigin origin;
    SpeechSource expected;
  };
  const Case cases[] = {
      {"local:Nemotron-x.gguf",
       "",
       "",
       TranscriptOrigin::DictationLocal,
       {"local_nemotron", "local:Nemotron-x.gguf", "local_batch"}},
      {"  ", "", "", TranscriptOrigin::DictationHosted, {"deepinfra", "unknown", "http_batch"}},
      {"deepinfra:m", "", "", TranscriptOrigin::Unknown, {"deepinfra", "deepinfra:m", "http_batch"}},
      {"ggml-small", "", "", TranscriptOrigin::DictationLocal, {"local_whisper", "ggml-small", "local_batch"}},
      {"ggml-small", "", "", TranscriptOrigin::MeetingLocal, {"unknown", "ggml-small", "unknown"}},
      {"m", "given", "p", TranscriptOrigin::Unknown, {"given", "m", "p"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    backend_client::TranscriptMeta meta;
    meta.model = c.model;
    meta.provider = c.provider;
    meta.path = c.path;
    meta.origin = c.origin;
    const SpeechSource source = speech_source(meta);
    EXPECT_EQ(source.provider, c.expected.provider);
    EXPECT_EQ(source.model, c.expected.model);
    EXPECT_EQ(source.path, c.expected.path);
  }
}

TEST(RunTelemetry, TextFeatureFlags) {
  struct Case {
    std::string text;
    std::vector<bool> flags;  // numbers, currency, percent, email, url, code, mixed, protected
  };
  const Case cases[] = {
      {"pay \xE2\x82\xB9"
       "5 to a@b.in",
       {true, true, false, true, false, false, false, true}},
      {"call parse() now", {false, false, false, false, false, true, false, false}},
      {"the api works", {false, false, false, false, false, false, false, false}},
      {"\xE0\xA4\xA8\xE0\xA4\xAE", {false, false, false, false, false, false, false, false}},
      {"\xE0\xA4\xA8\xE0\xA4\xAE hello", {false, false, false, false, false, false, true, false}},
      {"   ", {false, false, false, false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    shell::TelemetryRunPatch patch;
    set_text_features(patch, c.text);
    const std::vector<bool> got = {*patch.has_numbers,    *patch.has_currency,      *patch.has_percent,
                                   *patch.has_email,      *patch.has_url,           *patch.has_code_like_terms,
                                   *patch.mixed_language, *patch.protected_term_hit};
    EXPECT_EQ(got, c.flags);
  }
}

}  // namespace
}  // namespace hesk::dictation
