// The merge of a stopped meeting's tracks on real files: which outcome, what is asked of the
// transcription, the mixed frames and the manifests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "desktop/meeting/engine/processing/track_merge.h"
#include "desktop/meeting/engine/tests/small_disk.h"
#include "desktop/meeting/engine/tests/track_fixtures.h"
#include "desktop/meeting/model/audio_artifact.h"
#include "desktop/meeting/model/track_wav_reader.h"
#include "support/log/testing/recording_sink.h"
#include "support/time/manual_clock.h"

namespace hesk::meeting {
namespace {

namespace fs = std::filesystem;
using support::log::Level;
using testing::constant_samples;
using testing::ramp_samples;
using testing::write_track;

// Gives back the samples of a merged file. The loop ends at the end of the data, where the reader
// gives an empty sample, but also at a read error, which leaves the result short. The tests
// therefore check the size before relying on the contents.
std::vector<std::int16_t> merged_samples(const fs::path& path) {
  std::vector<std::int16_t> samples;
  auto reader = open_track_wav_reader(path);
  EXPECT_TRUE(reader) << (reader ? "" : reader.error());
  if (!reader) return samples;
  while (auto sample = read_track_sample(*reader, "merged")) {
    if (!*sample) break;
    samples.push_back(**sample);
  }
  return samples;
}

// Holds a meeting folder, the engine state, a clock set by hand and a log recorder. Tests write
// real track files, run `merge`, and then look at three results: the returned request, the merge
// state and the files in the folder.
class TrackMerge : public ::testing::Test {
 protected:
  // Only the folder is made here. A test writes the tracks it needs, so the session can name files
  // that do not exist, as it does after a capture that gave nothing.
  void SetUp() override {
    ASSERT_TRUE(root.ok());
    dir = root.make_folder("meetings/m-1");
    session = ActiveMeetingSession{"m-1", dir, dir / "mic.wav", dir / "system.wav", 1700000000000};
  }

  TrackSummary mic_track(const std::vector<std::int16_t>& samples, std::uint64_t dropped = 0) {
    return write_track(dir / "mic.wav", samples, dropped);
  }
  TrackSummary system_track(const std::vector<std::int16_t>& samples, std::uint64_t dropped = 0) {
    return write_track(dir / "system.wav", samples, dropped);
  }
  // Returns a copy, and the lock is released as soon as it is made, so a test can keep the result
  // while it merges again.
  MergeState merge_state() { return *lock_or_recover(state.merge); }
  // Either track or the session may be absent, which is how a failed capture looks to the merge.
  // The outcome is left in `state`, while the request says what should be transcribed.
  std::optional<MeetingTranscriptionRequest> merge(const std::optional<ActiveMeetingSession>& s,
                                                   const std::optional<TrackSummary>& mic,
                                                   const std::optional<TrackSummary>& system) {
    return merge_meeting_tracks(state, s, mic, system, clock);
  }

