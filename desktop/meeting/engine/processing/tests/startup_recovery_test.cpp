// The start-up recovery over a meetings folder with one folder per case: what is repaired,
// removed, pruned and queued again, and that the folder being recorded is left alone.
#include "desktop/meeting/engine/processing/startup_recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/meeting/engine/capture/tests/session_fixture.h"
#include "desktop/meeting/engine/capture/transcription_handoff.h"
#include "desktop/meeting/engine/tests/track_fixtures.h"
#include "desktop/meeting/model/meeting_telemetry.h"
#include "desktop/meeting/model/processing_state.h"
#include "desktop/meeting/model/telemetry_artifact.h"
#include "support/fs/atomic_write.h"

namespace hesk::meeting::startup_recovery_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::log::Level;
using testing::SessionTest;

// The two size fields of a 44-byte header.
struct HeaderSizes {
  // Bytes that follow the first eight of the file: the sample bytes plus the remaining 36 bytes of
  // the header.
  std::uint32_t riff = 0;
  // Bytes of samples alone, two for each 16-bit sample.
  std::uint32_t data = 0;
};
// The buffer starts zeroed, so a file that is short or will not open reads as sizes of zero
// instead of leftover memory. A zero here therefore doesn't prove that the file exists.
HeaderSizes header_sizes(const fs::path& wav) {
  std::ifstream in(wav, std::ios::binary);
  unsigned char header[44] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  // Puts four little-endian bytes together one by one, so the result doesn't depend on the host's
  // byte order. The bytes 00 FA 00 00 give 250 << 8 = 64000.
  auto u32 = [&](int at) {
    return std::uint32_t(header[at]) | std::uint32_t(header[at + 1]) << 8 | std::uint32_t(header[at + 2]) << 16 |
           std::uint32_t(header[at + 3]) << 24;
  };
  return HeaderSizes{u32(4), u32(40)};
}

// A track as a capture cut short leaves it: every sample on disk, both sizes still zero.
void write_cut_short_track(const fs::path& wav, std::size_t samples) {
  (void)testing::write_track(wav, testing::constant_samples(samples, 3000));
  // Opened for reading as well as writing because an output stream alone would truncate the file
  // and lose the samples just written.
  std::fstream file(wav, std::ios::binary | std::ios::in | std::ios::out);
  const char zeros[4] = {};
  file.seekp(4);
  file.write(zeros, 4);
  file.seekp(40);
  file.write(zeros, 4);
}

// Builds meeting folders by hand under the session fixture's meetings folder. The recovery is then
// judged by the files left on disk, the job queue and the log records.
class StartupRecovery : public SessionTest {
 protected:
  // Takes folders and speech sources from the fixture's own tree. The prewarm callback captures
  // this fixture, so the returned services must not outlive it.
  RecoveryServices recovery() {
    RecoveryServices out;
    out.folders = tree_.sources().folders;
    out.asr = tree_.sources();
    out.prewarm_dictation_asr = [this] { ++prewarms_; };
    out.job_worker = inline_worker();
    return out;
  }
  // Calling it again for the same name is harmless, since existing folders are accepted.
  fs::path folder(const std::string& name) {
    fs::create_directories(meetings() / name);
    return meetings() / name;
  }
  // A failed ASSERT leaves only this helper, not the calling test, though the test is still marked
  // failed. The same goes for file() below.
  void state_file(const fs::path& dir, const std::string& phase) {
    ASSERT_TRUE(write_meeting_state(dir, phase, std::nullopt, *clock_).has_value());
  }
  // Creates the parents first, so nested paths such as live/live-manifest.json need no setup of
  // their own.
  void file(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(support::write_file_atomic(path, body).has_value());
  }
  // Gives null when no job carries the id. The pointer is borrowed from the job and the queue lock
  // is released on return, so use it only while the job still holds its request.
  const MeetingTranscriptionRequest* queued(const std::string& id) {
    auto queue = lock_or_recover(state_.job_queue->state);
    for (const TranscriptionJob& job : queue->jobs) {
      if (job.meeting_id == id) return job.request.get();
    }
    return nullptr;
  }

