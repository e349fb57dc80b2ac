// The dispatcher's choice of path and what each path answers, on scripted recognisers and a
// manual clock: the metadata of every route, the single cloud retry, empty results and the
// error sentences.
#include "desktop/stt/dictation_stt.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/stt/testing/fake_dictation_stt.h"
#include "desktop/stt/tests/model_files.h"
#include "support/base/panic.h"
#include "support/log/testing/recording_sink.h"
#include "support/runtime/executor.h"
#include "support/time/manual_clock.h"

namespace hesk::stt {
namespace {

using testing::kQ4File;
using testing::kQ8File;

using asr_cloud::DeepInfraResponse;
using asr_cloud::SpeechServiceError;
using backend_client::TranscriptOrigin;
using namespace std::chrono_literals;

// Makes a client from an environment that is given one key. The fixture's send_cloud ignores the
// client, so it only has to exist; a failed set-up panics because the pointer is used at once.
std::shared_ptr<const asr_cloud::DeepInfraClient> test_client() {
  asr_cloud::CloudSpeechServices services;
  services.env = std::make_shared<support::Env>(support::Env::hermetic().set("DEEPINFRA_API_KEY", "k1"));
  auto made = asr_cloud::make_deepinfra_client(services);
  if (!made) support::panic(made.error());
  return *made;
}

// The world the dispatcher sees: the selections, what is installed, and what each recogniser
// answers. Recognisers move the manual clock forward by the time they "take".
struct World {
  // The defaults select neither cloud nor Nemotron and have a whisper model present, so a plain
  // World{} takes the on-device whisper route.
  bool cloud = false;
  bool nemotron = false;
  std::optional<NemotronVariant> variant;
  // What the selection reads after the dispatcher's first look (a change under the dispatcher).
  std::optional<std::optional<NemotronVariant>> variant_later;
  bool nemotron_installed = true;
  bool whisper_present = true;
  // When set, this is the sentence a meeting-mode call must fail with.
  std::optional<std::string> meeting_unavailable;
  bool recommends_q4 = false;

  // One reply per upload, in order; the last one repeats when there are more uploads than replies.
  std::vector<asr_cloud::TranscribeResult> cloud_replies{DeepInfraResponse{"hello", "en", 1500.0f}};
  std::chrono::milliseconds cloud_takes{120};
  asr_cloud::ClientResult client = test_client();
  // When set, every decode fails, which also lets a test show that a path does not decode at all.
  std::optional<asr_core::AsrError> decode_error;

