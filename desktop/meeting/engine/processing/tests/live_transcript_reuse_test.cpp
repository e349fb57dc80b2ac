// Finishing a job from the durable live transcript, on live-folder fixtures with the fake
// whisper tool decoding the re-decoded spans and the uncovered tail.
#include "desktop/meeting/engine/processing/live_transcript_reuse.h"

#include <gtest/gtest.h>

#include "desktop/meeting/engine/capture/live_worker_stop.h"
#include "desktop/meeting/engine/processing/tests/track_transcription_fixture.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::meeting {
namespace {

using support::log::Level;
using testing::speech_samples;

// Each track the fixture writes is this long. The tracks hold 16 samples per millisecond, so
// kAudioMs * 16 gives 160,000 samples, and coverage and tail lengths in the tests are measured
// against these 10 seconds.
constexpr std::uint64_t kAudioMs = 10'000;

// Builds one live line with speaker fields that agree with its source: "system" becomes speaker_1,
// and anything else becomes the local user. Without words the segment has no confidence data, so
// the tests use that form where no second decode is wanted.
PersistedLiveSegment live_segment(std::uint64_t index, std::string source, std::uint64_t start_ms, std::uint64_t end_ms,
                                  std::string text, std::vector<PersistedLiveWord> words = {}) {
  // Worked out before the braces below, because source is moved into the segment there and could
  // no longer be compared afterwards.
  const bool system = source == "system";
  return {
      index,           std::move(source), system ? "speaker_1" : "you", system ? "Speaker 1" : "You", start_ms, end_ms,
      std::move(text), std::move(words)};
}

// Two weak words close together: enough for a second decode.
std::vector<PersistedLiveWord> weak_words(std::uint64_t start_ms) {
  // The midpoints of the two weak words are start + 100 and start + 500, so 400 ms apart. Their
  // 0.05 lies under the default weak-word threshold of 0.15, while the third word at 0.9 is well
  // above it.
  return {{start_ms, start_ms + 200, 0.05f},
          {start_ms + 400, start_ms + 600, 0.05f},
          {start_ms + 800, start_ms + 900, 0.9f}};
}

// Gives each test a meeting folder with a live subfolder, a microphone track and a merged track. A
// test writes the transcript and manifest it needs, then calls reuse() on a plan(); the fake
// tool's call log shows which spans were really decoded.
class LiveTranscriptReuse : public testing::TrackTranscriptionTest {
 public:
  void SetUp() override {
    // Has to come first, since live_dir() and track() build on the meeting folder and clock_ is
    // handed on below.
    TrackTranscriptionTest::SetUp();
    std::filesystem::create_directories(live_dir());
    mic_ = track("mic.wav", speech_samples(kAudioMs * 16));
    audio_ = track("meeting.merged.wav", speech_samples(kAudioMs * 16));
    deps_.whisper.clock = clock_;
    // Replaces the sample conditioning with a step that changes nothing, so the decode path runs
    // without altering the fixture audio.
    deps_.whisper.conditioning.condition = [](std::span<float>) {};
    // Every decode answers with this text unless a test says otherwise.
    answer("decoded tail words");
  }
  // Clears both knobs by storing no value, so a threshold or switch set by one test cannot decide
  // the next. This happens before the base class takes its own set-up down.
  void TearDown() override {
    (void)update_meeting_setting("TOLVANE_MEETING_LIVE_REUSE_MIN_COVERAGE", std::nullopt);
    (void)update_meeting_setting("TOLVANE_MEETING_LIVE_REUSE", std::nullopt);
    TrackTranscriptionTest::TearDown();
  }

