/*
 * Checks the procfs reader against small file trees written for each test, then once against the
 * real machine. The fixture makes a fresh temporary root with "proc" and "cpu" below it, tests
 * write the kernel's text into it, and stats() builds a new reader over it. Since files are read
 * on each call, a test can rewrite or remove one and ask again.
 */
#include "platform/system_stats/linux/proc_system_stats.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace hesk::platform {
namespace {

namespace fs = std::filesystem;

struct ProcTree : ::testing::Test {
  fs::path root;

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "stats-root-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so pattern holds the real path only after
    // this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override { fs::remove_all(root); }

  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((root / relative).parent_path());
    // The temporary stream closes at the end of the statement, so the text is on file before a
    // reader opens it; an earlier file is overwritten.
    std::ofstream(root / relative, std::ios::binary) << text;
  }
  // Writes the three files of one process; stat_tail starts at the state, just after the closing
  // parenthesis.
  void process(int pid, const std::string& comm, const std::string& stat_tail, const std::string& statm) {
    std::string folder = "proc/" + std::to_string(pid) + "/";
    write(folder + "comm", comm + "\n");
    write(folder + "stat", std::to_string(pid) + " (" + comm + ") " + stat_tail);
    write(folder + "statm", statm);
  }
  // The fixed page size of 4096 keeps expected byte counts the same on machines with other page
  // sizes.
  ProcSystemStats stats() { return ProcSystemStats(root / "proc", root / "cpu", 4096, 4242); }
};

// State, ppid, pgrp, session, tty, tpgid, flags, minflt, cminflt, majflt, cmajflt, then utime, stime.
constexpr const char* kStatTail = "S 1 1 1 0 -1 4194560 10 0 0 0 120 30 0 0 20 0 1 0 500 1000 10\n";

TEST_F(ProcTree, MemoryFromMeminfoInBytes) {
  write("proc/meminfo",
        "MemTotal:       16000 kB\nMemFree:         1000 kB\nMemAvailable:    6000 kB\n"
        "SwapTotal:       2000 kB\nSwapFree:         500 kB\n");
  auto memory = stats().memory();
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->total_bytes, 16000u * 1024);
  EXPECT_EQ(memory->available_bytes, 6000u * 1024);
  EXPECT_EQ(memory->swap_total_bytes, 2000u * 1024);
  EXPECT_EQ(memory->swap_free_bytes, 500u * 1024);

  write("proc/meminfo", "MemTotal:       16000 kB\n");  // an old kernel without MemAvailable
  // Total alone is not enough: without the available figure the whole reading is refused.
  EXPECT_FALSE(stats().memory());
  fs::remove(root / "proc/meminfo");
  EXPECT_FALSE(stats().memory());
}

TEST_F(ProcTree, MachineTimesSumTheFirstEightColumnsAndCountCpus) {
  write("proc/stat",
        "cpu  100 5 50 800 20 3 2 1 40 0\ncpu0 50 2 25 400 10 1 1 0 20 0\ncpu1 50 3 25 400 10 2 1 1 20 0\n"
        "intr 12345\nctxt 99\n");
  auto times = stats().cpu_times();
  ASSERT_TRUE(times);
  // 100 + 5 + 50 + 800 + 20 + 3 + 2 + 1 = 981; the guest column's 40 is left out, being part of
  // user already.
  EXPECT_EQ(times->total_ticks, 981u);
  EXPECT_EQ(times->busy_ticks, 981u - 800 - 20);
  EXPECT_EQ(times->logical_cpus, 2u);

  // Has just enough columns to pass the length check, so it is the unreadable "x" that fails the
  // reading.
  write("proc/stat", "cpu  100 x 50 800\n");
  EXPECT_FALSE(stats().cpu_times());
}

TEST_F(ProcTree, ProcessFiguresFromStatAndStatm) {
  // The ")" inside the name would cut it short if the parser stopped at the first one.
  process(77, "odd ) name", kStatTail, "300 25 10 1 0 50 0\n");
  auto figures = stats().process(77);
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->name, "odd ) name");
  // utime 120 plus stime 30 from kStatTail.
  EXPECT_EQ(figures->cpu_ticks, 150u);
  EXPECT_EQ(figures->resident_bytes, 25u * 4096);
  EXPECT_EQ(figures->virtual_bytes, 300u * 4096);

  // Only three fields follow the name, too few to reach utime and stime.
  process(78, "short", "S 1 1\n", "300 25\n");
  EXPECT_FALSE(stats().process(78));
  EXPECT_FALSE(stats().process(79));  // no such process
}

