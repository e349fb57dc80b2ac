#pragma once
// The live transcript of a recording meeting: the body of the thread "meeting-live-transcript".
// It gathers the copies of both tracks' audio, cuts a window per source every step, writes it
// under the meeting's "live" folder, transcribes it with the meeting engine, and publishes what
// the previous window of that source had not already said: to the durable files, to the shared
// live state and as the UI event "meeting-engine-live-transcript".

#include <atomic>
#include <filesystem>
#include <memory>
#include <string_view>

#include "desktop/meeting/engine/capture/live_transcript_settings.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/engine/processing/track_router.h"
#include "desktop/meeting/model/engine_substates.h"
#include "support/base/result.h"
#include "support/events/app_events.h"
#include "support/events/main_thread.h"
#include "support/runtime/channel.h"
#include "support/sync/mutex.h"

namespace hesk::meeting {

inline constexpr std::string_view kLiveTranscriptThreadName = "meeting-live-transcript";
inline constexpr std::string_view kLiveTranscriptEvent = "meeting-engine-live-transcript";

struct LiveWorkerServices {
  // Where the event goes. Both must outlive the worker and the posts it makes (the program's
  // live until it exits).
  support::MainThread& main_thread;
  support::AppEvents& events;
  // Its whisper clock is the one every wait of the worker runs on (the chunk channel's too);
  // the conditioning and the Nemotron transcriber serve the windows.
  TrackRouterDeps transcription;
};

// Runs until a message on `stop`, a raised `stop_flag`, or the end of every sender of `chunks`;
// each is noticed within one poll interval, or within one of the whisper tool's polls while a
// window is being transcribed, since a raised flag ends that run. A window being transcribed by
// Nemotron is waited out. Audio still held at the end is not transcribed.
void run_live_transcript_worker(ActiveMeetingSession session, LiveTranscriptSettings settings,
                                std::filesystem::path live_dir,
                                std::shared_ptr<support::Mutex<LiveTranscriptState>> live,
                                const LiveWorkerServices& services, support::Receiver<LiveAudioChunk> chunks,
                                support::Receiver<Signal> stop, std::shared_ptr<std::atomic<bool>> stop_flag);

// Makes the worker's channels (the sample channel bounded to 4096 chunks) and starts the thread
// "meeting-live-transcript", which answers on the handle's `done` once the worker has returned.
// The error is "failed to spawn live transcript worker: {cause}".
support::Result<LiveWorkerHandle> spawn_live_transcript_worker(
    ActiveMeetingSession session, LiveTranscriptSettings settings, std::filesystem::path live_dir,
    std::shared_ptr<support::Mutex<LiveTranscriptState>> live, const LiveWorkerServices& services);

}  // namespace hesk::meeting
