#include "platform/system_stats/sampler.h"

#include <gtest/gtest.h>

#include "platform/system_stats/fake/fake_system_stats.h"

namespace hesk::platform {
namespace {

struct Sampler : ::testing::Test {
  FakeSystemStats* stats = nullptr;
  std::unique_ptr<SystemSampler> sampler;

  void SetUp() override {
    auto source = std::make_unique<FakeSystemStats>();
    stats = source.get();
    sampler = std::make_unique<SystemSampler>(std::move(source));
  }
  void run(int pid, std::uint64_t ticks, std::uint64_t resident = 4096) {
    stats->running[pid] = ProcessFigures{pid, "p" + std::to_string(pid), ticks, resident, resident * 2};
  }
};

TEST_F(Sampler, MachineUsageIsTheBusyShareSinceThePreviousRefresh) {
  stats->cpu = CpuTimes{100, 1000, 4};
  sampler->refresh_cpu();
  EXPECT_EQ(sampler->cpu_percent(), 0.0f);  // nothing to compare the first reading with
  stats->cpu = CpuTimes{400, 2000, 4};
  sampler->refresh_cpu();
  EXPECT_FLOAT_EQ(sampler->cpu_percent(), 30.0f);
  // An unreadable reading keeps the last figure and the last baseline.
  stats->cpu.reset();
  sampler->refresh_cpu();
  EXPECT_FLOAT_EQ(sampler->cpu_percent(), 30.0f);
  stats->cpu = CpuTimes{400, 3000, 4};
  sampler->refresh_cpu();
  EXPECT_FLOAT_EQ(sampler->cpu_percent(), 0.0f);
}

TEST_F(Sampler, ProcessUsageIsPerCpuOverItsOwnInterval) {
  stats->cpu = CpuTimes{0, 1000, 4};
  run(7, 50);
  run(8, 10);
  sampler->refresh_processes(std::nullopt);
  ASSERT_NE(sampler->process(7), nullptr);
  EXPECT_EQ(sampler->process(7)->cpu_percent, 0.0f);

  // 1000 machine ticks over 4 CPUs is 250 per CPU; 125 of them is half a CPU.
  stats->cpu = CpuTimes{0, 2000, 4};
  run(7, 175);
  const int only[] = {7};
  sampler->refresh_processes(only);
  EXPECT_FLOAT_EQ(sampler->process(7)->cpu_percent, 50.0f);

  // Process 8 was left out of that refresh: its interval runs from its own last reading.
  stats->cpu = CpuTimes{0, 3000, 4};
  run(8, 510);
  sampler->refresh_processes(std::nullopt);
  EXPECT_FLOAT_EQ(sampler->process(8)->cpu_percent, 100.0f);
  EXPECT_EQ(sampler->process(8)->virtual_memory_bytes, 8192u);
}

TEST_F(Sampler, EndedProcessesLeaveTheTable) {
  stats->cpu = CpuTimes{0, 1000, 1};
  run(7, 1);
  run(8, 1);
  run(9, 1);
  sampler->refresh_processes(std::nullopt);
  EXPECT_EQ(sampler->processes().size(), 3u);

  stats->running.erase(7);
  const int only[] = {7, 8};
  sampler->refresh_processes(only);
  EXPECT_EQ(sampler->process(7), nullptr);
  EXPECT_NE(sampler->process(9), nullptr);  // not asked about, kept

  stats->running.erase(9);
  sampler->refresh_processes(std::nullopt);
  EXPECT_EQ(sampler->process(9), nullptr);
  EXPECT_NE(sampler->process(8), nullptr);
}

TEST_F(Sampler, AReusedPidDoesNotShowNegativeUsage) {
  stats->cpu = CpuTimes{0, 1000, 1};
  run(7, 900);
  sampler->refresh_processes(std::nullopt);
  stats->cpu = CpuTimes{0, 2000, 1};
  run(7, 5);  // a new process under the old pid
  sampler->refresh_processes(std::nullopt);
  EXPECT_EQ(sampler->process(7)->cpu_percent, 0.0f);
}

TEST_F(Sampler, MemoryKeepsItsLastReading) {
  stats->memory_figures = MemoryFigures{100, 40, 10, 4};
  sampler->refresh_memory();
  stats->memory_figures.reset();
  sampler->refresh_memory();
  EXPECT_EQ(sampler->memory().total_bytes, 100u);
  EXPECT_EQ(sampler->memory().swap_free_bytes, 4u);
}

}  // namespace
}  // namespace hesk::platform
