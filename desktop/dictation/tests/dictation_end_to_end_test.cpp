// A whole dictation as a user makes one: hold the record key, speak, let go, and the polished
// text stands in the focused field.

#include <gtest/gtest.h>

#include "asr-core/wav_decode.h"
#include "desktop/shell/state/dictation_states.h"
#include "desktop/stt/dictation_stt.h"
#include "support/json/value.h"
#include "support/log/testing/recording_sink.h"
#include "testing/dictation_harness/dictation_harness.h"

namespace hesk::dictation {
namespace {

using namespace std::chrono_literals;
using testing::DictationHarness;
using testing::HarnessOptions;

// Checks that `expected` occur in this order among the events (others may come between); each
// entry is an event name, or "name=value" for the payload's "state" or "status" member.
std::string first_missing(const std::vector<platform::fake::EmittedEvent>& events,
                          const std::vector<std::string>& expected) {
  // The position is kept from one expected entry to the next, so each search begins after the
  // previous match. This is what enforces the order, and it means two equal entries need two
  // separate events.
  std::size_t at = 0;
  for (const std::string& want : expected) {
    const std::size_t eq = want.find('=');
    // Without a "=", find gives npos and substr returns the whole entry. For "app-state=recording"
    // the sign is at index 9, so the name is the first nine characters and the value starts at
    // index 10.
    const std::string name = want.substr(0, eq);
    bool found = false;
    for (; at < events.size() && !found; ++at) {
      if (events[at].name != name) continue;
      if (eq == std::string::npos) {
        found = true;
        // continue still runs the loop's ++at before found ends the loop, so the matched event is
        // not used again for the next entry.
        continue;
      }
      const auto& payload = events[at].payload;
      // "state" is tried first and "status" is read just when there is no such string. An event
      // with the right name but another value is passed over and the search goes on.
      auto value = payload["state"].as_string();
      if (!value) value = payload["status"].as_string();
      found = value && *value == want.substr(eq + 1);
    }
    // The missing entry itself is returned, so comparing the result with an empty string prints
    // its name when the test fails.
    if (!found) return want;
  }
  return {};
}

TEST(DictationEndToEnd, HeldKeyTypesThePolishedTextIntoTheFocusedField) {
  DictationHarness h(HarnessOptions{.cloud_speech = true});
  ASSERT_TRUE(h.fake_backend->ok());
  // The transcript differs from the polished text expected below, so a field holding the raw
  // transcript would fail the test. Between them the texts hold characters of two, three and four
  // UTF-8 bytes.
  h.cloud->answer_transcript("h\xC3\xA9llo w\xC3\xB6rld", "hi", 2000.0f);
  // 600 characters already in the field, two bytes each: the backend gets the first 500.
  std::string before;
  for (int i = 0; i < 600; ++i) before += "\xC3\xA9";
  h.field->set_value(before);

  h.press();
  ASSERT_EQ(h.phase(), shell::AppPhase::recording);
  h.play_tone(2000ms);
  // The key is held until a level event has arrived. Released earlier, the take could end without
  // one, and the event order checked below needs voice-level between recording and processing.
  ASSERT_TRUE(h.wait_for_events("voice-level", 1));
  h.release();
  h.settle();

  EXPECT_EQ(h.typed_text(), "H\xC3\xA9llo \xF0\x9F\x91\x8B \xE2\x82\xAC!");
  EXPECT_TRUE(h.clipboard->calls().empty()) << "typed directly, the clipboard untouched";
  EXPECT_EQ(h.phase(), shell::AppPhase::idle);
  EXPECT_EQ(first_missing(h.events(), {"app-state=recording", "voice-level", "app-state=processing", "voice-status",
                                       "voice-token", "voice-done", "voice-output=pasted", "app-state=idle"}),
            "");

  // The form the backend received.
  auto polish = testing::requests_to(*h.fake_backend, "POST", "/v1/voice/polish");
  ASSERT_EQ(polish.size(), 1u);
  const auto* audio = testing::part_named(polish[0], "audio");
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->file_name, "recording.wav");
  EXPECT_EQ(audio->content_type, "audio/wav");
  const std::size_t samples = 2 * 16000;
  // Two seconds at 16000 samples a second are 32000 samples of two bytes each, so with the 44-byte
  // header the file has 64044 bytes.
  EXPECT_EQ(audio->content.size(), 44 + 2 * samples);
  const auto* run_id = testing::part_named(polish[0], "client_run_id");
  ASSERT_NE(run_id, nullptr);
  EXPECT_EQ(run_id->content.size(), 36u) << "the session id, a hyphenated UUID";
  ASSERT_NE(testing::part_named(polish[0], "pre_transcript"), nullptr);
  // The backend gets the recogniser's words unpolished, next to the audio.
  EXPECT_EQ(testing::part_named(polish[0], "pre_transcript")->content, "h\xC3\xA9llo w\xC3\xB6rld");
  const auto* meta = testing::part_named(polish[0], "pre_transcript_meta");
  ASSERT_NE(meta, nullptr);
  auto meta_json = support::json::Value::parse(meta->content);
  ASSERT_TRUE(meta_json);
  EXPECT_EQ((*meta_json)["provider"].as_string(), "deepinfra");
  EXPECT_EQ((*meta_json)["origin"].as_string(), "dictation_hosted");
  const auto* trace = testing::part_named(polish[0], "client_trace_json");
  ASSERT_NE(trace, nullptr);
  EXPECT_NE(trace->content.find("desktop.pipeline.handoff"), std::string::npos);
  EXPECT_NE(trace->content.find("desktop.field.initial_snapshot"), std::string::npos);
  const auto* context = testing::part_named(polish[0], "screen_context");
  ASSERT_NE(context, nullptr);
  // 500 characters of two bytes are 1000 bytes. A limit counted in bytes would have sent just 250
  // characters.
  EXPECT_EQ(context->content, before.substr(0, 1000));
  EXPECT_EQ(testing::part_named(polish[0], "target_app")->content, testing::kTargetExe);
  // For an ordinary dictation the part is left out altogether, not sent empty.
  EXPECT_EQ(testing::part_named(polish[0], "message_polish_mode"), nullptr);