  // Counted across all services handed out by recovery(), so a test that runs the recovery twice
  // sees the sum.
  int prewarms_ = 0;
};

// All folders go through a single run, so the totals in the log and the queue are checked along
// with each folder's own fate. Of all of them only cut-short and system-only should reach the
// queue.
TEST_F(StartupRecovery, EachFolderGetsWhatItsStateAndFilesCallFor) {
  // Cut short while recording, with a telemetry draft that ended at its start.
  const fs::path recording = folder("cut-short");
  state_file(recording, "recording");
  // 32000 samples are 2 s at 16 kHz and 64000 bytes, the numbers expected after the repair.
  write_cut_short_track(recording / "mic.wav", 32000);
  start_meeting_telemetry(recording, "cut-short", 1'700'000'000'000, 1'700'000'000'000, std::nullopt);
  // Finished: nothing to do, even with a header left wrong.
  const fs::path finished = folder("finished");
  state_file(finished, "transcribed");
  // The zeroed header is the probe: had the recovery repaired this folder too, the data size would
  // read 3200.
  write_cut_short_track(finished / "mic.wav", 1600);
  // Nothing in it.
  const fs::path empty = folder("empty");
  // Completed, with the transcription's work files still there.
  const fs::path completed = folder("completed");
  state_file(completed, "summarized");
  (void)testing::write_track(completed / "mic.wav", testing::constant_samples(1600, 3000));
  file(completed / "meeting.transcript.final.json", "{}");
  file(completed / "live" / "live-transcript.jsonl", "{}\n");
  file(completed / "mic.asr.wav", "RIFF");
  file(completed / "mic.asr-chunks" / "chunk-0.wav", "RIFF");
  // A transcript and nothing else: no state, no audio.
  const fs::path transcript_only = folder("transcript-only");
  // The transcript must save the folder from the sweep, while the absence of both state and audio
  // still makes the recovery try to queue it and fail.
  file(transcript_only / "meeting.transcript.final.json", "{}");
  // System audio alone, audible.
  const fs::path system_only = folder("system-only");
  // The constant level of 3000 is what makes this track audible; a later test uses level 1 to fall
  // below the floor.
  state_file(system_only, "transcribing");
  (void)testing::write_track(system_only / "system.wav", testing::constant_samples(16000, 3000));
  // The digests of the meeting intelligence.
  const fs::path digests = folder(".digests");
  // Folders that are no meeting's: a dot in the name, or hidden.
  const fs::path foreign = folder("exports.old");
  const fs::path hidden = folder(".cache");
  (void)take_discarded_meeting_ids();

  recover_meetings_at_startup(state_, recovery());

  // 32000 samples of two bytes give 64000, and the RIFF size adds the 36 header bytes that follow
  // it.
  EXPECT_EQ(header_sizes(recording / "mic.wav").data, 64000u);
  EXPECT_EQ(header_sizes(recording / "mic.wav").riff, 64036u);
  EXPECT_EQ(read_meeting_phase(recording), "recording") << "the job run, not the recovery, moves the phase on";
  const MeetingTranscriptionRequest* plan = queued("cut-short");
  ASSERT_NE(plan, nullptr);
  EXPECT_TRUE(plan->allow_live_reuse);
  // The count has to come from the repaired track, as the header on disk said zero before the run.
  EXPECT_EQ(plan->audio.samples_written, 32000u);
  auto telemetry = load_telemetry_artifact(recording);
  ASSERT_TRUE(telemetry.has_value());
  // The draft began with its end equal to its start; 32000 samples / 16000 = 2 s, hence 2000 ms
  // later.
  EXPECT_EQ(telemetry->draft.ended_at_ms, 1'700'000'002'000) << "stretched to the recovered 2 s";

  EXPECT_EQ(header_sizes(finished / "mic.wav").data, 0u) << "a finished meeting is not repaired";
  EXPECT_EQ(queued("finished"), nullptr);

  EXPECT_FALSE(fs::exists(empty));
  // The list was drained just before the run, so ids left by an earlier test can't show up here.
  EXPECT_EQ(take_discarded_meeting_ids(), std::vector<std::string>{"empty"});

  // Pruning clears what the transcription worked with, while the recorded track and the final
  // transcript stay.
  EXPECT_FALSE(fs::exists(completed / "live"));
  EXPECT_FALSE(fs::exists(completed / "mic.asr.wav"));
  EXPECT_FALSE(fs::exists(completed / "mic.asr-chunks"));
  EXPECT_TRUE(fs::exists(completed / "mic.wav"));
  EXPECT_TRUE(fs::exists(completed / "meeting.transcript.final.json"));
  EXPECT_EQ(queued("completed"), nullptr);

  EXPECT_TRUE(fs::exists(transcript_only));
  EXPECT_EQ(queued("transcript-only"), nullptr);
  const std::string no_audio = "no audio found to re-transcribe (expected mic.wav or meeting.merged.wav)";
  EXPECT_EQ(fields("could not requeue interrupted meeting", "error"), std::vector<std::string>{no_audio});
  // The failed phase is what lets the second run below pass this folder over.
  const std::optional<MeetingProcessingState> settled = read_meeting_state(transcript_only);
  ASSERT_TRUE(settled.has_value()) << "the reason is written, not left to a phase of none";
  EXPECT_EQ(settled->phase, "failed");
  EXPECT_EQ(settled->error, no_audio);

  const MeetingTranscriptionRequest* system_plan = queued("system-only");
  ASSERT_NE(system_plan, nullptr);
  // With no mic track in the folder, the system track itself becomes the audio to transcribe.
  EXPECT_EQ(system_plan->audio.path, system_only / "system.wav");

  // These three are as empty as the folder removed above, so only their names can have spared
  // them.
  EXPECT_TRUE(fs::exists(digests));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(hidden));
  EXPECT_EQ(prewarms_, 1);
  EXPECT_EQ(queued_jobs(), 2u);
  EXPECT_EQ(fields("requeued interrupted meetings for transcription", "count"), std::vector<std::string>{"2"});
  // The one removed is the empty folder, and the one pruned is the completed meeting.
  EXPECT_EQ(fields("startup meeting storage GC complete", "removed"), std::vector<std::string>{"1"});
  EXPECT_EQ(fields("startup meeting storage GC complete", "pruned"), std::vector<std::string>{"1"});

  // The next start does not try the one it could not queue again.
  recover_meetings_at_startup(state_, recovery());
  // The log keeps the records of both runs, so a size still at one means the second run added
  // none.
  EXPECT_EQ(fields("could not requeue interrupted meeting", "error").size(), 1u);
  EXPECT_TRUE(fs::exists(transcript_only / "meeting.transcript.final.json"));
}

