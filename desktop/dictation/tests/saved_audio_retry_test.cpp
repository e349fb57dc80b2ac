// One retry of a saved recording through the harness program: from the WAV on disk to the typed
// text and the edit watch, and how each failure reaches the user once.

#include "desktop/dictation/saved_audio_retry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop/dictation/dictation_commands.h"
#include "desktop/dictation/dictation_wav.h"
#include "desktop/shell/events/voice_events.h"
#include "desktop/shell/state/dictation_states.h"
#include "testing/dictation_harness/dictation_harness.h"

namespace hesk::dictation {
namespace {

using namespace std::chrono_literals;
using testing::DictationHarness;
using testing::HarnessOptions;
using testing::kPolished;

const std::string kSavedAudioId = "0f8fad5b-d9cb-469f-a165-70867728950e";
std::string save_wav(const DictationHarness& h) {
  std::vector<float> samples(16000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 40 < 20) ? 0.3f : -0.3f;
  const std::string wav = encode_dictation_wav(samples);
  std::filesystem::create_directories(h.saved_audio_dir());
  std::ofstream(h.saved_audio_dir() / (kSavedAudioId + ".wav"), std::ios::binary) << wav;
  return wav;
}

// Starts the retry as the retry command does and waits for its final state report.
void retry_and_wait(DictationHarness& h) {
  ASSERT_TRUE(retry_recording(*h.app, kSavedAudioId, h.shared, h.backend));
  EXPECT_EQ(h.phase(), shell::AppPhase::processing);
  ASSERT_TRUE(h.wait_for_events("app-state", 1));
}

TEST(SavedAudioRetry, ASavedRecordingIsTranscribedRepairedTypedAndWatched) {
  DictationHarness h;
  ASSERT_TRUE(h.fake_backend->ok());
  // A field text that a normal take would send as screen context; a retry sends none.
  h.field->set_value(std::string("earlier words"));
  const std::string wav = save_wav(h);
  retry_and_wait(h);

  const auto calls = h.scripted_speech->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, wav);
  EXPECT_EQ(calls[0].second, "hi");
  auto polish = testing::requests_to(*h.fake_backend, "POST", "/v1/voice/polish");
  ASSERT_EQ(polish.size(), 1u);
  const auto* repair = testing::part_named(polish[0], "repair_mode");
  ASSERT_NE(repair, nullptr);
  EXPECT_EQ(repair->content, "preserve_recall");
  EXPECT_EQ(testing::part_named(polish[0], "client_run_id"), nullptr);
  EXPECT_EQ(testing::part_named(polish[0], "screen_context"), nullptr);
  EXPECT_EQ(h.typed_text(), kPolished);

  const auto watches = h.edits->watches();
  ASSERT_EQ(watches.size(), 1u);
  EXPECT_EQ(watches[0].run_id, std::nullopt);
  EXPECT_EQ(watches[0].output, kPolished);
  EXPECT_FALSE(watches[0].recording_id.empty());
  EXPECT_EQ(h.phase(), shell::AppPhase::idle);
  const auto last = h.shared->record.lock()->last_result;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->polished, kPolished);
  EXPECT_TRUE(h.events_named("voice-error").empty());
}

TEST(SavedAudioRetry, EachFailureIsStoredAndShownOnce) {
  struct Case {
    const char* name;
    bool backend;
    std::optional<std::string> speech_error;
    int polish_status;  // 0: the normal answer
    std::string stored_start;
  };
  const Case cases[] = {
      {"transcription fails", true, "cloud speech timed out", 0, "cloud speech timed out"},
      {"no backend", false, std::nullopt, 0, "backend not started"},
      // The stream's error event already showed it: no second "voice-error", no marker stored.
      {"backend error status", true, std::nullopt, 502, "voice/polish error 502"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DictationHarness h(HarnessOptions{.start_backend = c.backend});
    if (c.backend) {
      ASSERT_TRUE(h.fake_backend->ok());
    }
    if (c.speech_error) h.scripted_speech->answer(std::unexpected(*c.speech_error));
    if (c.polish_status) {
      h.fake_backend->script_answer("POST /v1/voice/polish", c.polish_status, "{\"error_code\":\"x\"}");
    }
    save_wav(h);
    retry_and_wait(h);
    EXPECT_EQ(h.events_named("voice-error").size(), 1u);
    EXPECT_EQ(h.phase(), shell::AppPhase::idle);
    const auto stored = h.shared->record.lock()->last_error;
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->starts_with(c.stored_start)) << *stored;
    EXPECT_FALSE(shell::has_error_emitted_marker(*stored));
    EXPECT_EQ(h.typed_text(), "");
    EXPECT_TRUE(h.edits->watches().empty());
  }
}

TEST(SavedAudioRetry, FailedRetriesOfOneRecordingKeepOneFile) {
  DictationHarness h;
  ASSERT_TRUE(h.fake_backend->ok());
  // The stream ends without its result: each failure offers the recording again for retry.
  h.fake_backend->use_polish_script("no_done");
  save_wav(h);
  for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(retry_recording(*h.app, kSavedAudioId, h.shared, h.backend));
    // The run's last word is its idle app-state, after the error it emitted.
    ASSERT_TRUE(h.wait_for_events("app-state", attempt));
    ASSERT_EQ(h.events_named("voice-error").size(), attempt);
    ASSERT_EQ(h.phase(), shell::AppPhase::idle);
    EXPECT_EQ(h.events_named("voice-error").back().payload["audio_id"].as_string(), kSavedAudioId);
  }
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(h.saved_audio_dir())) {
    files.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{kSavedAudioId + ".wav"});
  EXPECT_EQ(h.states->state<shell::LastFailedVoiceActionState>()->action.lock()->value().audio_id, kSavedAudioId);
}

}  // namespace
}  // namespace hesk::dictation