  core::testing::TempFolder root;
  fs::path dir;
  ActiveMeetingSession session;
  MeetingEngineState state;
  support::ManualClock clock;
  // Settings are read from a private environment, so variables set on the machine running the
  // tests cannot change the outcome.
  testing::ScopedMeetingSettings settings;
  support::log::testing::ScopedRecordingLogger logs;
};

// The conditions are tried in a fixed order: no microphone track, no session, no system track,
// silent system audio, and only then the mix. Cases with several things missing pin that order,
// such as no microphone and no session, which is reported as missing microphone audio. A skipped
// or failed merge can still ask for a transcription of whichever track holds speech.
TEST_F(TrackMerge, TheOutcomeFollowsTheFirstConditionThatHolds) {
  // `none` means no summary at all, `silent` is a track of 3200 zero samples, and `empty` is a
  // valid file without samples. The merge treats them differently: a silent microphone is still
  // mixed, while an empty one fails the merge.
  enum class Track { none, speech, silent, empty };
  // "As meeting" names the outputs after the meeting folder and "beside wav" after the track file.
  // Without a session there is no folder to use, so those cases expect the second form.
  enum class Asked { nothing, mic_beside_wav, mic_as_meeting, system_as_meeting, system_beside_wav, merged };
  struct Case {
    const char* name;
    Track mic;
    bool session;
    Track system;
    std::optional<std::string> capture_error;
    const char* status;
    const char* error;
    Asked asked;
  };
  const std::vector<Case> cases = {
      {"no microphone track", Track::none, true, Track::none, std::nullopt, "skipped_missing_mic_audio",
       "mic capture did not produce a WAV", Asked::nothing},
      {"no microphone, silent system", Track::none, true, Track::silent, std::nullopt, "skipped_missing_mic_audio",
       "mic capture did not produce a WAV", Asked::nothing},
      {"no microphone, system speech", Track::none, true, Track::speech, std::nullopt, "skipped_missing_mic_audio",
       "mic capture did not produce a WAV", Asked::system_as_meeting},
      {"no microphone, no session, system speech", Track::none, false, Track::speech, std::nullopt,
       "skipped_missing_mic_audio", "mic capture did not produce a WAV", Asked::system_beside_wav},
      {"no session", Track::speech, false, Track::speech, std::nullopt, "skipped_missing_session",
       "meeting session was not available for audio merge", Asked::mic_beside_wav},
      {"no session, empty microphone, system speech", Track::empty, false, Track::speech, std::nullopt,
       "skipped_missing_session", "meeting session was not available for audio merge", Asked::system_beside_wav},
      {"no system track", Track::speech, true, Track::none, std::nullopt, "skipped_missing_system_audio",
       "system capture did not produce a WAV", Asked::mic_as_meeting},
      {"no system track, capture error", Track::speech, true, Track::none, "loopback failed to start",
       "skipped_missing_system_audio", "loopback failed to start", Asked::mic_as_meeting},
      {"silent system", Track::speech, true, Track::silent, std::nullopt, "skipped_silent_system_audio",
       "system audio was silent; transcribing mic only", Asked::mic_as_meeting},
      {"system without samples", Track::speech, true, Track::empty, std::nullopt, "skipped_silent_system_audio",
       "system audio was silent; transcribing mic only", Asked::mic_as_meeting},
      {"silent microphone is not gated", Track::silent, true, Track::speech, std::nullopt, "completed", nullptr,
       Asked::merged},
      {"empty microphone, system speech", Track::empty, true, Track::speech, std::nullopt, "failed",
       "mic WAV is empty; cannot merge meeting audio", Asked::system_as_meeting},
      {"both tracks", Track::speech, true, Track::speech, std::nullopt, "completed", nullptr, Asked::merged},
  };
  // The ramps never wrap: with a level of 5000 the samples run from -5000 to -5000 + 3199 x 7 =
  // 17393. Both tracks have 3200 frames, so a completed mix has 3200 as well.
  auto samples_of = [](Track track, std::int16_t level) {
    switch (track) {
      case Track::speech: return ramp_samples(3200, -level, 7);
      case Track::silent: return constant_samples(3200, 0);
      default: return std::vector<std::int16_t>{};
    }
  };
  for (const Case& c : cases) {
    // The cases share one folder, and a manifest left by an earlier completed merge would make the
    // existence check below pass or fail for the wrong reason.
    fs::remove_all(dir);
    fs::create_directories(dir);
    *lock_or_recover(state.system_capture_error) = c.capture_error;
    std::optional<TrackSummary> mic;
    if (c.mic != Track::none) mic = mic_track(samples_of(c.mic, 5000));
    std::optional<TrackSummary> system;
    if (c.system != Track::none) system = system_track(samples_of(c.system, 9000));

    auto request = merge(c.session ? std::optional(session) : std::nullopt, mic, system);
    MergeState merge = merge_state();
    EXPECT_EQ(merge.status, c.status) << c.name;
    EXPECT_EQ(merge.error, c.error ? std::optional<std::string>(c.error) : std::nullopt) << c.name;
    // The merged path, duration, sample count and manifest go together: all are present after a
    // completed merge and none after a skip or a failure, even though the state is reused from the
    // case before.
    const bool completed = std::string(c.status) == "completed";
    EXPECT_EQ(merge.merged_wav_path.has_value(), completed) << c.name;
    EXPECT_EQ(merge.merged_duration_ms.has_value(), completed) << c.name;
    EXPECT_EQ(merge.merged_samples_written, completed ? 3200u : 0u) << c.name;
    EXPECT_EQ(fs::exists(dir / kAudioManifestName), completed) << c.name;

    switch (c.asked) {
      case Asked::nothing: EXPECT_FALSE(request) << c.name; break;
      case Asked::mic_beside_wav: EXPECT_EQ(request, single_track_request_for_wav(*mic)) << c.name; break;
      case Asked::mic_as_meeting: EXPECT_EQ(request, single_track_request(dir, *mic)) << c.name; break;
      case Asked::system_as_meeting: EXPECT_EQ(request, single_track_request(dir, *system)) << c.name; break;
      case Asked::system_beside_wav: EXPECT_EQ(request, single_track_request_for_wav(*system)) << c.name; break;
      case Asked::merged:
        // This has to stop the test, since the lines below dereference the request.
        ASSERT_TRUE(request) << c.name;
        EXPECT_EQ(request->mic_track, *mic) << c.name;
        EXPECT_EQ(request->system_track, system) << c.name;
        EXPECT_EQ(request->audio.path, dir / kMergedWavName) << c.name;
        EXPECT_EQ(request->output_paths, track_output_paths(dir, "meeting")) << c.name;
        EXPECT_EQ(request->source_wavs, (std::vector<fs::path>{dir / "mic.wav", dir / "system.wav"})) << c.name;
        EXPECT_EQ(request->source_activity_path, dir / kSourceActivityName) << c.name;
        // The live transcript may be reused for a mix as well as for a single track.
        EXPECT_TRUE(request->allow_live_reuse) << c.name;
        break;
    }
  }
}

// Both builders describe the same audio and differ only in where the results go: one names them
// "meeting" inside the given folder, the other takes the stem "mic" from the track file.
TEST_F(TrackMerge, SingleTrackRequestsNameTheirOutputs) {
  TrackSummary mic = mic_track(constant_samples(160, 100));
  MeetingTranscriptionRequest as_meeting = single_track_request(dir, mic);
  EXPECT_EQ(as_meeting.mic_track, mic);
  EXPECT_EQ(as_meeting.audio, mic);
  EXPECT_EQ(as_meeting.output_paths.transcript_json, dir / "meeting.transcript.json");
  EXPECT_EQ(as_meeting.source_wavs, std::vector<fs::path>{dir / "mic.wav"});
  EXPECT_EQ(as_meeting.system_track, std::nullopt);
  // The map of who was sounding is a product of the mix, so a request for one track has none to
  // point to.
  EXPECT_EQ(as_meeting.source_activity_path, std::nullopt);
  EXPECT_TRUE(as_meeting.allow_live_reuse);

  MeetingTranscriptionRequest beside = single_track_request_for_wav(mic);
  EXPECT_EQ(beside.output_paths.transcript_json, dir / "mic.transcript.json");
  EXPECT_EQ(beside.output_paths.whisper_prefix, dir / "mic.whisper");
  // With the output paths made equal, one comparison covers all remaining members, including any
  // added later.
  beside.output_paths = as_meeting.output_paths;
  EXPECT_EQ(beside, as_meeting) << "only the outputs differ";
}

// The mix is as long as the longer track, and the missing system frames count as zero. The
// microphone is a constant and the system a ramp, so each output frame can be worked out by hand.
TEST_F(TrackMerge, ALongerMicrophoneIsPaddedBySilenceOnTheSystemSide) {
  TrackSummary mic = mic_track(constant_samples(48000, 1000), 3);
  TrackSummary system = system_track(ramp_samples(32000, -16000, 1), 4);
  auto request = merge(session, mic, system);
  ASSERT_TRUE(request);
  // The microphone's peak of 0.0305 gives it a gain of 12; the system's stays at 1.
  std::vector<std::int16_t> mixed = merged_samples(dir / kMergedWavName);
  ASSERT_EQ(mixed.size(), 48000u);
  // 1000 x 12 gives 12000 from the microphone. The ramp adds -16000 at the first frame and 15999
  // at its last, so the sums are -4000 and 27999.
  EXPECT_EQ(mixed[0], 12000 - 16000);
  EXPECT_EQ(mixed[31999], 12000 + 15999);
  // From frame 32000 on only the microphone is left, and it keeps its gain. The assertion stops at
  // the first wrong frame instead of reporting thousands.
  for (std::size_t i = 32000; i < mixed.size(); ++i) ASSERT_EQ(mixed[i], 12000) << i;
  EXPECT_EQ(request->audio.samples_written, 48000u);
  EXPECT_EQ(request->audio.duration_ms, 3000u);
  // The losses of both tracks are added, 3 + 4.
  EXPECT_EQ(request->audio.dropped_chunks, 7u);
  // The merged file reports its own 16 kHz, not the 48000 of the devices the tracks came from.
  EXPECT_EQ(request->audio.native_rate, 16000u);
  // The peak is measured on the mixed output, after the gains, where the largest sample is 27999.
  EXPECT_FLOAT_EQ(request->audio.peak, 27999.0f / 32767.0f);
  MergeState merge = merge_state();
  EXPECT_EQ(merge.merged_duration_ms, 3000u);
  EXPECT_EQ(merge.merged_samples_written, 48000u);
}

// Both gains aim at a peak of 0.6 but work in opposite directions. The microphone is only raised,
// by 0.6 / peak up to 12, and not at all when it is nearly silent. The system audio is only
// lowered, and never below 0.2.
TEST_F(TrackMerge, GainsLevelQuietMicrophonesUpAndLoudSystemAudioDown) {
  struct Case {
    float peak;
    float mic;
    float system;
  };
  // Worked through: 0.01 would need a gain of 60 and is capped at 12, and 0.3 gives 0.6 / 0.3 = 2.
  // At 0.75 the microphone is loud enough and stays at 1, while the system gets 0.6 / 0.75 = 0.8.
  // A peak of 4 would give 0.15 and is held at 0.2.
  const std::vector<Case> cases = {
      {0.001f, 1.0f, 1.0f}, {0.01f, 12.0f, 1.0f},      {0.3f, 2.0f, 1.0f}, {0.5f, 1.2f, 1.0f},
      {0.75f, 1.0f, 0.8f},  {0.9f, 1.0f, 0.6f / 0.9f}, {1.0f, 1.0f, 0.6f}, {4.0f, 1.0f, 0.2f},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(mic_merge_gain(c.peak), c.mic) << c.peak;
    EXPECT_FLOAT_EQ(system_merge_gain(c.peak), c.system) << c.peak;
  }
  EXPECT_FLOAT_EQ(mic_merge_gain(0.002f), 1.0f) << "the threshold itself is not above it";
}

// The gains are applied before the sum is brought back to 16 bits: 5 x 0.5 = 2.5 becomes 3, and
// -2.5 becomes -3. A sum such as 20000 + 20000 stops at 32767, because wrapping around would turn
// a loud moment into a burst of noise.
TEST_F(TrackMerge, MixedFramesRoundHalvesAwayFromZeroAndClamp) {
  struct Case {
    std::int16_t mic;
    float mic_gain;
    std::int16_t system;
    float system_gain;
    std::int16_t out;
  };
  const std::vector<Case> cases = {
      {0, 1.0f, 5, 0.5f, 3},
      {0, 1.0f, -5, 0.5f, -3},
      {1, 0.5f, 1, 1.0f, 2},
      {30000, 2.0f, 0, 1.0f, 32767},
      {-30000, 2.0f, 0, 1.0f, -32768},
      {20000, 1.0f, 20000, 1.0f, 32767},
      {-32768, 1.0f, -32768, 1.0f, -32768},
      {3, 1.0f, -1, 0.2f, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mix_merge_frame(c.mic, c.mic_gain, c.system, c.system_gain), c.out)
        << c.mic << "x" << c.mic_gain << " + " << c.system << "x" << c.system_gain;
  }
}

TEST_F(TrackMerge, TheMapAndManifestDescribeTheMix) {
  // Speech on the microphone for 100 ms, a quiet 100 ms, one more loud frame: 3,201 frames and
  // three windows. The steady quiet system track never reaches its 0.01 floor.
  std::vector<std::int16_t> mic = constant_samples(3201, 0);
  // Alternating signs keep the size of every sample at 8000, so the RMS of the window is exactly
  // 8000 / 32768.
  for (std::size_t i = 0; i < 1600; ++i) mic[i] = static_cast<std::int16_t>(i % 2 ? 8000 : -8000);
  // Frame 3200 is the first of the third window and also its only one. Its level is therefore the
  // sample's own 0.5, and its duration rounds down to zero.
  mic[3200] = 16384;
  TrackSummary mic_summary = mic_track(mic);
  TrackSummary system_summary = system_track(constant_samples(3201, 200));
  // The manifest takes its time from this clock, which makes `generated_at_ms` a value the test
  // can name.
  clock.set_wall_now(std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000456)));
  auto request = merge(session, mic_summary, system_summary);
  ASSERT_TRUE(request);

