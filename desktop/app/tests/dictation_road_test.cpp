// One dictation through the real hesk_desktop on a private desktop: an Xvfb, a session bus with
// its accessibility bus, the GTK field application focused, a private PulseAudio server whose
// default microphone carries espeak-ng speech played into it, the fake backend service as the
// backend executable and the fake cloud recogniser over TLS (trusted through the installation's
// extra CA file). The take is started and stopped through the record command of the pages (the
// keyboard hook ignores synthetic keys by design), and each link of the road is checked where it
// lands: the recogniser's upload, the backend's polish request, the typed text read back over
// AT-SPI, the events a page hears, the trace, and an edit of the field reaching classification.
// The road itself is testing/dictation_road, which the release-to-insert benchmark drives too.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/json/value.h"
#include "testing/atspi/atspi_session.h"
#include "testing/dictation_road/dictation_road.h"
#include "testing/fake_cloud_asr/fake_cloud_asr.h"
#include "testing/system_parts/skip.h"

namespace hesk::app {
namespace {

using support::json::Object;
using support::json::Value;
using test_road::BackendRequest;

constexpr std::string_view kCloudKey = "road-cloud-key";
constexpr std::string_view kTranscript = "meet ana at noon";
constexpr std::string_view kPolished = "Meet Ana at noon.";
constexpr std::string_view kEdited = "Meet Ann at noon.";

// The polish answer the fake backend streams: status, the text in tokens, then the result.
std::string polish_stream() { return test_road::polish_stream(kTranscript, {"Meet Ana ", "at noon."}, "road"); }

test_road::RoadOptions road_options() {
  test_road::RoadOptions options;
  options.cloud_key = std::string(kCloudKey);
  options.transcript = std::string(kTranscript);
  return options;
}

class DictationRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = test_road::DictationRoad::unavailable_reason()) SKIP_WITHOUT_SYSTEM_PART(*reason);
    auto prepared = road.prepare();
    ASSERT_TRUE(prepared) << prepared.error();
  }

  void TearDown() override {
    // The program announced an assistive technology from its start, and takes it back at its
    // exit: the user's desktop setting is as it found it.
    if (started && road.stop_program()) {
      EXPECT_EQ(road.desktop().assistive_technology_announced(), false) << road.log_text();
    }
  }

  void start_program() {
    started = true;
    auto up = road.start_program({"app-state", "voice-done", "voice-output", "voice-error", "vocab-learned",
                                  "vocab-toast", "pending-edits-changed"},
                                 polish_stream());
    ASSERT_TRUE(up) << up.error();
    EXPECT_EQ(road.desktop().assistive_technology_announced(), true) << "announced at the start\n" << road.log_text();
  }

  Value invoke(const std::string& command, Value args = Object{}) { return road.invoke(command, std::move(args)); }
  std::optional<Value> next_event(std::initializer_list<std::string_view> names) { return road.next_event(names); }
  static std::string event_name(const Value& message) { return test_road::DictationRoad::event_name(message); }
  std::string heard_text() const { return road.heard_text(); }
  std::string log_text() const { return road.log_text(); }
  void script_polish(int status, const std::string& body) {
    auto scripted = road.script_polish(status, body);
    ASSERT_TRUE(scripted) << scripted.error();
  }
  std::vector<BackendRequest> backend_requests(std::string_view method, std::string_view path) {
    return road.backend_requests(method, path);
  }
  std::vector<BackendRequest> backend_requests_when(std::string_view method, std::string_view path, std::size_t count) {
    return road.backend_requests_when(method, path, count);
  }
  std::optional<std::string> field_text() { return road.field_text(); }
  std::optional<std::string> field_text_when(std::string_view expected) { return road.field_text_when(expected); }
  void dictate() {
    auto done = road.dictate();
    ASSERT_TRUE(done) << done.error();
  }

  // The take's outcome as the page hears it: voice-done then voice-output, or the error.
  void expect_delivered() {
    auto done = next_event({"voice-done", "voice-error"});
    ASSERT_TRUE(done) << "no outcome\n" << heard_text() << log_text();
    ASSERT_EQ(event_name(*done), "voice-done") << done->dump() << "\n" << log_text();
    EXPECT_EQ(std::as_const(*done)["payload"]["polished"].as_string(), kPolished) << done->dump();
    auto output = next_event({"voice-output", "voice-error"});
    ASSERT_TRUE(output) << heard_text() << log_text();
    ASSERT_EQ(event_name(*output), "voice-output") << output->dump();
    EXPECT_EQ(field_text_when(kPolished), std::optional<std::string>(kPolished)) << output->dump() << "\n"
                                                                                 << log_text();
  }

  // The recogniser's last upload holds the spoken take.
  void expect_upload_holds_speech(std::size_t uploads) {
    auto requests = road.cloud().requests();
    ASSERT_EQ(requests.size(), uploads) << log_text();
    EXPECT_EQ(requests.back().header("Authorization"), "Bearer " + std::string(kCloudKey));
    const test_http::RecordedPart* audio = requests.back().part("audio");
    ASSERT_NE(audio, nullptr);
    auto level = test_road::wav_level(audio->content);
    ASSERT_TRUE(level) << "the upload is no WAV";
    EXPECT_GT(level->peak, 0.05) << "the upload is silent";
    EXPECT_GT(level->seconds, 0.5);
  }

  // A fault: the take ends in voice-error, its short message for the pill and `sentence` whole
  // beside it, and its recording kept and named in the error; once the fault is mended by
  // `mend`, retrying the recording the error names delivers the text.
  void expect_failure_then_retry(const std::string& sentence, const std::function<void()>& mend) {
    auto failed = next_event({"voice-error", "voice-done"});
    ASSERT_TRUE(failed) << heard_text() << log_text();
    ASSERT_EQ(event_name(*failed), "voice-error") << failed->dump();
    const Value& payload = std::as_const(*failed)["payload"];
    EXPECT_FALSE(payload["message"].as_string().value_or("").empty()) << failed->dump();
    EXPECT_EQ(payload["raw_error"].as_string(), sentence) << failed->dump();
    // The take is kept before the dictation is back to idle.
    for (;;) {
      auto state = next_event({"app-state"});
      ASSERT_TRUE(state) << "the dictation did not end\n" << heard_text() << log_text();
      if (std::as_const(*state)["payload"]["state"] == Value("idle")) break;
    }
    EXPECT_EQ(field_text().value_or(""), "") << "nothing is typed for a failed take";
    const std::vector<std::string> saved = road.saved_recordings();
    ASSERT_EQ(saved.size(), 1u) << "the recording is not kept for retry\n" << failed->dump() << "\n" << log_text();
    // Saved before the error was sent, which names it: the page retries this very take.
    ASSERT_EQ(payload["audio_id"].as_string(), saved.front()) << failed->dump();

    mend();
    Value retried = invoke("retry_recording", Object{{"audioId", std::string(*payload["audio_id"].as_string())}});
    ASSERT_TRUE(retried.find("ok")) << retried.dump();
    expect_delivered();
  }

  test_road::DictationRoad road{road_options()};
  bool started = false;
};

