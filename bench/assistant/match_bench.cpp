// match_developer_context for 50 profiles of 10 aliases each over a 2,000-word transcript, the
// work of every developer problem dictation before its solve; the normalisation of the
// transcript alone is measured beside it. Target: under 10 ms.

#include <benchmark/benchmark.h>

#include "bench/common/timed_runs.h"

#include <cstdio>
#include <string>
#include <vector>

#include "desktop/assistant/developer_match.h"
#include "desktop/assistant/developer_match_text.h"

namespace {

using namespace hesk;

constexpr int kProfiles = 50;
constexpr int kAliases = 10;
constexpr int kWords = 2000;

struct Setup {
  Setup() {
    // Terms of one, two and three words, some spelled with hyphens, so that the joined test runs
    // for most of them; none occurs in the transcript, so every term pays for its whole search.
    for (int p = 0; p < kProfiles; ++p) {
      assistant::DeveloperProjectProfile profile;
      profile.id = "profile-" + std::to_string(p);
      profile.name = "Project " + std::to_string(p);
      profile.context = "Services written in Go with a Postgres store.";
      for (int a = 0; a < kAliases; ++a) {
        const std::string stem = "svc" + std::to_string(p) + "x" + std::to_string(a);
        switch (a % 3) {
          case 0: profile.aliases.push_back(stem); break;
          case 1: profile.aliases.push_back(stem + "-gateway"); break;
          default: profile.aliases.push_back("the " + stem + " worker"); break;
        }
      }
      profiles.push_back(std::move(profile));
    }
    const char* words[] = {"the", "request", "handler", "returns", "a",     "timeout", "when", "the",  "queue",
                           "is",  "full,",   "and",     "retries", "never", "stop;",   "see",  "logs."};
    for (int w = 0; w < kWords; ++w) {
      if (w) transcript += ' ';
      transcript += words[w % (sizeof(words) / sizeof(words[0]))];
    }
  }
  std::vector<assistant::DeveloperProjectProfile> profiles;
  std::string transcript;
};

const Setup& setup() {
  static const Setup* instance = new Setup;
  return *instance;
}

void MatchFiftyProfiles(benchmark::State& state) {
  const Setup& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(assistant::match_developer_context(s.transcript, s.profiles));
}

void NormaliseTranscriptOnly(benchmark::State& state) {
  const Setup& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(assistant::normalize_match_text(s.transcript));
}

BENCHMARK(MatchFiftyProfiles)->Unit(benchmark::kMillisecond);
BENCHMARK(NormaliseTranscriptOnly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  auto timed = bench::run_timed_benchmarks(argc, argv);
  if (!timed) return 1;
  const bench::Times& times = *timed;
  auto ours = times.find("MatchFiftyProfiles");
  auto alone = times.find("NormaliseTranscriptOnly");
  if (ours != times.end() && alone != times.end()) {
    std::printf("\nproject match, 50 profiles x 10 aliases, 2,000 words:\n");
    std::printf("  match                : %8.3f ms  (target: under 10 ms) %s\n", ours->second,
                ours->second < 10.0 ? "OK" : "OVER TARGET");
    std::printf("  normalisation alone  : %8.3f ms\n", alone->second);
  }
  return 0;
}
