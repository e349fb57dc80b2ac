// Two-track transcription: silent and failing tracks, the exact joined error, ordering of equal
// starts, echo removal before the timeline, single-WAV labels and gate text, the progress
// estimate and a timeline that cannot be written.
#include "desktop/meeting/engine/processing/dual_track_transcription.h"

#include <gtest/gtest.h>

#include <cmath>

#include "desktop/meeting/engine/processing/tests/scripted_nemotron_transcriber.h"
#include "desktop/meeting/engine/processing/tests/track_transcription_fixture.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::meeting {
namespace {

using support::log::Level;
using testing::speech_samples;

// Runs transcribe_dual_track on WAV tracks written to the test's meeting folder. The whisper
// engine answers from the script a test writes, the Nemotron engine from answers queued on
// scripted_, so each test fixes beforehand what the engines say. Progress reports gather in
// progress_ and log lines in logs_.
class DualTrackTest : public testing::TrackTranscriptionTest {
 protected:
  void SetUp() override {
    TrackTranscriptionTest::SetUp();
    set_knob("TOLVANE_MEETING_LANG_AUTODETECT", "0");
    deps_.whisper.clock = clock_;
    // Conditioning that does nothing leaves the samples as the test wrote them.
    deps_.whisper.conditioning.condition = [](std::span<float>) {};
    deps_.nemotron_conditioning.condition = [](std::span<float>) {};
    // A plain pointer into the fixture, valid because detector_ and deps_ live equally long.
    deps_.nemotron_conditioning.detector = &detector_;
    deps_.nemotron_conditioning.silero_model = [this] { return std::optional(dir_.path() / "silero.bin"); };
    deps_.nemotron = scripted_;
  }

  // Both tracks of one second, loud unless `silent`.
  MeetingTranscriptionRequest two_track_plan(bool mic_silent, bool system_silent) {
    // A silent track is one second of zeros at 16 kHz, so its peak is 0 and it falls below the
    // speech gate.
    MeetingTranscriptionRequest plan;
    plan.mic_track = track("mic.wav", mic_silent ? std::vector<std::int16_t>(16'000, 0) : speech_samples(16'000));
    plan.system_track =
        track("system.wav", system_silent ? std::vector<std::int16_t>(16'000, 0) : speech_samples(16'000));
    plan.audio = plan.mic_track;
    plan.output_paths = track_output_paths(meeting_dir(), "meeting");
    plan.source_wavs = {plan.mic_track.path, plan.system_track->path};
    return plan;
  }
  // progress_ is not cleared here, so a test that calls this more than once sees the reports of
  // all its runs.
  support::Result<MeetingAsrOutcome> run(const MeetingTranscriptionRequest& plan, const MeetingAsrEngine& engine) {
    return on_clock([&] {
      return transcribe_dual_track(
          plan, engine, std::nullopt, [this](TranscriptionProgress p) { progress_.push_back(std::move(p)); }, deps_);
    });
  }
  MeetingAsrEngine whisper() const { return WhisperCppEngine{config_}; }

  testing::SpeechEverywhere detector_;
  // Shared with deps_.nemotron, so answers queued here reach the engine. Tests with two audible
  // tracks queue the microphone's answer first, then the system's.
  std::shared_ptr<testing::ScriptedNemotronTranscriber> scripted_ =
      std::make_shared<testing::ScriptedNemotronTranscriber>();
  TrackRouterDeps deps_;
  std::vector<TranscriptionProgress> progress_;
  support::log::testing::ScopedRecordingLogger logs_;
};

// The call fails here because neither track gives a result, and the error names mic before system
// whatever each cause was. In the second case the microphone passes the gate and its process exits
// with 1, so a crash and a silent track stand in one message.
TEST_F(DualTrackTest, FailuresOfBothTracksAreJoined) {
  struct Case {
    const char* name;
    bool mic_silent, system_silent;
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {"both below the gate", true, true, "",
       "both meeting tracks failed transcription: mic: below speech threshold; system: below speech threshold"},
      {"microphone fails, system silent", false, true, "exit 1\n",
       "both meeting tracks failed transcription: mic: whisper.cpp crashed (exit code: 1, no output) \u2014 likely out "
       "of memory or a corrupt model; try a smaller model; system: below speech threshold"},
  };
  for (const Case& c : cases) {
    write_script(c.script);
    auto outcome = run(two_track_plan(c.mic_silent, c.system_silent), whisper());
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome.error(), c.error) << c.name;
  }
  // Only the second case gets as far as the tool, and only with the microphone; a silent track is
  // not handed to it.
  EXPECT_EQ(transcribed_files(), (std::vector<std::string>{"mic.asr.wav"}));
  // The counts add up over both cases: the microphone is silent once, the system track twice.
  EXPECT_EQ(logs_.sink().count(Level::Warn, "[meeting_engine] mic audio below speech threshold; skipping mic ASR"), 1u);
  EXPECT_EQ(
      logs_.sink().count(Level::Warn, "[meeting_engine] system audio below speech threshold; skipping system ASR"), 2u);
  EXPECT_EQ(logs_.sink().count(Level::Warn, "[meeting_engine] mic track transcription failed in dual-track plan"), 1u);
}