// An active session has to win over everything the files suggest. The folder is first stripped of
// its tracks, which would invite removal, then given an unfinished track, which would invite
// repair and queueing.
TEST_F(StartupRecovery, TheFolderBeingRecordedIsLeftAlone) {
  (void)start("live-now");
  const fs::path recording = meetings() / "live-now";
  // Make it look interrupted and empty of audio at once: the sweep and both passes must skip it.
  fs::remove(recording / "mic.wav");
  fs::remove(recording / "system.wav");
  recover_meetings_at_startup(state_, recovery());
  EXPECT_TRUE(fs::is_directory(recording));
  EXPECT_EQ(queued_jobs(), 0u);

  // With its tracks there and a header the writer has not finished, still nothing is touched.
  write_cut_short_track(recording / "meeting.merged.wav", 1600);
  recover_meetings_at_startup(state_, recovery());
  // A repair would have written 3200 here, for 1600 samples of two bytes.
  EXPECT_EQ(header_sizes(recording / "meeting.merged.wav").data, 0u);
  EXPECT_EQ(queued_jobs(), 0u);
}

// The track holds a full second of samples, so it is their level of 1, not a lack of audio, that
// keeps it out of the queue.
TEST_F(StartupRecovery, ASystemTrackBelowTheSpeechFloorIsNotQueued) {
  const fs::path quiet = folder("quiet");
  state_file(quiet, "recording");
  (void)testing::write_track(quiet / "system.wav", testing::constant_samples(16000, 1));
  recover_meetings_at_startup(state_, recovery());
  EXPECT_EQ(queued_jobs(), 0u);
  EXPECT_TRUE(fs::exists(quiet)) << "audio is kept for the user";
  // Tells a track filtered out beforehand from a failed attempt to queue, which would have logged
  // the folder.
  EXPECT_TRUE(fields("could not requeue interrupted meeting", "dir").empty()) << "not even tried";
}