  // The paste report of this run.
  auto paste = testing::requests_to(*h.fake_backend, "POST", "/v1/voice-runs/" + run_id->content + "/paste");
  ASSERT_EQ(paste.size(), 1u);
  EXPECT_EQ(paste[0].body, "{\"paste_success\":true}");

  EXPECT_EQ(h.latest_result(), "H\xC3\xA9llo \xF0\x9F\x91\x8B \xE2\x82\xAC!");
  auto watches = h.edits->watches();
  ASSERT_EQ(watches.size(), 1u);
  // The upload, the paste report and the edit watch all carry the same run id, which is what ties
  // a later edit to its run.
  EXPECT_EQ(watches[0].run_id, run_id->content);
  EXPECT_EQ(watches[0].recording_id, "rec-1");
  EXPECT_EQ(watches[0].output, "H\xC3\xA9llo \xF0\x9F\x91\x8B \xE2\x82\xAC!");
  EXPECT_EQ(watches[0].context.target_pid, testing::kTargetPid);
  EXPECT_FALSE(h.recovery_files_exist());
  EXPECT_EQ(h.long_dictation->outcomes(), std::vector<std::string>{"normal_done"});
}

// The take is built and conditioned while it records; what the recogniser gets is still what
// conditioning the whole recording at the stop would give.
TEST(DictationEndToEnd, TheTakeBuiltWhileRecordingIsWhatTheRecogniserGets) {
  // Declared before the harness, so it is destroyed after it and still records whatever the
  // harness logs while shutting down.
  support::log::testing::ScopedRecordingLogger logs;
  DictationHarness h(HarnessOptions{.cloud_speech = true});
  ASSERT_TRUE(h.fake_backend->ok());
  h.cloud->answer_transcript("hello world", "hi", 1500.0f);
  h.press();
  h.play_tone(1500ms, 0.2f, 300.0f);
  h.release();
  h.settle();

  // 1500 ms at 16000 samples a second are 24000 samples, and 2 × 24000 + 44 gives 48044 bytes. The
  // text stops before the recorder's stop time, which varies between runs.
  EXPECT_TRUE(logs.sink().contains(support::log::Level::Info,
                                   "[record] take built while recording: 48044 bytes of WAV; recorder stop "));
  EXPECT_FALSE(logs.sink().contains(support::log::Level::Info, "stream missed audio"));
  auto polish = testing::requests_to(*h.fake_backend, "POST", "/v1/voice/polish");
  ASSERT_EQ(polish.size(), 1u);
  const auto* recording = testing::part_named(polish[0], "audio");
  ASSERT_NE(recording, nullptr);
  // The WAV sent to the backend serves as the reference: it is decoded to samples, encoded again
  // with the speech-to-text encoder and compared byte for byte with the recogniser's upload. A
  // sample lost or changed on one of the two ways would show here.
  auto conditioned = asr_core::decode_wav_to_16k_mono(recording->content);
  ASSERT_TRUE(conditioned.has_value());
  const auto uploads = h.cloud->requests();
  ASSERT_EQ(uploads.size(), 1u);
  const auto* upload = uploads[0].part("audio");
  ASSERT_NE(upload, nullptr);
  EXPECT_EQ(upload->content, stt::encode_pcm16_wav(*conditioned));
  EXPECT_EQ(h.typed_text(), testing::kPolished);
}

}  // namespace
}  // namespace hesk::dictation
