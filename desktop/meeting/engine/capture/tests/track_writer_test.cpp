// The track writer: what reaches the file, the report, a stalled writer and a failing disk.
#include "desktop/meeting/engine/capture/track_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/engine/capture/tests/capture_fixtures.h"
#include "desktop/meeting/engine/tests/small_disk.h"
#include "support/base/panic.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::meeting {
namespace {

using testing::read_track_samples;
using testing::WriterQueue;

// Queues `chunks`, then stops the writer as a capture thread does (flag, then the sender goes).
support::Result<TrackWriterReport> write_and_stop(WriterQueue& queue, const std::filesystem::path& path,
                                                  const std::vector<CaptureChunk>& chunks) {
  TrackWriterInputs inputs = queue.inputs(path);
  for (const CaptureChunk& chunk : chunks) EXPECT_TRUE(queue.chunks.sender.try_send(chunk));
  queue.stop->store(true);
  queue.chunks.sender = support::Sender<CaptureChunk>();
  queue.chunks.receiver = support::Receiver<CaptureChunk>();
  return run_track_writer(std::move(inputs));
}

TEST(TrackWriter, ReportCountsSamplesDurationAndPeak) {
  struct Case {
    const char* name;
    std::vector<CaptureChunk> chunks;
    std::uint64_t samples;
    std::uint64_t duration_ms;
    float peak;
  };
  const std::vector<Case> cases = {
      {"no chunk", {}, 0, 0, 0.0f},
      {"negative full scale", {{0, -32768, 5}}, 3, 0, 1.0f},
      {"positive full scale", {{32767}}, 1, 0, 1.0f},
      {"one second", {CaptureChunk(16000, 100)}, 16000, 1000, 100.0f / 32767.0f},
      {"a sample short", {CaptureChunk(15000, -7), CaptureChunk(999, 3)}, 15999, 999, 7.0f / 32767.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::testing::TempFolder dir;
    WriterQueue queue;
    const auto path = dir.path() / "mic.wav";
    auto report = write_and_stop(queue, path, c.chunks);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->path, path);
    EXPECT_EQ(report->samples_written, c.samples);
    EXPECT_EQ(report->duration_ms, c.duration_ms);
    EXPECT_FLOAT_EQ(report->peak, c.peak);
    EXPECT_EQ(report->native_rate, 48000u);
    EXPECT_EQ(report->dropped_chunks, 0u);
    std::vector<std::int16_t> expected;
    for (const CaptureChunk& chunk : c.chunks) expected.insert(expected.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(read_track_samples(path), expected);
    EXPECT_EQ(std::filesystem::file_size(path), kTrackWavHeaderBytes + 2 * expected.size());
  }
}

TEST(TrackWriter, StalledWriterLosesWhatItsQueueCannotHoldAndWritesTheRest) {
  core::testing::TempFolder dir;
  WriterQueue queue;
  const auto path = dir.path() / "system.wav";
  TrackWriterInputs inputs = queue.inputs(path, "system");
  std::atomic<bool> muted{false};
  // Offered while no writer runs: 10 ms chunks at 16 kHz, each sample its chunk's number.
  for (int i = 0; i < 600; ++i) {
    push_meeting_samples(std::vector<float>(160, static_cast<float>(i) / 1000.0f), 16000, muted, queue.chunks.sender,
                         queue.monitor->dropped, nullptr, MeetingSource::system);
  }
  EXPECT_EQ(queue.monitor->dropped.load(), 88u);
  TrackWriterThread writer =
      TrackWriterThread::start("meeting-system-audio-writer", run_track_writer, std::move(inputs));
  // A stop with all 512 still queued: the writer drains them before it finalises.
  queue.stop->store(true);
  queue.chunks.sender = support::Sender<CaptureChunk>();
  auto report = writer.join();
  ASSERT_TRUE(report);
  ASSERT_TRUE(*report) << report->error();
  EXPECT_EQ((*report)->samples_written, 512u * 160u);
  EXPECT_EQ((*report)->dropped_chunks, 88u);
  EXPECT_EQ((*report)->duration_ms, 5120u);
  const std::vector<std::int16_t> samples = read_track_samples(path);
  ASSERT_EQ(samples.size(), 512u * 160u);
  // The first 512 chunks in order; the last 88 were the ones lost.
  EXPECT_EQ(samples.front(), 0);
  EXPECT_EQ(samples.back(), meeting_sample_to_i16(511.0f / 1000.0f));
}

TEST(TrackWriter, StopFlagAloneEndsAnIdleWriterAtItsNextPoll) {
  core::testing::TempFolder dir;
  WriterQueue queue;
  const auto path = dir.path() / "mic.wav";
  TrackWriterThread writer = TrackWriterThread::start("meeting-mic-writer", run_track_writer, queue.inputs(path));
  ASSERT_TRUE(queue.chunks.sender.try_send(CaptureChunk{1, 2, 3}));
  ASSERT_TRUE(queue.clock->wait_for_waiters(1, std::chrono::seconds(10)));
  queue.stop->store(true);
  // The sender is kept: only the end of the 100 ms wait lets the writer see the flag.
  queue.clock->advance(kTrackWriterPoll);
  auto report = writer.join();
  ASSERT_TRUE(report && *report);
  EXPECT_EQ((*report)->samples_written, 3u);
  EXPECT_EQ(read_track_samples(path), (std::vector<std::int16_t>{1, 2, 3}));
}

TEST(TrackWriter, AWriteErrorIsShownAtOnceAndLaterChunksCountAsDropped) {
  WriterQueue queue;
  // The device takes the file's creation but refuses every byte written out: the 8 KiB buffer
  // fills in the middle of the first chunk. Nothing reached it, so the report holds nothing.
  auto report = write_and_stop(queue, "/dev/full", {CaptureChunk(10000, 1), CaptureChunk(160, 2)});
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->samples_written, 0u);
  EXPECT_EQ(queue.monitor->error(), "failed to write mic sample: No space left on device");
  EXPECT_EQ(report->dropped_chunks, 1u) << "the chunk after the failure";
}

TEST(TrackWriter, ATrackFileWhoseHeaderCannotBeWrittenIsRefusedAtOnce) {
  const std::filesystem::path device = "/dev/full";
  const std::filesystem::perms rights = std::filesystem::status(device).permissions();
  auto refused = open_track_file(device, "mic");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "failed to initialize mic WAV writer: No space left on device");
  EXPECT_TRUE(std::filesystem::is_character_file(device)) << "only a file of the track's own is removed";
  EXPECT_EQ(std::filesystem::status(device).permissions(), rights) << "a device keeps the rights the system gave it";

