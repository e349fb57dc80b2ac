#pragma once
// The meeting's microphone track: the thread that opens the recorder's chosen input, feeds every
// block to the track sink from the audio layer's own thread, answers "ready" once the stream
// runs, and on the stop signal tears down in an order that leaves no callback running and no
// sender alive when its writer is joined.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "desktop/meeting/engine/capture/capture_channels.h"
#include "desktop/meeting/engine/capture/track_writer.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "platform/audio/input_device.h"
#include "recorder/console.h"
#include "support/base/env.h"
#include "support/base/result.h"
#include "support/base/spawn_thread.h"
#include "support/runtime/channel.h"
#include "support/time/clock.h"

namespace hesk::meeting {

inline constexpr std::string_view kMicCaptureThreadName = "meeting-mic-capture";
inline constexpr std::string_view kMicWriterPanicked = "mic writer thread panicked";
// What a device whose format streams do not carry is refused with.
inline constexpr std::string_view kUnsupportedStreamConfig =
    "The requested stream configuration is not supported by the device.";

// What the session start hands the thread.
struct MicCaptureInputs {
  std::filesystem::path wav_path;
  std::shared_ptr<std::atomic<bool>> muted;
  std::optional<support::Sender<LiveAudioChunk>> live;
  // A message, or the sender's drop, ends the capture.
  support::Receiver<Signal> stop;
  support::Sender<CaptureReady> ready;
  // Where the writer shows its progress and first error; a fresh one when none is given.
  std::shared_ptr<TrackWriteMonitor> monitor;
};

// The parts of the system the thread works through.
struct MicCaptureDeps {
  std::shared_ptr<platform::AudioHost> host;
  support::Env env = support::Env::process();
  std::shared_ptr<recorder::RecorderConsole> console = recorder::standard_console();
  std::shared_ptr<support::Clock> clock = support::real_clock();
  TrackWriterBody writer = run_track_writer;
};

// The thread's work: the writer's report, or the text of what failed. Exactly one ready answer
// is sent: the failure of any step before the stream runs, or success once it does.
support::Result<TrackWriterReport> run_mic_capture(MicCaptureInputs inputs, const MicCaptureDeps& deps);

// Starts "meeting-mic-capture", which sends run_mic_capture's result on `done` as it ends.
support::ThreadHandle spawn_mic_capture(MicCaptureInputs inputs, MicCaptureDeps deps,
                                        support::Sender<support::Result<TrackSummary>> done);

}  // namespace hesk::meeting
