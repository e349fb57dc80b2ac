/*
 * Runs the GPU worker client, and the slot that manages it, against a fake worker launched as a
 * real process from a temporary folder tree. An environment variable selects how the fake behaves,
 * and a manual clock makes the time-outs expire without real waiting. The client tests separate a
 * failed request, after which the worker stays usable, from a death, after which it does not. The
 * slot tests build on that split: request failures keep the worker, a first death allows one
 * respawn, and a second death or a failed start rules the GPU out for the session.
 */
#include "desktop/stt/gpu_worker_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "desktop/stt/gpu_worker_slot.h"
#include "support/base/spawn_thread.h"
#include "support/log/testing/recording_sink.h"
#include "support/time/manual_clock.h"

namespace hesk::stt {
namespace {

using namespace std::chrono_literals;

// A guard against a test that would otherwise hang, not a wait the test relies on.
constexpr auto kRealBound = 30s;

// Owns a unique temporary folder for the lifetime of the object, so tests running side by side do
// not find each other's workers.
class TempTree {
 public:
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "gpu-worker-client-XXXXXX").string();
    // `mkdtemp` writes the chosen name over the X characters in place, so the pattern must be a
    // mutable string and is copied to `root_` only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~TempTree() {
    // The overload taking an error code keeps a failed removal from throwing out of the
    // destructor, which would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const std::filesystem::path& root() const { return root_; }
  // Puts a copy of the fake worker at `relative` with the given permission bits.
  std::filesystem::path place_worker(const std::filesystem::path& relative, std::filesystem::perms perms) {
    std::filesystem::path target = root_ / relative;
    // `copy_file` does not create missing parent folders.
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(FAKE_GPU_WORKER_PATH, target, std::filesystem::copy_options::overwrite_existing);
    // Replaces the whole mode instead of adding to it, so the copy has exactly the requested bits
    // whatever mode the built fake has.
    std::filesystem::permissions(target, perms);
    return target;
  }

 private:
  std::filesystem::path root_;
};

// Mode 0755: runnable by everyone but writable only by the owner, since the search refuses a copy
// that others can write.
constexpr auto kExecutable = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                             std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                             std::filesystem::perms::others_exec;

// Gives each test a worker that the search can find, a clock that moves only when told to, and
// contexts that differ in the fake's behaviour.
class WorkerClient : public ::testing::Test {
 protected:
  void SetUp() override { tree_.place_worker("release/tolvane-asr-gpu", kExecutable); }

  WorkerClientContext context(const std::string& mode) {
    WorkerClientContext context;
    context.clock = clock_;
    // The executable itself is not created; its path is just where the search starts. From `bin`
    // the search climbs one folder and finds the copy in `release`.
    std::filesystem::path exe = tree_.root() / "bin" / "hesk_desktop";
    context.current_exe = [exe] { return support::Result<std::filesystem::path>(exe); };
    context.worker_env = {{"TOLVANE_FAKE_GPU_WORKER", mode}};
    return context;
  }

  // Runs `body` on its own thread, moves the manual clock by `step` once the thread waits on it,
  // and joins.
  template <class F>
  void with_clock_step(std::chrono::seconds step, F body) {
    auto thread = support::spawn_thread("test-waiter", body);
    // The body must already be waiting before time moves. A step taken earlier would not count
    // towards a deadline set afterwards, and the body would wait on a clock that nobody advances
    // again.
    ASSERT_TRUE(clock_->wait_for_waiters(1, kRealBound));
    clock_->advance(step);
    // Joining also makes the results that the body wrote through references ready for the caller
    // to read.
    ASSERT_TRUE(thread.join());
  }

  // The model path names no file made here; the fake answers without one.
  asr_core::DictationLocalAsrConfig config() {
    asr_core::DictationLocalAsrConfig config;
    config.model = "/models/fake.bin";
    config.language = "en";
    return config;
  }