  const std::string manifest = core::testing::read_file_or_missing(dir / kAudioManifestName);
  // The map and the manifest are two files with one content, so reading either is enough for the
  // checks below.
  EXPECT_EQ(core::testing::read_file_or_missing(dir / kSourceActivityName), manifest) << "the same bytes";
  auto artifact = read_audio_artifact(manifest);
  ASSERT_TRUE(artifact) << artifact.error();
  EXPECT_EQ(artifact->status, "completed");
  EXPECT_EQ(artifact->mic_wav, (dir / "mic.wav").string());
  EXPECT_EQ(artifact->system_wav, (dir / "system.wav").string());
  EXPECT_EQ(artifact->merged_wav, (dir / kMergedWavName).string());
  EXPECT_EQ(artifact->source_activity_path, (dir / kSourceActivityName).string());
  // 3201 frames at 16 kHz are 200.06 ms, rounded down. The exact length is kept in the sample
  // count.
  EXPECT_EQ(artifact->duration_ms, 200u);
  EXPECT_EQ(artifact->samples_written, 3201u);
  EXPECT_EQ(artifact->generated_at_ms, 1700000000456u);
  EXPECT_EQ(artifact->error, std::nullopt);
  ASSERT_EQ(artifact->source_activity_segments.size(), 3u);
  const auto& segments = artifact->source_activity_segments;
  EXPECT_EQ(segments[0].source, "local_mic");
  EXPECT_EQ(segments[0].start_ms, 0u);
  EXPECT_EQ(segments[0].end_ms, 100u);
  // The levels are those of the tracks before the mix. The microphone's peak of about 0.5 earns it
  // a gain of 1.2, which does not show up here.
  EXPECT_FLOAT_EQ(segments[0].mic_rms, 8000.0f / 32768.0f);
  EXPECT_FLOAT_EQ(segments[0].system_rms, 200.0f / 32768.0f);
  EXPECT_EQ(segments[1].source, "silence");
  EXPECT_EQ(segments[2].source, "local_mic");
  EXPECT_EQ(segments[2].start_ms, 200u);
  // The single loud frame starts and ends at 200 ms. It stays a segment of its own because the
  // silence before it has another label.
  EXPECT_EQ(segments[2].end_ms, 200u);
  EXPECT_FLOAT_EQ(segments[2].mic_rms, 0.5f);
}

