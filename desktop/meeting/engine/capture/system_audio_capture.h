#pragma once
// The meeting's system-audio track: the thread that reads back what the default output plays
// through a polled loopback stream, decodes every packet to mono at the device rate and feeds
// the track sink. It answers "ready" once (success, or the text of the first opening failure)
// and its result once, on the done channel, as it ends.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "desktop/meeting/engine/capture/capture_channels.h"
#include "desktop/meeting/engine/capture/track_writer.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "platform/audio/loopback_capture.h"
#include "support/base/spawn_thread.h"
#include "support/runtime/channel.h"
#include "support/time/clock.h"

namespace hesk::meeting {

inline constexpr std::string_view kSystemAudioCaptureThreadName = "meeting-system-audio-capture";
inline constexpr std::string_view kSystemWriterPanicked = "system audio writer thread panicked";
// The pause of the polling loop when no packet is pending.
inline constexpr support::Duration kLoopbackPollPause = std::chrono::milliseconds(10);

struct SystemAudioCaptureInputs {
  // A message, or the sender's drop, ends the capture once no packet is pending.
  support::Receiver<Signal> stop;
  support::Sender<CaptureReady> ready;
  support::Sender<support::Result<TrackSummary>> done;
  std::optional<support::Sender<LiveAudioChunk>> live;
  std::filesystem::path wav_path;
  std::shared_ptr<std::atomic<bool>> muted;
  // Where the writer shows its progress and first error; a fresh one when none is given.
  std::shared_ptr<TrackWriteMonitor> monitor;
};

struct SystemAudioCaptureDeps {
  std::shared_ptr<platform::LoopbackHost> host;
  std::shared_ptr<support::Clock> clock = support::real_clock();
  TrackWriterBody writer = run_track_writer;
};

// The thread body: one ready answer, then one result on `done`.
void run_system_audio_capture(SystemAudioCaptureInputs inputs, const SystemAudioCaptureDeps& deps);

// Starts "meeting-system-audio-capture" running run_system_audio_capture.
support::ThreadHandle spawn_system_audio_capture(SystemAudioCaptureInputs inputs, SystemAudioCaptureDeps deps);

}  // namespace hesk::meeting
