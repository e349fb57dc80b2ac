#pragma once
// For the capture tests: reading back a track file, and the queues and shares a capture thread
// hands its writer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "desktop/meeting/engine/capture/track_writer.h"
#include "desktop/meeting/model/track_wav_reader.h"
#include "support/time/manual_clock.h"

namespace hesk::meeting::testing {

// A bounded real wait for what another thread makes true (a guard, never reached when it works).
inline bool wait_until(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Every sample of a 16 kHz mono track file; fails the test when the file is not one.
inline std::vector<std::int16_t> read_track_samples(const std::filesystem::path& path) {
  std::vector<std::int16_t> samples;
  auto reader = open_track_wav_reader(path);
  EXPECT_TRUE(reader) << (reader ? "" : reader.error());
  if (!reader) return samples;
  EXPECT_EQ(reader->spec().sample_rate, 16000u);
  EXPECT_EQ(reader->spec().channels, 1u);
  while (true) {
    auto sample = read_track_sample(*reader, "test");
    EXPECT_TRUE(sample) << (sample ? "" : sample.error());
    if (!sample || !*sample) break;
    samples.push_back(**sample);
  }
  return samples;
}

// What a capture thread makes before it starts its writer.
struct WriterQueue {
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  support::Channel<CaptureChunk> chunks = support::bounded_channel<CaptureChunk>(kTrackWriterChannelCapacity, clock);
  std::shared_ptr<TrackWriteMonitor> monitor = std::make_shared<TrackWriteMonitor>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

  TrackWriterInputs inputs(const std::filesystem::path& path, std::string label = "mic") {
    auto writer = create_track_wav_writer(path, label);
    EXPECT_TRUE(writer) << (writer ? "" : writer.error());
    return TrackWriterInputs{chunks.receiver, path, std::move(*writer), monitor, stop, 48000, label, clock};
  }
};

}  // namespace hesk::meeting::testing