  std::filesystem::path live_dir() const { return meeting_dir() / "live"; }
  // The script tells the fake tool to answer with the contents of a text file. Both files are
  // written again on each call, so the latest answer holds for the decodes that follow.
  void answer(const std::string& text) { write_script("txt " + fixture("answer.txt", text + "\n").string() + "\n"); }
  // Puts extra in front of the encoded segments, which lets a test place broken lines before good
  // ones. No separator is added here, so encode_live_line has to end its own line. A failed ASSERT
  // leaves this helper but not the calling test.
  void write_lines(const std::vector<PersistedLiveSegment>& segments, const std::string& extra = "") {
    std::string body = extra;
    for (const auto& segment : segments) body += encode_live_line(segment);
    ASSERT_TRUE(support::write_file_atomic(live_dir() / "live-transcript.jsonl", body).has_value());
  }
  // The default model name is the one that reuse accepts for config_. Another name makes it give
  // up, whatever the coverage.
  void write_manifest(std::uint64_t covered_ms, const std::string& model = "ggml-test.bin") {
    ASSERT_TRUE(
        support::write_file_atomic(live_dir() / "live-manifest.json", encode_live_manifest({model, "hi", covered_ms}))
            .has_value());
  }

  // Without a system track the request has a single source, the microphone. With one, the track is
  // set and its path is also added to source_wavs, so the two stay in step.
  MeetingTranscriptionRequest plan(bool with_system = false) {
    MeetingTranscriptionRequest request;
    request.mic_track = mic_;
    request.audio = audio_;
    request.output_paths = track_output_paths(meeting_dir(), "meeting");
    request.source_wavs = {mic_.path};
    if (with_system) {
      request.system_track = track("system.wav", speech_samples(kAudioMs * 16));
      request.source_wavs.push_back(request.system_track->path);
    }
    return request;
  }
  // Runs the code under test through on_clock with the meeting id "m1". An empty result means that
  // the live transcript was not used and the caller has to transcribe in full.
  std::optional<MeetingAsrOutcome> reuse(const MeetingTranscriptionRequest& request,
                                         std::optional<MeetingJobContext> context = std::nullopt) {
    return on_clock(
        [&] { return finalize_from_live_transcript(request, WhisperCppEngine{config_}, context, "m1", deps_); });
  }
  // Looks for an Info line in the recorded log. It serves for success lines too, such as
  // finalize_source=live, so a match alone does not mean that reuse gave up.
  bool gave_up_with(const char* line) { return logs_.sink().contains(Level::Info, line); }

