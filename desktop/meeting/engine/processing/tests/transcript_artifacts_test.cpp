// The transcript and diarization files of the job's four endings against golden files, the one
// segment a transcript without timings gets, a name without the transcript suffix, speakers
// listed once, and the status records of skipped steps.
#include "desktop/meeting/engine/processing/transcript_artifacts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/model/transcript_artifact.h"
#include "support/json/value.h"
#include "support/time/manual_clock.h"

namespace hesk::meeting {
namespace {

namespace fs = std::filesystem;

// Reads the bytes unchanged, so the golden comparison also covers line endings and the end of the
// file.
std::string artifact_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Each test builds an input with `input`, changes what its case needs, writes the artifacts and
// reads them back as text, as a parsed artifact or as plain JSON. The manual clock is never
// advanced, so times taken from it are the same on every run.
class TranscriptArtifactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so the helpers can rely on a real
    // folder path.
    ASSERT_TRUE(temp_.ok());
    folder_ = temp_.make_folder("m-7");
  }

  // Describes a recording of 3,000 ms without creating the file; the artifacts are written from
  // this summary alone. A segment made for a transcript without timings ends at that duration.
  TrackSummary audio(const char* name) const { return TrackSummary{folder_ / name, 48'000, 0, 3'000, 16'000, 0.5f}; }
  MeetingAsrEngine whisper() const {
    WhisperCppEngine engine;
    engine.config.model_path = "/models/ggml-small-q5.bin";
    return engine;
  }
  // Gives the parts the endings share. Engine, transcript, segments, cleanup and error keep their
  // defaults unless a test sets them.
  TranscriptArtifactInput input(std::string status) const {
    TranscriptArtifactInput in;
    in.transcript_json_path = folder_ / "meeting.transcript.json";
    in.audio = audio("meeting.merged.wav");
    in.status = std::move(status);
    in.language = "hi";
    in.source_wavs = {folder_ / "mic.wav", folder_ / "system.wav"};
    return in;
  }
  // The file with the test's folder written as "{dir}".
  std::string written(const fs::path& path) const {
    std::string text = artifact_file_text(path);
    const std::string dir = temp_.path().string();
    // The search resumes at the replaced spot. It ends because "{dir}" cannot contain the absolute
    // folder path it stands for.
    for (std::size_t at = text.find(dir); at != std::string::npos; at = text.find(dir, at)) {
      text.replace(at, dir.size(), "{dir}");
    }
    return text;
  }
  std::string golden(const std::string& name) const {
    return artifact_file_text(fs::path(TOLVANE_JOB_GOLDEN_DIR) / name);
  }
  // A file that does not parse is recorded as a failure and gives an empty artifact, so the test
  // goes on to its other checks instead of reading a missing value.
  MeetingTranscriptArtifact read_back(const fs::path& path) const {
    auto artifact = read_transcript_artifact(artifact_file_text(path));
    EXPECT_TRUE(artifact.has_value()) << (artifact ? "" : artifact.error());
    return artifact ? *artifact : MeetingTranscriptArtifact{};
  }
  support::json::Value diarization(const fs::path& path) const {
    auto value = support::json::Value::parse(artifact_file_text(path));
    EXPECT_TRUE(value.has_value());
    return value ? *value : support::json::Value();
  }

  core::testing::TempFolder temp_;
  fs::path folder_;
  support::ManualClock clock_;
};

TEST_F(TranscriptArtifactsTest, TheFourEndingsMatchTheirGoldenFiles) {
  struct Case {
    const char* name;
    TranscriptArtifactInput input;
  };
  TranscriptArtifactInput completed = input("completed");
  completed.engine = whisper();
  completed.transcript = "[00:00 You] hello team\n[00:01 Speaker 1] hi there";
  completed.latency_ms = 1234;
  completed.cleaned_transcript = "[00:00 You] Hello, team.\n[00:01 Speaker 1] Hi there.";
  completed.cleanup = CleanupState{"completed", "deepseek", "deepseek-v4-pro", 321, std::nullopt};
  completed.segments = {{"mic", "you", "You", 0, 900, "hello team"},
                        {"system", "speaker_1", "Speaker 1", 1000, 2500, "hi there"}};

  // The same text goes into the cleanup status and the artifact's own error, so both records give
  // the reason for the failure.
  const std::string error = "both meeting tracks failed transcription: mic: network down";
  TranscriptArtifactInput failed = input("failed");
  failed.engine = NemotronEngine{};
  failed.cleanup = skipped_cleanup_status("skipped_no_transcript", error);
  failed.error = error;

  TranscriptArtifactInput empty = input("skipped_empty_audio");
  empty.audio = audio("mic.wav");
  // Samples and duration are both set to zero so that the summary describes an empty track
  // consistently.
  empty.audio.samples_written = 0;
  empty.audio.duration_ms = 0;
  empty.source_wavs = {folder_ / "mic.wav"};
  empty.cleanup = skipped_cleanup_status("skipped_no_audio", "meeting WAV tracks are empty; skipping transcription");
  empty.error = "meeting WAV tracks are empty; skipping transcription";

  TranscriptArtifactInput no_model = input("skipped_missing_local_model");
  no_model.cleanup = skipped_cleanup_status("skipped_missing_local_model", "whisper.cpp model not found");
  no_model.error = "whisper.cpp model not found";

  const Case cases[] = {{"completed", completed},
                        {"failed", failed},
                        {"skipped_empty_audio", empty},
                        {"skipped_missing_local_model", no_model}};
  // All cases write to the same two paths, so each must be compared before the next one overwrites
  // them. The case name is also the start of the golden file names.
  for (const Case& c : cases) {
    write_transcript_artifacts(c.input, clock_);
    EXPECT_EQ(written(folder_ / "meeting.transcript.json"), golden(std::string(c.name) + ".transcript.json")) << c.name;
    EXPECT_EQ(written(folder_ / "meeting.diarization.json"), golden(std::string(c.name) + ".diarization.json"))
        << c.name;
  }
}

TEST_F(TranscriptArtifactsTest, ATranscriptWithoutSegmentsGetsOneOfRealSpeech) {
  struct Case {
    const char* name;
    const char* wav;
    std::string transcript;
    std::vector<MeetingTranscriptSegment> segments;
  };
  // Lines are trimmed, and blank lines and sound markers dropped: from five lines only "hello
  // there" and "see you" remain, joined by a newline. The file name picks the speaker:
  // "system.wav" gives Speaker 1, while the merged file counts as the microphone.
  const Case cases[] = {
      {"speech lines of the system track",
       "system.wav",
       "  hello there \n[MUSIC]\n\n*cough*\nsee you  ",
       {{"system", "speaker_1", "Speaker 1", 0, 3000, "hello there\nsee you"}}},
      {"another file is the microphone", "meeting.merged.wav", "just me", {{"mic", "you", "You", 0, 3000, "just me"}}},
      {"only markers", "system.wav", "[BLANK_AUDIO]\n...\n", {}},
      {"nothing", "mic.wav", "", {}},
  };
  for (const Case& c : cases) {
    TranscriptArtifactInput in = input("completed");
    in.audio = audio(c.wav);
    in.transcript = c.transcript;
    write_transcript_artifacts(in, clock_);
    EXPECT_EQ(read_back(folder_ / "meeting.transcript.json").segments, c.segments) << c.name;
    support::json::Value labels = diarization(folder_ / "meeting.diarization.json");
    // Each case has at most one segment, so the speaker list is as long as the segment list, and
    // both are empty when no speech remains.
    EXPECT_EQ(labels["speakers"].size(), c.segments.size()) << c.name;
    EXPECT_EQ(labels["segments"].size(), c.segments.size()) << c.name;
  }
}

TEST_F(TranscriptArtifactsTest, ANameWithoutTheTranscriptSuffixHasNoDiarizationFile) {
  TranscriptArtifactInput in = input("completed");
  // The other file names are derived by replacing the ".transcript.json" ending. This name lacks
  // it, so there is nothing to derive them from and the artifact leaves those paths unset.
  in.transcript_json_path = folder_ / "meeting.json";
  in.transcript = "hello";
  write_transcript_artifacts(in, clock_);
  const MeetingTranscriptArtifact artifact = read_back(folder_ / "meeting.json");
  EXPECT_EQ(artifact.diarization_json_path, std::nullopt);
  EXPECT_EQ(artifact.final_diarization_json_path, std::nullopt);
  EXPECT_EQ(artifact.final_transcript_json_path, std::nullopt);
  // The folder is new for each test, so a count of one proves that only the transcript was
  // written.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
  EXPECT_EQ(final_artifact_paths(folder_ / "meeting.json"), std::nullopt);
}

TEST_F(TranscriptArtifactsTest, SpeakersAreListedOnceByIdAndUnknownSourcesGetTheLowestConfidence) {
  TranscriptArtifactInput in = input("completed");
  in.transcript = "x";
  // Two segments share the id "you" under different names. The speaker list keeps the first name,
  // "You", while the second segment keeps its own "Me". The source "meeting" is neither track, so
  // its speaker gets the role "unknown" and confidence 0.5 instead of the microphone's 0.95.
  in.segments = {{"mic", "you", "You", 0, 500, "one"},
                 {"mic", "you", "Me", 600, 900, "two"},
                 {"meeting", "guest", "Guest", 1000, 1200, "three"}};
  write_transcript_artifacts(in, clock_);
  support::json::Value labels = diarization(folder_ / "meeting.diarization.json");
  ASSERT_EQ(labels["speakers"].size(), 2u);
  EXPECT_EQ(labels["speakers"][0]["speaker_name"].as_string(), "You");
  EXPECT_EQ(labels["speakers"][1]["role"].as_string(), "unknown");
  ASSERT_EQ(labels["segments"].size(), 3u);
  EXPECT_EQ(labels["segments"][1]["speaker_name"].as_string(), "Me");
  // Comparing the dumped text checks how the number is written to the file, which a comparison of
  // doubles would not show.
  EXPECT_EQ(labels["segments"][2]["confidence"].dump(), "0.5");
  EXPECT_EQ(labels["segments"][0]["confidence"].dump(), "0.95");
}

TEST_F(TranscriptArtifactsTest, SkippedStepsAndTheFinalPaths) {
  // The paths come from the name alone; no such file exists. The diarization path is first in the
  // pair and the transcript path second, and both keep the "mic" stem.
  const auto paths = final_artifact_paths(folder_ / "mic.transcript.json");
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->first, folder_ / "mic.diarization.final.json");
  EXPECT_EQ(paths->second, folder_ / "mic.transcript.final.json");

  // No cleanup ran, so provider, model and latency stay unset and only the status and the reason
  // are filled in.
  EXPECT_EQ(skipped_cleanup_status("skipped_missing_key", "no key"),
            (CleanupState{"skipped_missing_key", std::nullopt, std::nullopt, std::nullopt, "no key"}));
  // The caller gives only the reason; the status is "skipped_no_transcript" in both calls. The
  // planned paths are recorded although the step did not run, and without paths both fields stay
  // unset.
  EXPECT_EQ(
      skipped_final_diarization_status("gone", paths),
      (DiarizationState{"skipped_no_transcript", std::nullopt, std::nullopt, paths->first, paths->second, "gone"}));
  EXPECT_EQ(
      skipped_final_diarization_status("gone", std::nullopt),
      (DiarizationState{"skipped_no_transcript", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "gone"}));
}

}  // namespace
}  // namespace hesk::meeting
