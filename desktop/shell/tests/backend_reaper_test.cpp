// Reaping a stale backend: the pid files on a scripted process list, then real children named
// like the backend, killed through their process groups on the manual clock.
#include "desktop/shell/backend/backend_reaper.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/shell/backend/backend_pid_files.h"
#include "support/base/spawn_thread.h"
#include "support/log/testing/recording_sink.h"
#include "support/process/child.h"
#include "support/process/fake/fake_processes.h"
#include "support/time/manual_clock.h"

namespace hesk::shell {
namespace {

using namespace std::chrono_literals;
using support::log::Level;
using support::process::FakeProcesses;
using support::process::ProcessEntry;
using support::process::TreeSignal;

constexpr std::uint32_t kMe = 1000;
constexpr std::uint32_t kSomeoneElse = 1001;
constexpr auto kReaperBound = std::chrono::seconds(20);  // failure guard on real events only

// A reap on scripted processes with its own folders, clock and owners. Tests fill in processes,
// owners and pid files first, then call reap() and read the recorded signals.
struct PidFileRig {
  PidFileRig() {
    folders.local_app_data_folder = temp.path() / "data";
    processes.set_current_exe(temp.path() / "app" / "hesk_desktop");
    // reap() runs on the test's thread and nothing moves the manual clock, so a process that
    // outlived Terminate would leave it waiting for the grace period to pass.
    processes.set_reaction(FakeProcesses::exits_on(TreeSignal::Terminate));
  }
  std::filesystem::path primary() const { return backend_pid_paths(folders)[0]; }
  std::filesystem::path legacy() const { return backend_pid_paths(folders)[1]; }
  void write(const std::filesystem::path& path, const std::string& text) const {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  void reap() {
    support::Env env = support::Env::hermetic();
    reap_stale_backends(env, ReapServices{processes, clock, folders, owner_of, kMe});
  }

  core::testing::TempFolder temp;
  core::FixedFolderProvider folders;
  FakeProcesses processes;
  support::ManualClock clock;
  // Holds only the exceptions: a pid that is not listed here belongs to kMe.
  std::map<int, std::uint32_t> owners;
  // Captures `this`, so a rig must not be copied or moved: the copy's lookup would still read the
  // first rig's map.
  ProcessOwnerLookup owner_of = [this](int pid) -> std::optional<std::uint32_t> {
    auto found = owners.find(pid);
    if (found == owners.end()) return kMe;
    return found->second;
  };
};

// Keeps the order of the signals and any repeats, so a process signalled twice would show up
// twice.
std::vector<int> signalled(const FakeProcesses& processes) {
  std::vector<int> pids;
  for (const auto& record : processes.signals()) pids.push_back(record.pid);
  return pids;
}

TEST(BackendPidFiles, LiveUnderTolvaneAndHeskInTheFirstFolderThatCanBeNamed) {
  // The folders are set from the weakest to the strongest choice, and each one replaces the one
  // before: the temp folder, then .local/share in the profile, then the local data folder.
  core::FixedFolderProvider folders;
  folders.temp_folder = "/t";
  EXPECT_EQ(backend_pid_base_dir(folders), "/t");
  folders.profile_folder = "/home/u";
  EXPECT_EQ(backend_pid_base_dir(folders), "/home/u/.local/share");
  folders.local_app_data_folder = "/data";
  EXPECT_EQ(backend_pid_path(folders), "/data/Tolvane/tolvane-backend.pid");
  auto both = backend_pid_paths(folders);
  EXPECT_EQ(both[0], "/data/Tolvane/tolvane-backend.pid");
  EXPECT_EQ(both[1], "/data/Hesk/hesk-backend.pid");
}

TEST(BackendPidFiles, BackendNamesAreExactWithOrWithoutExe) {
  struct Case {
    const char* name;
    bool backend;
  };
  // The match is exact and case-sensitive. One ".exe" ending is allowed, but ".exe" alone leaves
  // no name and does not count.
  const Case cases[] = {
      {"tolvane-backend", true},
      {"hesk-backend", true},
      {"hesk-backend.exe", true},
      {"tolvane-backend.exe", true},
      {"Tolvane-backend", false},
      {"tolvane-backend2", false},
      {"tolvane", false},
      {"", false},
      {".exe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_backend_process_name(c.name), c.backend) << c.name;
  EXPECT_TRUE(is_backend_exe_path("/opt/x/hesk-backend"));
  // A path that ends in a slash has an empty file name, so the folder's name is not taken for a
  // program.
  EXPECT_FALSE(is_backend_exe_path("/opt/tolvane-backend/"));
  // Linux adds " (deleted)" to the path of a running program whose file has been removed; with it,
  // the name no longer matches.
  EXPECT_FALSE(is_backend_exe_path("/opt/x/tolvane-backend (deleted)"));
}

// What a primary pid file's content does with a backend running as pid 4242 and an unrelated
// program as pid 77.
TEST(ReapStaleBackends, APidFileKillsOnlyABackendAndStaysWhenItNamesNoPid) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<int> killed;
    bool removed;
    const char* line;  // the one INFO line, or none
  };
  // A readable pid uses the file up whether or not something is killed, while text that gives no
  // pid leaves it in place. The limit is 32 bits unsigned: 4294967295 is still a pid, and
  // 4294967296, one more, is not.
  const Case cases[] = {
      {"digits with white space and a line end",
       " \t4242 \n",
       {4242},
       true,
       "[backend-guard] reaping previous backend from pid file pid=4242"},
      {"a leading plus", "+4242", {4242}, true, "[backend-guard] reaping previous backend from pid file pid=4242"},
      {"an unrelated program", "77", {}, true, "[backend-guard] ignoring stale backend pid file pid=77"},
      {"no such process, the largest pid",
       "4294967295",
       {},
       true,
       "[backend-guard] ignoring stale backend pid file pid=4294967295"},
      {"negative", "-4242", {}, false, nullptr},
      {"letters", "abc", {}, false, nullptr},
      {"digits then letters", "4242x", {}, false, nullptr},
      {"empty", "", {}, false, nullptr},
      {"only white space", " \n", {}, false, nullptr},
      {"above 32 bits", "4294967296", {}, false, nullptr},
  };
  for (const Case& c : cases) {
    // Created anew for each case, so `lines` holds what this one reap logged.
    support::log::testing::ScopedRecordingLogger logs;
    PidFileRig rig;
    // Neither executable lies beside the program or in a build folder, so the search for orphans
    // leaves both alone. A signal can then only come from the pid file.
    rig.processes.set_processes({ProcessEntry{4242, 1, "tolvane-backend", "/opt/other/tolvane-backend"},
                                 ProcessEntry{77, 1, "bash", "/usr/bin/bash"}});
    rig.write(rig.primary(), c.content);
    rig.reap();
    EXPECT_EQ(signalled(rig.processes), c.killed) << c.name;
    EXPECT_EQ(!std::filesystem::exists(rig.primary()), c.removed) << c.name;
    std::vector<std::string> lines;
    for (const auto& event : logs.sink().events()) lines.push_back(event.message);
    // Compares the whole list, so a case without a line also proves that nothing was logged.
    EXPECT_EQ(lines, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{}) << c.name;
  }
}

TEST(ReapStaleBackends, ThePrimaryFileGoesBeforeTheLegacyOneAndAnExecutableNameIsEnough) {
  support::log::testing::ScopedRecordingLogger logs;
  PidFileRig rig;
  // The kernel's name of 30 is cut short; its executable still says what it is.
  rig.processes.set_processes({ProcessEntry{20, 1, "hesk-backend", std::nullopt},
                               ProcessEntry{30, 1, "tolvane-backen", "/opt/other/tolvane-backend"}});
  // The legacy file is written first, yet 30 is signalled before 20: the order comes from the list
  // of paths and not from the age of the files.
  rig.write(rig.legacy(), "20");
  rig.write(rig.primary(), "30");
  rig.reap();
  EXPECT_EQ(signalled(rig.processes), (std::vector<int>{30, 20}));
  EXPECT_FALSE(std::filesystem::exists(rig.primary()));
  EXPECT_FALSE(std::filesystem::exists(rig.legacy()));
}

TEST(ReapStaleBackends, AnotherUsersProcessIsNeverSignalledAndTheLogSaysSo) {
  support::log::testing::ScopedRecordingLogger logs;
  PidFileRig rig;
  // Beside the program, so each of the three would be reaped as an orphan if only the place
  // counted.
  std::filesystem::path own = rig.temp.path() / "app" / "tolvane-backend";
  rig.processes.set_processes({ProcessEntry{31, 1, "tolvane-backend", own}, ProcessEntry{32, 1, "tolvane-backend", own},
                               ProcessEntry{33, 1, "tolvane-backend", own}});
  // 33 is missing from the map and so belongs to kMe.
  rig.owners = {{31, kSomeoneElse}, {32, kSomeoneElse}};
  rig.write(rig.primary(), "31");
  rig.reap();
  // 31 through its pid file, 32 as an orphan: both left; 33 is ours.
  EXPECT_EQ(signalled(rig.processes), (std::vector<int>{33}));
  EXPECT_EQ(logs.sink().count(Level::Info, "leaving backend pid=31 alone: it does not belong to this user"), 1u);
  EXPECT_EQ(logs.sink().count(Level::Info, "leaving backend pid=32 alone"), 1u);
  EXPECT_FALSE(std::filesystem::exists(rig.primary())) << "the file is consumed all the same";
}

TEST(ReapStaleBackends, ABackendStoppedThroughItsPidFileIsNotSignalledAgainAsAnOrphan) {
  support::log::testing::ScopedRecordingLogger logs;
  PidFileRig rig;
  rig.processes.set_processes({ProcessEntry{60, 1, "tolvane-backend", rig.temp.path() / "app" / "tolvane-backend"},
                               ProcessEntry{61, 1, "tolvane-backend", rig.temp.path() / "app" / "tolvane-backend"}});
  rig.write(rig.primary(), "60");
  rig.reap();
  // 60 appears once, through its pid file; 61, which has no file, follows from the search for
  // orphans.
  EXPECT_EQ(signalled(rig.processes), (std::vector<int>{60, 61}));
  EXPECT_EQ(logs.sink().count(Level::Info, "[backend-guard] reaping orphan backend pid=60"), 0u);
}

// Another copy of the program (here from another folder) still runs its backend; a backend whose
// parent is some other program, or has gone, is left over.
TEST(ReapStaleBackends, ABackendARunningCopyOfTheProgramStartedIsLeftToIt) {
  support::log::testing::ScopedRecordingLogger logs;
  PidFileRig rig;
  // A build folder, which makes all four backends candidates by their place. Only the parent
  // decides: 900 and 901 are copies of the program, 901 by its name alone, while 902 is a shell
  // and 4000 is not in the list.
  const std::filesystem::path built = rig.temp.path() / "home" / "work" / "target" / "release" / "tolvane-backend";
  rig.processes.set_processes({
      ProcessEntry{900, 1, "hesk_desktop", rig.temp.path() / "other" / "hesk_desktop"},
      ProcessEntry{901, 1, "hesk_desktop", std::nullopt},
      ProcessEntry{902, 1, "bash", "/usr/bin/bash"},
      ProcessEntry{70, 900, "tolvane-backend", built},
      ProcessEntry{71, 901, "tolvane-backend", built},
      ProcessEntry{72, 902, "tolvane-backend", built},
      ProcessEntry{73, 4000, "tolvane-backend", built},
  });
  rig.reap();
  EXPECT_EQ(signalled(rig.processes), (std::vector<int>{72, 73}));
  EXPECT_TRUE(
      logs.sink().contains(Level::Info, "[backend-guard] leaving backend pid=70 alone: program pid=900 runs it"));
  EXPECT_TRUE(
      logs.sink().contains(Level::Info, "[backend-guard] leaving backend pid=71 alone: program pid=901 runs it"));
}

TEST(ReapStaleBackends, AnUnknownOwnerCountsAsSomeoneElse) {
  support::log::testing::ScopedRecordingLogger logs;
  PidFileRig rig;
  rig.processes.set_processes({ProcessEntry{40, 1, "tolvane-backend", rig.temp.path() / "app" / "tolvane-backend"}});
  // When the owner cannot be found the process is left alone, although its name and place would
  // make it an orphan.
  rig.owner_of = [](int) -> std::optional<std::uint32_t> { return std::nullopt; };
  rig.reap();
  EXPECT_TRUE(rig.processes.signals().empty());
}

TEST(ReapStaleBackends, AnExternalBackendSkipsEverything) {
  support::log::testing::ScopedRecordingLogger logs;
  PidFileRig rig;
  rig.processes.set_processes({ProcessEntry{50, 1, "tolvane-backend", rig.temp.path() / "app" / "tolvane-backend"}});
  rig.write(rig.primary(), "50");
  support::Env env = support::Env::hermetic();
  // The value counts as set in spite of the blanks around it. Pid 50 is both named by the pid file
  // and beside the program, so either half of a reap would have touched it.
  env.set("HESK_EXTERNAL_BACKEND_URL", " http://127.0.0.1:9/ ");
  reap_stale_backends(env, ReapServices{rig.processes, rig.clock, rig.folders, rig.owner_of, kMe});
  EXPECT_TRUE(rig.processes.signals().empty());
  EXPECT_TRUE(std::filesystem::exists(rig.primary()));
  std::vector<std::string> lines;
  for (const auto& event : logs.sink().events()) lines.push_back(event.message);
  EXPECT_EQ(lines, std::vector<std::string>{"[main] HESK_EXTERNAL_BACKEND_URL set — skipping backend reap"});
}

// --- real children ---

// The real /proc and real signals, but only over the children this test started: the scan must
// never reach a process of anything else running on the machine.
class OwnChildren final : public support::process::Processes {
 public:
  // The program's own path is given rather than asked of the system, so "beside the program" means
  // a folder inside the test's temporary one.
  explicit OwnChildren(std::filesystem::path exe) : exe_(std::move(exe)) {}
  // Must be called for each child before a reap; without it the child is neither listed nor
  // allowed to be signalled.
  void add(int pid) { pids_.push_back(pid); }
  support::Result<std::vector<ProcessEntry>> snapshot() const override {
    auto all = system_.snapshot();
    // A failed listing is passed on as it is, so it does not look like an empty one.
    if (!all) return all;
    std::vector<ProcessEntry> own;
    for (const ProcessEntry& entry : *all) {
      if (std::find(pids_.begin(), pids_.end(), entry.pid) != pids_.end()) own.push_back(entry);
    }
    return own;
  }
  support::Result<std::filesystem::path> current_exe() const override { return exe_; }
  support::Result<> signal_tree(int pid, TreeSignal how) override {
    // A second barrier behind the filtered list: a foreign pid fails the test and gets no signal.
    // It still answers with success, so the reap runs on to its end.
    if (std::find(pids_.begin(), pids_.end(), pid) == pids_.end()) {
      ADD_FAILURE() << "signalled a process the test did not start: " << pid;
      return {};
    }
    return system_.signal_tree(pid, how);
  }

