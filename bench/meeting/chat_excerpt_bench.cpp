// The transcript excerpt of a meeting chat question over a two-hour meeting: about 20,000
// stamped lines (some 1.1 MB) cut to the default budget of 48,000 bytes for a ten-word
// question. Beside it, the word units of every line alone: the share that is splitting and
// lower-casing. Target: the excerpt under 50 ms.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>

#include "bench/common/timed_runs.h"
#include "desktop/meeting/intelligence/chat_excerpt.h"
#include "desktop/meeting/model/meeting_text.h"

namespace {

// Times two passes over one generated transcript, which is built on first use and then shared.
// Both benchmarks fetch it before their timed loop starts, so building it does not count. One pass
// cuts an excerpt for the question; the other walks the text line by line and adds up the word
// units. main looks both times up by benchmark name and prints them together.
constexpr int kLines = 20000;
constexpr std::uint64_t kDefaultBudget = 48000;
constexpr const char* kQuestion = "What did the team decide about launch budget hiring plan?";

const std::string& two_hour_transcript() {
  // The string is never deleted, so the returned reference stays valid until the process ends.
  static const std::string* text = [] {
    const char* phrases[] = {
        "we should revisit the roadmap before the quarterly review",
        "the launch budget needs another pass from finance", "can someone own the hiring plan for the platform team",
        "I think the customer feedback points the other way", "let us park that and come back to it next week"};
    const char* speakers[] = {"You", "Speaker 1", "Ana Ruiz", "Bo Li"};
    auto* out = new std::string();
    // The factor 7 takes the phrases in the order 0, 2, 4, 1, 3, so with four speakers a pairing
    // returns only after 20 lines. With the tail on every eleventh line, the text repeats after
    // 220 lines, stamps aside.
    for (int i = 0; i < kLines; ++i) {
      const std::uint64_t ms = static_cast<std::uint64_t>(i) * 360;  // two hours over the lines
      *out += "[" + hesk::meeting::format_mm_ss(ms) + " " + speakers[i % 4] + "] " + phrases[(i * 7) % 5] +
              (i % 11 == 0 ? " and the launch date" : "") + "\n";
    }
    return out;
  }();
  return *text;
}

void BM_ExcerptTwoHourTranscript(benchmark::State& state) {
  const std::string& transcript = two_hour_transcript();
  for (auto _ : state) {
    std::string excerpt = hesk::meeting::excerpt_transcript_for_question(transcript, kQuestion, kDefaultBudget);
    benchmark::DoNotOptimize(excerpt);
  }
}
BENCHMARK(BM_ExcerptTwoHourTranscript)->Unit(benchmark::kMillisecond);

void BM_SplitEveryLine(benchmark::State& state) {
  const std::string& transcript = two_hour_transcript();
  for (auto _ : state) {
    std::size_t units = 0;
    std::size_t from = 0;
    // Every line has to end in a newline, as the generated ones do: if find returned npos, end + 1
    // would wrap to 0 and the walk would start over without end.
    while (from < transcript.size()) {
      const std::size_t end = transcript.find('\n', from);
      units += hesk::meeting::split_text_units(std::string_view(transcript).substr(from, end - from)).size();
      from = end + 1;
    }
    benchmark::DoNotOptimize(units);
  }
}
BENCHMARK(BM_SplitEveryLine)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const std::optional<bench::Times> measured = bench::run_timed_benchmarks(argc, argv);
  if (!measured) return 1;
  const bench::Times& times = *measured;
  auto excerpt = times.find("BM_ExcerptTwoHourTranscript");
  auto split = times.find("BM_SplitEveryLine");
  // If either time is absent the table is left out. A missed target is only printed; the exit
  // status stays 0.
  if (excerpt != times.end() && split != times.end()) {
    std::printf("\nexcerpt of a %d-line transcript (%zu bytes) for a ten-word question, budget %llu:\n", kLines,
                two_hour_transcript().size(), static_cast<unsigned long long>(kDefaultBudget));
    std::printf("  excerpt            : %8.2f ms  (target: under 50 ms) %s\n", excerpt->second,
                excerpt->second < 50.0 ? "OK" : "OVER TARGET");
    std::printf("  word units alone   : %8.2f ms\n", split->second);
  }
  return 0;
}