// One silent track is no failure, and the other carries the result alone. The plain text answer
// has no times of its own, so it becomes one segment over the whole second, 0 to 1000 ms.
TEST_F(DualTrackTest, SilentMicrophoneLeavesTheSystemTrack) {
  write_script("txt " + fixture("a.txt", "hello there everyone\n").string() + "\n");
  auto outcome = run(two_track_plan(true, false), whisper());
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(
      outcome->segments,
      (std::vector<MeetingTranscriptSegment>{{"system", "speaker_1", "Speaker 1", 0, 1000, "hello there everyone"}}));
  EXPECT_EQ(outcome->transcript, "[00:00 Speaker 1] hello there everyone");
  EXPECT_EQ(testing::read_file(meeting_dir() / "meeting.transcript.txt"), outcome->transcript);
  EXPECT_EQ(transcribed_files(), (std::vector<std::string>{"system.asr.wav"}));
  EXPECT_TRUE(logs_.sink().contains(Level::Warn, "mic audio below speech threshold"));
  // The silent track is left out of the total as well, hence 1 of 1 and not 1 of 2.
  ASSERT_EQ(progress_.size(), 1u);
  EXPECT_EQ(progress_[0], (TranscriptionProgress{"transcribing", "Transcribing", "system", 1, 1}));
}

// The script gives both tracks the same words at the same time, as when a microphone picks up the
// loudspeaker. The microphone's copy goes and the system's stays, so the words belong to Speaker 1
// and not to You.
TEST_F(DualTrackTest, MicrophoneEchoOfTheSystemTrackIsRemoved) {
  write_script("txt " + fixture("a.txt", "hello there everyone\n").string() + "\n");
  auto outcome = run(two_track_plan(false, false), whisper());
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(
      outcome->segments,
      (std::vector<MeetingTranscriptSegment>{{"system", "speaker_1", "Speaker 1", 0, 1000, "hello there everyone"}}));
  // The echo is removed after transcription, so both tracks still report progress.
  EXPECT_EQ(progress_.size(), 2u);
  EXPECT_EQ(progress_.back().label, "Transcribing 2/2");
}

// Both tracks are loud and both answers arrive, but the texts are only tags and leave no segments.
// Neither track has an error to name, so the message stops right after its separator, trailing
// space included.
TEST_F(DualTrackTest, ResultsWithoutSegmentsFailWithNothingAfterTheSeparator) {
  scripted_->answer_text("[MUSIC]");
  scripted_->answer_text("[BLANK_AUDIO]");
  auto outcome = run(two_track_plan(false, false), NemotronEngine{});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "both meeting tracks failed transcription: ");
}

// The first part orders segments of one track: the file lists 0-900 before 0-400, and the shorter
// one must come out first, with the start at 500 last.
TEST_F(DualTrackTest, EqualStartsGoMicrophoneFirstThenByEnd) {
  write_script(
      "json " +
      json_fixture("s.json", {{0, 900, "welcome to the call"}, {0, 400, "hi all"}, {500, 600, "so"}}).string() + "\n");
  auto plan = two_track_plan(true, false);
  auto outcome = run(plan, whisper());
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  std::vector<std::string> order;
  for (const auto& s : outcome->segments) order.push_back(s.text);
  EXPECT_EQ(order, (std::vector<std::string>{"hi all", "welcome to the call", "so"}));

  // Here both segments run from 0 to 1000, so start and end are equal and the microphone decides
  // the order. The texts differ, or echo removal would drop one of them.
  scripted_->answer_text("good morning team");
  scripted_->answer_text("welcome to the call");
  auto mixed = run(two_track_plan(false, false), NemotronEngine{});
  ASSERT_TRUE(mixed.has_value()) << mixed.error();
  EXPECT_EQ(mixed->transcript, "[00:00 You] good morning team\n[00:00 Speaker 1] welcome to the call");
  EXPECT_EQ(mixed->source_wavs,
            (std::vector<std::filesystem::path>{meeting_dir() / "mic.wav", meeting_dir() / "system.wav"}));
}

