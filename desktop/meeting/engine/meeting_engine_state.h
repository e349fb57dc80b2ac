#pragma once
// The meeting engine's one managed state: everything it knows about the current and the last
// meeting capture, shared by the meeting commands, the capture and writer threads, the live
// transcript worker and the transcription job worker. Every mutex of it (and of the shared
// sub-states) is taken through lock_or_recover, one at a time: only `start_lock`, `stop_lock`
// (in that order) and, during a start, `session` are ever held while another is taken.
//
// Names used elsewhere for the same things: the running session is also called the capture
// session (`session_id`, `artifact_dir`, `mic_wav_path`, `system_wav_path` are `meeting_id`,
// `dir`, `mic_path`, `system_path` here); a track capture the capture thread handle (`stop_tx`,
// `done_rx` are `stop`, `result`); the live worker's `sample_tx`, `stop_tx`, `done_rx` are
// `audio`, `stop`, `done`; `transcription` is the job status (`job_status`), its record's
// clean-up and speaker-labelling parts the transcript clean-up and final diarization statuses;
// `mic_summary` and `system_summary` are the track writer reports (`mic_report`,
// `system_report`); lock_or_recover is also called locking the meeting session.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/meeting/engine/job_queue.h"
#include "desktop/meeting/model/engine_substates.h"
#include "desktop/meeting/model/processing_state.h"  // now_unix_ms, kept with the state file
#include "desktop/meeting/model/track_report.h"
#include "support/base/result.h"
#include "support/base/spawn_thread.h"
#include "support/runtime/channel.h"
#include "support/sync/mutex.h"
#include "support/time/clock.h"

namespace hesk::meeting {

// A running track's progress and first write error (capture/track_writer.h).
class TrackWriteMonitor;

// A signal without content (stop requests, the live worker's "done").
using Signal = std::monostate;

// The track a captured chunk belongs to.
enum class MeetingSource : std::uint8_t { mic = 0, system = 1 };

// One converted chunk offered to the live transcript.
struct LiveAudioChunk {
  std::vector<std::int16_t> samples;  // 16 kHz mono
  MeetingSource source = MeetingSource::mic;
};

struct ActiveMeetingSession {
  std::string meeting_id;  // also the name of the meeting folder
  std::filesystem::path dir;
  std::filesystem::path mic_path;
  std::filesystem::path system_path;
  std::uint64_t started_at_ms = 0;  // wall clock, from now_unix_ms

  bool operator==(const ActiveMeetingSession&) const = default;
};

// One running track capture. A message on (or the drop of) `stop` asks it to finish its track;
// it answers once on `result` with the finished track or an error text, then its thread ends.
struct TrackCapture {
  support::Sender<Signal> stop;
  support::Receiver<support::Result<TrackSummary>> result;
  support::ThreadHandle thread;  // not joinable when there is none; joined after the answer
  // What its writer has written so far and its first write error; never null once started.
  std::shared_ptr<TrackWriteMonitor> monitor;
};

// The running live transcript worker, stopped by its flag and a message, answering on `done`.
struct LiveWorkerHandle {
  support::Sender<LiveAudioChunk> audio;  // the captures feed the worker through copies of it
  support::Sender<Signal> stop;
  support::Receiver<Signal> done;
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  support::ThreadHandle thread;
  std::filesystem::path live_dir;  // the folder it writes
};

struct MeetingEngineState {
  // Shared apart from the object, so the threads a session starts, and the job worker, keep them
  // after the command that started them has returned.
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> muted = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<support::Mutex<LiveTranscriptState>> live = std::make_shared<support::Mutex<LiveTranscriptState>>();
  std::shared_ptr<support::Mutex<TranscriptionState>> transcription =
      std::make_shared<support::Mutex<TranscriptionState>>();
  std::shared_ptr<MeetingJobQueue> job_queue = std::make_shared<MeetingJobQueue>();

  support::Mutex<std::optional<ActiveMeetingSession>> session;
  support::Mutex<std::optional<TrackCapture>> mic_capture;
  support::Mutex<std::optional<TrackCapture>> system_capture;
  support::Mutex<std::optional<LiveWorkerHandle>> live_worker;
  // The tracks finalised by the last stop; emptied by the next session start.
  support::Mutex<std::optional<TrackSummary>> mic_summary;
  support::Mutex<std::optional<TrackSummary>> system_summary;
  support::Mutex<MergeState> merge{idle_merge_state()};
  // Microphone-side and session errors; the system-audio capture's own.
  support::Mutex<std::optional<std::string>> last_error;
  support::Mutex<std::optional<std::string>> system_capture_error;
  // Held for the whole of one stop.
  support::Mutex<Signal> stop_lock;
  // Held for the whole of one start, so two starts never make one meeting's files twice; the stop
  // a start may run inside it takes only `stop_lock`.
  support::Mutex<Signal> start_lock;
};

// The warning logged on every lock of a poisoned engine mutex.
inline constexpr std::string_view kRecoveredPoisonedMutex = "[meeting_engine] recovered poisoned mutex";

namespace detail {
void log_recovered_poisoned_mutex();
}  // namespace detail

// Waits for the lock and gives its guard. A poisoned lock (a holder panicked) is used as it
// was left and logged as a warning, every time: it stays poisoned for good.
template <class T>
support::MutexGuard<T> lock_or_recover(support::Mutex<T>& mutex) {
  support::MutexGuard<T> guard = mutex.lock();
  if (guard.poisoned()) detail::log_recovered_poisoned_mutex();
  return guard;
}

// Replaces the engine's last error; none clears it.
void set_meeting_last_error(MeetingEngineState& state, std::optional<std::string> error);

}  // namespace hesk::meeting
