// A run whose answer never came: the backend's run is marked failed, the take's recording is
// found (the backend's copy of this very run, else the take's own WAV) and cached for retry, and
// the user hears of it exactly once.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "desktop/dictation/polish_handoff.h"
#include "desktop/shell/recovery/saved_audio_retry.h"
#include "desktop/shell/state/dictation_states.h"
#include "testing/dictation_harness/dictation_harness.h"
#include "testing/http_server/loopback_server.h"

namespace hesk::dictation {
namespace {

using namespace std::chrono_literals;
using testing::DictationHarness;

// The message the user sees. It is not the text kept in last_error, which is kMissingDoneText, so
// the tests check the two separately.
constexpr const char* kMissingDoneMessage = "Audio saved. Processing failed.";
const std::string kBackendAudio = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The previous id is preferred and the current one is the fallback, so the same helper serves
// inside the speech-to-text callback and after the take has settled. With neither set it returns
// an empty string. Each id is copied out, so no lock outlives its statement.
std::string take_id(const DictationHarness& h) {
  auto session = h.states->state<shell::RecordingSessionState>();
  if (auto previous = *session->previous_id.lock()) return *previous;
  return session->current_id.lock()->value_or("");
}

// The run id decides whether the answer belongs to the take under test; the other members stay the
// same in each case.
std::string latest_failed_body(const std::string& run_id, const std::string& audio_id) {
  return "{\"run\":{\"run_id\":\"" + run_id + "\",\"audio_id\":\"" + audio_id +
         "\",\"mode\":\"normal\",\"status\":\"failed\",\"retryable\":true,\"owned_by_tolvane\":true,"
         "\"attempt_count\":1,\"updated_at_ms\":5}}";
}

// An address on the loopback interface where nothing listens any more.
std::string closed_port_url() {
  test_http::LoopbackServer gone;
  // The returned text is built before the server is destroyed, so it names a port that was really
  // bound and has just been given up.
  return gone.url();
}

// What a failed run left behind, gathered in one place after the take has settled: events, cached
// action, backend requests and stored error.
struct Seen {
  std::size_t missing_done_errors = 0;
  std::size_t voice_errors = 0;
  std::optional<std::string> event_audio_id;  // of the missing-done event
  bool event_run_id_null = false;
  std::optional<std::string> cached_audio_id;
  std::size_t mark_requests = 0;
  std::size_t lookups = 0;
  std::optional<std::string> stored_error;
};

Seen look(DictationHarness& h) {
  Seen seen;
  for (const auto& event : h.events_named("voice-error")) {
    ++seen.voice_errors;
    // Other voice errors are counted in voice_errors alone. If several missing-done events came,
    // the last one's ids would be kept, so the test first asserts that there is exactly one.
    if (event.payload["message"].as_string() != std::string(kMissingDoneMessage)) continue;
    ++seen.missing_done_errors;
    if (auto id = event.payload["audio_id"].as_string()) seen.event_audio_id = std::string(*id);
    seen.event_run_id_null = event.payload["run_id"].is_null();
  }
  if (auto failed = *h.states->state<shell::LastFailedVoiceActionState>()->action.lock()) {
    seen.cached_audio_id = failed->audio_id;
  }
  // Without a running fake backend both request counts stay zero.
  if (h.fake_backend && h.fake_backend->ok()) {
    for (const auto& request : h.fake_backend->received()) {
      // The path contains the run id, so it is matched by its ending. The lookup path is fixed and
      // is compared whole.
      if (request.method == "POST" && request.path.ends_with("/failed")) ++seen.mark_requests;
      if (request.path == "/v1/voice-runs/latest-failed") ++seen.lookups;
    }
  }
  seen.stored_error = h.shared->record.lock()->last_error;
  return seen;
}

TEST(FailedRun, EachWayARunFailsEndsWithOneMessageAndTheRightRecording) {
  // The three places the kept recording can come from: the backend's file, the take's own WAV
  // named after the run, or the same WAV under a new UUID when there is no run id to name it by.
  enum class Audio { backend_copy, own_wav_under_run_id, own_wav_new_id };
  struct Case {
    const char* name;
    std::function<void(DictationHarness&)> arrange;   // before the take
    std::function<void(DictationHarness&)> mid_take;  // while speech-to-text runs
    bool run_id;
    std::size_t mark_requests;
    std::size_t lookups;
    std::optional<Audio> audio;
    std::string stored_error;
    // The stream shows each of its error events itself; the failure handling adds none then.
    std::size_t voice_errors = 1;
  };
  // The endpoint is replaced during speech-to-text, so the take starts with a live backend and the
  // later requests go to the closed port. The fake backend therefore sees neither a mark nor a
  // lookup.
  const auto unreachable = [](DictationHarness& h) {
    h.backend->endpoint.lock()->emplace(
        backend_client::BackendEndpoint{closed_port_url(), std::string(testing::kBackendSecret)});
  };
  const auto no_done = [](DictationHarness& h) { h.fake_backend->use_polish_script("no_done"); };
  const auto nothing = [](DictationHarness&) {};
  const std::string missing_done(kMissingDoneText);
  // The counts follow the steps of the handling. Without a run id there is nothing to mark, so
  // both are 0. A mark answered with 404 ends the backend's part, giving 1 and 0. Otherwise the
  // lookup follows, and its recording is used just when the run id matches. The error-event row
  // has no recording, because the stream already told the user what failed.
  const Case cases[] = {
      {"unreachable backend", nothing, unreachable, true, 0, 0, Audio::own_wav_under_run_id, missing_done},
      {"unreachable backend, no run id", nothing, unreachable, false, 0, 0, Audio::own_wav_new_id, missing_done},
      {"error event without done", [](DictationHarness& h) { h.fake_backend->use_polish_script("error_only"); },
       nothing, true, 0, 0, std::nullopt, "polish model unavailable", 2},
      {"no done, no run id", no_done, nothing, false, 0, 0, Audio::own_wav_new_id, missing_done},
      {"mark answered 404",
       [](DictationHarness& h) {
         h.fake_backend->use_polish_script("no_done");
         h.fake_backend->script_answer("POST /v1/voice-runs/{run_id}/failed", 404, "{}");
       },
       nothing, true, 1, 0, Audio::own_wav_under_run_id, missing_done},
      {"lookup gives this run's audio", no_done,
       [](DictationHarness& h) {
         h.fake_backend->script_answer("GET /v1/voice-runs/latest-failed", 200,
                                       latest_failed_body(take_id(h), kBackendAudio));
       },
       true, 1, 1, Audio::backend_copy, missing_done},
      {"lookup gives another run", no_done,
       [](DictationHarness& h) {
         h.fake_backend->script_answer("GET /v1/voice-runs/latest-failed", 200,
                                       latest_failed_body("another-run", kBackendAudio));
       },
       true, 1, 1, Audio::own_wav_under_run_id, missing_done},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DictationHarness h;
    ASSERT_TRUE(h.fake_backend->ok());
    std::filesystem::create_directories(h.saved_audio_dir());
    // The backend's copy exists in every row, so a row that expects the take's own WAV shows a
    // choice and not a missing file. At four bytes it cannot be mistaken for the recording whose
    // size is checked below.
    std::ofstream(h.saved_audio_dir() / (kBackendAudio + ".wav")) << "RIFF";
    c.arrange(h);
    // The callback runs after the stop and before the polish request, the point where a row can
    // change the backend or read the take's id for its scripted answer.
    h.scripted_speech->on_call([&] {
      if (!c.run_id) *h.states->state<shell::RecordingSessionState>()->current_id.lock() = std::nullopt;
      c.mid_take(h);
    });
    if (!c.run_id) {
      // These steps are spelled out because the session id has to be cleared between the press
      // that begins the session and the release that ends it.
      h.press();
      *h.states->state<shell::RecordingSessionState>()->current_id.lock() = std::nullopt;
      h.clock->advance(1s);
      h.play_tone(1000ms);
      h.release();
    } else {
      h.dictate();
    }
    h.settle();
    const std::string run_id = c.run_id ? take_id(h) : "";
    const Seen seen = look(h);
    EXPECT_EQ(seen.voice_errors, c.voice_errors);
    EXPECT_EQ(seen.stored_error, c.stored_error);
    EXPECT_EQ(seen.mark_requests, c.mark_requests);
    EXPECT_EQ(seen.lookups, c.lookups);
    EXPECT_EQ(h.phase(), shell::AppPhase::idle);
    // These rows expect the stream's own error events and no saved-audio message, so there is no
    // recording to check.
    if (!c.audio) {
      EXPECT_EQ(seen.missing_done_errors, 0u);
      continue;
    }
    ASSERT_EQ(seen.missing_done_errors, 1u);
    EXPECT_EQ(seen.event_run_id_null, !c.run_id);
    ASSERT_TRUE(seen.event_audio_id);
    // The retry must use the very recording that the message named.
    EXPECT_EQ(seen.cached_audio_id, seen.event_audio_id);
    switch (*c.audio) {
      case Audio::backend_copy: EXPECT_EQ(*seen.event_audio_id, kBackendAudio); break;
      case Audio::own_wav_under_run_id: EXPECT_EQ(*seen.event_audio_id, run_id); break;
      case Audio::own_wav_new_id:
        EXPECT_TRUE(shell::is_uuid_text(*seen.event_audio_id));
        // The id is a valid UUID, which the retry requires, but not the one of the backend's file.
        EXPECT_NE(*seen.event_audio_id, kBackendAudio);
        break;
    }
    if (*c.audio != Audio::backend_copy) {
      // The take's own recording, whole.
      const auto kept = h.saved_audio_dir() / (*seen.event_audio_id + ".wav");
      ASSERT_TRUE(std::filesystem::exists(kept));
      // One second of tone is 16000 samples of two bytes plus the 44-byte header, 32044 bytes in
      // all.
      EXPECT_EQ(std::filesystem::file_size(kept), 44u + 2u * 16000u);
      // The user's voice: nobody else on the machine may read it.
      using std::filesystem::perms;
      EXPECT_EQ(std::filesystem::status(kept).permissions() & perms::all, perms::owner_read | perms::owner_write);
      // The directory was there before the take, so its owner-only mode is expected on an existing
      // directory too.
      EXPECT_EQ(std::filesystem::status(h.saved_audio_dir()).permissions() & perms::all, perms::owner_all);
    }
  }
}

// The mark request is held open, so the fake clock alone can end the wait.
TEST(FailedRun, AMarkRequestThatNeverAnswersEndsAfterTenSeconds) {
  DictationHarness h;
  ASSERT_TRUE(h.fake_backend->ok());
  h.fake_backend->use_polish_script("no_done");
  testing::script_held_answer(*h.fake_backend, "POST /v1/voice-runs/{run_id}/failed", 204, "", 0, true);
  h.dictate();
  // The clock may move just after the request has arrived. Moved sooner, the time could pass
  // before the wait for the mark began, and the steps below would no longer meet its deadline.
  ASSERT_TRUE(h.wait_for_request("/v1/voice-runs/" + take_id(h) + "/failed"));
  h.clock->advance(kFailureReportTimeout - 100ms);
  EXPECT_EQ(h.phase(), shell::AppPhase::processing) << "still waiting for the mark";
  // The user is told after the mark attempt has ended, not while it is pending.
  EXPECT_TRUE(h.events_named("voice-error").empty());
  // This brings the total to exactly kFailureReportTimeout: the wait ends when the limit is
  // reached, and the run then finishes with the usual message.
  h.clock->advance(100ms);
  h.settle();
  EXPECT_EQ(h.phase(), shell::AppPhase::idle);
  const auto errors = h.events_named("voice-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload["message"].as_string(), std::string(kMissingDoneMessage));
}

}  // namespace
}  // namespace hesk::dictation