  TempTree tree_;
  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
};

TEST(WorkerSearch, CandidatesClimbAtMostEightFolders) {
  auto candidates = worker_candidates("/a/b/c/d/e/f/g/h/i/j/app");
  // One candidate beside the executable, then three for each of eight folders from `j` up to `c`:
  // 1 + 8 × 3 = 25. The last one lies in `/a/b/c`, so `/a/b` and `/a` are out of reach.
  ASSERT_EQ(candidates.size(), 1u + 8u * 3u);
  EXPECT_EQ(candidates[0], "/a/b/c/d/e/f/g/h/i/j/tolvane-asr-gpu");
  EXPECT_EQ(candidates[1], "/a/b/c/d/e/f/g/h/i/j/debug/tolvane-asr-gpu");
  EXPECT_EQ(candidates[2], "/a/b/c/d/e/f/g/h/i/j/release/tolvane-asr-gpu");
  EXPECT_EQ(candidates.back(), "/a/b/c/tolvane-asr-gpu");
}

TEST(WorkerSearch, FindsOnlyTrustedCopiesWithinReach) {
  support::log::testing::ScopedRecordingLogger logs;
  struct Case {
    const char* name;
    std::filesystem::path placed;
    std::filesystem::perms perms;
    bool found;
  };
  const std::filesystem::path deep = "1/2/3/4/5/6/7/8/9/bin/app";
  // Starting at `bin`, the eight folders searched are `bin`, 9, 8, 7, 6, 5, 4 and 3. Folder 6 is
  // therefore within reach and folder 1 is not. The last two rows put the file right beside the
  // executable, so only its permissions can rule it out.
  const Case cases[] = {
      {"release folder three levels up", "1/2/3/4/5/6/release/tolvane-asr-gpu", kExecutable, true},
      {"eight or more levels up", "1/tolvane-asr-gpu", kExecutable, false},
      {"not executable", "1/2/3/4/5/6/7/8/9/bin/tolvane-asr-gpu",
       std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, false},
      {"writable by others", "1/2/3/4/5/6/7/8/9/bin/tolvane-asr-gpu",
       kExecutable | std::filesystem::perms::others_write, false},
  };
  for (const auto& c : cases) {
    // A new tree for each row, so a worker placed for an earlier row cannot be found by a later
    // one.
    TempTree tree;
    auto placed = tree.place_worker(c.placed, c.perms);
    auto found = find_worker_executable(tree.root() / deep, hesk::core::current_owner());
    EXPECT_EQ(found.has_value(), c.found) << c.name;
    if (c.found && found) {
      EXPECT_EQ(*found, placed) << c.name;
    }
    if (!c.found && !found) {
      // A copy refused for its permissions gives the same error as one that does not exist.
      EXPECT_EQ(found.error(), "tolvane-asr-gpu not found next to the app or in a target dir") << c.name;
    }
  }
}

TEST_F(WorkerClient, AReadyWorkerTranscribesAndReportsRequestFailures) {
  support::log::testing::ScopedRecordingLogger logs;
  auto worker = spawn_gpu_worker(context("ready"));
  ASSERT_TRUE(worker) << worker.error();
  EXPECT_EQ(worker->device().name, "Fake Worker GPU");

  // The fake reports how many samples it received, so "heard 1600" shows that the whole buffer
  // crossed the process boundary.
  std::vector<float> pcm(1600, 0.1f);
  auto first = worker->transcribe(pcm, config());
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->transcript, "heard 1600");
  EXPECT_EQ(first->language, "en");

  // Empty audio gets an error reply from a living worker, hence the kind `Request` and not
  // `Death`.
  auto failed = worker->transcribe({}, config());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, WorkerFailure::Kind::Request);
  EXPECT_EQ(failed.error().text, "local speech returned no usable transcript");

  worker->prewarm(config());
  EXPECT_TRUE(logs.sink().contains(support::log::Level::Info, "[asr:worker] GPU model warm"));
  EXPECT_TRUE(worker->transcribe(pcm, config()));  // the worker is still there after the failure
}

TEST_F(WorkerClient, HandshakeFailuresSayWhatHappened) {
  struct Case {
    const char* mode;
    const char* error;
  };
  // The first message joins the client's prefix to the reason given by the fake; in the second the
  // process ends without giving one.
  const Case cases[] = {
      {"no-gpu", "no usable GPU: fake: no device"},
      {"exit-early", "worker exited before handshake"},
  };
  for (const auto& c : cases) {
    auto worker = spawn_gpu_worker(context(c.mode));
    ASSERT_FALSE(worker) << c.mode;
    EXPECT_EQ(worker.error(), c.error) << c.mode;
  }
  auto missing = context("ready");
  // Without the application's path there is nowhere to start searching, so this fails before a
  // process is launched.
  missing.current_exe = [] { return support::Result<std::filesystem::path>(std::unexpected(std::string("gone"))); };
  EXPECT_EQ(spawn_gpu_worker(missing).error(), "cannot get exe path: gone");
}

TEST_F(WorkerClient, ASilentWorkerTimesOutOnTheClockAndIsKilled) {
  // Starts as an error because the other thread assigns the real outcome; "not run" would show up
  // if the body never did.
  support::Result<WorkerHandle> worker = std::unexpected(std::string("not run"));
  with_clock_step(kWorkerHandshakeTimeout, [&] { worker = spawn_gpu_worker(context("silent")); });
  ASSERT_FALSE(worker);
  EXPECT_EQ(worker.error(), "worker handshake timed out (driver hang?)");
}