// The merged audio is what matters, so a failed manifest costs only a warning, and the request
// goes out as usual.
TEST_F(TrackMerge, AManifestThatCannotBeWrittenLeavesTheMergeCompleted) {
  // A folder with something in it stands where the manifest should go, and a file can neither be
  // opened there nor replace it.
  fs::create_directories(dir / kAudioManifestName / "in-the-way");
  // The two arguments may be evaluated in either order. That does no harm, as each writes a file
  // of its own.
  auto request = merge(session, mic_track(ramp_samples(1600, -3000, 3)), system_track(ramp_samples(1600, 0, 5)));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->source_activity_path, dir / kSourceActivityName);
  EXPECT_EQ(merge_state().status, "completed");
  EXPECT_TRUE(fs::is_regular_file(dir / kSourceActivityName));
  EXPECT_TRUE(logs.sink().contains(Level::Warn, "[meeting_engine] failed to write audio manifest json"));
  // The two files are written independently: only the manifest is blocked, and the map is neither
  // skipped nor reported as failed.
  EXPECT_FALSE(logs.sink().contains(Level::Warn, "[meeting_engine] failed to write source activity json"));
}

// Both tracks open normally and the mix is already under way when the data runs out, after 12345
// samples of two bytes behind the 44-byte header. The failure has to undo the file that was begun.
TEST_F(TrackMerge, AReadFailureMidMixLeavesNoMergedFile) {
  TrackSummary mic = mic_track(ramp_samples(20000, -3000, 1));
  TrackSummary system = system_track(ramp_samples(20000, 0, 1));
  // The system file loses its tail: its header still announces 20,000 samples.
  fs::resize_file(system.path, 44 + 2 * 12345);
  auto request = merge(session, mic, system);

  // After a failure the microphone is transcribed on its own, with outputs named after its file
  // and not after the meeting.
  EXPECT_EQ(request, single_track_request_for_wav(mic));
  MergeState merge = merge_state();
  EXPECT_EQ(merge.status, "failed");
  // The message names the track that failed, so a damaged system file is not mistaken for a
  // damaged microphone file.
  EXPECT_EQ(merge.error, "failed to read system WAV sample: the file ends before its data chunk does");
  EXPECT_EQ(merge.merged_wav_path, std::nullopt);
  EXPECT_TRUE(logs.sink().contains(Level::Warn, "[meeting_engine] meeting audio merge failed"));
  EXPECT_FALSE(fs::exists(dir / kAudioManifestName));
  EXPECT_FALSE(fs::exists(dir / kSourceActivityName));
  // Part of a mix would play as the whole meeting; the tracks themselves still hold all of it.
  EXPECT_FALSE(fs::exists(dir / kMergedWavName));
}