TEST_F(DictationRoad, ATakeIsTypedIntoTheFieldAndAnEditOfItIsLearned) {
  start_program();
  if (HasFatalFailure()) return;
  dictate();
  if (HasFatalFailure()) return;
  expect_delivered();
  if (HasFatalFailure()) return;
  expect_upload_holds_speech(1);

  auto polish = backend_requests("POST", "/v1/voice/polish");
  ASSERT_EQ(polish.size(), 1u);
  const BackendRequest::Part* transcript = polish[0].part("pre_transcript");
  const BackendRequest::Part* audio = polish[0].part("audio");
  ASSERT_NE(transcript, nullptr) << "the transcript did not go to polish";
  EXPECT_EQ(transcript->content, kTranscript);
  ASSERT_NE(audio, nullptr) << "the recording did not go to polish";
  // The same take; the recogniser's copy is conditioned first.
  EXPECT_EQ(audio->content.size(), road.cloud().requests().back().part("audio")->content.size());
  EXPECT_EQ(backend_requests_when("POST", "/v1/observability/dictation/[^/]+/trace", 1).size(), 1u)
      << "the trace did not reach the backend";

  // The user corrects the name once the watch has its baseline (an edit before it would be the
  // baseline); the next take ends the watch, and the edit goes to classification, whose verdict
  // the page hears.
  ASSERT_TRUE(road.log_wait_for("[edit-watch] watching ", 0)) << log_text();
  auto edited = road.desktop().command("set entry " + std::string(kEdited));
  ASSERT_TRUE(edited) << edited.error();
  ASSERT_EQ(field_text_when(kEdited), std::optional<std::string>(kEdited));
  Value next = invoke("toggle_recording");
  ASSERT_TRUE(next.find("ok")) << next.dump();
  auto learned = next_event({"vocab-learned"});
  ASSERT_TRUE(learned) << heard_text() << log_text();
  auto classify = backend_requests("POST", "/v1/classify-edit");
  ASSERT_EQ(classify.size(), 1u);
  auto body = Value::parse(classify[0].body);
  ASSERT_TRUE(body) << classify[0].body;
  EXPECT_EQ(std::as_const(*body)["ai_output"].as_string(), kPolished) << classify[0].body;
  EXPECT_EQ(std::as_const(*body)["user_kept"].as_string(), kEdited) << classify[0].body;
}

