/*
 * Records the system's audio output to a track file with two threads: the capture thread polls the
 * loopback stream and pushes mono chunks into a bounded channel, and a writer thread takes them
 * from there. Setup goes folder, stream, file, writer, stream start, and only then is the ready
 * answer a success. A failure up to that point goes to the ready channel and also becomes the
 * result; a later one reaches only the result. The threads share a stop flag and a monitor, which
 * holds the dropped counter.
 */
#include "desktop/meeting/engine/capture/system_audio_capture.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "core/paths/private_folder.h"
#include "desktop/meeting/engine/capture/loopback_stream.h"
#include "desktop/meeting/engine/log_targets.h"
#include "support/log/log.h"

namespace hesk::meeting {

namespace {

// Polls until the stop signal, which is only looked at once no packet is pending.
support::Result<void> capture_loop(SystemAudioCaptureInputs& inputs, OpenLoopback& stream,
                                   support::Sender<CaptureChunk>& chunks, std::atomic<std::uint64_t>& dropped,
                                   support::Clock& clock) {
  // Null when no live feed was asked for.
  auto* live = inputs.live ? &*inputs.live : nullptr;
  const std::uint32_t rate = stream.format.native_rate;
  const auto push = [&](std::vector<float> mono) {
    push_meeting_samples(std::move(mono), rate, *inputs.muted, chunks, dropped, live, MeetingSource::system);
  };
  while (true) {
    auto stop = inputs.stop.try_recv();
    // A receive error other than Closed means no stop has come yet, so polling goes on.
    if (stop || stop.error() == support::RecvError::Closed) return support::ok();
    TRY(drain_loopback_packets(stream, push));
    clock.sleep_for(kLoopbackPollPause);
  }
}

support::Result<TrackWriterReport> capture_system_audio(SystemAudioCaptureInputs& inputs,
                                                        const SystemAudioCaptureDeps& deps) {
  const auto fail_start = [&](std::string error) {
    return std::unexpected(report_capture_start_error(inputs.ready, std::move(error)));
  };
  if (inputs.wav_path.has_parent_path()) {
    const std::error_code error = core::create_private_folders(inputs.wav_path.parent_path());
    if (error) return fail_start(fmt::format("failed to create system audio artifact directory: {}", error.message()));
  }
  auto opened = open_loopback(*deps.host, kSystemAudioMixFormatTexts, "system audio loopback open failed: {}");
  if (!opened) return fail_start(std::move(opened).error());
  OpenLoopback stream = std::move(*opened);
  const LoopbackStreamFormat& format = stream.format;
  support::log::info(kMeetingEngineLog,
                     "[meeting_engine] opened system loopback: monitor of the default PulseAudio sink",
                     {{"native_rate", std::to_string(format.native_rate)},
                      {"native_channels", std::to_string(format.native_channels)},
                      {"block_align", std::to_string(format.block_align)},
                      {"sample_format", std::string(wasapi_sample_format_name(format.sample_format))}});

  auto chunks = support::bounded_channel<CaptureChunk>(kTrackWriterChannelCapacity, deps.clock);
  // The loop below counts into `monitor->dropped`, so there must be a monitor even when the caller
  // gave none.
  auto monitor = inputs.monitor ? inputs.monitor : std::make_shared<TrackWriteMonitor>();
  auto writer_stop = std::make_shared<std::atomic<bool>>(false);
  // Opened before the ready answer, so a file that cannot be created counts as a failed start.
  auto wav = open_track_file(inputs.wav_path, "system");
  if (!wav) return fail_start(std::move(wav).error());
  TrackWriterThread writer = TrackWriterThread::start(
      std::string(kSystemWriterThreadName), deps.writer,
      TrackWriterInputs{std::move(chunks.receiver), inputs.wav_path, std::move(*wav), monitor, writer_stop,
                        static_cast<std::uint32_t>(kTrackSampleRate), "system", deps.clock});
  // The flag is set and the only sender dropped before the join, because the join blocks until the
  // writer has seen that it should end.
  const auto end_writer = [&] {
    writer_stop->store(true);
    chunks.sender = support::Sender<CaptureChunk>();
    return writer.join();
  };

  // The writer is already running here, so it has to be joined before this early return.
  if (auto started = stream.client->start(); !started) {
    (void)end_writer();
    return fail_start(fmt::format("failed to start system audio loopback stream: {}", started.error()));
  }
  (void)inputs.ready.try_send(support::ok());

  // An error is held rather than returned at once, so the stream is stopped and the writer joined
  // on that path too.
  auto captured = capture_loop(inputs, stream, chunks.sender, monitor->dropped, *deps.clock);
  (void)stream.client->stop();
  auto written = end_writer();
  // A writer that panicked outranks a capture error, which in turn outranks whatever the writer
  // itself returned.
  if (!written) return std::unexpected(std::string(kSystemWriterPanicked));
  TRY(captured);
  return std::move(*written);
}

}  // namespace

void run_system_audio_capture(SystemAudioCaptureInputs inputs, const SystemAudioCaptureDeps& deps) {
  auto result = capture_system_audio(inputs, deps);
  support::Sender<support::Result<TrackSummary>> done = std::move(inputs.done);
  // Every other input goes before the result does, so whoever has the result sees them closed.
  { SystemAudioCaptureInputs gone = std::move(inputs); }
  (void)done.try_send(std::move(result));
}

support::ThreadHandle spawn_system_audio_capture(SystemAudioCaptureInputs inputs, SystemAudioCaptureDeps deps) {
  // Captures of a non-mutable lambda are const, so inputs held by value would be copied, leaving a
  // second set of channel ends in the closure. Through the pointer they can be moved out, which
  // also means the body can run only once.
  auto shared = std::make_shared<SystemAudioCaptureInputs>(std::move(inputs));
  return support::spawn_thread(std::string(kSystemAudioCaptureThreadName), [shared, deps = std::move(deps)] {
    run_system_audio_capture(std::move(*shared), deps);
  });
}

}  // namespace hesk::meeting