TEST_F(ProcTree, ProcessIdsComeFromTheProcessList) {
  process(12, "a", kStatTail, "1 1\n");
  process(5, "b", kStatTail, "1 1\n");
  write("proc/self/comm", "x\n");  // not a pid
  // Pid 12 is written first, yet ascending order is expected.
  EXPECT_EQ(stats().process_ids(), (std::vector<int>{5, 12}));
  // A missing root gives an empty list, not a failure.
  EXPECT_EQ(ProcSystemStats(root / "missing", root / "cpu").process_ids(), std::vector<int>{});
}

TEST_F(ProcTree, PhysicalCoresAreDistinctPackageAndCorePairs) {
  struct Cpu {
    const char* folder;
    const char* core;
    const char* package;
  };
  // Two packages, hyper-threaded siblings share a core id; core 0 exists in both packages.
  const Cpu cpus[] = {{"cpu0", "0", "0"}, {"cpu1", "0", "0"}, {"cpu2", "1", "0"},
                      {"cpu3", "0", "1"}, {"cpu4", "1", "1"}, {"cpu5", "1", "1"}};
  for (const Cpu& cpu : cpus) {
    write(fs::path("cpu") / cpu.folder / "topology/core_id", std::string(cpu.core) + "\n");
    write(fs::path("cpu") / cpu.folder / "topology/physical_package_id", std::string(cpu.package) + "\n");
  }
  write("cpu/cpufreq/topology/core_id", "9\n");  // not a cpu folder
  write("cpu/cpu6/online", "1\n");               // no topology: not counted
  // Six CPUs share the (package, core) pairs (0,0), (0,1), (1,0) and (1,1), hence 4.
  EXPECT_EQ(stats().physical_cores(), 4u);
}

TEST_F(ProcTree, PhysicalCoresAreNullWhenUnreadable) {
  EXPECT_FALSE(stats().physical_cores());  // no cpu folder
  write("cpu/cpu0/online", "1\n");
  // The folder now exists but no CPU has topology, which must read as unknown and not as zero
  // cores.
  EXPECT_FALSE(stats().physical_cores());
}

TEST_F(ProcTree, HostNameIsTheKernelsLineOrNull) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"the name without its newline", "build-box\n", "build-box"},
      {"no newline", "box", "box"},
      {"no file", std::nullopt, std::nullopt},
      {"empty", "\n", std::nullopt},
      {"not valid text", "\xff\xfe\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // Cleared for each case, or "no file" would still find the name written by the case before.
    fs::remove_all(root / "proc");
    if (c.file) write("proc/sys/kernel/hostname", *c.file);
    EXPECT_EQ(stats().host_name(), c.expected) << c.name;
  }
}

// Uses the default roots, so it needs a real /proc and compares only what holds on any machine.
TEST(ProcSystemStatsOnThisMachine, ReadsThisProcess) {
  ProcSystemStats stats;
  EXPECT_EQ(stats.current_pid(), static_cast<int>(::getpid()));
  auto self = stats.process(stats.current_pid());
  ASSERT_TRUE(self);
  // The kernel keeps at most 15 bytes of a process name, so only that much of the test program's
  // name can match.
  EXPECT_EQ(self->name.substr(0, 15), std::string("platform_system_stats_linux_tests").substr(0, 15));
  EXPECT_GT(self->resident_bytes, 0u);
  EXPECT_GE(self->virtual_bytes, self->resident_bytes);
  auto memory = stats.memory();
  ASSERT_TRUE(memory);
  EXPECT_LE(memory->available_bytes, memory->total_bytes);
  char name[256] = {};
  // One byte less than the zeroed buffer, so the name stays terminated even if it is cut.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(stats.host_name(), std::optional<std::string>(name));
}

}  // namespace
}  // namespace hesk::platform
