#pragma once
// What a meeting session's start and stop reach beyond the engine state: where meetings live,
// the clock every wait of theirs runs on, how the two capture threads and the live transcript
// worker are started, how the speech engine is found and how a stopped meeting's job worker is
// started. The program fills one from its platform layers; tests fill one with fakes.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/paths/folder_provider.h"
#include "desktop/meeting/engine/capture/capture_channels.h"
#include "desktop/meeting/engine/capture/live_transcript_worker.h"
#include "desktop/meeting/engine/capture/mic_capture.h"
#include "desktop/meeting/engine/capture/system_audio_capture.h"
#include "desktop/meeting/engine/capture/transcription_handoff.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/engine/models/asr_sources.h"
#include "support/base/result.h"
#include "support/base/spawn_thread.h"
#include "support/runtime/channel.h"
#include "support/time/clock.h"

namespace hesk::meeting {

// What one capture thread is handed: its track file, the mute flag, a copy of the live worker's
// sample sender (none without a live worker), the stop it waits on, the one ready answer it
// gives and the channel its result goes to as it ends.
struct CaptureThreadStart {
  std::filesystem::path wav_path;
  std::shared_ptr<std::atomic<bool>> muted;
  std::optional<support::Sender<LiveAudioChunk>> live;
  support::Receiver<Signal> stop;
  support::Sender<CaptureReady> ready;
  support::Sender<support::Result<TrackSummary>> done;
  // The track's progress and first write error, read by the status while it runs.
  std::shared_ptr<TrackWriteMonitor> monitor;
};

// Starts one capture thread; a thread the system refuses is the cause's text.
using CaptureLauncher = std::function<support::Result<support::ThreadHandle>(CaptureThreadStart)>;

// The microphone and system-audio threads over these layers.
CaptureLauncher mic_capture_launcher(MicCaptureDeps deps);
CaptureLauncher system_audio_capture_launcher(SystemAudioCaptureDeps deps);

struct MeetingSessionServices {
  // The app-data folder, whose "meetings" folder holds one folder per meeting.
  std::shared_ptr<const core::FolderProvider> folders;
  // Session start times, the 5 s ready and stop waits and the live worker's 10 s stop wait run
  // on it; the channels of a session are made on it. It must be the live worker's clock too.
  std::shared_ptr<support::Clock> clock = support::real_clock();
  CaptureLauncher mic;
  CaptureLauncher system_audio;
  // Where the speech engine the live transcript decodes with is searched.
  MeetingAsrSources asr;
  // The live worker's event sink and decoders; null: the live transcript is skipped.
  std::shared_ptr<const LiveWorkerServices> live;
  // What runs the jobs a stop queues.
  MeetingJobWorkerLaunch job_worker;
  // Runs on a writer thread when its track cannot be written any more (a full disk), after the
  // error is in the status; the commands emit the status from it. May be empty.
  std::function<void()> capture_failed;
};

// The meetings folder of `services`.
std::filesystem::path session_meetings_dir(const MeetingSessionServices& services);

}  // namespace hesk::meeting