// Tracks that exist but hold no samples take another path than a folder with no track at all: the
// meeting is marked failed with a message naming the tracks, and no attempt to queue it is logged.
TEST_F(StartupRecovery, AnInterruptedMeetingWhoseTracksHoldNoSampleEndsFailedOnce) {
  struct Case {
    const char* id;
    // Without a value no state file is written, and the folder must still be taken as interrupted.
    std::optional<std::string> phase;
    std::vector<std::pair<std::string, std::size_t>> tracks;  // name, bytes: 0, or a header alone
    std::string error;
  };
  const std::string no_sample = "no audio was recorded for this meeting: mic.wav holds no samples";
  // The wording follows the tracks present: one track "holds no samples", two are joined by "and"
  // and "hold no samples".
  const Case cases[] = {
      {"empty-mic", "recording", {{"mic.wav", 0}}, no_sample},
      {"header-only", "transcribing", {{"mic.wav", 44}}, no_sample},
      {"no-state",
       std::nullopt,
       {{"mic.wav", 44}, {"system.wav", 0}},
       "no audio was recorded for this meeting: mic.wav and system.wav hold no samples"},
      {"merged-only",
       "transcribing",
       {{"meeting.merged.wav", 44}},
       "no audio was recorded for this meeting: meeting.merged.wav holds no samples"},
  };
  for (const Case& c : cases) {
    const fs::path dir = folder(c.id);
    if (c.phase) state_file(dir, *c.phase);
    for (const auto& [name, bytes] : c.tracks) {
      // Zero bytes means a file without even a header; for any other number the track writer is
      // given no samples and leaves the header alone.
      if (bytes == 0) {
        file(dir / name, "");
      } else {
        (void)testing::write_track(dir / name, {});
      }
    }
  }
  recover_meetings_at_startup(state_, recovery());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::optional<MeetingProcessingState> saved = read_meeting_state(meetings() / c.id);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->phase, "failed");
    EXPECT_EQ(saved->error, c.error);
    EXPECT_EQ(queued(c.id), nullptr);
    EXPECT_TRUE(fs::exists(meetings() / c.id / c.tracks.front().first)) << "the files are the user's to delete";
  }
  EXPECT_TRUE(fields("could not requeue interrupted meeting", "dir").empty());
  // One record for each case, so no folder was settled twice or passed over.
  EXPECT_EQ(fields("interrupted meeting holds no audio; marked failed", "dir").size(), std::size(cases));

  // Settled now: the next start passes them over without a word.
  recover_meetings_at_startup(state_, recovery());
  EXPECT_EQ(fields("interrupted meeting holds no audio; marked failed", "dir").size(), std::size(cases));
  EXPECT_TRUE(fields("could not requeue interrupted meeting", "dir").empty());
}