  // The 700 here and the 900 in the whisper reply are larger than the 400 ms in local_takes, so
  // the expected duration shows whether the recogniser's own figure or the clock was used.
  support::Result<NemotronTranscript> nemotron_reply = NemotronTranscript{"namaste duniya", "hi-IN", 700};
  support::Result<asr_core::LocalAsrOutput> whisper_reply =
      asr_core::LocalAsrOutput{"local words", "ggml-hinglish.bin", "hi", 900, 10, 800, 0};
  std::chrono::milliseconds local_takes{400};
  bool local_panics = false;
};

// What the recognisers were asked to do. The mutex is needed because some tests run the dispatcher
// on a pool thread while the test thread looks at the uploads.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> uploads;
  std::vector<NemotronVariant> nemotron_runs;
  std::vector<std::string> local_languages;
  int variant_reads = 0;
};

// Wires a dispatcher to a World and records what it calls. The callables capture the fixture and
// read world_ when they run, so a dispatcher must not outlive the fixture, and a second make()
// also changes what an earlier dispatcher sees.
class DispatcherTest : public ::testing::Test {
 protected:
  DictationSttDispatcher make(const World& world) {
    // Copied into the fixture, so the caller's World may go out of scope while the dispatcher is
    // still in use.
    world_ = world;
    DictationSttDeps deps;
    deps.clock = clock_;
    deps.blocking_pool = pool_;
    deps.cloud_whisper_selected = [this] { return world_.cloud; };
    deps.cloud_client = [this] { return world_.client; };
    deps.decode_wav = [this](std::string_view wav) -> std::expected<std::vector<float>, asr_core::AsrError> {
      if (world_.decode_error) return std::unexpected(*world_.decode_error);
      // The test's "WAV" is the samples' text: one sample of 0.5 per byte.
      return std::vector<float>(wav.size(), 0.5f);
    };
    deps.send_cloud = [this](const asr_cloud::DeepInfraClient&, std::string_view wav) {
      std::lock_guard lock(calls_.mutex);
      calls_.uploads.emplace_back(wav);
      // The clock moves inside the call, so the dispatcher sees the upload as having taken this
      // long.
      clock_->advance(world_.cloud_takes);
      // n is the index of the upload just recorded. With two replies, a third upload has n = 2 and
      // min(2, 1) picks the last reply again.
      const std::size_t n = calls_.uploads.size() - 1;
      return world_.cloud_replies.at(std::min(n, world_.cloud_replies.size() - 1));
    };
    deps.nemotron_selected = [this] { return world_.nemotron; };
    deps.selected_nemotron_variant = [this] {
      std::lock_guard lock(calls_.mutex);
      // The counter is raised after the comparison, so the first read sees 0 and gets variant, and
      // later reads get variant_later if it is set. The count must go back to 0 before another
      // dispatcher is tried.
      if (calls_.variant_reads++ > 0 && world_.variant_later) return *world_.variant_later;
      return world_.variant;
    };
    deps.selected_nemotron_installed = [this] { return world_.nemotron_installed; };
    deps.run_nemotron = [this](NemotronVariant v, std::string_view, std::string_view) {
      std::lock_guard lock(calls_.mutex);
      calls_.nemotron_runs.push_back(v);
      clock_->advance(world_.local_takes);
      return world_.nemotron_reply;
    };
    deps.local_whisper_model_present = [this] { return world_.whisper_present; };
    deps.route_local_asr = [this](std::string_view, std::string_view language) {
      // Panics before the language is recorded, so the row for a panicking decode expects no
      // recogniser in its ran field.
      if (world_.local_panics) support::panic("decoder exploded");
      std::lock_guard lock(calls_.mutex);
      calls_.local_languages.emplace_back(language);
      clock_->advance(world_.local_takes);
      return world_.whisper_reply;
    };
    deps.meeting_asr_unavailable_reason = [this] { return world_.meeting_unavailable; };
    deps.recommended_model_is_nemotron = [this] { return world_.recommends_q4; };
    return DictationSttDispatcher(std::move(deps));
  }

  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  std::shared_ptr<support::BlockingPool> pool_ = std::make_shared<support::BlockingPool>();
  World world_;
  Calls calls_;
  support::log::testing::ScopedRecordingLogger logs_;
};

// One row of the route table. Rows are filled by position, so a field added or moved here shifts
// the values in every add() call. A row with a non-empty error is checked only as a failure, and
// its success fields are ignored.
struct RouteCase {
  std::string name;
  World world;
  bool meeting_mode = false;
  // Expected success...
  std::string transcript;
  std::string provider;
  std::string path;
  std::string model;
  std::vector<std::string> languages;
  std::uint64_t duration_ms = 0;
  TranscriptOrigin origin = TranscriptOrigin::Unknown;
  // ...or this error.
  std::string error;
  // Which recogniser ran: "cloud", "q4", "q8", "local" or "" for none.
  std::string ran;
};

World cloud_world() {
  World w;
  w.cloud = true;
  return w;
}
World nemotron_world(NemotronVariant v) {
  World w;
  w.nemotron = true;
  w.variant = v;
  return w;
}

// Each row owns its copy of the World, so the rows can be changed independently and run in any
// order.
std::vector<RouteCase> route_cases() {
  std::vector<RouteCase> cases;
  auto add = [&](RouteCase c) { cases.push_back(std::move(c)); };

  // Meeting mode comes first, whatever the cloud policy and the Nemotron selection say.
  {
    // Cloud and Nemotron are both selected here, and the router must still run. The expected
    // language is the "hi" of the whisper output, not the "en" the test asks for.
    World w = cloud_world();
    w.nemotron = true;
    w.variant = NemotronVariant::Q8;
    add({"meeting under the cloud policy uses the router",
         w,
         true,
         "local words",
         "local_whisper",
         "meeting_local_batch",
         "ggml-hinglish.bin",
         {"hi"},
         900,
         TranscriptOrigin::MeetingLocal,
         "",
         "local"});
  }
  {
    // The recommendation decides in meeting mode, so Q4 runs although Q8 is selected. The model is
    // expected under its display name, where the dictation rows expect "local:" and the file name.
    World w = nemotron_world(NemotronVariant::Q8);
    w.recommends_q4 = true;
    add({"meeting with Q4 recommended runs Q4 whatever is selected",
         w,
         true,
         "namaste duniya",
         "local_nemotron",
         "meeting_local_batch",
         "Nemotron Streaming 3.5 (Q4)",
         {"hi-IN"},
         700,
         TranscriptOrigin::MeetingLocal,
         "",
         "q4"});
  }
  {
    World w;
    w.recommends_q4 = true;
    // No language is reported, so the requested "en" is expected. The reply claims 100 ms but the
    // clock moved 400 ms, and the larger figure is reported.
    w.nemotron_reply = NemotronTranscript{"words", std::nullopt, 100};
    add({"meeting Q4 without a reported language takes the hint",
         w,
         true,
         "words",
         "local_nemotron",
         "meeting_local_batch",
         "Nemotron Streaming 3.5 (Q4)",
         {"en"},
         400,
         TranscriptOrigin::MeetingLocal,
         "",
         "q4"});
  }
  {
    World w = cloud_world();
    // The cloud path is selected as well, and the empty ran field shows that meeting audio does
    // not fall back to it.
    w.meeting_unavailable = "Meeting transcription is not available on this device.";
    add({"meeting without an engine",
         w,
         true,
         "",
         "",
         "",
         "",
         {},
         0,
         {},
         "Meeting transcription is not available on this device.",
         ""});
  }
  {
    World w;
    w.recommends_q4 = true;
    w.nemotron_reply = std::unexpected(std::string("Couldn't start Nemotron Streaming 3.5 (Q4): boom"));
    add({"meeting engine error passes unchanged",
         w,
         true,
         "",
         "",
         "",
         "",
         {},
         0,
         {},
         "Couldn't start Nemotron Streaming 3.5 (Q4): boom",
         "q4"});
  }

  // Cloud.
  {
    World w = cloud_world();
    // The 1500.0 in the reply must not reach the duration, which is the 120 ms the clock moved
    // during the upload.
    w.cloud_replies = {DeepInfraResponse{"  hello  ", "en", 1500.0f}};
    add({"cloud trims the text and keeps the reported language",
         w,
         false,
         "hello",
         "deepinfra",
         "http_batch",
         "deepinfra:openai/whisper-large-v3-turbo",
         {"en"},
         120,
         TranscriptOrigin::DictationHosted,
         "",
         "cloud"});
  }
  {
    World w = cloud_world();
    // The requested "en" is not put in place of a blank language here, unlike in the meeting row
    // for Q4, so the list stays empty.
    w.cloud_replies = {DeepInfraResponse{"hello", "  ", std::nullopt}};
    add({"cloud blank language counts as none",
         w,
         false,
         "hello",
         "deepinfra",
         "http_batch",
         "deepinfra:openai/whisper-large-v3-turbo",
         {},
         120,
         TranscriptOrigin::DictationHosted,
         "",
         "cloud"});
  }
  {
    World w = cloud_world();
    // The upload does take place and only its trimmed text is empty, so the row expects both the
    // no-speech error and "cloud" as the recogniser.
    w.cloud_replies = {DeepInfraResponse{" \n\t ", "en", 10.0f}};
    add({"cloud white space only", w, false, "", "", "", "", {}, 0, {}, std::string(kNoSpeechSentence), "cloud"});
  }
  {
    World w = cloud_world();
    // A retry would first wait on the manual clock, which nothing moves during that wait in this
    // table, so a wrong retry would hang the test instead of passing.
    w.cloud_replies = {std::unexpected(SpeechServiceError::audio_rejected(422, "bad audio"))};
    add({"cloud rejected audio is not retried",
         w,
         false,
         "",
         "",
         "",
         "",
         {},
         0,
         {},
         SpeechServiceError::audio_rejected(422, "bad audio").display(),
         "cloud"});
  }
  {
    World w = cloud_world();
    // The client's sentence is expected unchanged, and nothing may be uploaded.
    w.client = std::unexpected(SpeechServiceError::key_missing("DeepInfra", "DEEPINFRA_API_KEY").display());
    add({"cloud client set-up fails",
         w,
         false,
         "",
         "",
         "",
         "",
         {},
         0,
         {},
         SpeechServiceError::key_missing("DeepInfra", "DEEPINFRA_API_KEY").display(),
         ""});
  }
  {
    World w = cloud_world();
    // The failure comes before the upload, so no recogniser is recorded.
    w.decode_error = asr_core::AsrError::empty_audio();
    add({"cloud WAV that does not decode",
         w,
         false,
         "",
         "",
         "",
         "",
         {},
         0,
         {},
         asr_core::AsrError::empty_audio().display(),
         ""});
  }

  // Nemotron.
  add({"Nemotron Q4",
       nemotron_world(NemotronVariant::Q4),
       false,
       "namaste duniya",
       "local_nemotron",
       "local_batch",
       "local:" + std::string(kQ4File),
       {"hi-IN"},
       700,
       TranscriptOrigin::DictationLocal,
       "",
       "q4"});
  {
    World w = nemotron_world(NemotronVariant::Q8);
    // Outside meeting mode a missing language leaves the list empty, and the request's "en" is not
    // used.
    w.nemotron_reply = NemotronTranscript{"words", std::nullopt, 650};
    add({"Nemotron Q8 without a language",
         w,
         false,
         "words",
         "local_nemotron",
         "local_batch",
         "local:" + std::string(kQ8File),
         {},
         650,
         TranscriptOrigin::DictationLocal,
         "",
         "q8"});
  }
  {
    World w = nemotron_world(NemotronVariant::Q4);
    w.nemotron_installed = false;
    add({"Nemotron selected but not installed",
         w,
         false,
         "",
         "",
         "",
         "",
         {},
         0,
         {},
         std::string(kNemotronNotInstalledSentence),
         ""});
  }
  {
    World w = nemotron_world(NemotronVariant::Q4);
    // Nemotron still reads as selected and installed while the variant is gone, as when the
    // preference changes between the two questions.
    w.variant = std::nullopt;
    add({"Nemotron deselected before the task runs",
         w,
         false,
         "",
         "",
         "",
         "",
         {},
         0,
         {},
         std::string(kNemotronNotSelectedSentence),
         ""});
  }
  {
    World w = nemotron_world(NemotronVariant::Q4);
    // emplace sets the outer optional and leaves the inner one empty, meaning "later reads find no
    // variant". Assigning std::nullopt would clear the outer one and switch the change off. The
    // first read still gives Q4, so Q4 runs, and the label made afterwards says Q8.
    w.variant_later.emplace(std::nullopt);
    add({"Nemotron deselected after the run is labelled Q8",
         w,
         false,
         "namaste duniya",
         "local_nemotron",
         "local_batch",
         "local:" + std::string(kQ8File),
         {"hi-IN"},
         700,
         TranscriptOrigin::DictationLocal,
         "",
         "q4"});
  }
  {
    World w = nemotron_world(NemotronVariant::Q8);
    w.nemotron_reply = std::unexpected(std::string(kNoSpeechSentence));
    add({"Nemotron empty transcript", w, false, "", "", "", "", {}, 0, {}, std::string(kNoSpeechSentence), "q8"});
  }

  // On-device whisper.
  add({"whisper output slower than the wall",
       World{},
       false,
       "local words",
       "local_whisper",
       "local_batch",
       "ggml-hinglish.bin",
       {"hi"},
       900,
       TranscriptOrigin::DictationLocal,
       "",
       "local"});
  {
    World w;
    // The output reports 300 ms against 400 ms on the clock, the reverse of the row above, so the
    // clock's figure is expected.
    w.whisper_reply = asr_core::LocalAsrOutput{"local words", "m.bin", "en", 300, 0, 0, 0};
    add({"whisper wall slower than the output",
         w,
         false,
         "local words",
         "local_whisper",
         "local_batch",
         "m.bin",
         {"en"},
         400,
         TranscriptOrigin::DictationLocal,
         "",
         "local"});
  }
  {
    World w;
    w.whisper_present = false;
    add({"no whisper model", w, false, "", "", "", "", {}, 0, {}, std::string(kLocalModelRequiredSentence), ""});
  }
  {
    World w;
    w.whisper_reply = std::unexpected(std::string("local speech returned no usable transcript"));
    add({"router error passes unchanged",
         w,
         false,
         "",
         "",
         "",
         "",
         {},
         0,
         {},
         "local speech returned no usable transcript",
         "local"});
  }
  {
    World w;
    // The panic must come back as an error sentence carrying its message, not end the process.
    w.local_panics = true;
    add({"a panicking decode",
         w,
         false,
         "",
         "",
         "",
         "",
         {},
         0,
         {},
         "local speech worker failed: task panicked: decoder exploded",
         ""});
  }
  return cases;
}

// All rows share one fixture, so the records and the log are emptied before each. The clock is not
// reset, which does no harm because durations are differences.
TEST_F(DispatcherTest, EveryRouteAnswersAsItsTableSays) {
  for (const RouteCase& c : route_cases()) {
    SCOPED_TRACE(c.name);
    calls_.uploads.clear();
    calls_.nemotron_runs.clear();
    calls_.local_languages.clear();
    calls_.variant_reads = 0;
    logs_.sink().clear();
    DictationSttDispatcher stt = make(c.world);

    auto heard = stt.transcribe_dictation("abcd", "en", c.meeting_mode);

    // Works out which recogniser ran from the records alone, independently of what the metadata
    // claims.
    std::string ran;
    if (!calls_.uploads.empty()) ran = "cloud";
    if (!calls_.nemotron_runs.empty()) ran = calls_.nemotron_runs[0] == NemotronVariant::Q4 ? "q4" : "q8";
    if (!calls_.local_languages.empty()) ran = "local";
    EXPECT_EQ(ran, c.ran);
    // A failed call must also leave no finish line in the log, since that line announces a
    // transcript.
    if (!c.error.empty()) {
      ASSERT_FALSE(heard) << heard->transcript;
      EXPECT_EQ(heard.error(), c.error);
      EXPECT_FALSE(logs_.sink().contains(support::log::Level::Info, "[finish]"));
      continue;
    }
    ASSERT_TRUE(heard) << heard.error();
    EXPECT_EQ(heard->transcript, c.transcript);
    const auto& meta = heard->meta;
    EXPECT_EQ(meta.enriched_transcript, c.transcript);
    EXPECT_EQ(meta.provider, c.provider);
    EXPECT_EQ(meta.path, c.path);
    EXPECT_EQ(meta.model, c.model);
    EXPECT_EQ(meta.languages, c.languages);
    EXPECT_EQ(meta.duration_ms, c.duration_ms);
    EXPECT_EQ(meta.origin, c.origin);
    EXPECT_EQ(meta.confidence, 1.0);
    EXPECT_EQ(meta.mean_word_confidence, 1.0);
    EXPECT_EQ(meta.low_confidence_count, 0u);
    EXPECT_EQ(meta.word_count, support::count_words(c.transcript));
    // Exactly one finish line is expected, which holds only because the sink was cleared for this
    // row.
    EXPECT_EQ(logs_.sink().count(support::log::Level::Info, "[finish] speech transcript ready in "), 1u);
  }
}

TEST_F(DispatcherTest, CloudUploadIsTheReencodedAudioAndTheFinishLineCountsBytes) {
  World w = cloud_world();
  // After trimming, the text has 11 characters, two of which take two bytes in UTF-8, so the log
  // line below must say chars=13.
  w.cloud_replies = {DeepInfraResponse{"  héllo wörld  ", std::nullopt, std::nullopt}};
  DictationSttDispatcher stt = make(w);
  auto heard = stt.transcribe_dictation(std::string(10, 'x'), "hi", false);
  ASSERT_TRUE(heard) << heard.error();
  ASSERT_EQ(calls_.uploads.size(), 1u);
  // The ten input bytes decode to ten samples of 0.5, and the upload must be the WAV made from
  // those samples, not the input bytes.
  EXPECT_EQ(calls_.uploads[0], encode_pcm16_wav(std::vector<float>(10, 0.5f)));
  EXPECT_EQ(calls_.uploads[0].size(), 44u + 2 * 10);
  EXPECT_EQ(heard->meta.word_count, 2u);
  EXPECT_TRUE(logs_.sink().contains(support::log::Level::Info,
                                    "[finish] speech transcript ready in 120ms provider=deepinfra chars=13 words=2"));
  EXPECT_TRUE(logs_.sink().contains(support::log::Level::Info, "[dictation_stt] DeepInfra transcription complete"));
}

// Audio conditioned while the take recorded is what goes up; the WAV is not decoded again (a
// decode here would fail the take). The other paths still get the WAV.
TEST_F(DispatcherTest, ATakeConditionedWhileRecordingIsUploadedAsItIs) {
  // None of these values is the 0.5 that the scripted decoder gives, so an upload made from
  // decoded audio could not match.
  const std::vector<float> conditioned{0.25f, -0.5f, 0.125f};
  {
    World w = cloud_world();
    w.decode_error = asr_core::AsrError::empty_audio();
    DictationSttDispatcher stt = make(w);
    auto heard = stt.transcribe_conditioned_dictation(std::string(10, 'x'), conditioned, "hi", false);
    ASSERT_TRUE(heard) << heard.error();
    ASSERT_EQ(calls_.uploads.size(), 1u);
    EXPECT_EQ(calls_.uploads[0], encode_pcm16_wav(conditioned));
  }
  {
    // The first block left an upload behind in the shared record, and the check for no upload
    // below needs it gone.
    calls_.uploads.clear();
    World w = nemotron_world(NemotronVariant::Q8);
    DictationSttDispatcher stt = make(w);
    auto heard = stt.transcribe_conditioned_dictation(std::string(10, 'x'), conditioned, "hi", false);
    ASSERT_TRUE(heard) << heard.error();
    EXPECT_TRUE(calls_.uploads.empty());
    EXPECT_EQ(calls_.nemotron_runs.size(), 1u);
  }
}

TEST_F(DispatcherTest, WhiteSpaceAnswerLogsTheServiceLineBeforeTheNoSpeechError) {
  World w = cloud_world();
  // Text and language are both blank and the third field is missing, so one reply covers the empty
  // result and both substitutes in the log line.
  w.cloud_replies = {DeepInfraResponse{"   ", " ", std::nullopt}};
  DictationSttDispatcher stt = make(w);
  auto heard = stt.transcribe_dictation("ab", "hi", false);
  ASSERT_FALSE(heard);
  EXPECT_EQ(heard.error(), kNoSpeechSentence);
  auto events = logs_.sink().events();
  // A single event means the service line was logged and no finish line followed it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "[dictation_stt] DeepInfra transcription complete");
  std::map<std::string, std::string> fields;
  for (const auto& f : events[0].fields) fields[f.key] = f.value;
  // A blank language is logged as "unreported", and the missing length just below as "0.0".
  EXPECT_EQ(fields["detected_language"], "unreported");
  EXPECT_EQ(fields["audio_secs"], "0.0");
  EXPECT_EQ(fields["requested_language"], "hi");
  EXPECT_EQ(fields["forced_language"], "hi");
  EXPECT_EQ(fields["transport"], "http-batch");
}

TEST_F(DispatcherTest, TransientCloudFailureIsSentOnceMoreAfterThePause) {
  struct Case {
    std::string name;
    SpeechServiceError first;
  };
  // These four errors earn a second attempt; the rejected audio in the route table does not.
  const Case cases[] = {
      {"timeout", SpeechServiceError::timeout(30)},
      {"unreachable", SpeechServiceError::unreachable()},
      {"busy", SpeechServiceError::busy()},
      {"server error", SpeechServiceError::server_error(502)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.uploads.clear();
    World w = cloud_world();
    w.cloud_replies = {std::unexpected(c.first), DeepInfraResponse{"second", "hi", 100.0f}};
    DictationSttDispatcher stt = make(w);
    // The call blocks on the manual clock, so it runs on a pool thread while this thread moves the
    // time. It uses stt by reference and has to be joined before the loop body ends.
    auto call = pool_->spawn([&] { return stt.transcribe_dictation("abc", "hi", false); });

    // The call now waits out the pause on the clock; the second attempt has not gone yet.
    ASSERT_TRUE(clock_->wait_for_waiters(1, std::chrono::seconds(20)));
    {
      // The call is still in progress on the other thread, so the record is read under its lock.
      std::lock_guard lock(calls_.mutex);
      EXPECT_EQ(calls_.uploads.size(), 1u);
    }
    // At 249 ms the call must still be waiting, and one more millisecond completes the 250 ms
    // pause. This fixes the length of the pause from both sides.
    clock_->advance(249ms);
    EXPECT_EQ(clock_->waiter_count(), 1u);
    clock_->advance(1ms);
    auto heard = call.join();
    // The outer result says whether the pool task finished, the inner one whether the
    // transcription succeeded.
    ASSERT_TRUE(heard);
    ASSERT_TRUE(*heard) << heard->error();
    EXPECT_EQ((*heard)->transcript, "second");
    ASSERT_EQ(calls_.uploads.size(), 2u);
    // The second attempt must send the same bytes as the first.
    EXPECT_EQ(calls_.uploads[0], calls_.uploads[1]);
    // Both attempts and the pause.
    EXPECT_EQ((*heard)->meta.duration_ms, 120u + 250u + 120u);
  }
}

// The third reply would succeed, so a dispatcher that tried again would fail this test by
// returning "never".
TEST_F(DispatcherTest, SecondTransientFailureIsFinal) {
  World w = cloud_world();
  w.cloud_replies = {std::unexpected(SpeechServiceError::busy()), std::unexpected(SpeechServiceError::timeout(30)),
                     DeepInfraResponse{"never", "hi", 1.0f}};
  DictationSttDispatcher stt = make(w);
  auto call = pool_->spawn([&] { return stt.transcribe_dictation("abc", "hi", false); });
  ASSERT_TRUE(clock_->wait_for_waiters(1, std::chrono::seconds(20)));
  clock_->advance(kCloudRetryPause);
  auto heard = call.join();
  ASSERT_TRUE(heard);
  ASSERT_FALSE(*heard);
  // The second attempt's timeout is reported, not the busy error that came first.
  EXPECT_EQ(heard->error(), SpeechServiceError::timeout(30).display());
  EXPECT_EQ(calls_.uploads.size(), 2u);
}

TEST(EncodePcm16Wav, HeaderAndSampleConversion) {
  // Covers values beyond both ends of the range, the negative limit, zero, and two values whose
  // scaled result is not a whole number.
  const std::vector<float> samples{1.5f, -1.0f, 0.99999f, 0.0f, -0.5f, -2.0f};
  const std::string wav = encode_pcm16_wav(samples);
  ASSERT_EQ(wav.size(), 44u + 2 * samples.size());
  // memcpy reads the number without alignment or aliasing trouble. It takes the host's byte order,
  // so the checks assume a little-endian machine, as WAV numbers are stored that way.
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, wav.data() + at, 4);
    return v;
  };
  auto u16 = [&](std::size_t at) {
    std::uint16_t v = 0;
    std::memcpy(&v, wav.data() + at, 2);
    return v;
  };
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 of header plus 6 samples of 2
  // bytes.
  EXPECT_EQ(u32(4), 36u + 12u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1u);
  EXPECT_EQ(u16(22), 1u);
  EXPECT_EQ(u32(24), 16000u);
  // 16000 samples a second, one channel and 2 bytes a sample give 32000 bytes a second.
  EXPECT_EQ(u32(28), 32000u);
  EXPECT_EQ(u16(32), 2u);
  EXPECT_EQ(u16(34), 16u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32(40), 12u);
  // Samples are clamped to -1..1, scaled by 32767 and cut towards zero. 1.5 gives 32767, 0.99999
  // gives 32766.67 and so 32766, -0.5 gives -16383.5 and so -16383, and -2.0 gives -32767, so
  // -32768 does not occur.
  const std::int16_t expected[] = {32767, -32767, 32766, 0, -16383, -32767};
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(static_cast<std::int16_t>(u16(44 + 2 * i)), expected[i]) << "sample " << i;
  }
  // Without samples the result is still a complete header.
  EXPECT_EQ(encode_pcm16_wav({}).size(), 44u);
}

// Two answers are scripted for three calls, so the third call must get the second answer again.
TEST(FakeDictationStt, AnswersInTurnAndKeepsTheCalls) {
  testing::FakeDictationStt stt;
  stt.answer_transcript("one two");
  stt.answer_error(std::string(kNoSpeechSentence));
  auto first = stt.transcribe_dictation("w1", "hi", false);
  auto second = stt.transcribe_dictation("w2", "en", true);
  auto third = stt.transcribe_dictation("w3", "hi", false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->meta.word_count, 2u);
  EXPECT_EQ(first->meta.provider, "deepinfra");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kNoSpeechSentence);
  ASSERT_FALSE(third);
  ASSERT_EQ(stt.call_count(), 3u);
  EXPECT_EQ(stt.calls()[1].language, "en");
  EXPECT_TRUE(stt.calls()[1].meeting_mode);
}

}  // namespace
}  // namespace hesk::stt