 private:
  support::process::SystemProcesses system_;
  std::filesystem::path exe_;
  std::vector<int> pids_;
};

class ReapRealBackends : public ::testing::Test {
 protected:
  ReapRealBackends() { folders.local_app_data_folder = temp.path() / "data"; }
  // Kills all children first and waits afterwards, so they end side by side and none is left
  // behind, even one a test expects to survive. The real clock is needed because the children are
  // real processes.
  ~ReapRealBackends() override {
    for (auto& child : children) (void)child->kill_tree();
    for (auto& child : children) (void)child->wait_until(support::real_clock()->now() + kReaperBound);
  }

  // A copy of the process tests' child program at `relative`, started with `steps`.
  // With `await_ready`, the steps end in printing "ready": the copy is returned once it has, so a
  // signal sent afterwards finds whatever handling the earlier steps set up.
  support::process::Child& start_copy(const std::filesystem::path& relative, std::vector<std::string> steps,
                                      bool await_ready = false) {
    // The program is copied because the reaper goes by process name and executable path, and both
    // come from the file that was started.
    std::filesystem::path copy = temp.path() / relative;
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(TOLVANE_CHILD_HELPER_PATH, copy, std::filesystem::copy_options::overwrite_existing);
    support::process::Command command(copy.string());
    command.args(steps);
    if (await_ready) command.stdout_mode(support::process::Stdio::Piped);
    auto child = support::process::spawn(command);
    if (!child) throw std::runtime_error("spawn failed: " + child.error());
    // Each child sits behind its own pointer, so the references handed out stay valid while the
    // vector grows; one test holds four at once.
    children.push_back(std::make_unique<support::process::Child>(std::move(*child)));
    processes.add(children.back()->pid());
    if (await_ready) {
      std::string said;
      const support::SteadyTime give_up = support::real_clock()->now() + kReaperBound;
      // A read may bring only part of the line, so pieces are joined until the line end arrives.
      // An empty read means the output has closed, and then waiting further would be useless.
      while (said.find('\n') == std::string::npos) {
        auto bytes = children.back()->stdout_pipe()->read_some(64, give_up);
        if (!bytes || bytes->empty()) throw std::runtime_error("the copy never said it was ready");
        said += *bytes;
      }
    }
    return *children.back();
  }

