// A 60-minute meeting track (57.6 million 16-bit samples, 115 MB): written the way a capture
// writes it, in 100 ms chunks through the track writer, and finalised; then the header zeroed as
// an interrupted capture leaves it and rebuilt by the repair. Beside them, as many plain 8 KB
// writes of one ready piece: the system's share. Target: writing and repairing under 0.5 s. The
// file lives in the system temporary folder, so the figure is the program's work and the page
// cache, not the disk.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "bench/common/timed_runs.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/model/track_wav_repair.h"
#include "desktop/meeting/model/track_wav_writer.h"

namespace {

constexpr std::size_t kChunkSamples = 1600;  // 100 ms at 16 kHz
constexpr std::size_t kTrackSamples = 60 * 60 * 16000;

const hesk::core::testing::TempFolder& bench_folder() {
  static const auto* folder = new hesk::core::testing::TempFolder();
  return *folder;
}

std::vector<std::int16_t> chunk_of_tone() {
  std::vector<std::int16_t> chunk(kChunkSamples);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::int16_t>((i * 97) % 20000) - 10000;
  return chunk;
}

// Removing the last run's file drops its cached pages, so one run's writeback does not slow
// the next one down.
void remove_untimed(benchmark::State& state, const std::filesystem::path& path) {
  state.PauseTiming();
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  state.ResumeTiming();
}

void BM_WriteTrack60Min(benchmark::State& state) {
  const auto path = bench_folder().path() / "mic.wav";
  const auto chunk = chunk_of_tone();
  for (auto _ : state) {
    remove_untimed(state, path);
    auto writer = hesk::meeting::create_track_wav_writer(path, "mic");
    if (!writer) {
      state.SkipWithError(writer.error().c_str());
      return;
    }
    for (std::size_t written = 0; written < kTrackSamples; written += kChunkSamples) {
      if (!writer->write_samples(chunk)) {
        state.SkipWithError("write failed");
        return;
      }
    }
    if (!writer->finalize()) state.SkipWithError("finalize failed");
  }
}
BENCHMARK(BM_WriteTrack60Min)->Unit(benchmark::kMillisecond);

void BM_RepairTrack60Min(benchmark::State& state) {
  const auto path = bench_folder().path() / "mic.wav";
  for (auto _ : state) {
    state.PauseTiming();
    // Both sizes back to the zeros of a capture that never stopped.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const char zeros[4] = {};
    bool zeroed = fd >= 0 && ::pwrite(fd, zeros, 4, 4) == 4 && ::pwrite(fd, zeros, 4, 40) == 4;
    if (fd >= 0) ::close(fd);
    state.ResumeTiming();
    if (!zeroed || !hesk::meeting::repair_wav_header(path)) state.SkipWithError("repair failed");
  }
}
BENCHMARK(BM_RepairTrack60Min)->Unit(benchmark::kMillisecond);

void BM_PlainWrite60Min(benchmark::State& state) {
  const auto path = bench_folder().path() / "plain.wav";
  // One ready piece written over and over: the system's share of the writer's time.
  const std::string piece(hesk::meeting::kTrackWavBufferBytes, '\x11');
  const std::size_t total = 44 + kTrackSamples * 2;
  for (auto _ : state) {
    remove_untimed(state, path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    for (std::size_t at = 0; ok && at < total; at += piece.size()) {
      const std::size_t size = std::min(piece.size(), total - at);
      ok = ::write(fd, piece.data(), size) == static_cast<ssize_t>(size);
    }
    if (fd >= 0) ::close(fd);
    if (!ok) state.SkipWithError("plain write failed");
  }
}
BENCHMARK(BM_PlainWrite60Min)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const std::optional<bench::Times> measured = bench::run_timed_benchmarks(argc, argv);
  if (!measured) return 1;
  const bench::Times& times = *measured;
  auto write = times.find("BM_WriteTrack60Min");
  auto repair = times.find("BM_RepairTrack60Min");
  auto plain = times.find("BM_PlainWrite60Min");
  if (write != times.end() && repair != times.end() && plain != times.end()) {
    const double total = write->second + repair->second;
    std::printf("\na 60-minute meeting track (115 MB):\n");
    std::printf("  write and finalise    : %8.1f ms\n", write->second);
    std::printf("  repair of its header  : %8.3f ms\n", repair->second);
    std::printf("  both                  : %8.1f ms  (target: under 500 ms) %s\n", total,
                total < 500.0 ? "OK" : "OVER TARGET");
    std::printf("  plain 8 KB writes     : %8.1f ms\n", plain->second);
  }
  return 0;
}