  support::log::testing::ScopedRecordingLogger logs_;
  TrackSummary mic_;
  TrackSummary audio_;
  LiveReuseDeps deps_;
};

TEST_F(LiveTranscriptReuse, FinishesFromACoveredLiveTranscript) {
  // The later segment is written first on purpose: the result has to be ordered by start time, not
  // by position in the file.
  write_lines(
      {live_segment(1, "system", 4000, 6000, "remote side speaks"), live_segment(0, "mic", 1000, 3000, "hello all")});
  write_manifest(kAudioMs);
  auto outcome = reuse(plan(true));
  ASSERT_TRUE(outcome.has_value());
  // Coverage is 10,000 of 10,000 ms and no segment carries weak words, so there is neither a tail
  // nor a span to decode.
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(outcome->transcript, "[00:01 You] hello all\n[00:04 Speaker 1] remote side speaks");
  ASSERT_EQ(outcome->segments.size(), 2u);
  EXPECT_EQ(outcome->segments[1],
            (MeetingTranscriptSegment{"system", "speaker_1", "Speaker 1", 4000, 6000, "remote side speaks"}));
  EXPECT_EQ(outcome->audio, audio_);
  EXPECT_EQ(outcome->source_wavs.size(), 2u);
  EXPECT_EQ(outcome->latency_ms, 0u);
  EXPECT_TRUE(gave_up_with("[meeting_engine] finalize_source=live"));
  // Nothing of its own is written.
  EXPECT_FALSE(std::filesystem::exists(meeting_dir() / "meeting.transcript.txt"));
}

TEST_F(LiveTranscriptReuse, GivesUpOnLiveFilesItCannotTrust) {
  struct Case {
    const char* name;
    std::function<void(LiveTranscriptReuse&)> arrange;
    const char* log;
  };
  // Each case leaves one thing wrong and names the log line for it, so a give-up for another
  // reason fails the test.
  const std::vector<Case> cases = {
      {"no transcript", [](LiveTranscriptReuse& t) { t.write_manifest(kAudioMs); },
       "[live-reuse] no persisted live transcript"},
      {"only blank and malformed lines",
       [](LiveTranscriptReuse& t) {
         // The lines are empty, blank, cut off or not JSON, and the last one has no line end. None
         // yields a segment, so the file counts the same as a missing one.
         t.write_lines(
             {}, "\n   \n{\"chunk_index\":0,\"source\":\"mic\"\nnot json\n{\"chunk_index\":1,\"source\":\"mic\",");
         t.write_manifest(kAudioMs);
       },
       "[live-reuse] no persisted live transcript"},
      {"another model",
       [](LiveTranscriptReuse& t) {
         t.write_lines({live_segment(0, "mic", 0, 1000, "hello all")});
         // Coverage is complete here, which leaves the model name as the one reason to refuse.
         t.write_manifest(kAudioMs, "ggml-large-v3.bin");
       },
       "[live-reuse] model changed since recording"},
      {"no manifest under the default threshold",
       [](LiveTranscriptReuse& t) { t.write_lines({live_segment(0, "mic", 0, 1000, "hello all")}); },
       "[live-reuse] coverage below threshold"},
      {"an unreadable manifest reads as nothing covered",
       [](LiveTranscriptReuse& t) {
         t.write_lines({live_segment(0, "mic", 0, 1000, "hello all")});
         // The JSON stops before its value. That counts as 0 ms covered, and 0 of 10,000 is below
         // the default threshold.
         ASSERT_TRUE(
             support::write_file_atomic(t.live_dir() / "live-manifest.json", "{\"last_covered_ms\":").has_value());
       },
       "[live-reuse] coverage below threshold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(live_dir());
    std::filesystem::create_directories(live_dir());
    // Several cases expect the same message, so a line left from the case before could satisfy the
    // check by mistake.
    logs_.sink().clear();
    c.arrange(*this);
    EXPECT_FALSE(reuse(plan()).has_value());
    EXPECT_TRUE(gave_up_with(c.log));
    EXPECT_TRUE(calls().empty());
  }
}

TEST_F(LiveTranscriptReuse, ACompleteLineBesideABrokenOneIsUsed) {
  // The broken line ends with its own line break, so the damage stays on that line and the segment
  // after it can still be parsed.
  write_lines({live_segment(0, "mic", 1000, 3000, "hello all")}, "{\"chunk_index\":9,\"sour\n");
  write_manifest(kAudioMs);
  auto outcome = reuse(plan());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->transcript, "[00:01 You] hello all");
}

TEST_F(LiveTranscriptReuse, CoverageThresholds) {
  struct Case {
    const char* name;
    std::optional<std::string> knob;
    std::uint64_t covered_ms;
    bool reused;
  };
  // The share is covered time over audio time: 8,500 / 10,000 = 0.85 passes the default and 0.8499
  // does not. A knob of 2 is held to 1, so one missing millisecond already refuses, and -1 is held
  // to 0, so no coverage at all is enough.
  const std::vector<Case> cases = {
      {"exactly the default", std::nullopt, 8'500, true},
      {"just under the default", std::nullopt, 8'499, false},
      {"above 1 acts as 1: all covered", "2", kAudioMs, true},
      {"above 1 acts as 1: not all", "2", kAudioMs - 1, false},
      {"below 0 acts as 0", "-1", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)update_meeting_setting("TOLVANE_MEETING_LIVE_REUSE_MIN_COVERAGE", c.knob);
    write_lines({live_segment(0, "mic", 0, 1000, "hello all")});
    write_manifest(c.covered_ms);
    EXPECT_EQ(reuse(plan()).has_value(), c.reused);
  }
}

TEST_F(LiveTranscriptReuse, WithoutAManifestAndNoThresholdTheWholeRecordingIsTheTail) {
  set_knob("TOLVANE_MEETING_LIVE_REUSE_MIN_COVERAGE", "0");
  write_lines({live_segment(0, "mic", 2000, 3000, "hello all")});
  auto outcome = reuse(plan());
  ASSERT_TRUE(outcome.has_value());
  // The slice is named after its start in milliseconds. With nothing covered the tail starts at 0,
  // and its segment therefore sorts before the live one at 2000.
  EXPECT_EQ(transcribed_files(), (std::vector<std::string>{".redecode-0.asr.wav"}));
  ASSERT_EQ(outcome->segments.size(), 2u);
  EXPECT_EQ(outcome->segments[0], (MeetingTranscriptSegment{"mic", "you", "You", 0, kAudioMs, "decoded tail words"}));
  EXPECT_TRUE(gave_up_with("[live-reuse] transcribed tail"));
  // The slice and its outputs are gone again.
  EXPECT_FALSE(std::filesystem::exists(meeting_dir() / ".redecode-0.wav"));
}

TEST_F(LiveTranscriptReuse, OnlyATailOfAtLeast1500MsIsDecoded) {
  for (std::uint64_t tail : {std::uint64_t{1'499}, std::uint64_t{1'500}}) {
    SCOPED_TRACE(tail);
    // A threshold of 0.5 keeps both coverages, 8,501 and 8,500 ms, well clear of a refusal, so the
    // tail length alone decides the outcome.
    set_knob("TOLVANE_MEETING_LIVE_REUSE_MIN_COVERAGE", "0.5");
    // The call log keeps growing across the loop, so each round compares against the count it
    // started with.
    const std::size_t before = calls().size();
    write_lines({live_segment(0, "system", 1000, 3000, "remote side speaks")});
    write_manifest(kAudioMs - tail);
    auto outcome = reuse(plan(true));
    ASSERT_TRUE(outcome.has_value());
    const bool decoded = tail >= 1'500;
    EXPECT_EQ(calls().size() - before, decoded ? 1u : 0u);
    ASSERT_EQ(outcome->segments.size(), decoded ? 2u : 1u);
    if (decoded) {
      // Whoever spoke in it, the tail is the local user's.
      EXPECT_EQ(outcome->segments[1],
                (MeetingTranscriptSegment{"mic", "you", "You", kAudioMs - tail, kAudioMs, "decoded tail words"}));
      EXPECT_EQ(transcribed_files().back(), ".redecode-" + std::to_string(kAudioMs - tail) + ".asr.wav");
    }
  }
}

TEST_F(LiveTranscriptReuse, WeakSegmentsAreDecodedAgainFromTheirTrack) {
  // Three words replace three, which keeps the new text inside the length guard.
  answer("uno dos tres");
  write_lines({live_segment(0, "mic", 1000, 2000, "one two three", weak_words(1000)),
               live_segment(1, "system", 3000, 4000, "four five six", weak_words(3000)),
               live_segment(2, "mic", 5000, 6000, "seven eight nine")});
  write_manifest(kAudioMs);
  // No system track: the weak system segment keeps its live text.
  auto outcome = reuse(plan(false));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(transcribed_files(), (std::vector<std::string>{".redecode-1000.asr.wav"}));
  ASSERT_EQ(outcome->segments.size(), 3u);
  EXPECT_EQ(outcome->segments[0].text, "uno dos tres");
  EXPECT_EQ(outcome->segments[1].text, "four five six");
  EXPECT_EQ(outcome->segments[2].text, "seven eight nine");
  EXPECT_TRUE(gave_up_with("[live-reuse] re-decoded low-confidence segments"));

  // With the system track it is decoded from there.
  write_lines({live_segment(0, "mic", 1000, 2000, "one two three"),
               live_segment(1, "system", 3000, 4000, "four five six", weak_words(3000))});
  auto with_system = reuse(plan(true));
  ASSERT_TRUE(with_system.has_value());
  EXPECT_EQ(with_system->segments[1].text, "uno dos tres");
  EXPECT_EQ(with_system->segments[0].text, "one two three");
  const auto files = transcribed_files();
  // The log still holds the decode from the first half, so the system span is the second entry.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1], ".redecode-3000.asr.wav");
}

TEST_F(LiveTranscriptReuse, ADecodeOfImplausibleLengthKeepsTheLiveText) {
  // One word against five is a ratio of 0.2, below the 0.6 that the length guard asks for. The
  // tool does run once, but its text is dropped.
  answer("one");
  write_lines({live_segment(0, "mic", 1000, 2000, "one two three four five", weak_words(1000))});
  write_manifest(kAudioMs);
  auto outcome = reuse(plan());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(outcome->segments[0].text, "one two three four five");
}

TEST_F(LiveTranscriptReuse, ARemovedOrEmptyTranscriptGivesUp) {
  // Every line claims both sides, so each is taken as its own echo.
  PersistedLiveSegment both = live_segment(0, "mic", 1000, 3000, "hello there my friends");
  // live_segment gives a microphone line the local speaker, so the conflicting speaker has to be
  // set by hand.
  both.speaker_id = "speaker_1";
  write_lines({both});
  write_manifest(kAudioMs);
  EXPECT_FALSE(reuse(plan(true)).has_value());
  EXPECT_TRUE(gave_up_with("[live-reuse] assembled transcript empty"));
}

TEST_F(LiveTranscriptReuse, AStoppedJobDecodesNothing) {
  set_knob("TOLVANE_MEETING_LIVE_REUSE_MIN_COVERAGE", "0");
  write_lines({live_segment(0, "mic", 1000, 2000, "one two three", weak_words(1000))});
  auto queue = std::make_shared<MeetingJobQueue>();
  // With shutdown set, neither the weak segment nor the 10-second uncovered tail is decoded. The
  // result is still the live text, so there is one segment and no tail segment.
  queue->shutdown.store(true);
  auto outcome = reuse(plan(), MeetingJobContext{queue, "m1", std::nullopt});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(outcome->segments.size(), 1u);
}

TEST_F(LiveTranscriptReuse, AFolderAWorkerMayStillWriteIsLeftAlone) {
  write_lines({live_segment(0, "mic", 1000, 3000, "hello all")});
  write_manifest(kAudioMs);
  auto queue = std::make_shared<MeetingJobQueue>();
  auto ended = support::unbounded_channel<std::monostate>(clock_);
  // Registers a worker on this live folder whose end has not been signalled. Reuse must refuse
  // even though the transcript and manifest are complete, because they could still change while
  // being read.
  lock_or_recover(queue->lingering_live_workers)->push_back(LingeringLiveWorker{live_dir(), ended.receiver, {}, false});
  const MeetingJobContext context{queue, "m1", std::nullopt};
  EXPECT_FALSE(reuse(plan(), context).has_value());
  EXPECT_TRUE(gave_up_with("[live-reuse] live transcript still being written"));
  // Once it has ended, the folder can be read.
  (void)ended.sender.try_send(std::monostate{});
  EXPECT_TRUE(reuse(plan(), context).has_value());
}

TEST_F(LiveTranscriptReuse, AppliesOnlyWhenAllowed) {
  MeetingTranscriptionRequest request = plan();
  // The knob is unset here, so reuse is off by default. The later checks switch it on and then
  // take away one condition at a time: the whisper engine, then the request's own permission.
  EXPECT_FALSE(live_reuse_applies(request, WhisperCppEngine{config_}, std::nullopt));
  set_knob("TOLVANE_MEETING_LIVE_REUSE", "on");
  EXPECT_TRUE(live_reuse_applies(request, WhisperCppEngine{config_}, std::nullopt));
  EXPECT_FALSE(live_reuse_applies(request, NemotronEngine{}, std::nullopt));
  request.allow_live_reuse = false;
  EXPECT_FALSE(live_reuse_applies(request, WhisperCppEngine{config_}, std::nullopt));
}

}  // namespace
}  // namespace hesk::meeting