  // Runs the reap on a thread and moves the clock 100 ms whenever it waits, until it is done.
  // Returns how far the clock moved.
  support::Duration reap_driving_the_clock() {
    // Set by the reap's thread and read by this one, hence atomic.
    std::atomic<bool> done{false};
    support::SteadyTime start = clock->now();
    auto thread = support::spawn_thread("reap", [&] {
      support::Env env = support::Env::hermetic();
      reap_stale_backends(env, ReapServices{processes, *clock, folders, process_owner, current_user_id()});
      done = true;
    });
    auto give_up = std::chrono::steady_clock::now() + kReaperBound;
    while (!done && std::chrono::steady_clock::now() < give_up) {
      // The clock moves only when the reap is really waiting on it. If nobody waits within 50 ms
      // of real time nothing is added, so the returned duration measures the reap's own waits and
      // not the speed of the machine.
      if (clock->wait_for_waiters(1, 50ms)) clock->advance(100ms);
    }
    EXPECT_TRUE(done) << "the reap did not end";
    // Only after a failure: a jump this large ends a wait the reap may still be in, so that join()
    // can return.
    if (!done) clock->advance(std::chrono::hours(1000));
    (void)thread.join();
    return clock->now() - start;
  }

  std::optional<int> ended_by_signal(support::process::Child& child) {
    // No value if the child has not ended within the real-time bound, so a comparison with a
    // signal fails instead of hanging.
    auto status = child.wait_until(support::real_clock()->now() + kReaperBound);
    if (!status) return std::nullopt;
    return status->signal();
  }

