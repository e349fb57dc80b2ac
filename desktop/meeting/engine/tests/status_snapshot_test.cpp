// The status snapshot built from the engine state, its event, and the two read-only commands.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "desktop/meeting/engine/status_snapshot.h"
#include "desktop/meeting/engine/tests/track_fixtures.h"
#include "support/base/spawn_thread.h"
#include "support/events/fake_main_thread.h"
#include "support/events/recording_app_events.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::meeting {
namespace {

namespace fs = std::filesystem;
using support::json::Value;
using support::log::Level;

// A failure guard for waits on another thread; the thread normally answers at once.
constexpr auto kSnapshotRealBound = std::chrono::seconds(10);

// Fills a capture slot without recording anything: the thread handle is empty, and the far ends of
// both channels are gone once this returns. That is enough for the snapshot tests, which only need
// the slot to be occupied.
TrackCapture running_capture() {
  auto stop = support::unbounded_channel<Signal>();
  auto result = support::unbounded_channel<support::Result<TrackSummary>>();
  return TrackCapture{std::move(stop.sender), std::move(result.receiver), support::ThreadHandle(), nullptr};
}

// Describes a finished track without writing a file. The duration is derived from the sample count
// at 16 kHz, so 16000 samples report 1000 ms and 8000 report 500 ms; the 48000 is the native rate
// of the device and plays no part in that.
TrackSummary summary_of(const fs::path& path, std::uint64_t samples, std::uint64_t dropped) {
  return TrackSummary{path, samples, dropped, track_duration_ms(samples), 48000, 0.5f};
}

// The two track paths are built from `dir`, so a test can tell paths taken from the session from
// those of an older summary in another folder. Nothing is created on disk.
ActiveMeetingSession session_in(const fs::path& dir) {
  return ActiveMeetingSession{"m-42", dir, dir / "mic.wav", dir / "system.wav", 1700000000000};
}

// A file that cannot be opened gives an empty string and no error, so a caller has to check for
// that before comparing. Trailing newlines are dropped because the encoder's text is compared
// without one.
std::string snapshot_golden(const std::string& name) {
  std::ifstream in(std::string(TOLVANE_MEETING_GOLDEN_DIR) + "/" + name, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as the declaration
  // of a function.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The whole encoded text is compared, so the names, the order and the null members of the record
// are all pinned, along with the idle values. A member added to the status has to be added to the
// golden file too.
TEST(StatusSnapshot, FreshEngineGivesTheIdleRecord) {
  MeetingEngineState state;
  const std::string golden = snapshot_golden("idle_engine_status.json");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(support::json::encode(meeting_engine_status(state), support::json::Style::pretty), golden);
}

// A capture counts as running when the engine is active, is not muted and holds at least one
// track. The reason names which tracks are recording, or else the condition that stops the capture
// from counting.
TEST(StatusSnapshot, CaptureRunningNeedsAnActiveUnmutedSessionWithATrack) {
  struct Case {
    const char* name;
    bool active, muted, mic, system;
    bool capture_running;
    const char* gate_reason;
  };
  const std::vector<Case> cases = {
      {"both tracks", true, false, true, true, true, "mic_system_capture_recording"},
      {"microphone only", true, false, true, false, true, "mic_capture_recording"},
      {"system only", true, false, false, true, true, "system_audio_capture_recording"},
      {"no track yet", true, false, false, false, false, "meeting_engine_ready"},
      {"muted", true, true, true, true, false, "mic_capture_muted"},
      {"not active", false, false, true, true, false, "meeting_engine_stopped"},
  };
  // Each case starts from a new state, so a slot filled for one case cannot leak into the next.
  for (const Case& c : cases) {
    MeetingEngineState state;
    state.active->store(c.active);
    state.muted->store(c.muted);
    // The guard is a temporary that ends with the statement, so the lock is free again before the
    // snapshot takes it.
    if (c.mic) *lock_or_recover(state.mic_capture) = running_capture();
    if (c.system) *lock_or_recover(state.system_capture) = running_capture();
    MeetingEngineStatus status = meeting_engine_status(state);
    EXPECT_EQ(status.capture_running, c.capture_running) << c.name;
    // The track flags follow the slots alone. In the muted and the inactive case both stay true
    // while `capture_running` is false, so the two kinds of member must not be derived from each
    // other.
    EXPECT_EQ(status.mic_track_active, c.mic) << c.name;
    EXPECT_EQ(status.system_track_active, c.system) << c.name;
    EXPECT_EQ(status.last_gate_reason, c.gate_reason) << c.name;
    EXPECT_EQ(status.active, c.active) << c.name;
    EXPECT_EQ(status.muted, c.muted) << c.name;
  }
}

// Paths and counts have separate sources. A session decides the paths as soon as it exists, while
// durations, samples and dropped chunks come from the last summaries. The session lives in m-42
// and the summaries in m-41, so a value from the wrong source is visible at once.
TEST(StatusSnapshot, TrackMembersComeFromTheSessionThenTheLastSummaries) {
  const fs::path dir = "/meetings/m-42";
  const fs::path old_dir = "/meetings/m-41";
  struct Case {
    const char* name;
    bool session, mic_summary, system_summary, system_running, system_error;
    // An absent value and a zero are different answers here: without a summary the duration is
    // missing, while the sample and dropped counts are plain zeros.
    std::optional<std::string> mic_path;
    std::optional<std::uint64_t> mic_duration;
    std::uint64_t mic_samples, mic_dropped;
    std::optional<std::string> system_path;
    std::optional<std::uint64_t> system_duration;
    std::uint64_t system_samples, system_dropped;
    const char* system_status;
  };
  const std::vector<Case> cases = {
      {"nothing ever recorded", false, false, false, false, false, std::nullopt, std::nullopt, 0, 0, std::nullopt,
       std::nullopt, 0, 0, "idle"},
      {"after a stop: the finalised files", false, true, true, false, false, "/meetings/m-41/mic.wav", 1000, 16000, 2,
       "/meetings/m-41/system.wav", 500, 8000, 1, "stopped"},
      {"a running session names its own files", true, false, false, true, false, "/meetings/m-42/mic.wav", std::nullopt,
       0, 0, "/meetings/m-42/system.wav", std::nullopt, 0, 0, "recording"},
      {"session path, counts of the summary held", true, true, false, false, false, "/meetings/m-42/mic.wav", 1000,
       16000, 2, "/meetings/m-42/system.wav", std::nullopt, 0, 0, "not_started"},
      {"a system error beats the finalised track", false, false, true, false, true, std::nullopt, std::nullopt, 0, 0,
       "/meetings/m-41/system.wav", 500, 8000, 1, "unavailable"},
  };
  for (const Case& c : cases) {
    MeetingEngineState state;
    if (c.session) {
      // The engine is made active along with the session. This is what separates "not_started",
      // expected when a meeting runs without a system capture, from the "idle" of an engine that
      // has recorded nothing.
      state.active->store(true);
      *lock_or_recover(state.session) = session_in(dir);
    }
    // With a session present this summary still supplies the counts: the fourth case expects the
    // path in m-42 beside the 1000 ms and 16000 samples of the m-41 track.
    if (c.mic_summary) *lock_or_recover(state.mic_summary) = summary_of(old_dir / "mic.wav", 16000, 2);
    if (c.system_summary) *lock_or_recover(state.system_summary) = summary_of(old_dir / "system.wav", 8000, 1);
    if (c.system_running) *lock_or_recover(state.system_capture) = running_capture();
    // The error changes only the status word. The finalised track beside it keeps reporting its
    // path, 500 ms, 8000 samples and one dropped chunk.
    if (c.system_error) *lock_or_recover(state.system_capture_error) = "loopback device vanished";
    MeetingEngineStatus status = meeting_engine_status(state);
    EXPECT_EQ(status.mic_wav_path, c.mic_path) << c.name;
    EXPECT_EQ(status.mic_duration_ms, c.mic_duration) << c.name;
    EXPECT_EQ(status.mic_samples_written, c.mic_samples) << c.name;
    EXPECT_EQ(status.mic_dropped_chunks, c.mic_dropped) << c.name;
    EXPECT_EQ(status.system_wav_path, c.system_path) << c.name;
    EXPECT_EQ(status.system_duration_ms, c.system_duration) << c.name;
    EXPECT_EQ(status.system_samples_written, c.system_samples) << c.name;
    EXPECT_EQ(status.system_dropped_chunks, c.system_dropped) << c.name;
    EXPECT_EQ(status.system_capture_status, c.system_status) << c.name;
    EXPECT_EQ(status.session_id, c.session ? std::optional<std::string>("m-42") : std::nullopt) << c.name;
  }
}

// Fills the merge, live transcript and transcription states with values that differ from each
// other, so a member copied from the wrong place fails. Each state is written in a block of its
// own because the guard has to be gone before the snapshot takes the same lock on this thread.
TEST(StatusSnapshot, SubStatesReachTheirMembers) {
  MeetingEngineState state;
  *lock_or_recover(state.last_error) = "mic failed";
  {
    auto merge = lock_or_recover(state.merge);
    merge->status = "completed";
    merge->merged_duration_ms = 3000;
    // A path that is not UTF-8 is shown with the bad byte replaced.
    merge->merged_wav_path = fs::path(std::string("/m/\xff/meeting.merged.wav"));
    merge->source_activity_path = fs::path("/m/meeting.source-activity.json");
    merge->merged_samples_written = 48000;
  }
  {
    auto live = lock_or_recover(*state.live);
    live->status = "running_with_errors";
    live->running = true;
    // Three default chunks are enough, as the snapshot reports how many there are and not what
    // they hold.
    live->chunks.resize(3);
    live->error = "window failed";
    live->dropped_audio_chunks = 7;
    live->provider = "whisper.cpp";
  }
  {
    auto job = lock_or_recover(*state.transcription);
    job->running = true;
    job->status = "cleaning";
    job->latency_ms = 1234;
    job->transcript_json_path = fs::path("/m/meeting.transcript.json");
    job->cleaned_text = "cleaned";
    job->final_text = "final";
    job->cleanup.status = "running";
    job->cleanup.model = "gpt";
    // The cleanup and diarization states sit inside the transcription state, so this one guard
    // covers them as well.
    job->diarization.status = "completed";
    job->diarization.json_path = fs::path("/m/meeting.diarization.json");
    job->diarization.final_transcript_json_path = fs::path("/m/meeting.transcript.final.json");
    job->error = "first attempt failed";
  }
  MeetingEngineStatus status = meeting_engine_status(state);
  EXPECT_EQ(status.last_error, "mic failed");
  // The engine was never made active, yet the reason is not "meeting_engine_stopped": a recorded
  // error takes precedence over it.
  EXPECT_EQ(status.last_gate_reason, "mic_capture_error");
  EXPECT_EQ(status.merge_status, "completed");
  EXPECT_EQ(status.merged_duration_ms, 3000u);
  // The byte 0xFF can never occur in UTF-8. It becomes EF BF BD, the encoding of the replacement
  // character U+FFFD, and the rest of the path is kept.
  EXPECT_EQ(status.merged_wav_path, "/m/\xEF\xBF\xBD/meeting.merged.wav");
  EXPECT_EQ(status.source_activity_path, "/m/meeting.source-activity.json");
  EXPECT_EQ(status.live_transcript_status, "running_with_errors");
  EXPECT_TRUE(status.live_transcript_running);
  EXPECT_EQ(status.live_transcript_chunk_count, 3u);
  EXPECT_EQ(status.live_transcript_error, "window failed");
  EXPECT_EQ(status.live_transcript_dropped_audio_chunks, 7u);
  EXPECT_EQ(status.live_transcript_provider, "whisper.cpp");
  EXPECT_TRUE(status.transcription_running);
  EXPECT_EQ(status.transcription_status, "cleaning");
  EXPECT_EQ(status.transcription_latency_ms, 1234u);
  EXPECT_EQ(status.transcript_json_path, "/m/meeting.transcript.json");
  // This path was never set, and it has to arrive as absent rather than as an empty string.
  EXPECT_EQ(status.transcript_text_path, std::nullopt);
  EXPECT_EQ(status.transcript_cleaned_text, "cleaned");
  EXPECT_EQ(status.final_transcript_text, "final");
  EXPECT_EQ(status.transcript_cleanup_status, "running");
  EXPECT_EQ(status.transcript_cleanup_model, "gpt");
  EXPECT_EQ(status.final_diarization_status, "completed");
  EXPECT_EQ(status.final_diarization_json_path, "/m/meeting.diarization.json");
  EXPECT_EQ(status.final_transcript_json_path, "/m/meeting.transcript.final.json");
  EXPECT_EQ(status.transcription_error, "first attempt failed");
}

// A lock whose holder threw must not take the status away. The snapshot uses the data as it stands
// and logs a warning for each poisoned lock it takes.
TEST(StatusSnapshot, PoisonedLocksStillAnswerAndWarnOncePerLockTaken) {
  support::log::testing::ScopedRecordingLogger logs;
  MeetingEngineState state;
  testing::poison_mutex<std::optional<ActiveMeetingSession>>(
      state.session, [](auto& session) { session = session_in("/meetings/m-42"); });
  // Poisoning writes the change first and throws afterwards, so the value checked below is one
  // left by a holder that failed.
  testing::poison_mutex<MergeState>(state.merge, [](auto& merge) { merge.status = "failed"; });
  testing::poison_mutex<LiveTranscriptState>(*state.live, [](auto& live) { live.status = "stopped"; });

  for (int call = 1; call <= 2; ++call) {
    MeetingEngineStatus status = meeting_engine_status(state);
    EXPECT_EQ(status.session_id, "m-42") << "the data is used as the holder left it";
    EXPECT_EQ(status.merge_status, "failed");
    EXPECT_EQ(status.live_transcript_status, "stopped");
    // Recovering does not clear the poison, so the second snapshot warns again: 3 warnings after
    // the first call and 6 after the second. The exact count also shows that each of these locks
    // is taken once per snapshot.
    EXPECT_EQ(logs.sink().count(Level::Warn, kRecoveredPoisonedMutex), 3u * call) << "call " << call;
  }
}

// Proves that the snapshot copies one sub-state at a time. With the live transcript held by the
// test, the snapshot has to wait there without keeping hold of any other lock, so a slow holder of
// one state does not block users of the rest.
TEST(StatusSnapshot, AHeldSubStateLockBlocksOnlyThatField) {
  support::log::testing::ScopedRecordingLogger logs;
  MeetingEngineState state;
  // The transcription copy comes just before the live one and warns, which tells the test the
  // snapshot got that far.
  testing::poison_mutex<TranscriptionState>(*state.transcription);
  // Taken before the thread starts, so the snapshot is certain to find it held.
  auto held = state.live->lock();

  std::promise<MeetingEngineStatus> answered;
  // The snapshot needs a thread of its own, because it will block on the lock this thread is
  // holding.
  auto snapshot = support::spawn_thread("test-snapshot", [&] { answered.set_value(meeting_engine_status(state)); });
  const auto until = std::chrono::steady_clock::now() + kSnapshotRealBound;
  // The warning is the only sign from inside the snapshot, so it is polled for. The deadline ends
  // the loop if the sign never comes, and the assertion after it reports that.
  while (logs.sink().count(Level::Warn, kRecoveredPoisonedMutex) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_EQ(logs.sink().count(Level::Warn, kRecoveredPoisonedMutex), 1u) << "the snapshot never reached its copy";

  // It warns while it still holds the transcription lock; once the copy is done it moves on to
  // the live transcript and waits there.
  bool transcription_free = false;
  // The guard from `try_lock` lives only as long as this expression, so a successful try gives the
  // lock straight back. Both loops share one deadline.
  while (!(transcription_free = static_cast<bool>(state.transcription->try_lock())) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(transcription_free);
  // While it waits for the live transcript, every other lock is free.
  EXPECT_TRUE(state.session.try_lock());
  // A failed try here would mean that the snapshot kept a lock after copying from it. These guards
  // are temporaries too, so no check holds a lock into the next.
  EXPECT_TRUE(state.mic_capture.try_lock());
  EXPECT_TRUE(state.system_capture.try_lock());
  EXPECT_TRUE(state.mic_summary.try_lock());
  EXPECT_TRUE(state.system_summary.try_lock());
  EXPECT_TRUE(state.last_error.try_lock());
  EXPECT_TRUE(state.system_capture_error.try_lock());
  EXPECT_TRUE(state.merge.try_lock());

  // The change is made while the snapshot waits, so finding "running" in the answer shows that the
  // copy was taken after the release and not before.
  held->status = "running";
  { auto release = std::move(held); }
  // The promise is set on the thread, so joining first guarantees that the `get` below has its
  // value and that nothing uses `state` any longer.
  ASSERT_TRUE(snapshot.join());
  EXPECT_EQ(answered.get_future().get().live_transcript_status, "running");
}

// The caller gets its answer directly, and the same status is also posted for listeners. The
// generation of 5 marks the reply as coming from this state and not from defaults.
TEST(StatusSnapshot, StatusCommandRepliesAndEmitsACopyOnTheEventLoop) {
  MeetingEngineState state;
  state.generation->store(5);
  support::FakeMainThread loop;
  support::RecordingAppEvents events;

  MeetingEngineStatus reply = meeting_engine_get_status(state, loop, events);
  EXPECT_EQ(reply.generation, 5u);
  EXPECT_EQ(events.count(kMeetingEngineStateEvent), 0u) << "delivered by the event loop, not the caller";
  // Exactly one task was queued. Running it delivers the event, whose payload must equal the
  // reply, so both come from one snapshot.
  EXPECT_EQ(loop.run_pending(), 1u);
  EXPECT_EQ(events.payloads(kMeetingEngineStateEvent), std::vector<Value>{engine_status_value(reply)});
}

// A loop that takes no more work must not fail the command: the reply is complete, nothing is left
// queued and no event is sent.
TEST(StatusSnapshot, AStoppedEventLoopLosesTheEventQuietly) {
  MeetingEngineState state;
  support::FakeMainThread loop;
  support::RecordingAppEvents events;
  loop.stop_accepting();
  MeetingEngineStatus reply = meeting_engine_get_status(state, loop, events);
  EXPECT_EQ(reply.last_gate_reason, "meeting_engine_stopped");
  EXPECT_EQ(loop.pending(), 0u);
  EXPECT_EQ(events.events().size(), 0u);
}

// The payload carries the transcript's own members, and the status text is what tells a reader
// that it is running. The boolean stays inside the engine.
TEST(StatusSnapshot, LiveTranscriptCommandCopiesAllButTheRunningFlag) {
  MeetingEngineState state;
  MeetingLiveTranscriptPayload idle = meeting_engine_get_live_transcript(state);
  // Compared as text, so a `running` member slipping into the payload would fail here, as would a
  // change of order or a null turned into an empty string.
  EXPECT_EQ(support::json::encode(idle),
            R"({"session_id":null,"status":"idle","provider":null,"model":null,"language":null,"chunks":[],)"
            R"("error":null,"dropped_audio_chunks":0})");

  MeetingLiveTranscriptChunk chunk;
  chunk.chunk_index = 4;
  chunk.source = "system";
  chunk.text = "hello there";
  {
    auto live = lock_or_recover(*state.live);
    live->session_id = "m-42";
    live->status = "running";
    live->running = true;
    // Two equal chunks show that the list is copied entry by entry, with nothing dropped as a
    // duplicate.
    live->chunks = {chunk, chunk};
    live->language = "en";
    live->dropped_audio_chunks = 2;
  }
  MeetingLiveTranscriptPayload payload = meeting_engine_get_live_transcript(state);
  EXPECT_EQ(payload.session_id, "m-42");
  EXPECT_EQ(payload.status, "running");
  EXPECT_EQ(payload.chunks, (std::vector<MeetingLiveTranscriptChunk>{chunk, chunk}));
  EXPECT_EQ(payload.language, "en");
  EXPECT_EQ(payload.dropped_audio_chunks, 2u);
}

}  // namespace
}  // namespace hesk::meeting