  core::testing::TempFolder dir;
  auto opened = open_track_file(dir.path() / "mic.wav", "mic");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "mic.wav"), kTrackWavHeaderBytes) << "the header is on the disk";
}

TEST(TrackWriter, AFullDiskKeepsWhatReachedItWithAMatchingHeader) {
  core::testing::TempFolder dir;
  testing::SmallDisk disk(dir.path() / "small", 64 * 1024);
  if (!disk.ok()) GTEST_SKIP() << disk.why_not();
  std::atomic<int> told{0};
  WriterQueue queue;
  queue.monitor = std::make_shared<TrackWriteMonitor>([&] { told.fetch_add(1); });
  const auto path = disk.folder() / "mic.wav";
  TrackWriterThread writer = TrackWriterThread::start("meeting-mic-writer", run_track_writer, queue.inputs(path));
  // Ten seconds of audio, five times what the disk holds.
  for (int i = 0; i < 10; ++i) {
    while (!queue.chunks.sender.try_send(CaptureChunk(16000, static_cast<std::int16_t>(100 + i)))) {
      std::this_thread::yield();
    }
  }
  // Told while the capture still runs, before any stop.
  ASSERT_TRUE(testing::wait_until([&] { return queue.monitor->error().has_value(); }));
  EXPECT_EQ(queue.monitor->error(), "failed to write mic sample: No space left on device");
  EXPECT_GT(queue.monitor->samples_written.load(), 0u);

  queue.stop->store(true);
  queue.chunks.sender = support::Sender<CaptureChunk>();
  auto report = writer.join();
  ASSERT_TRUE(report && *report) << (report && !*report ? report->error() : "panicked");
  EXPECT_EQ(told.load(), 1);
  const std::uintmax_t size = std::filesystem::file_size(path);
  EXPECT_GT(size, 44u);
  EXPECT_EQ((*report)->samples_written, (size - 44) / 2);
  EXPECT_GT((*report)->dropped_chunks, 0u);
  // The header is whole and every sample in the file reads back in order.
  const std::vector<std::int16_t> samples = read_track_samples(path);
  ASSERT_EQ(samples.size(), (*report)->samples_written);
  EXPECT_EQ(samples.front(), 100);
  for (std::size_t i = 1; i < samples.size(); ++i) ASSERT_GE(samples[i], samples[i - 1]) << "at " << i;
}

TEST(TrackWriter, PanickingBodyIsSeenThroughTheJoin) {
  core::testing::TempFolder dir;
  WriterQueue queue;
  TrackWriterThread writer = TrackWriterThread::start(
      "meeting-mic-writer",
      [](TrackWriterInputs) -> support::Result<TrackWriterReport> { support::panic("disk gone"); },
      queue.inputs(dir.path() / "mic.wav"));
  EXPECT_FALSE(writer.join().has_value());
}

}  // namespace
}  // namespace hesk::meeting