  core::testing::TempFolder temp;
  core::FixedFolderProvider folders;
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  // Uses temp.path(), so `temp` has to be declared before it. The program named here is never
  // started; only the folder in its path matters.
  OwnChildren processes{temp.path() / "app" / "hesk_desktop"};
  std::vector<std::unique_ptr<support::process::Child>> children;
};

TEST_F(ReapRealBackends, AnOrphanBesideTheProgramOrInABuildFolderIsKilledOneElsewhereIsLeft) {
  support::log::testing::ScopedRecordingLogger logs;
  auto& beside = start_copy("app/tolvane-backend", {"hang"});
  auto& built = start_copy("work/target/debug/tolvane-backend", {"hang"});
  // Neither beside the program nor under a target folder, and no pid file names it, so nothing
  // marks it as left over.
  auto& installed = start_copy("elsewhere/tolvane-backend", {"hang"});
  auto& legacy_build = start_copy("work/target/release/hesk-backend", {"hang"});
  reap_driving_the_clock();
  EXPECT_EQ(ended_by_signal(beside), SIGTERM);
  EXPECT_EQ(ended_by_signal(built), SIGTERM);
  EXPECT_EQ(ended_by_signal(legacy_build), SIGTERM);
  // Two levels: the outer result says that asking worked, and the empty inner one that the child
  // is still running.
  auto still = installed.try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still) << "a backend installed elsewhere was stopped";
  EXPECT_TRUE(
      logs.sink().contains(Level::Info, "[backend-guard] reaping orphan backend pid=" + std::to_string(beside.pid()) +
                                            " exe=" + (temp.path() / "app" / "tolvane-backend").string()));
}

TEST_F(ReapRealBackends, ABackendThatIgnoresTermIsKilledAfterOneSecondOnTheClock) {
  // The reap starts only after "ready", when SIGTERM is already ignored. Without that wait the
  // signal could arrive too early and end the child by SIGTERM.
  auto& stubborn = start_copy("app/tolvane-backend", {"ignore-term", "write-out", "ready\n", "hang"}, true);
  support::Duration moved = reap_driving_the_clock();
  EXPECT_EQ(ended_by_signal(stubborn), SIGKILL);
  EXPECT_GE(moved, kBackendReapGrace);
  // The clock advances in steps of 100 ms, so the kill is not seen exactly at the end of the grace
  // period; two polls are allowed on top of it.
  EXPECT_LT(moved, kBackendReapGrace + 2 * kBackendReapPoll) << "the kill came late";
}

TEST_F(ReapRealBackends, APidFileOfARunningBackendKillsItAndIsRemoved) {
  // Lies where the search for orphans would leave it, so the kill can only come from the pid file,
  // which here ends with a line break as well.
  auto& running = start_copy("elsewhere/tolvane-backend", {"hang"});
  std::filesystem::path pid_file = backend_pid_path(folders);
  std::filesystem::create_directories(pid_file.parent_path());
  std::ofstream(pid_file) << running.pid() << "\n";
  reap_driving_the_clock();
  EXPECT_EQ(ended_by_signal(running), SIGTERM);
  EXPECT_FALSE(std::filesystem::exists(pid_file));
}

TEST(ProcessOwner, IsThisUserForThisProcessAndNoneForAPidThatIsGone) {
  EXPECT_EQ(process_owner(static_cast<int>(::getpid())), current_user_id());
  // A pid that no process can have gives no owner, which the reaper treats like someone else's
  // process.
  EXPECT_EQ(process_owner(-1), std::nullopt);
}

}  // namespace
}  // namespace hesk::shell