// Without a system track the file name decides the speaker, although the WAV sits in mic_track
// each time: system.wav gives Speaker 1, the merged file gives You. The 77 queued with the answer
// must come back unchanged in the outcome.
TEST_F(DualTrackTest, SingleWavPlanTakesItsLabelsFromTheFileName) {
  struct Case {
    const char* file;
    MeetingTranscriptSegment segment;
  };
  const Case cases[] = {
      {"system.wav", {"system", "speaker_1", "Speaker 1", 0, 1000, "remote words"}},
      {"meeting.merged.wav", {"mic", "you", "You", 0, 1000, "remote words"}},
  };
  for (const Case& c : cases) {
    MeetingTranscriptionRequest plan;
    plan.mic_track = track(c.file, speech_samples(16'000));
    plan.audio = plan.mic_track;
    plan.output_paths = track_output_paths(meeting_dir(), "meeting");
    plan.source_wavs = {plan.mic_track.path};
    scripted_->answer_text("remote words", 77);
    auto outcome = run(plan, NemotronEngine{});
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(*outcome, (MeetingAsrOutcome{"remote words", plan.audio, {c.segment}, plan.source_wavs, 77})) << c.file;
    // No timeline is written for a single track.
    EXPECT_FALSE(std::filesystem::exists(meeting_dir() / "meeting.transcript.txt")) << c.file;
  }

  MeetingTranscriptionRequest silent;
  // A constant 100 of 32768 is a peak of 0.003052, below the gate. The error says mic track even
  // for system.wav, so its wording does not follow the label rule above.
  silent.mic_track = track("system.wav", testing::constant_samples(16'000, 100));
  silent.output_paths = track_output_paths(meeting_dir(), "meeting");
  auto outcome = run(silent, NemotronEngine{});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "mic track peak 0.003052 is below speech threshold; skipping transcription");
}

// Each audible track counts its samples in chunks, rounded up, and the sum is at least 1. One
// sample over a chunk makes 2, and with three full chunks beside it the total is 5. A peak of 0
// adds nothing, so 2 chunks stay 2.
TEST_F(DualTrackTest, ProgressEstimateCountsChunksOfAudibleTracks) {
  constexpr std::uint64_t kChunk = 4'800'000;  // samples in 300 s
  // The estimate needs only length and peak, so no WAV is written for these cases.
  auto report = [](std::uint64_t samples, float peak) {
    TrackSummary t;
    t.samples_written = samples;
    t.peak = peak;
    return t;
  };
  struct Case {
    const char* name;
    TrackSummary mic;
    std::optional<TrackSummary> system;
    std::uint64_t total;
  };
  const Case cases[] = {
      {"both without sound still 1", report(0, 0.5f), report(kChunk, 0.005f), 1},
      {"a peak that is not a number", report(kChunk, std::nanf("")), std::nullopt, 1},
      {"one sample is one chunk", report(1, 0.5f), report(1, 0.5f), 2},
      {"exactly one chunk", report(kChunk, 0.006f), std::nullopt, 1},
      {"one sample more", report(kChunk + 1, 0.5f), report(3 * kChunk, 0.5f), 5},
      {"silent system adds nothing", report(2 * kChunk, 0.5f), report(kChunk, 0.0f), 2},
  };
  for (const Case& c : cases) {
    MeetingTranscriptionRequest plan;
    plan.mic_track = c.mic;
    plan.system_track = c.system;
    EXPECT_EQ(estimated_transcription_chunks(plan), c.total) << c.name;
  }
}

// The folder "gone" is not created, so writing the timeline fails, and with it the whole call,
// even though both transcripts were ready.
TEST_F(DualTrackTest, UnwritableTimelineFailsTheCall) {
  scripted_->answer_text("good morning team");
  scripted_->answer_text("welcome to the call");
  auto plan = two_track_plan(false, false);
  plan.output_paths = track_output_paths(meeting_dir() / "gone", "meeting");
  auto outcome = run(plan, NemotronEngine{});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().starts_with("failed to write meeting timeline transcript text: ")) << outcome.error();
  // Two entries show that both tracks were transcribed before the write was tried.
  EXPECT_EQ(scripted_->languages.size(), 2u);
}

}  // namespace
}  // namespace hesk::meeting