// The same promise as for a read failure, this time with the write side failing. It also has to
// leave the folder fit for another try.
TEST_F(TrackMerge, AMergeCutShortByAFullDiskLeavesNoMergedFileAndALaterOneMakesIt) {
  // The tracks sit beside the small disk; the merged file goes onto it.
  const fs::path tracks = root.make_folder("tracks");
  // The tracks are written elsewhere because the mount hides whatever `dir` held before. The merge
  // finds them by the paths in their summaries, not by those of the session.
  TrackSummary mic = write_track(tracks / "mic.wav", ramp_samples(48000, -3000, 1));
  TrackSummary system = write_track(tracks / "system.wav", ramp_samples(48000, 0, 1));
  testing::SmallDisk disk(dir, 256 * 1024);
  if (!disk.ok()) GTEST_SKIP() << disk.why_not();
  // Leaves about 16 KiB of the 256. The merged file needs 44 + 2 x 48000 = 96044 bytes, so it can
  // be started but not finished.
  const fs::path ballast = disk.ballast(256 * 1024 - 16 * 1024);

  auto request = merge(session, mic, system);
  EXPECT_EQ(request, single_track_request_for_wav(mic));
  const MergeState failed = merge_state();
  EXPECT_EQ(failed.status, "failed");
  ASSERT_TRUE(failed.error);
  // The system's own reason has to survive into the error, since "failed" alone would not tell a
  // user to free some space.
  EXPECT_NE(failed.error->find("No space left on device"), std::string::npos) << *failed.error;
  EXPECT_FALSE(fs::exists(dir / kMergedWavName));
  EXPECT_FALSE(fs::exists(dir / kAudioManifestName));

  // Nothing the failed merge left stands in the way once there is room.
  fs::remove(ballast);
  // The same state and summaries are used again, so this also shows that an earlier failure does
  // not stick to the state.
  auto merged = merge(session, mic, system);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merge_state().status, "completed");
  EXPECT_EQ(merged->audio.path, dir / kMergedWavName);
  // A full count proves that the file was written from the start and not continued from what the
  // first try had managed.
  EXPECT_EQ(merged_samples(dir / kMergedWavName).size(), 48000u);
}

