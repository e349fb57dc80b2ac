// The live transcript worker on its thread: windows cut from pushed audio, transcribed by the
// fake whisper tool or scripted Nemotron answers, published to the files, the state and the
// event; its status through failures; and how each stop ends it.
#include "desktop/meeting/engine/capture/live_transcript_worker.h"
#include "desktop/meeting/engine/tests/small_disk.h"

#include <gtest/gtest.h>

#include "desktop/meeting/engine/capture/tests/live_transcript_worker_fixture.h"
#include "desktop/meeting/model/track_wav_reader.h"

namespace hesk::meeting {
namespace {

using support::log::Level;
using testing::kSecondOfSamples;
using testing::ToolSegment;

class LiveTranscriptWorker : public testing::LiveWorkerTest {};

std::vector<std::string> texts(const std::vector<MeetingLiveTranscriptChunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& chunk : chunks) out.push_back(chunk.text);
  return out;
}

TEST_F(LiveTranscriptWorker, DefaultWindowsFollowEachOtherPerSourceAndNumberAcrossSources) {
  answer_with({{1000, 3000, "hello there everyone", 0.8}, {5000, 8000, "shall we start", 0.7}});
  start(whisper_settings(30, 30, 2));
  push(MeetingSource::mic, 29);
  push(MeetingSource::mic, 1);
  ASSERT_TRUE(drive_to_windows(1));
  push(MeetingSource::system, 30);
  ASSERT_TRUE(drive_to_windows(2));
  push(MeetingSource::mic, 30);
  ASSERT_TRUE(drive_to_windows(3));
  EXPECT_EQ(windows_completed(), 3u);

  // The first window of each source spans 0-30 s; the mic's next one 30-60 s.
  for (const char* name : {"live-mic-0000000000.wav", "live-system-0000000000.wav", "live-mic-0000030000.wav"}) {
    SCOPED_TRACE(name);
    auto reader = open_track_wav_reader(live_dir_ / name);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(reader->sample_count(), 30 * kSecondOfSamples);
  }
  EXPECT_EQ(transcribed_files(),
            (std::vector<std::string>{"live-mic-0000000000.asr.wav", "live-system-0000000000.asr.wav",
                                      "live-mic-0000030000.asr.wav"}));

  const LiveTranscriptState state = live_state();
  ASSERT_EQ(state.chunks.size(), 6u);
  const std::vector<std::tuple<std::uint64_t, std::string, std::string, std::uint64_t>> expected = {
      {0, "mic", "you", 1000},          {1, "mic", "you", 5000},  {2, "system", "speaker_1", 1000},
      {3, "system", "speaker_1", 5000}, {4, "mic", "you", 31000}, {5, "mic", "you", 35000}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(state.chunks[i].chunk_index, std::get<0>(expected[i]));
    EXPECT_EQ(state.chunks[i].source, std::get<1>(expected[i]));
    EXPECT_EQ(state.chunks[i].speaker_id, std::get<2>(expected[i]));
    EXPECT_EQ(state.chunks[i].timestamp_ms, std::get<3>(expected[i]));
  }
  EXPECT_EQ(state.chunks[2].speaker_name, "Speaker 1");
  EXPECT_EQ(state.status, "running");

  // The durable lines carry the chunks with the words of their whisper segment, in meeting time.
  const std::vector<PersistedLiveSegment> lines = live_lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4].chunk_index, 4u);
  EXPECT_EQ(lines[4].start_ms, 31000u);
  EXPECT_EQ(lines[4].end_ms, 33000u);
  EXPECT_EQ(lines[4].text, "hello there everyone");
  ASSERT_EQ(lines[4].words.size(), 1u);
  EXPECT_EQ(lines[4].words[0].start_ms, 31000u);
  EXPECT_EQ(lines[4].words[0].end_ms, 33000u);
  EXPECT_FLOAT_EQ(lines[4].words[0].prob, 0.8f);

  // The manifest names the model and the end of the latest window.
  EXPECT_EQ(manifest(), (LiveManifest{"ggml-test.bin", "hi", 60000}));
  const std::string manifest_text = testing::read_file(live_dir_ / "live-manifest.json");
  EXPECT_EQ(manifest_text, R"({"model":"ggml-test.bin","language":"hi","last_covered_ms":60000})");

  // One event per publishing window, each with the whole transcript so far.
  const auto payloads = emitted();
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[0].chunks.size(), 2u);
  EXPECT_EQ(payloads[2].chunks, state.chunks);
  EXPECT_EQ(payloads[2].session_id, std::optional<std::string>("m1"));
  EXPECT_EQ(payloads[2].provider, std::optional<std::string>("whisper.cpp"));

  stop_and_join();
  EXPECT_EQ(live_state().status, "stopped");
  EXPECT_FALSE(live_state().running);
}

