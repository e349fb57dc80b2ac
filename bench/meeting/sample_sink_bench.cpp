// One 10 ms chunk of 48 kHz capture through the meeting sample sink: resampled, converted,
// copied to the live transcript and queued for the writer, as the capture threads call it.
// Beside it, the resampling of the same chunk alone. Target: under 20 µs a chunk.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <vector>

#include "bench/common/timed_runs.h"
#include "desktop/meeting/engine/capture/meeting_sample_sink.h"
#include "recorder/resample.h"

namespace {

constexpr std::size_t kChunkFrames = 480;  // 10 ms at 48 kHz

std::vector<float> capture_chunk() {
  std::vector<float> chunk(kChunkFrames);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>((i * 37) % 200) / 200.0f - 0.5f;
  return chunk;
}

void BM_PushMeetingSamples10ms(benchmark::State& state) {
  using namespace hesk::meeting;
  auto writer = support::bounded_channel<CaptureChunk>(kTrackWriterChannelCapacity);
  auto live = support::bounded_channel<LiveAudioChunk>(kLiveAudioChannelCapacity);
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<bool> muted{false};
  const std::vector<float> chunk = capture_chunk();
  std::size_t queued = 0;
  for (auto _ : state) {
    push_meeting_samples(chunk, 48000, muted, writer.sender, dropped, &live.sender, MeetingSource::mic);
    // Empty the queues now and then, off the clock, so every chunk takes the path of a running
    // writer rather than the cheaper drop.
    if (++queued == kTrackWriterChannelCapacity) {
      state.PauseTiming();
      while (writer.receiver.try_recv()) {
      }
      while (live.receiver.try_recv()) {
      }
      queued = 0;
      state.ResumeTiming();
    }
  }
  if (dropped != 0) state.SkipWithError("chunks were dropped");
}
BENCHMARK(BM_PushMeetingSamples10ms)->Unit(benchmark::kMicrosecond);

void BM_ResampleAlone10ms(benchmark::State& state) {
  const std::vector<float> chunk = capture_chunk();
  for (auto _ : state) {
    auto resampled = hesk::recorder::resample_capture_to_16k(chunk, 48000);
    benchmark::DoNotOptimize(resampled);
  }
}
BENCHMARK(BM_ResampleAlone10ms)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const std::optional<bench::Times> measured = bench::run_timed_benchmarks(argc, argv);
  if (!measured) return 1;
  const bench::Times& times = *measured;
  auto push = times.find("BM_PushMeetingSamples10ms");
  auto resample = times.find("BM_ResampleAlone10ms");
  if (push != times.end() && resample != times.end()) {
    std::printf("\none 10 ms chunk of 48 kHz capture:\n");
    std::printf("  through the sink      : %8.2f us  (target: under 20 us) %s\n", push->second,
                push->second < 20.0 ? "OK" : "OVER TARGET");
    std::printf("  resampled alone       : %8.2f us\n", resample->second);
  }
  return 0;
}
