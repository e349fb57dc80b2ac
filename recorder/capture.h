#pragma once
// One recording's capture thread and the data callback it hands the audio layer.
//
// The thread opens an input stream on the chosen device exactly as the device's default
// configuration says, reports readiness once (the rate, or why it could not open), then waits
// for a stop command. The callback folds each block to mono 32-bit float at the device rate,
// appends it to the shared sample buffer and offers a copy and a loudness level to the chunk and
// level channels without ever waiting on their consumers. At stop the stream is dropped first,
// so the buffer moved into the reply is the whole take.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/input_device.h"
#include "recorder/console.h"
#include "support/base/result.h"
#include "support/runtime/channel.h"
#include "support/sync/mutex.h"
#include "support/time/clock.h"

namespace hesk::recorder {

// Blocks waiting for the recovery tap before further chunks are dropped.
inline constexpr std::size_t kChunkChannelCapacity = 256;
// Levels waiting for the meter before further levels are dropped.
inline constexpr std::size_t kLevelChannelCapacity = 64;
// The longest take the buffer keeps. A key that is never released (or a locked long dictation
// left running) would otherwise grow the buffer until the process runs out of memory and the
// whole take is lost; half an hour is far beyond any dictation and costs about 350 MB at 48 kHz.
// Audio past the limit still reaches the chunk and level channels.
inline constexpr std::chrono::seconds kMaxTakeLength{30 * 60};
// Stopping slower than this is worth a line.
inline constexpr std::chrono::milliseconds kSlowTeardown{100};

struct SampleStore {
  std::vector<float> samples;  // mono, at the device rate, in capture order
  bool limit_reported = false;
};
using SampleBuffer = std::shared_ptr<support::Mutex<SampleStore>>;

SampleBuffer make_sample_buffer();

// The stop reply: the whole take, always mono 32-bit float.
struct CapturedAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;  // Hz, the rate the stream ran at
};

// The stream's rate once it runs, or the text the recorder's start fails with.
using ReadyMessage = support::Result<std::uint32_t>;
// The one command: stop, and reply on this sender.
using StopCommand = support::Sender<CapturedAudio>;
using Chunk = std::vector<float>;

// Moved into the capture thread when it is spawned.
struct CaptureContext {
  support::Sender<ReadyMessage> ready;
  support::Sender<Chunk> chunks;
  support::Sender<float> levels;
  support::Receiver<StopCommand> commands;
  std::shared_ptr<platform::InputDevice> device;
  SampleBuffer buffer;
  std::shared_ptr<support::Clock> clock;
  std::shared_ptr<RecorderConsole> console;
};

// What the data callback shares with the capture thread and the consumers.
struct CaptureSink {
  std::uint16_t channels = 1;
  std::size_t max_samples = 0;  // the buffer keeps no more than this
  SampleBuffer buffer;
  support::Sender<Chunk> chunks;
  support::Sender<float> levels;
  std::shared_ptr<RecorderConsole> console;
};

// Body of the capture thread. Every outcome travels on the context's channels.
void run_recorder_capture(CaptureContext context);

// Interleaved samples folded to mono floats. With more than one channel the block is cut to
// whole frames first and each frame becomes the mean of its samples.
std::vector<float> fold_to_mono(std::span<const float> block, std::uint16_t channels);
std::vector<float> fold_to_mono(std::span<const std::int16_t> block, std::uint16_t channels);
std::vector<float> fold_to_mono(std::span<const std::uint16_t> block, std::uint16_t channels);

// The block's RMS times 9, clamped to 0..1; the meter's scale.
float block_level(std::span<const float> mono);

// The data callback for one sample type.
template <class Sample>
void on_input_data(std::span<const Sample> block, CaptureSink& sink);

// The common tail of on_input_data: buffer, chunk, level. An empty block does nothing.
void push_captured_chunk(std::vector<float> mono, CaptureSink& sink);

// The samples a take may keep at `sample_rate`.
std::size_t max_take_samples(std::uint32_t sample_rate);

}  // namespace hesk::recorder
