// Echo suppression of a 100-minute two-track meeting: 2,000 microphone segments against 2,000
// system segments, half of the microphone ones an echo of their neighbour, judged with a
// source-activity map over the whole meeting (read from its file each run). Beside it, the same
// list judged on text alone. Target: under 100 ms with the map.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench/common/timed_runs.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/engine/processing/mic_echo_suppression.h"
#include "desktop/meeting/model/audio_artifact.h"
#include "support/base/panic.h"
#include "support/fs/atomic_write.h"

namespace {

using hesk::meeting::MeetingTranscriptSegment;

constexpr std::size_t kSegmentsPerTrack = 2000;
constexpr std::uint64_t kSegmentMs = 3000;
// The merge writes a row per run of one label; a busy meeting changes label about every 300 ms.
constexpr std::uint64_t kActivityRowMs = 300;
constexpr double kTargetMs = 100.0;

const char* const kWords[] = {"we",      "should", "ship", "the",  "release", "after", "review", "of",   "budget",
                              "numbers", "and",    "plan", "next", "sprint",  "with",  "design", "team", "today"};

std::string sentence(std::size_t seed) {
  std::string text;
  for (std::size_t w = 0; w < 9; ++w) {
    if (w) text += ' ';
    text += kWords[(seed * 7 + w * 5) % std::size(kWords)];
  }
  return text;
}

std::vector<MeetingTranscriptSegment> meeting_segments() {
  std::vector<MeetingTranscriptSegment> segments;
  for (std::size_t i = 0; i < kSegmentsPerTrack; ++i) {
    const std::uint64_t start = i * kSegmentMs;
    segments.push_back({"system", "speaker_1", "Speaker 1", start, start + kSegmentMs - 200, sentence(i) + "."});
    // Every other microphone segment repeats the system audio a little later.
    const std::string n = std::to_string(i);
    const std::string mic_text =
        i % 2 == 0 ? "So, " + sentence(i) + "!" : "my own point " + n + " about item" + n + " and step" + n;
    segments.push_back({"mic", "you", "You", start + 400, start + kSegmentMs + 200, mic_text});
  }
  return segments;
}

std::filesystem::path write_activity_map(const std::filesystem::path& folder) {
  hesk::meeting::MeetingAudioArtifact artifact;
  artifact.mic_wav = "mic.wav";
  artifact.system_wav = "system.wav";
  const char* const labels[] = {"system_audio", "local_mic", "overlap", "silence"};
  const std::uint64_t end = kSegmentsPerTrack * kSegmentMs + kSegmentMs;
  for (std::uint64_t start = 0, n = 0; start < end; start += kActivityRowMs, ++n) {
    artifact.source_activity_segments.push_back({labels[n % 4], start, start + kActivityRowMs, 0.05f, 0.2f});
  }
  const std::filesystem::path path = folder / "meeting.source-activity.json";
  if (!support::write_file_atomic(path, hesk::meeting::encode_audio_artifact(artifact))) {
    support::panic("cannot write the activity map");
  }
  return path;
}

void run(benchmark::State& state, const std::optional<std::filesystem::path>& map) {
  const std::vector<MeetingTranscriptSegment> segments = meeting_segments();
  std::size_t kept = 0;
  for (auto _ : state) {
    auto result = hesk::meeting::suppress_mic_echo_segments(segments, map);
    kept = result.size();
    benchmark::DoNotOptimize(result);
  }
  // Half the microphone segments are echoes; the rest must stay.
  if (kept > segments.size() - kSegmentsPerTrack / 2) state.SkipWithError("the echoes were not removed");
}

void BM_EchoSuppressionWithActivityMap(benchmark::State& state) {
  hesk::core::testing::TempFolder folder;
  run(state, write_activity_map(folder.path()));
}
BENCHMARK(BM_EchoSuppressionWithActivityMap)->Unit(benchmark::kMillisecond);

void BM_EchoSuppressionTextOnly(benchmark::State& state) { run(state, std::nullopt); }
BENCHMARK(BM_EchoSuppressionTextOnly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const std::optional<bench::Times> measured = bench::run_timed_benchmarks(argc, argv);
  if (!measured) return 1;
  const bench::Times& times = *measured;
  auto with_map = times.find("BM_EchoSuppressionWithActivityMap");
  auto text_only = times.find("BM_EchoSuppressionTextOnly");
  if (with_map != times.end() && text_only != times.end()) {
    std::printf("\n2,000 microphone against 2,000 system segments:\n");
    std::printf("  with the activity map : %8.2f ms  (target: under %.0f ms) %s\n", with_map->second, kTargetMs,
                with_map->second < kTargetMs ? "OK" : "OVER TARGET");
    std::printf("  on text alone         : %8.2f ms\n", text_only->second);
  }
  return 0;
}
