// The dispatcher's own share of a call: matching the name in the table and taking the arguments
// of a three-argument command from its payload. Target: under 5 us.

#include <benchmark/benchmark.h>

#include "bench/common/timed_runs.h"

#include <cstdio>
#include <map>
#include <string>

#include "desktop/commands/arguments.h"
#include "desktop/commands/command_table.h"

namespace {

using support::json::Value;

const Value& payload() {
  static const Value value = *Value::parse(
      R"({"recordingId":"0f8fad5b-d9cb-469f-a165-70867728950e","userKept":"Ship the release notes on Friday.",)"
      R"("targetApp":"org.example.Editor","ignored":{"extra":[1,2,3]}})");
  return value;
}

void MatchAndTakeThreeArguments(benchmark::State& state) {
  hesk::platform::CommandPayload call_payload = payload();
  for (auto _ : state) {
    auto index = hesk::commands::find_command("submit_edit_feedback");
    auto taken = hesk::commands::take_arguments(hesk::commands::command_table()[*index], call_payload);
    benchmark::DoNotOptimize(taken);
  }
}

// The last name in the table: the longest walk the match makes.
void MatchLastName(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hesk::commands::find_command("get_meeting_stt_status"));
}

BENCHMARK(MatchAndTakeThreeArguments)->Unit(benchmark::kMicrosecond);
BENCHMARK(MatchLastName)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  auto timed = bench::run_timed_benchmarks(argc, argv);
  if (!timed) return 1;
  const bench::Times& times = *timed;
  auto taken = times.find("MatchAndTakeThreeArguments");
  auto match = times.find("MatchLastName");
  if (taken != times.end() && match != times.end()) {
    std::printf("\nmatch + three arguments : %8.3f us  (target: under 5 us) %s\n", taken->second,
                taken->second < 5.0 ? "OK" : "OVER TARGET");
    std::printf("match of the last name  : %8.3f us\n", match->second);
  }
  return 0;
}