// Calls the sweep directly, without the rest of the recovery, so whether a file survives depends
// on the sweep alone. Each folder holds a single file, which makes that file the only reason to
// keep it.
TEST_F(StartupRecovery, TheSweepNeverRemovesAFolderWithTranscriptWordsOrTheUsersFiles) {
  struct Case {
    const char* id;
    const char* file;
    std::string body;
    bool kept;
  };
  // Words count wherever they are found: segments-only has an empty transcript but a segment
  // reading "hi", so it stays. Whitespace alone, or a record with neither text nor segments, saves
  // nothing. The minutes file is kept even though its body is an empty object.
  const Case cases[] = {
      {"text-only", "meeting.transcript.txt", "[00:01 You] the words we said", true},
      {"final-text-only", "meeting.transcript.final.txt", "final words", true},
      {"track-json-only", "mic.transcript.json", R"({"status":"failed","transcript":"some words"})", true},
      {"segments-only", "meeting.transcript.json", R"({"transcript":"","segments":[{"text":"hi"}]})", true},
      {"notes-only", "meeting.notes.md", "my notes", true},
      {"minutes-only", "meeting.ai.json", "{}", true},
      {"blank-text", "meeting.transcript.txt", " \n\t", false},
      {"wordless-record", "meeting.transcript.json", R"({"status":"failed","transcript":"","segments":[]})", false},
  };
  for (const Case& c : cases) file(folder(c.id) / c.file, c.body);
  sweep_meeting_storage(state_, meetings());
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(meetings() / c.id / c.file), c.kept) << c.id;
  }
}

// An unreadable state must not cost the user the recording: the cause is logged and the audio is
// repaired as for any interrupted meeting.
TEST_F(StartupRecovery, AStateFileThatCannotBeReadIsNamedInTheRecoveryLog) {
  struct Case {
    const char* id;
    std::function<void(const fs::path&)> spoil;
    // Only the start of the logged error, so details after it may vary.
    std::string cause;
  };
  // Two ways to fail: a directory in the state file's place can't be read at all, while the
  // garbled text is read but can't be decoded.
  const Case cases[] = {
      {"folder-state", [](const fs::path& dir) { fs::create_directories(dir / "meeting.state.json"); },
       "failed to read meeting state: Is a directory"},
      {"garbled-state", [this](const fs::path& dir) { file(dir / "meeting.state.json", "{{{"); },
       std::string(kUndecodableStateError)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path dir = folder(c.id);
    c.spoil(dir);
    write_cut_short_track(dir / "mic.wav", 16000);
  }
  recover_meetings_at_startup(state_, recovery());
  const std::vector<std::string> logged = fields("recovery could not read meeting state", "error");
  const std::vector<std::string> repaired = fields("recovered interrupted meeting audio", "state_error");
  ASSERT_EQ(logged.size(), std::size(cases));
  ASSERT_EQ(repaired.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Looks for the cause in any record, so the test doesn't depend on the order in which the
    // folders are visited.
    auto said = [&](const std::vector<std::string>& lines) {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.starts_with(c.cause); });
    };
    EXPECT_TRUE(said(logged));
    EXPECT_TRUE(said(repaired));
    // 16000 samples of two bytes, so the repair went ahead without a usable state.
    EXPECT_EQ(header_sizes(meetings() / c.id / "mic.wav").data, 32000u) << "taken as interrupted all the same";
  }
}

TEST_F(StartupRecovery, PruningTakesOnlyTheWorkFiles) {
  const fs::path dir = folder("m1");
  file(dir / "live" / "live-manifest.json", "{}");
  file(dir / "mic.asr.wav", "RIFF");
  file(dir / "system.asr.wav", "RIFF");
  file(dir / "mic.asr-chunks" / "0.wav", "RIFF");
  // Carries the suffix of a chunk folder but is a regular file, so pruning must look at the kind
  // of entry as well as its name.
  file(dir / "notes.asr-chunks", "a file, not a folder");
  file(dir / "mic.wav", "RIFF");
  file(dir / "meeting.transcript.json", "{}");
  prune_meeting_work_files(dir);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename().string());
  // Directory iteration has no set order, so the names are sorted before being compared with a
  // sorted list.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"meeting.transcript.json", "mic.wav", "notes.asr-chunks"}));
}

}  // namespace
}  // namespace hesk::meeting::startup_recovery_tests
