/*
 * Plays scripted training statuses to poll_retrain_status and checks which events and status-bar
 * reasons come out, after how many reads and how much clock time. The poll runs on a thread of its
 * own while run_poll steps a manual clock a second at a time whenever the poll waits. Status-bar
 * calls and emitted events are recorded apart and merged into one list afterwards, which the tests
 * compare with the expected order.
 */
#include "desktop/vocabulary/retrain_poll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/testing/app_fixture.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::vocabulary {
namespace {

using backend_client::RetrainStatus;
using support::log::Level;

constexpr auto kPollBound = std::chrono::seconds(10);

RetrainStatus running() { return RetrainStatus{.running = true}; }
// at is the value the poll compares with its baseline to tell a new finish from an old one;
// running keeps its default.
RetrainStatus finished(std::uint64_t at, std::uint64_t duration_ms, bool success) {
  return RetrainStatus{.finished_at = at, .duration_ms = duration_ms, .success = success};
}
// A read that gave no status at all, as opposed to one that says no training is running.
const support::Result<RetrainStatus> kFailed = std::unexpected(std::string("retrain status failed: refused"));

// Runs the poll over scripted reads (the last one repeats), stepping the manual clock one second
// whenever the poll waits, and gives the events and status-bar reasons in order.
struct PollRun {
  std::vector<std::string> timeline;
  int reads = 0;
  support::Duration waited{};
};

// The script needs at least one entry, since size() - 1 is the index that later reads stay on.
PollRun run_poll(std::vector<support::Result<RetrainStatus>> script) {
  shell::testing::AppFixture fx;
  PollRun run;
  std::mutex mutex;
  const support::SteadyTime start = fx.clock->now();
  RetrainPollDeps deps{[&]() -> support::Result<RetrainStatus> {
                         // The dependencies are called on the poll's thread, so what they record
                         // is guarded; the test thread reads it after the join.
                         std::lock_guard lock(mutex);
                         const std::size_t i = std::min<std::size_t>(run.reads++, script.size() - 1);
                         return script[i];
                       },
                       [&](const shell::AppHandle&, std::string_view reason) {
                         std::lock_guard lock(mutex);
                         run.timeline.push_back("bar:" + std::string(reason));
                       }};
  std::atomic<bool> done = false;
  std::thread poll([&] {
    poll_retrain_status(fx.app, deps);
    done = true;
  });
  while (!done) {
    // The wait is short so that done is checked again after the poll has returned and no longer
    // waits on the clock.
    if (fx.clock->wait_for_waiters(1, std::chrono::milliseconds(20))) fx.clock->advance(std::chrono::seconds(1));
  }
  poll.join();
  run.waited = fx.clock->now() - start;
  std::vector<std::string> merged;
  // Events are emitted right after their status-bar call; put each after its bar entry.
  std::size_t bar = 0;
  for (const auto& event : fx.shell->emitted()) {
    const std::string phase(event.payload["phase"].as_string().value_or(""));
    // An "unavailable" event has no status-bar call before it, so it must not use up an entry.
    if (phase != "unavailable" && bar < run.timeline.size()) merged.push_back(run.timeline[bar++]);
    merged.push_back(event.name + " " + event.payload.dump());
  }
  run.timeline = merged;
  return run;
}

TEST(RetrainPoll, FollowsTheTrainingFromTheBaseline) {
  struct Case {
    const char* name;
    std::vector<support::Result<RetrainStatus>> script;
    std::vector<std::string> timeline;
    int reads;
  };
  // The first read sets the baseline. A finish at 900 after a baseline of 500 is new, while 500
  // again is not. If the first read fails there is no baseline, and a finish at 500 counts.
  // Without any start the poll gives up after 31 reads; when a start was already reported, it ends
  // there without an "unavailable" event.
  const Case cases[] = {
      {"started once, then done",
       {finished(500, 1, true), running(), running(), running(), finished(900, 12345, true)},
       {"bar:retrain-started", R"(retrain-status {"phase":"started"})", "bar:retrain-done",
        R"(retrain-status {"phase":"done","duration_s":12.345,"success":true})"},
       5},
      {"a failed first read and an old finish count as done",
       {kFailed, kFailed, finished(500, 2000, false)},
       {"bar:retrain-done", R"(retrain-status {"phase":"done","duration_s":2.0,"success":false})"},
       3},
      {"a finish equal to the baseline is none",
       {finished(500, 1, true)},
       {R"(retrain-status {"phase":"unavailable"})"},
       31},
      {"unreachable throughout", {kFailed}, {R"(retrain-status {"phase":"unavailable"})"}, 31},
      {"running, then every read fails",
       {finished(0, 0, false), running(), kFailed},
       {"bar:retrain-started", R"(retrain-status {"phase":"started"})"},
       31},
      {"started and ended between two reads",
       {finished(500, 1, true), finished(700, 3000, true)},
       {"bar:retrain-done", R"(retrain-status {"phase":"done","duration_s":3.0,"success":true})"},
       2},
  };
  for (const auto& c : cases) {
    const PollRun run = run_poll(c.script);
    EXPECT_EQ(run.timeline, c.timeline) << c.name;
    EXPECT_EQ(run.reads, c.reads) << c.name;
    // The first read comes at once and each later one after a second, so 31 reads take 30 s.
    EXPECT_EQ(run.waited, std::chrono::seconds(c.reads - 1)) << c.name;
  }
}

TEST(RetrainPoll, LogLines) {
  support::log::testing::ScopedRecordingLogger logger;
  (void)run_poll({finished(0, 0, false), finished(9, 12345, true)});
  // The log rounds 12345 ms to 12.3 s, while the event carries 12.345.
  EXPECT_TRUE(
      logger.sink().contains(Level::Info, "[retrain-poll] training finished in 12.3s success=true — notified UI"));
  // Has to be checked before the next run, because the sink keeps the lines of both.
  EXPECT_FALSE(logger.sink().contains(Level::Info, "did not start"));
  (void)run_poll({kFailed});
  EXPECT_TRUE(logger.sink().contains(Level::Info, "[retrain-poll] training did not start within 30 s"));
}

}  // namespace
}  // namespace hesk::vocabulary
