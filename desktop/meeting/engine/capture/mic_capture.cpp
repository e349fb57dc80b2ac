/*
 * Records the microphone into a track file with three parties: the audio callback mixes each block
 * to mono and queues it, a writer thread takes the chunks from the queue, and the capture thread
 * sets both up, waits for the stop and tears them down. They share the mute flag, the monitor with
 * its drop count and the bounded queue. The writer ends only once both queue senders are gone, the
 * callback's and the capture thread's, so every path that joins it must release the stream and the
 * local sender first.
 */
#include "desktop/meeting/engine/capture/mic_capture.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>
#include <vector>

#include "core/paths/private_folder.h"
#include "desktop/meeting/engine/capture/mic_mixdown.h"
#include "desktop/meeting/engine/log_targets.h"
#include "recorder/device_choice.h"
#include "support/log/log.h"

namespace hesk::meeting {

namespace {

// What the audio callback holds: its own sender of the writer queue (released with the stream)
// and shares of what the capture thread owns.
struct MicCallbackState {
  support::Sender<CaptureChunk> writer;
  std::optional<support::Sender<LiveAudioChunk>> live;
  std::shared_ptr<std::atomic<bool>> muted;
  std::shared_ptr<TrackWriteMonitor> monitor;
  // The device's own rate; push_meeting_samples resamples from it to the track's.
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;

