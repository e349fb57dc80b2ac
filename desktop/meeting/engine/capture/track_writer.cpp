#include "desktop/meeting/engine/capture/track_writer.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "desktop/meeting/model/track_wav_repair.h"

namespace hesk::meeting {

support::Result<TrackWavWriter> open_track_file(const std::filesystem::path& path, std::string_view label) {
  TRY_ASSIGN(TrackWavWriter writer, create_track_wav_writer(path, label));
  if (auto flushed = writer.flush(); !flushed) {
    (void)writer.finalize();
    // Only a file of ours goes: whatever else was placed there stays as it is.
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) std::filesystem::remove(path, ec);
    return std::unexpected(fmt::format("failed to initialize {} WAV writer: {}", label, flushed.error()));
  }
  return writer;
}

support::Result<void> append_track_chunk(TrackWavWriter& writer, const CaptureChunk& chunk, std::string_view label,
                                         TrackWriteProgress& progress) {
  for (std::int16_t sample : chunk) {
    if (auto written = writer.write_sample(sample); !written) {
      return std::unexpected(fmt::format("failed to write {} sample: {}", label, written.error()));
    }
    ++progress.samples_written;
    // -32768 has no positive twin; it counts as full scale so the peak stays within 1.0.
    const int magnitude = sample == -32768 ? 32767 : std::abs(static_cast<int>(sample));
    if (magnitude > progress.peak) progress.peak = static_cast<std::uint16_t>(magnitude);
  }
  return support::ok();
}

void TrackWriteMonitor::fail(std::string error) {
  {
    auto slot = error_.lock();
    if (slot->has_value()) return;
    *slot = std::move(error);
  }
  if (on_failure_) on_failure_();
}

std::optional<std::string> TrackWriteMonitor::error() const { return *error_.lock(); }

namespace {

// The samples a file whose writing broke off holds: every whole sample after the header.
std::uint64_t samples_on_disk(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size < kTrackWavHeaderBytes) return 0;
  return (size - kTrackWavHeaderBytes) / 2;
}

support::Result<TrackWriterReport> finish_track(TrackWriterInputs& inputs, TrackWriteProgress progress,
                                                bool write_failed) {
  if (auto finalized = inputs.writer.finalize(); !finalized && !write_failed) {
    return std::unexpected(fmt::format("failed to finalize {} WAV: {}", inputs.label, finalized.error()));
  }
  if (write_failed) {
    // What reached the disk is kept: the header is made to match it, and a file too short for
    // a header holds nothing to keep.
    progress.samples_written = samples_on_disk(inputs.path);
    if (progress.samples_written > 0) TRY(repair_wav_header(inputs.path));
  } else {
    TRY(repair_wav_header(inputs.path));
  }
  fsync_file(inputs.path);
  TrackWriterReport report;
  report.path = inputs.path;
  report.samples_written = progress.samples_written;
  report.dropped_chunks = inputs.monitor->dropped.load();
  report.duration_ms = track_duration_ms(progress.samples_written);
  report.native_rate = inputs.native_rate;
  report.peak = static_cast<float>(progress.peak) / 32767.0f;
  return report;
}

}  // namespace

support::Result<TrackWriterReport> run_track_writer(TrackWriterInputs inputs) {
  TrackWriteProgress progress;
  TrackWriteMonitor& monitor = *inputs.monitor;
  bool failed = false;
  // After a write error nothing more is written; the chunks still arriving are counted as lost.
  auto take = [&](const CaptureChunk& chunk) {
    if (failed) {
      monitor.dropped.fetch_add(1);
      return;
    }
    auto appended = append_track_chunk(inputs.writer, chunk, inputs.label, progress);
    monitor.samples_written.store(progress.samples_written);
    if (!appended) {
      failed = true;
      monitor.fail(std::move(appended).error());
    }
  };
  while (true) {
    if (inputs.stop->load()) {
      while (auto chunk = inputs.chunks.try_recv()) take(*chunk);
      break;
    }
    auto chunk = inputs.chunks.recv_until(inputs.clock->now() + kTrackWriterPoll);
    if (chunk) {
      take(*chunk);
      continue;
    }
    if (chunk.error() == support::RecvError::Closed) break;
    // A time-out: the stop flag is looked at again at the top of the loop.
  }
  return finish_track(inputs, progress, failed);
}

TrackWriterThread TrackWriterThread::start(std::string name, const TrackWriterBody& body, TrackWriterInputs inputs) {
  TrackWriterThread started;
  started.slot_ = std::make_shared<Slot>();
  auto shared_inputs = std::make_shared<TrackWriterInputs>(std::move(inputs));
  started.thread_ = support::spawn_thread(
      std::move(name), [body, shared_inputs, slot = started.slot_] { slot->result = body(std::move(*shared_inputs)); });
  return started;
}

std::optional<support::Result<TrackWriterReport>> TrackWriterThread::join() {
  if (!thread_.joinable() || !thread_.join()) return std::nullopt;
  return std::move(slot_->result);
}

}  // namespace hesk::meeting