TEST_F(DictationRoad, ABackendErrorKeepsTheRecordingAndARetryDeliversIt) {
  start_program();
  if (HasFatalFailure()) return;
  script_polish(500, R"({"error":"polish model unavailable"})");
  dictate();
  if (HasFatalFailure()) return;
  expect_failure_then_retry(R"(voice/polish error 500 Internal Server Error: {"error":"polish model unavailable"})",
                            [&] { script_polish(200, polish_stream()); });
  EXPECT_EQ(backend_requests("POST", "/v1/voice/polish").size(), 2u);
}

TEST_F(DictationRoad, AnUnreachableRecogniserKeepsTheRecordingAndARetryDeliversIt) {
  road.shut_recogniser();
  start_program();
  if (HasFatalFailure()) return;
  dictate();
  if (HasFatalFailure()) return;
  // Nothing listens on the recogniser's port on this machine: the sentence names the address.
  const std::string address = road.recogniser_address();
  expect_failure_then_retry(
      "The speech service at " + address + " is not answering \u2014 check that it is running, then try again.", [&] {
        auto opened = road.open_recogniser();
        ASSERT_TRUE(opened) << opened.error();
      });
  expect_upload_holds_speech(1);
}

// The key only in the user's own settings file, "~/Glossmere/.env", where the program says to put
// it: cloud dictation is ready, and the take goes to the recogniser with that key.
TEST(DictationRoadSettingsFile, AKeyOnlyInTheUsersEnvFileMakesCloudDictationReadyAndUsed) {
  if (auto reason = test_road::DictationRoad::unavailable_reason()) SKIP_WITHOUT_SYSTEM_PART(*reason);
  test_road::RoadOptions options = road_options();
  options.cloud_key_in_home_env_file = true;
  test_road::DictationRoad road(options);
  auto prepared = road.prepare();
  ASSERT_TRUE(prepared) << prepared.error();
  auto up = road.start_program({"app-state", "voice-done", "voice-error"}, polish_stream());
  ASSERT_TRUE(up) << up.error();

  const Value runtime = road.invoke("get_stt_runtime");
  EXPECT_EQ(runtime["ok"]["dictation_provider"], Value("deepinfra/whisper-large-v3-turbo")) << runtime.dump();
  EXPECT_EQ(runtime["ok"]["dictation_ready"], Value(true)) << runtime.dump() << "\n" << road.log_text();
  auto done = road.dictate();
  ASSERT_TRUE(done) << done.error();
  auto outcome = road.next_event({"voice-done", "voice-error"});
  ASSERT_TRUE(outcome) << road.heard_text() << road.log_text();
  EXPECT_EQ(test_road::DictationRoad::event_name(*outcome), "voice-done") << outcome->dump() << "\n" << road.log_text();
  auto uploads = road.cloud().requests();
  ASSERT_EQ(uploads.size(), 1u) << road.log_text();
  EXPECT_EQ(uploads[0].header("Authorization"), "Bearer " + std::string(kCloudKey));
  EXPECT_TRUE(road.stop_program()) << road.log_text();
}

}  // namespace
}  // namespace hesk::app
