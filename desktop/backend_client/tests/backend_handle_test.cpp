/*
 * Checks how a backend child is asked to end, waited for and forced, how a handle ties that stop
 * to its own lifetime, and how recording a new handle stops the one it replaces. A fake process
 * takes the child's part: it is told which call ends it and with what status, and notes calls and
 * wait deadlines in a shared record that can outlive it. A manual clock makes deadlines exact, and
 * a recording logger, set up before the code under test runs, gives the messages to compare.
 */
#include "desktop/backend_client/backend_handle.h"

#include <gtest/gtest.h>

#include "desktop/backend_client/backend_states.h"
#include "desktop/backend_client/fake/fake_backend_process.h"
#include "support/log/testing/recording_sink.h"
#include "support/time/manual_clock.h"

namespace hesk::backend_client {
namespace {

using Call = FakeBackendProcess::Call;
using EndsOn = FakeBackendProcess::EndsOn;
using support::log::Level;
using support::process::ExitStatus;

// Compares three things for each way a child can end: the order of calls, the deadline of each
// wait, and the complete log.
TEST(StopBackend, AsksThenForcesWithinBounds) {
  struct Case {
    const char* name;
    EndsOn ends_on;
    ExitStatus status;
    // The child is gone before the stop begins. The stop still asks and waits, and the wait is
    // what yields the exit status for the log.
    bool already_ended;
    std::vector<Call> calls;
    std::vector<std::chrono::seconds> waits;  // each wait's deadline, from the start
    // The whole log in order, so an extra line fails a case just as a missing one does.
    std::vector<std::pair<Level, std::string>> logs;
  };
  // Only the status 0 case is logged as clean, at Info. The exit code -1073741819 is 0xc0000005
  // when its 32 bits are read as unsigned, hence the hexadecimal form in the log. Once a kill was
  // needed, the exit status is not logged.
  const Case cases[] = {
      {"ends when asked, cleanly",
       EndsOn::Terminate,
       ExitStatus::exited(0),
       false,
       {Call::Terminate, Call::Wait},
       {kBackendStopGrace},
       {{Level::Info, "[backend] shutting down daemon pid=41"}, {Level::Info, "[backend] daemon exited cleanly"}}},
      {"ends when asked, by the signal",
       EndsOn::Terminate,
       ExitStatus::signaled(15),
       false,
       {Call::Terminate, Call::Wait},
       {kBackendStopGrace},
       {{Level::Info, "[backend] shutting down daemon pid=41"},
        {Level::Warn, "[backend] daemon exited during shutdown with status=signal: 15 (SIGTERM)"}}},
      {"had already ended",
       EndsOn::Never,
       ExitStatus::exited(-1073741819),
       true,
       {Call::Terminate, Call::Wait},
       {kBackendStopGrace},
       {{Level::Info, "[backend] shutting down daemon pid=41"},
        {Level::Warn, "[backend] daemon exited during shutdown with status=exit code: 0xc0000005"}}},
      {"ignores the request",
       EndsOn::Kill,
       ExitStatus::signaled(9),
       false,
       {Call::Terminate, Call::Wait, Call::Kill, Call::Wait},
       {kBackendStopGrace, kBackendKillWait},
       {{Level::Info, "[backend] shutting down daemon pid=41"},
        {Level::Warn, "[backend] graceful shutdown timed out — SIGKILL"}}},
      {"outlives even the kill",
       EndsOn::Never,
       ExitStatus::signaled(9),
       false,
       {Call::Terminate, Call::Wait, Call::Kill, Call::Wait},
       {kBackendStopGrace, kBackendKillWait},
       {{Level::Info, "[backend] shutting down daemon pid=41"},
        {Level::Warn, "[backend] graceful shutdown timed out — SIGKILL"},
        {Level::Warn, "[backend] daemon pid=41 still running after SIGKILL; leaving it to the process reaper"}}},
  };
  for (const Case& c : cases) {
    support::log::testing::ScopedRecordingLogger logs;
    support::ManualClock clock;
    // Nothing moves the clock during the stop, so the second wait's deadline is kBackendKillWait
    // from here, not that plus the grace time.
    const auto start = clock.now();
    FakeBackendProcess process(41, c.ends_on, c.status, std::make_shared<FakeBackendProcess::Record>(),
                               c.already_ended);
    stop_backend(process, clock);
    EXPECT_EQ(process.record()->snapshot(), c.calls) << c.name;
    std::vector<std::chrono::seconds> waits;
    for (auto deadline : process.record()->wait_deadlines) {
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(deadline - start));
    }
    EXPECT_EQ(waits, c.waits) << c.name;
    std::vector<std::pair<Level, std::string>> got;
    for (const auto& event : logs.sink().events()) got.emplace_back(event.level, event.message);
    EXPECT_EQ(got, c.logs) << c.name;
  }
}

// The child could be stopped at the explicit release and again at the end of the block, where both
// handles are destroyed. The record must show one request and one wait.
TEST(BackendHandle, ReleasingStopsTheChildOnce) {
  // Shared with the fake and kept outside the block, because the handle owns the process and takes
  // it along when it goes.
  auto record = std::make_shared<FakeBackendProcess::Record>();
  {
    auto handle =
        BackendHandle::child(std::make_unique<FakeBackendProcess>(7, EndsOn::Terminate, ExitStatus::exited(1), record),
                             "http://127.0.0.1:5000", "k", std::make_shared<support::ManualClock>());
    EXPECT_EQ(handle.endpoint(), (BackendEndpoint{"http://127.0.0.1:5000", "k"}));
    EXPECT_EQ(handle.child_pid(), 7);
    // The child goes with the move. The emptied handle stays in scope, so its destructor is put to
    // the test as well.
    BackendHandle moved = std::move(handle);
    moved.release();
    EXPECT_FALSE(moved.child_pid());
  }
  EXPECT_EQ(record->snapshot(), (std::vector<Call>{Call::Terminate, Call::Wait}));
}

// Leaving the inner block is what releases the handle, so the single event comes from its
// destructor.
TEST(BackendHandle, ReleasingAnExternalOneOnlyLogs) {
  support::log::testing::ScopedRecordingLogger logs;
  { auto handle = BackendHandle::external("https://backend.test", "k"); }
  ASSERT_EQ(logs.sink().events().size(), 1u);
  EXPECT_TRUE(logs.sink().contains(Level::Info, "[backend] external backend mode — no child process to stop"));
}

TEST(ReplaceBackend, PublishesTheNewEndpointAndStopsTheOldChild) {
  BackendState state;
  BackendHandleState handles;
  auto clock = std::make_shared<support::ManualClock>();
  auto first = std::make_shared<FakeBackendProcess::Record>();
  auto second = std::make_shared<FakeBackendProcess::Record>();
  // Recording touches both states: one publishes the endpoint for readers, the other keeps the
  // handle that owns the child.
  StateRecorder recorder(state, handles);

  recorder.record_backend_pid(
      BackendHandle::child(std::make_unique<FakeBackendProcess>(1, EndsOn::Terminate, ExitStatus::exited(1), first),
                           "http://127.0.0.1:1", "a", clock));
  // There was no earlier handle to replace, so the first recording stops nothing.
  EXPECT_TRUE(first->snapshot().empty());
  BackendEndpoint now = recorder.record_backend_pid(
      BackendHandle::child(std::make_unique<FakeBackendProcess>(2, EndsOn::Terminate, ExitStatus::exited(1), second),
                           "http://127.0.0.1:2", "b", clock));

  EXPECT_EQ(now, (BackendEndpoint{"http://127.0.0.1:2", "b"}));
  EXPECT_EQ(current_backend_endpoint(state).value(), now);
  EXPECT_EQ(first->snapshot(), (std::vector<Call>{Call::Terminate, Call::Wait}));
  EXPECT_TRUE(second->snapshot().empty());
  // The temporary from lock() lives to the end of the full expression, so the pid is read while it
  // is held.
  EXPECT_EQ((*handles.handle.lock())->child_pid(), 2);
}

}  // namespace
}  // namespace hesk::backend_client