TEST_F(LiveTranscriptWorker, AContextLongerThanTheStepPublishesOnlyWhatIsNew) {
  // The windows cut at 10, 20 and 30 s find no speech; the one cut at 40 s spans 10-40 s and
  // overlaps the previous one by 20 s.
  answer_with({});
  start(whisper_settings(30, 10));
  for (std::size_t window = 1; window <= 3; ++window) {
    push(MeetingSource::mic, 10);
    ASSERT_TRUE(drive_to_windows(window));
  }
  EXPECT_EQ(windows_skipped(), 3u);
  EXPECT_EQ(live_state().status, "running");
  EXPECT_EQ(live_state().error, std::nullopt);

  answer_with({{19400, 19500, "said before"}, {19600, 21000, "said just now"}, {25000, 26000, "and later"}});
  push(MeetingSource::mic, 10);
  ASSERT_TRUE(drive_to_windows(4));
  EXPECT_EQ(transcribed_files().back(), "live-mic-0000010000.asr.wav");
  auto reader = open_track_wav_reader(live_dir_ / "live-mic-0000010000.wav");
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->sample_count(), 30 * kSecondOfSamples);

  const LiveTranscriptState state = live_state();
  EXPECT_EQ(texts(state.chunks), (std::vector<std::string>{"said just now", "and later"}));
  ASSERT_EQ(state.chunks.size(), 2u);
  EXPECT_EQ(state.chunks[0].timestamp_ms, 10000u + 20000u);
  EXPECT_EQ(state.chunks[1].timestamp_ms, 10000u + 25000u);
  EXPECT_EQ(state.chunks[0].chunk_index, 0u);
  EXPECT_EQ(state.chunks[1].chunk_index, 1u);
}

TEST_F(LiveTranscriptWorker, NemotronWindowsUnderAnOverlapAreDroppedWhole) {
  scripted_->answer_text("first words");
  scripted_->answer_text("second words");
  LiveTranscriptSettings settings = whisper_settings(30, 10);
  settings.engine = NemotronEngine{};
  start(settings);
  push(MeetingSource::system, 10);
  ASSERT_TRUE(drive_to_windows(1));
  push(MeetingSource::system, 10);
  ASSERT_TRUE(drive_to_windows(2));

  EXPECT_EQ(windows_completed(), 2u);
  const LiveTranscriptState state = live_state();
  EXPECT_EQ(texts(state.chunks), (std::vector<std::string>{"first words"}));
  // The window that kept nothing still moved the manifest on, logged its completion with no
  // chunk, and sent no event.
  EXPECT_EQ(manifest(), (LiveManifest{std::string(kNemotronModelLabel), "hi", 20000}));
  std::size_t zero_chunk_logs = 0;
  for (const auto& event : logs_.sink().events()) {
    if (event.message.find("window completed") == std::string::npos) continue;
    for (const auto& [key, value] : event.fields) {
      if (key == "chunks" && value == "0") ++zero_chunk_logs;
    }
  }
  EXPECT_EQ(zero_chunk_logs, 1u);
  EXPECT_EQ(emitted().size(), 1u);
  // Nemotron gives no word timings.
  const auto lines = live_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].words.empty());
  EXPECT_EQ(lines[0].end_ms, lines[0].start_ms);
}

TEST_F(LiveTranscriptWorker, AWindowUnderTheSpeechFloorIsSkippedButCovered) {
  answer_with({{1000, 2000, "already covered"}, {3500, 5000, "new words"}});
  start(whisper_settings(6, 3));
  // A lone click above the peak floor in near silence: the level gate rejects it (and says so).
  std::vector<std::int16_t> quiet(3 * kSecondOfSamples, 0);
  quiet[100] = 2000;
  push_samples(MeetingSource::mic, quiet);
  ASSERT_TRUE(drive_until([&] { return logged(Level::Warn, "track RMS below speech floor") > 0; }));
  EXPECT_FALSE(manifest().has_value());
  EXPECT_EQ(windows_seen(), 0u);
  EXPECT_TRUE(calls().empty());

  push(MeetingSource::mic, 3);
  ASSERT_TRUE(drive_to_windows(1));
  EXPECT_EQ(calls().size(), 1u);
  // The skipped window still counts as covered: the second one, spanning 0-6 s, overlaps it by 3 s.
  EXPECT_EQ(texts(live_state().chunks), (std::vector<std::string>{"new words"}));
  EXPECT_EQ(manifest(), (LiveManifest{"ggml-test.bin", "hi", 6000}));
  EXPECT_EQ(emitted().size(), 1u);
}