  // Reads the mute flag anew for each block, so a change takes effect with the next one. Without a
  // live transcript the pointer is null and only the writer gets the chunk.
  void push(std::vector<float> mono) {
    push_meeting_samples(std::move(mono), rate, *muted, writer, monitor->dropped, live ? &*live : nullptr,
                         MeetingSource::mic);
  }
};

template <class Sample, class Mixdown>
platform::InputDataCallback mic_data_callback(std::shared_ptr<MicCallbackState> state, Mixdown mixdown) {
  // The mixdown returns a new vector, so nothing keeps the device's block after the call. The
  // lambda's share of the state keeps it alive as long as the callback exists.
  return platform::InputDataFn<Sample>(
      [state, mixdown](std::span<const Sample> block) { state->push(mixdown(block, state->channels)); });
}

// The callback for the device's format; none for a format streams do not carry.
std::optional<platform::InputDataCallback> mic_callback_for(platform::SampleFormat format,
                                                            std::shared_ptr<MicCallbackState> state) {
  // The mixdown must match the sample type of the callback, so the two are chosen together here.
  switch (format) {
    case platform::SampleFormat::F32: return mic_data_callback<float>(std::move(state), mic_mono_from_f32);
    case platform::SampleFormat::I16: return mic_data_callback<std::int16_t>(std::move(state), mic_mono_from_i16);
    case platform::SampleFormat::U16: return mic_data_callback<std::uint16_t>(std::move(state), mic_mono_from_u16);
    default: return std::nullopt;
  }
}

void log_mic_stream_error(const platform::StreamError& error) {
  support::log::warn(kMeetingEngineLog, "[meeting_engine] mic stream error", {{"error", error.text}});
}

// Steps up to the running stream; a failure is the text the ready answer and the result carry.
struct RunningMic {
  std::unique_ptr<platform::InputStream> stream;
  TrackWriterThread writer;
  support::Sender<CaptureChunk> sender;
  std::shared_ptr<std::atomic<bool>> writer_stop;
};

// Goes from what is cheap to undo to what is not: folder, device, file, stream, writer thread, and
// playing last. Until the writer starts, a failure can simply return, because there is no thread
// to join.
support::Result<RunningMic> open_mic(MicCaptureInputs& inputs, const MicCaptureDeps& deps) {
  if (inputs.wav_path.has_parent_path()) {
    const std::error_code error = core::create_private_folders(inputs.wav_path.parent_path());
    if (error) return std::unexpected(fmt::format("failed to create mic artifact directory: {}", error.message()));
  }
  TRY_ASSIGN(auto device, recorder::choose_input_device(*deps.host, deps.env, *deps.console));
  const std::string name = recorder::device_name_or_unknown(*device);
  auto config = device->default_input_config();
  if (!config) return std::unexpected(fmt::format("no default input config: {}", config.error()));
  support::log::info(kMeetingEngineLog, "[meeting_engine] opened mic input",
                     {{"input_device", name},
                      {"native_rate", std::to_string(config->sample_rate)},
                      {"native_channels", std::to_string(config->channels)},
                      {"sample_format", std::string(platform::sample_format_name(config->format))}});

  auto chunks = support::bounded_channel<CaptureChunk>(kTrackWriterChannelCapacity, deps.clock);
  // A caller may leave the monitor out; a private one then takes its place, as the callback uses
  // it without a null check.
  auto monitor = inputs.monitor ? inputs.monitor : std::make_shared<TrackWriteMonitor>();
  auto writer_stop = std::make_shared<std::atomic<bool>>(false);
  // Opened before the stream is built, so a path that cannot be written fails without the device
  // stream being set up.
  TRY_ASSIGN(auto wav, open_track_file(inputs.wav_path, "mic"));

  auto state = std::make_shared<MicCallbackState>(
      MicCallbackState{chunks.sender, inputs.live, inputs.muted, monitor, config->sample_rate, config->channels});
  const std::string_view format_name = platform::sample_format_name(config->format);
  // Moving the state in leaves the callback as its owner, so destroying the stream also drops the
  // queue sender inside it.
  auto callback = mic_callback_for(config->format, std::move(state));
  if (!callback) {
    return std::unexpected(
        fmt::format("failed to build mic input stream ({}): {}", format_name, kUnsupportedStreamConfig));
  }
  auto stream = device->build_input_stream(*config, std::move(*callback), log_mic_stream_error);
  if (!stream) {
    return std::unexpected(fmt::format("failed to build mic input stream ({}): {}", format_name, stream.error()));
  }

  // The sender is moved, not copied, out of the channel pair. A copy left behind in chunks would
  // keep the queue open while a failed start joins the writer below.
  RunningMic running{std::move(*stream), {}, std::move(chunks.sender), writer_stop};
  // Started before play, so the queue already has a reader when the first block arrives.
  running.writer =
      TrackWriterThread::start(std::string(kMicWriterThreadName), deps.writer,
                               TrackWriterInputs{std::move(chunks.receiver), inputs.wav_path, std::move(wav), monitor,
                                                 writer_stop, config->sample_rate, "mic", deps.clock});
  if (auto played = running.stream->play(); !played) {
    // The writer only ends once every sender is gone: this thread's, then the callback's.
    running.sender = support::Sender<CaptureChunk>();
    // Must come before the join: the callback's sender would otherwise keep the writer waiting for
    // more chunks.
    running.stream.reset();
    (void)running.writer.join();
    return std::unexpected(fmt::format("failed to start mic input stream: {}", played.error()));
  }
  return running;
}

}  // namespace

// Blocks its thread for the whole recording. Ready is answered only once the stream plays, and the
// result of the stop wait is ignored, so a closed stop channel ends the recording just as a
// message does.
support::Result<TrackWriterReport> run_mic_capture(MicCaptureInputs inputs, const MicCaptureDeps& deps) {
  auto opened = open_mic(inputs, deps);
  if (!opened) return std::unexpected(report_capture_start_error(inputs.ready, std::move(opened).error()));
  RunningMic running = std::move(*opened);
  (void)inputs.ready.try_send(support::ok());

  (void)inputs.stop.recv();

  // This order leaves no callback running and no sender alive by the time the writer is joined.
  if (auto paused = running.stream->pause(); !paused) {
    support::log::warn(kMeetingEngineLog, "[meeting_engine] failed to pause mic stream during teardown",
                       {{"error", paused.error()}});
  }
  running.writer_stop->store(true);
  running.stream.reset();
  running.sender = support::Sender<CaptureChunk>();
  auto written = running.writer.join();
  // The join has no value when the writer thread broke off; otherwise the writer's own outcome is
  // passed on.
  if (!written) return std::unexpected(std::string(kMicWriterPanicked));
  return std::move(*written);
}

support::ThreadHandle spawn_mic_capture(MicCaptureInputs inputs, MicCaptureDeps deps,
                                        support::Sender<support::Result<TrackSummary>> done) {
  // Behind a pointer, the inputs are not copied if the closure is. Moving them into the by-value
  // parameter of run_mic_capture lets them end with that call.
  auto shared = std::make_shared<MicCaptureInputs>(std::move(inputs));
  return support::spawn_thread(std::string(kMicCaptureThreadName), [shared, deps = std::move(deps), done]() mutable {
    // The inputs are gone (the ready sender with them) before the
    // result is sent.
    auto result = run_mic_capture(std::move(*shared), deps);
    (void)done.try_send(std::move(result));
  });
}

}  // namespace hesk::meeting
