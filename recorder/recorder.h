#pragma once
// Start and stop of one microphone recording.
//
// start_recorder chooses the device, spawns the capture thread and waits for it to report the
// stream running. The handle then carries the chunk and level receivers for the recovery tap and
// the level meter; request_recorder_stop asks the thread for the take and gives the channel its
// reply arrives on. The caller bounds its own wait for that reply.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/audio/input_device.h"
#include "recorder/capture.h"
#include "recorder/console.h"
#include "support/base/env.h"
#include "support/base/result.h"
#include "support/base/spawn_thread.h"
#include "support/runtime/channel.h"
#include "support/time/clock.h"

namespace hesk::recorder {

inline constexpr std::string_view kRecordingThreadDied = "recording thread died";

struct RecorderServices {
  std::shared_ptr<platform::AudioHost> host;
  std::shared_ptr<support::Clock> clock = support::real_clock();
  support::Env env = support::Env::process();
  std::shared_ptr<RecorderConsole> console = standard_console();
};

struct RecorderHandle {
  // Present while a capture thread runs and no stop has been requested.
  std::optional<support::Sender<StopCommand>> commands;
  // Second senders of the chunk and level channels, held until the stop so that the consumers
  // end only once both the stream and the handle have let go.
  std::optional<support::Sender<Chunk>> chunk_sender;
  std::optional<support::Sender<float>> level_sender;
  // For the recovery tap and the level meter; the caller takes them.
  std::optional<support::Receiver<Chunk>> chunks;
  std::optional<support::Receiver<float>> levels;
  std::uint32_t sample_rate = 0;  // from the ready message
  std::shared_ptr<support::Clock> clock;
  support::ThreadHandle capture_thread;
};

// Chooses the input device, starts the capture thread and waits, without a time limit, for it
// to report the stream running. Fails with "no input device found", the capture thread's ready
// error, or kRecordingThreadDied when the thread ended without reporting.
support::Result<RecorderHandle> start_recorder(const RecorderServices& services);

// Asks the capture thread for the take. None when there was no thread to stop (never started,
// or stopped already). A receiver does not promise a reply: when the thread is gone it reports
// its channel closed.
std::optional<support::Receiver<CapturedAudio>> request_recorder_stop(RecorderHandle& handle);

}  // namespace hesk::recorder