// Removing a partial file after a failure must not extend to a file this run did not make. Here
// the mix fails while opening its inputs, so the earlier merge in the folder has to stay.
TEST_F(TrackMerge, AnEarlierMergedFileIsKeptWhenTheMixFailsBeforeMakingOne) {
  (void)write_track(dir / kMergedWavName, constant_samples(1600, 700));
  TrackSummary mic = mic_track(ramp_samples(1600, -3000, 3));
  TrackSummary system = system_track(ramp_samples(1600, 0, 5));
  // The file is spoiled after its summary was taken. The summary still describes a good track, so
  // the merge gets past its skip conditions and fails on opening the file.
  std::ofstream(system.path, std::ios::binary | std::ios::trunc) << "not a wave file";
  (void)merge(session, mic, system);
  EXPECT_EQ(merge_state().status, "failed");
  // 44 bytes of header and 1600 samples of two bytes are 3244, the size the earlier file had.
  EXPECT_EQ(fs::file_size(dir / kMergedWavName), 44u + 2 * 1600) << "the mix never opened it";
}

// The counterpart with the microphone file spoiled and no earlier merge present: the failure comes
// before the output is created, so there is nothing to clean up.
TEST_F(TrackMerge, AnUnreadableTrackEndsTheMixBeforeAnythingIsWritten) {
  TrackSummary mic = mic_track(ramp_samples(1600, -3000, 3));
  TrackSummary system = system_track(ramp_samples(1600, 0, 5));
  std::ofstream(mic.path, std::ios::binary | std::ios::trunc) << "not a wave file, only some text";
  auto request = merge(session, mic, system);
  EXPECT_EQ(request, single_track_request_for_wav(mic));
  MergeState merge = merge_state();
  EXPECT_EQ(merge.status, "failed");
  ASSERT_TRUE(merge.error);
  // Only the start is compared, as the rest is the reason given by the reader.
  EXPECT_TRUE(merge.error->starts_with("failed to open mic WAV for merge: ")) << *merge.error;
  EXPECT_FALSE(fs::exists(dir / kMergedWavName));
}

}  // namespace
}  // namespace hesk::meeting
