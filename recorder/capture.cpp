/*
 * Runs one take from device configuration to stop reply, with the capture thread and the audio
 * callback meeting in the sample buffer. The capture thread picks a callback by sample format,
 * starts the stream, then blocks on the command channel while the callback folds, stores and
 * forwards blocks. Each failure before the stream runs is sent on the ready channel, because the
 * starter blocks there for an answer. Stopping has a fixed order: pause, drop the stream, then
 * take the samples.
 */
#include "recorder/capture.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "recorder/device_choice.h"
#include "support/base/catch_all.h"

namespace hesk::recorder {
namespace {

// 2^-15: full scale of a signed 16-bit sample.
constexpr float kPcm16Scale = 1.0f / 32768.0f;
// Lifts the RMS onto the meter's scale: 0.05 shows as 0.45, and anything from 1/9 (about 0.11)
// upward reads as full.
constexpr float kLevelGain = 9.0f;

float i16_to_float(std::int16_t x) { return static_cast<float>(x) * kPcm16Scale; }
// Unsigned samples are centred on 32768, and the subtraction is done in int so it can go negative:
// 0 becomes -1.0, 32768 becomes 0.0 and 65535 lands just under 1.0.
float u16_to_float(std::uint16_t x) { return static_cast<float>(static_cast<int>(x) - 32768) * kPcm16Scale; }

// Whole frames of a multi-channel block; trailing samples that do not fill a frame are dropped.
template <class Sample, class FoldFrame>
std::vector<float> fold_frames(std::span<const Sample> block, std::uint16_t channels, FoldFrame fold) {
  // The callers handle channel counts of 0 and 1 themselves, so the divisor is at least 2. Seven
  // stereo samples give three frames.
  const std::size_t frames = block.size() / channels;
  std::vector<float> mono;
  mono.reserve(frames);
  for (std::size_t f = 0; f < frames; ++f) mono.push_back(fold(block.subspan(f * channels, channels)));
  return mono;
}

template <class Sample, class Convert>
std::vector<float> convert_each(std::span<const Sample> block, Convert convert) {
  std::vector<float> mono;
  mono.reserve(block.size());
  for (Sample x : block) mono.push_back(convert(x));
  return mono;
}

// Runs as the stream's error callback, so a throw from formatting or writing is caught here
// instead of reaching the audio layer.
void write_stream_error(RecorderConsole& console, const platform::StreamError& error) {
  (void)support::run_catching([&] { console.err(fmt::format("[rec] stream error: {}\n", error.text)); });
}

// The data callback for the stream's format: folds each block into the shared sink. Nothing may
// escape into the audio layer's thread.
template <class Sample>
platform::InputDataCallback data_callback(std::shared_ptr<CaptureSink> sink) {
  return platform::InputDataFn<Sample>([sink = std::move(sink)](std::span<const Sample> block) {
    (void)support::run_catching([&] { on_input_data<Sample>(block, *sink); });
  });
}

}  // namespace

SampleBuffer make_sample_buffer() { return std::make_shared<support::Mutex<SampleStore>>(); }

// Widened before multiplying. At 48000 Hz the result is 48000 * 1800 = 86,400,000 samples, one
// float each because the buffer is mono.
std::size_t max_take_samples(std::uint32_t sample_rate) {
  return static_cast<std::size_t>(sample_rate) * static_cast<std::size_t>(kMaxTakeLength.count());
}

std::vector<float> fold_to_mono(std::span<const float> block, std::uint16_t channels) {
  // A count of 0 is treated as mono, which also keeps fold_frames from dividing by zero.
  if (channels <= 1) return {block.begin(), block.end()};
  return fold_frames(block, channels, [channels](std::span<const float> frame) {
    float sum = 0.0f;
    for (float x : frame) sum += x;
    return sum / static_cast<float>(channels);
  });
}

std::vector<float> fold_to_mono(std::span<const std::int16_t> block, std::uint16_t channels) {
  if (channels <= 1) return convert_each(block, i16_to_float);
  return fold_frames(block, channels, [channels](std::span<const std::int16_t> frame) {
    // Summed as integers and scaled once at the end: the frame {16384, -8192} sums to 8192,
    // averages to 4096 and yields 0.125.
    std::int64_t sum = 0;
    for (std::int16_t x : frame) sum += x;
    return static_cast<float>(sum) / static_cast<float>(channels) * kPcm16Scale;
  });
}

std::vector<float> fold_to_mono(std::span<const std::uint16_t> block, std::uint16_t channels) {
  if (channels <= 1) return convert_each(block, u16_to_float);
  return fold_frames(block, channels, [channels](std::span<const std::uint16_t> frame) {
    float sum = 0.0f;
    // Each sample is centred before it is added, so the mean is already signed: {32768, 49152}
    // becomes 0.0 and 0.5, giving 0.25.
    for (std::uint16_t x : frame) sum += u16_to_float(x);
    return sum / static_cast<float>(channels);
  });
}

// The argument order of the max below matters: comparing 0.0f with NaN is false, so max returns
// its first argument, 0.0f.
float block_level(std::span<const float> mono) {
  if (mono.empty()) return 0.0f;
  float sum_of_squares = 0.0f;
  for (float x : mono) sum_of_squares += x * x;
  const float rms = std::sqrt(sum_of_squares / static_cast<float>(mono.size()));
  // Written so that a NaN block reads as silence rather than reaching the meter.
  return std::min(1.0f, std::max(0.0f, rms * kLevelGain));
}

template <class Sample>
void on_input_data(std::span<const Sample> block, CaptureSink& sink) {
  push_captured_chunk(fold_to_mono(block, sink.channels), sink);
}

// The template body lives in this file, so other files can link only to the types instantiated
// here. A new sample type needs a line here, a fold_to_mono overload and a case in
// run_recorder_capture.
template void on_input_data<float>(std::span<const float>, CaptureSink&);
template void on_input_data<std::int16_t>(std::span<const std::int16_t>, CaptureSink&);
template void on_input_data<std::uint16_t>(std::span<const std::uint16_t>, CaptureSink&);

void push_captured_chunk(std::vector<float> mono, CaptureSink& sink) {
  if (mono.empty()) return;
  bool limit_reached_now = false;
  {
    // The lock covers the append and the limit flag only; the limit message, the level and the
    // sends wait until it is released.
    support::MutexGuard<SampleStore> store = sink.buffer->lock();
    if (store.poisoned()) sink.console->err("[rec] recovered poisoned audio buffer lock in callback\n");
    std::vector<float>& samples = store->samples;
    // The comparison keeps the unsigned subtraction from wrapping. With a limit of 100, 90 stored
    // and 30 arriving, room is 10, so 10 samples are kept and 20 are left out of the recording.
    const std::size_t room = sink.max_samples > samples.size() ? sink.max_samples - samples.size() : 0;
    const std::size_t kept = std::min(room, mono.size());
    // With capacity 60, 70 samples needed and a limit of 100, this reserves min(100, max(70, 120))
    // = 100.
    if (samples.size() + kept > samples.capacity()) {
      // Grow geometrically, but never past the limit, so a long take does not reserve twice it.
      samples.reserve(std::min(sink.max_samples, std::max(samples.size() + kept, samples.capacity() * 2)));
    }
    samples.insert(samples.end(), mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(kept));
    // The flag lives in the store, so the message appears once per buffer however many blocks
    // overflow. A block that exactly fills the buffer does not set it.
    if (kept < mono.size() && !store->limit_reported) {
      store->limit_reported = true;
      limit_reached_now = true;
    }
  }
  if (limit_reached_now) {
    sink.console->err(
        fmt::format("[rec] take reached {} s; later audio is not kept in the recording\n", kMaxTakeLength.count()));
  }
  // Must be computed before mono is moved into the chunk channel. It covers the whole block,
  // including samples the buffer had no room for.
  const float level = block_level(mono);
  (void)sink.chunks.try_send(std::move(mono));
  (void)sink.levels.try_send(level);
}

void run_recorder_capture(CaptureContext context) {
  RecorderConsole& console = *context.console;
  const std::string device_name = device_name_or_unknown(*context.device);

  support::Result<platform::InputConfig> config = context.device->default_input_config();
  if (!config) {
    (void)context.ready.send(std::unexpected(fmt::format("no default input config: {}", config.error())));
    return;
  }
  const std::uint16_t channels = config->channels;
  const std::uint32_t sample_rate = config->sample_rate;
  const std::string_view format_name = platform::sample_format_name(config->format);

  // The chunk and level senders are moved, not copied: a copy left in the context would outlive
  // the stream. The buffer and console stay shared because this thread uses them again after the
  // stop.
  auto sink =
      std::make_shared<CaptureSink>(CaptureSink{channels, max_take_samples(sample_rate), context.buffer,
                                                std::move(context.chunks), std::move(context.levels), context.console});
  platform::InputDataCallback on_data;
  switch (config->format) {
    case platform::SampleFormat::F32: on_data = data_callback<float>(sink); break;
    case platform::SampleFormat::I16: on_data = data_callback<std::int16_t>(sink); break;
    case platform::SampleFormat::U16: on_data = data_callback<std::uint16_t>(sink); break;
    default:
      (void)context.ready.send(
          std::unexpected(fmt::format("unsupported sample format {} \u2014 expected f32/i16/u16", format_name)));
      return;
  }
  // From here only the stream's callbacks hold the sink, so the chunk and level channels end
  // when the stream is dropped.
  sink.reset();

  support::Result<std::unique_ptr<platform::InputStream>> built = context.device->build_input_stream(
      *config, std::move(on_data),
      [console = context.console](const platform::StreamError& error) { write_stream_error(*console, error); });
  if (!built) {
    (void)context.ready.send(std::unexpected(fmt::format("failed to open audio stream: {} (config: {}ch @ {} Hz, {})",
                                                         built.error(), channels, sample_rate, format_name)));
    return;
  }
  std::unique_ptr<platform::InputStream> stream = std::move(*built);

  if (support::Result<void> played = stream->play(); !played) {
    // Dropped before the start hears of the failure, so a retry never meets this stream.
    stream.reset();
    (void)context.ready.send(std::unexpected(fmt::format("failed to start stream: {}", played.error())));
    return;
  }

  (void)context.ready.send(sample_rate);
  // Printed after the ready message, so a slow console does not hold up the starter.
  console.out(fmt::format("[rec] opened input '{}' at {}Hz {}\n", device_name, sample_rate, format_name));

  // The thread sleeps here for the whole take while the stream's callback fills the buffer.
  std::expected<StopCommand, support::RecvError> command = context.commands.recv();
  if (!command) {
    // The handle went away without asking for the take.
    stream.reset();
    return;
  }

  const support::SteadyTime teardown_start = context.clock->now();
  // A failed pause is only reported, since the drop that follows happens either way.
  if (support::Result<void> paused = stream->pause(); !paused) {
    console.err(fmt::format("[rec] failed to pause input stream before drop: {}\n", paused.error()));
  }
  stream.reset();
  const auto teardown = context.clock->now() - teardown_start;
  if (teardown >= kSlowTeardown) {
    console.err(fmt::format("[rec] input stream teardown took {}ms\n",
                            std::chrono::duration_cast<std::chrono::milliseconds>(teardown).count()));
  }

  CapturedAudio take;
  take.sample_rate = sample_rate;
  {
    support::MutexGuard<SampleStore> store = context.buffer->lock();
    if (store.poisoned()) console.err("[rec] recovered poisoned audio buffer lock while stopping\n");
    // The stream is gone, so nothing appends any more: the take leaves the buffer instead of
    // being copied out of it.
    take.samples = std::move(store->samples);
    // A vector that was move-assigned from is valid but unspecified, so it is emptied explicitly.
    store->samples = {};
  }
  (void)command->send(std::move(take));
}

}  // namespace hesk::recorder