TEST_F(WorkerClient, AHungTranscriptionIsADeathAfterItsTimeOut) {
  auto worker = spawn_gpu_worker(context("hang"));
  ASSERT_TRUE(worker) << worker.error();
  std::expected<asr_core::LocalAsrOutput, WorkerFailure> result = std::unexpected(WorkerFailure{});
  // The handshake finished before the clock moved, so the step counts wholly against the reply
  // time-out. A worker that does not answer is given up, so the failure is a death even though the
  // process had not exited.
  with_clock_step(kWorkerReplyTimeout, [&] { result = worker->transcribe(std::vector<float>(16, 0.0f), config()); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, WorkerFailure::Kind::Death);
  EXPECT_EQ(result.error().text, "worker transcription timed out");
}

TEST_F(WorkerClient, RepliesToOtherRequestsAreDiscarded) {
  auto worker = spawn_gpu_worker(context("stale"));
  ASSERT_TRUE(worker) << worker.error();
  // The client has to match replies to its own request and read on past the others; taking the
  // first reply would return a stale transcript.
  auto result = worker->transcribe(std::vector<float>(16, 0.0f), config());
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->transcript, "fresh");
}

TEST_F(WorkerClient, ABrokenOrDeadWorkerIsADeath) {
  struct Case {
    const char* mode;
    const char* text;
  };
  // An unreadable reply is reported just like an exit, since the client cannot carry on the
  // exchange after either.
  const Case cases[] = {{"die", "worker exited mid-request"}, {"garbage", "worker exited mid-request"}};
  for (const auto& c : cases) {
    auto worker = spawn_gpu_worker(context(c.mode));
    ASSERT_TRUE(worker) << c.mode;
    auto result = worker->transcribe(std::vector<float>(16, 0.0f), config());
    ASSERT_FALSE(result) << c.mode;
    EXPECT_EQ(result.error().kind, WorkerFailure::Kind::Death) << c.mode;
    EXPECT_EQ(result.error().text, c.text) << c.mode;
  }
}

TEST_F(WorkerClient, StopKillsAHealthyWorkerWithinItsBound) {
  auto worker = spawn_gpu_worker(context("hang"));
  ASSERT_TRUE(worker) << worker.error();
  int pid = worker->pid();
  // Signal 0 only asks whether a process exists, but a pid of 0 would address the test's own
  // process group, so the value is checked first. A killed child that was not reaped would still
  // answer, so the final check covers reaping too.
  ASSERT_GT(pid, 0);
  worker->stop();
  // The process is gone (reaped), so signalling it fails.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(WorkerClient, TheSlotRespawnsOnceThenQuarantines) {
  support::log::testing::ScopedRecordingLogger logs;
  // Every worker started from this context dies on its first request, so each attempt below costs
  // one death until the slot gives up.
  GpuWorkerSlot slot(context("die"));
  slot.start();
  ASSERT_TRUE(slot.has_worker());
  std::vector<float> pcm(16, 0.0f);

  EXPECT_FALSE(slot.transcribe(pcm, config()));  // first death: this dictation goes to the CPU
  EXPECT_EQ(slot.deaths(), 1u);
  EXPECT_FALSE(slot.quarantined());
  EXPECT_FALSE(slot.has_worker());
  EXPECT_TRUE(logs.sink().contains(support::log::Level::Warn, "[asr] GPU worker died; failing over to CPU"));

  // The slot was left empty by the first death; it starts the replacement during this call, not at
  // the moment of the death.
  EXPECT_FALSE(slot.transcribe(pcm, config()));  // respawned, and died again
  EXPECT_TRUE(logs.sink().contains(support::log::Level::Info, "[asr] GPU worker respawned"));
  EXPECT_EQ(slot.deaths(), 2u);
  EXPECT_TRUE(slot.quarantined());
  EXPECT_TRUE(logs.sink().contains(support::log::Level::Error, "[asr] GPU quarantined for session; CPU only"));

  EXPECT_FALSE(slot.transcribe(pcm, config()));  // quarantined: no third worker
  // An unchanged count shows that the quarantined slot refused without starting another worker.
  EXPECT_EQ(slot.deaths(), 2u);
  EXPECT_FALSE(slot.prewarm(config()));
}

TEST_F(WorkerClient, TheSlotKeepsAWorkerThroughRequestFailures) {
  GpuWorkerSlot slot(context("ready"));
  slot.start();
  auto failed = slot.transcribe({}, config());
  // The result has two layers. An empty outer value means the GPU gave no answer and the CPU
  // should take over; a present one holds the worker's own answer, which here is an error.
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error(), "local speech returned no usable transcript");
  auto done = slot.transcribe(std::vector<float>(8, 0.0f), config());
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->transcript, "heard 8");
  // A failed request does not count towards quarantine, so bad audio cannot use up the one
  // respawn.
  EXPECT_EQ(slot.deaths(), 0u);
  EXPECT_TRUE(slot.prewarm(config()));
}

TEST_F(WorkerClient, AWorkerThatCannotStartQuarantinesAtStartUp) {
  GpuWorkerSlot slot(context("no-gpu"));
  slot.start();
  // A failed start quarantines at once, without the second chance that a worker gets when it dies
  // during a request.
  EXPECT_TRUE(slot.quarantined());
  EXPECT_FALSE(slot.transcribe(std::vector<float>(8, 0.0f), config()));
}

}  // namespace
}  // namespace hesk::stt