TEST_F(LiveTranscriptWorker, StatusFollowsFailuresAndRecoveries) {
  // Windows every 3 s reaching back 6 s, so each after the first overlaps its predecessor by 3 s.
  start(whisper_settings(6, 3));
  struct Step {
    const char* name;
    std::function<void()> answer;
    bool child_hangs;
    const char* status;
    std::optional<std::string> error;
    std::size_t chunks;
  };
  const std::string timeout_error = "whisper.cpp timed out after 10s";
  const std::vector<Step> steps = {
      {"no confident speech changes nothing", [&] { answer_with({}); }, false, "running", std::nullopt, 0},
      {"a time-out is an error", [&] { answer_hang(); }, true, "running_with_errors", timeout_error, 0},
      {"a window that publishes nothing leaves both",
       [&] {
         answer_with({{0, 1000, "old words"}});
       },
       false, "running_with_errors", timeout_error, 0},
      {"a window that publishes restores the status",
       [&] {
         answer_with({{4000, 5000, "fresh words"}});
       },
       false, "running", std::nullopt, 1},
      {"a later time-out", [&] { answer_hang(); }, true, "running_with_errors", timeout_error, 1},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.name);
    step.answer();
    push(MeetingSource::mic, 3);
    ASSERT_TRUE(drive_to_windows(i + 1, step.child_hangs));
    const LiveTranscriptState state = live_state();
    EXPECT_EQ(state.status, step.status);
    EXPECT_EQ(state.error, step.error);
    EXPECT_EQ(state.chunks.size(), step.chunks);
    EXPECT_TRUE(state.running);
  }
  EXPECT_EQ(windows_failed(), 2u);
  EXPECT_FALSE(testing::child_process_running());

  // The stop keeps the error status and ends the running flag.
  stop_and_join();
  EXPECT_EQ(live_state().status, "running_with_errors");
  EXPECT_FALSE(live_state().running);
}

// A worker a stop did not wait for runs on after its session: the live transcript is then the
// next session's (or none's), and the late worker neither adds to it nor changes its status.
TEST_F(LiveTranscriptWorker, AWorkerWhoseSessionEndedLeavesTheLiveTranscriptAlone) {
  for (const std::optional<std::string>& now_live : {std::optional<std::string>(), std::optional<std::string>("m2")}) {
    SCOPED_TRACE(now_live.value_or("no session"));
    answer_with({{1000, 2000, "words of the ended meeting"}});
    start(whisper_settings(3, 3));
    {
      auto live = lock_or_recover(*live_);
      *live = LiveTranscriptState{};
      live->session_id = now_live;
      live->status = "running";
      live->running = true;
    }
    const std::size_t completed = windows_completed();
    push(MeetingSource::mic, 3);
    ASSERT_TRUE(drive_until([&] { return windows_completed() > completed; }));
    answer_hang();
    push(MeetingSource::mic, 3);
    ASSERT_TRUE(drive_until([&] { return windows_failed() > 0; }, true));
    stop_and_join();
    handle_.reset();

    const LiveTranscriptState state = live_state();
    EXPECT_EQ(state.session_id, now_live);
    EXPECT_TRUE(state.chunks.empty());
    EXPECT_EQ(state.status, "running") << "neither the failure nor the worker's end is the live session's";
    EXPECT_EQ(state.error, std::nullopt);
    EXPECT_TRUE(state.running);
    EXPECT_TRUE(emitted().empty());
    logs_.sink().clear();
  }
}

TEST_F(LiveTranscriptWorker, APersistenceFailureStillPublishes) {
  answer_with({{1000, 2000, "kept in memory"}});
  // A folder where the manifest goes makes its replacement fail.
  std::filesystem::create_directories(live_dir_ / "live-manifest.json" / "in-the-way");
  start(whisper_settings(3, 3));
  push(MeetingSource::mic, 3);
  ASSERT_TRUE(drive_to_windows(1));
  EXPECT_EQ(logged(Level::Warn, "live transcript persist failed (non-fatal)"), 1u);
  EXPECT_EQ(windows_completed(), 1u);
  EXPECT_EQ(texts(live_state().chunks), (std::vector<std::string>{"kept in memory"}));
  EXPECT_EQ(emitted().size(), 1u);
  // The failure stopped the rest of the window's persistence.
  EXPECT_FALSE(std::filesystem::exists(live_dir_ / "live-transcript.jsonl"));
}

