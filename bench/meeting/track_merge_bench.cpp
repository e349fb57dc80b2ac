// The merge at the end of a 60-minute meeting: two 57.6-million-sample tracks read, gated, mixed
// into the merged file, measured into 36,000 windows and written out with the source-activity
// map. Beside it, the two tracks only read through the same reader: the share that is file
// reading. Target: the merge under 3 s on one core (run it pinned: taskset -c 2). The files live
// in the system temporary folder, so the figure is the program's work and the page cache.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "bench/common/timed_runs.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/engine/processing/track_merge.h"
#include "desktop/meeting/model/track_wav_reader.h"
#include "desktop/meeting/model/track_wav_writer.h"
#include "support/time/clock.h"

namespace {

constexpr std::size_t kChunkSamples = 1600;
constexpr std::size_t kTrackSamples = 60 * 60 * 16000;

const hesk::core::testing::TempFolder& merge_bench_folder() {
  static const auto* folder = new hesk::core::testing::TempFolder();
  return *folder;
}

// A track of speech-like level that changes every few seconds, so the map has segments to join.
std::optional<hesk::meeting::TrackSummary> write_bench_track(const std::filesystem::path& path, int seed) {
  auto writer = hesk::meeting::create_track_wav_writer(path, "bench");
  if (!writer) return std::nullopt;
  std::vector<std::int16_t> chunk(kChunkSamples);
  for (std::size_t written = 0; written < kTrackSamples; written += kChunkSamples) {
    const bool loud = ((written / 16000 + seed) / 3) % 2 == 0;
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      const int value = static_cast<int>((i * 131 + static_cast<std::size_t>(seed)) % 4000) - 2000;
      chunk[i] = static_cast<std::int16_t>(loud ? value : value / 40);
    }
    if (!writer->write_samples(chunk)) return std::nullopt;
  }
  if (!writer->finalize()) return std::nullopt;
  hesk::meeting::TrackSummary summary;
  summary.path = path;
  summary.samples_written = kTrackSamples;
  summary.duration_ms = hesk::meeting::track_duration_ms(kTrackSamples);
  summary.native_rate = 48000;
  summary.peak = 2000.0f / 32767.0f;
  return summary;
}

struct BenchTracks {
  hesk::meeting::ActiveMeetingSession session;
  hesk::meeting::TrackSummary mic;
  hesk::meeting::TrackSummary system;
};

const BenchTracks* bench_tracks() {
  static const BenchTracks* tracks = []() -> const BenchTracks* {
    const auto dir = merge_bench_folder().path();
    auto mic = write_bench_track(dir / "mic.wav", 0);
    auto system = write_bench_track(dir / "system.wav", 1);
    if (!mic || !system) return nullptr;
    return new BenchTracks{{"bench", dir, dir / "mic.wav", dir / "system.wav", 0}, *mic, *system};
  }();
  return tracks;
}

void BM_MergeTracks60Min(benchmark::State& state) {
  const BenchTracks* tracks = bench_tracks();
  if (!tracks) {
    state.SkipWithError("could not write the tracks");
    return;
  }
  auto clock = support::real_clock();
  for (auto _ : state) {
    hesk::meeting::MeetingEngineState engine;
    auto request = hesk::meeting::merge_meeting_tracks(engine, tracks->session, tracks->mic, tracks->system, *clock);
    if (!request || !request->system_track) state.SkipWithError("the merge did not complete");
  }
}
BENCHMARK(BM_MergeTracks60Min)->Unit(benchmark::kMillisecond);

void BM_ReadTracks60Min(benchmark::State& state) {
  const BenchTracks* tracks = bench_tracks();
  if (!tracks) {
    state.SkipWithError("could not write the tracks");
    return;
  }
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (const auto* track : {&tracks->mic, &tracks->system}) {
      auto reader = hesk::meeting::open_track_wav_reader(track->path);
      if (!reader) {
        state.SkipWithError("open failed");
        return;
      }
      while (auto sample = hesk::meeting::read_track_sample(*reader, "bench")) {
        if (!*sample) break;
        sum += **sample;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ReadTracks60Min)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const std::optional<bench::Times> measured = bench::run_timed_benchmarks(argc, argv);
  if (!measured) return 1;
  const bench::Times& times = *measured;
  auto merge = times.find("BM_MergeTracks60Min");
  auto read = times.find("BM_ReadTracks60Min");
  if (merge != times.end() && read != times.end()) {
    std::printf("\ntwo 60-minute meeting tracks (115 MB each):\n");
    std::printf("  merge with the map    : %8.1f ms  (target: under 3000 ms on one core) %s\n", merge->second,
                merge->second < 3000.0 ? "OK" : "OVER TARGET");
    std::printf("  both read, nothing else: %7.1f ms\n", read->second);
  }
  return 0;
}