TEST_F(LiveTranscriptWorker, AWavThatCannotBeWrittenFailsTheWindow) {
  answer_with({{1000, 2000, "never heard"}});
  std::filesystem::create_directories(live_dir_ / "live-mic-0000000000.wav");
  start(whisper_settings(3, 3));
  push(MeetingSource::mic, 3);
  ASSERT_TRUE(drive_to_windows(1));
  EXPECT_EQ(windows_failed(), 1u);
  EXPECT_EQ(live_state().status, "running_with_errors");
  ASSERT_TRUE(live_state().error.has_value());
  EXPECT_TRUE(live_state().error->starts_with("failed to create live transcript WAV: ")) << *live_state().error;
  EXPECT_TRUE(calls().empty());
}

TEST_F(LiveTranscriptWorker, AWindowCutShortByAFullDiskLeavesNoFileBehind) {
  // Room for a third of the window's three seconds.
  testing::SmallDisk disk(live_dir_, 32 * 1024);
  if (!disk.ok()) GTEST_SKIP() << disk.why_not();
  answer_with({{1000, 2000, "never heard"}});
  start(whisper_settings(3, 3));
  push(MeetingSource::mic, 3);
  ASSERT_TRUE(drive_to_windows(1));
  EXPECT_EQ(windows_failed(), 1u);
  ASSERT_TRUE(live_state().error.has_value());
  EXPECT_NE(live_state().error->find("No space left on device"), std::string::npos) << *live_state().error;
  EXPECT_TRUE(calls().empty());
  for (const auto& entry : std::filesystem::directory_iterator(live_dir_)) {
    EXPECT_NE(entry.path().extension(), ".wav") << entry.path();
  }
  stop_and_join();
}

TEST_F(LiveTranscriptWorker, EachStopEndsAnIdleWorkerWithinOnePoll) {
  struct Case {
    const char* name;
    std::function<void(LiveWorkerHandle&)> stop;
    bool needs_a_poll;
  };
  const std::vector<Case> cases = {
      {"the stop flag", [](LiveWorkerHandle& h) { h.stop_flag->store(true); }, true},
      {"a stop message", [](LiveWorkerHandle& h) { (void)h.stop.try_send(Signal{}); }, true},
      {"the sample channel closing", [](LiveWorkerHandle& h) { h.audio = support::Sender<LiveAudioChunk>(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(whisper_settings(30, 30));
    // Parked on its wait for audio.
    ASSERT_TRUE(clock_->wait_for_waiters(1, testing::kRealEventGuard));
    c.stop(*handle_);
    if (c.needs_a_poll) {
      // Nothing wakes it before its poll ends (it cannot pass its wait until the clock moves).
      EXPECT_FALSE(handle_->done.try_recv().has_value());
      clock_->advance(std::chrono::milliseconds(1000));
    }
    EXPECT_TRUE(wait_real([&] { return answered(); }));
    (void)handle_->thread.join();
    EXPECT_EQ(live_state().status, "stopped");
    handle_.reset();
    // Ready for the next case.
    lock_or_recover(*live_)->status = "running";
  }
}

TEST_F(LiveTranscriptWorker, AStopDuringAWhisperRunEndsTheRunAndTheWorker) {
  answer_hang();
  start(whisper_settings(3, 3));
  push(MeetingSource::mic, 3);
  // The tool has started and the run waits on it; the clock has not moved, so no time-out can
  // come first.
  ASSERT_TRUE(wait_real([&] { return calls().size() == 1; }));
  ASSERT_TRUE(clock_->wait_for_waiters(2, testing::kRealEventGuard));
  const support::SteadyTime asked = clock_->now();
  handle_->stop_flag->store(true);
  (void)handle_->stop.try_send(Signal{});
  handle_->audio = support::Sender<LiveAudioChunk>();
  // The run's next poll sees the stop; from then on time moves only once the child has gone.
  clock_->advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(wait_done());
  (void)handle_->thread.join();
  // Ended within a poll or two of the tool's wait and its terminate grace, far inside the
  // stop's 10 s.
  EXPECT_LT(clock_->now() - asked, std::chrono::seconds(2));
  EXPECT_FALSE(testing::child_process_running());
  // A cancelled window is neither an error nor published.
  EXPECT_EQ(windows_skipped(), 1u);
  EXPECT_EQ(windows_failed(), 0u);
  EXPECT_EQ(live_state().status, "stopped");
  EXPECT_EQ(live_state().error, std::nullopt);
  EXPECT_FALSE(manifest().has_value());
}

}  // namespace
}  // namespace hesk::meeting
