// The start-up step of the backend on the recording shell, a scripted process list and the manual
// clock: the external backend, a failed start, the pid file of a started child, the endpoint
// accessor, and the watchdog restarting through the shell's recorder.
#include "desktop/shell/backend/backend_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/backend_client/fake/fake_backend_process.h"
#include "desktop/shell/backend/backend_pid_files.h"
#include "desktop/shell/logging/panic_guard.h"
#include "desktop/shell/testing/app_fixture.h"
#include "desktop/shell/tests/file_text.h"
#include "support/log/testing/recording_sink.h"
#include "support/process/fake/fake_processes.h"

namespace hesk::shell {
namespace {

using namespace std::chrono_literals;
using backend_client::BackendEndpoint;
using backend_client::BackendHandle;
using backend_client::FakeBackendProcess;
using support::log::Level;
using support::process::ProcessEntry;

constexpr auto kGuardThreadBound = std::chrono::seconds(20);  // failure guard on another thread's work
constexpr std::string_view kNotFound = "tolvane-backend binary not found — build the backend first";

// One diagnostic as the sink received it. The type is copied out of a string_view and the context
// is kept as JSON text, so both can be compared after the call has ended.
struct Report {
  std::string type;
  core::DiagnosticSeverity severity;
  std::string context;
};

// Waits in real time, at most kGuardThreadBound, for work another thread does.
template <class Pred>
bool eventually(Pred pred) {
  // Uses the real clock, because the fixture's manual clock moves only when a test advances it and
  // could never end this loop.
  auto give_up = std::chrono::steady_clock::now() + kGuardThreadBound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// Runs the start-up step against scripted processes and a temporary data folder. Each test takes
// services(), adds its own `start`, and then looks at the states, the files, the log and the
// collected reports.
class BackendStartUp : public ::testing::Test {
 protected:
  BackendStartUp() {
    fx.states->manage(std::make_shared<backend_client::BackendState>());
    fx.states->manage(std::make_shared<backend_client::BackendHandleState>());
    folders.local_app_data_folder = temp.path() / "data";
    processes->set_current_exe(temp.path() / "app" / "hesk_desktop");
    processes->set_reaction(support::process::FakeProcesses::exits_on());
    // The replaced sink is reached by the code under test without being passed in, and it captures
    // this fixture. The destructor therefore has to take it out again.
    replace_diagnostic_sink_for_tests(
        [this](std::string_view type, core::DiagnosticSeverity severity, support::json::Value context) {
          // A report can also come from the watchdog's thread, so `reports` is touched only under
          // `mutex`.
          std::lock_guard lock(mutex);
          reports.push_back({std::string(type), severity, context.dump()});
        });
  }
  ~BackendStartUp() override {
    // The watchdog works with the clock, folders and processes owned here, so it has to stop
    // before the members are destroyed. try_state allows for a test in which no BackendTasks was
    // managed.
    if (auto tasks = fx.app.try_state<BackendTasks>()) tasks->stop_watchdog();
    replace_diagnostic_sink_for_tests(nullptr);
  }

  // Secret and pid belong together, for example 4242 and "secret-4242", so a test can tell from an
  // endpoint which child it came from.
  BackendHandle child(int pid) {
    return BackendHandle::child(std::make_unique<FakeBackendProcess>(pid, FakeBackendProcess::EndsOn::Terminate,
                                                                     support::process::ExitStatus::exited(0)),
                                "http://127.0.0.1:1", "secret-" + std::to_string(pid), fx.clock);
  }

  // Leaves `start` unset for the test to fill in. The owner lookup answers 7 for any pid and the
  // current user is 7 too, so ownership never keeps a process from being reaped here. `folders` is
  // a plain pointer into the fixture, which must outlive the services.
  BackendGuardServices services() {
    BackendGuardServices s;
    s.env = env;
    s.folders = &folders;
    s.processes = processes;
    s.owner_of = [](int) -> std::optional<std::uint32_t> { return 7; };
    s.current_user = 7;
    s.after_start = [this](const AppHandle&, const BackendEndpoint& endpoint) { started_tasks.push_back(endpoint); };
    return s;
  }

  std::vector<Report> reports_now() {
    std::lock_guard lock(mutex);
    return reports;
  }

  testing::AppFixture fx;
  core::testing::TempFolder temp;
  core::FixedFolderProvider folders;
  std::shared_ptr<support::Env> env = std::make_shared<support::Env>(support::Env::hermetic());
  std::shared_ptr<support::process::FakeProcesses> processes = std::make_shared<support::process::FakeProcesses>();
  std::vector<BackendEndpoint> started_tasks;
  std::mutex mutex;
  std::vector<Report> reports;
  support::log::testing::ScopedRecordingLogger logs;
};

TEST_F(BackendStartUp, AStartedChildIsRecordedWithItsPidFileAndItsTasksAfterTheReap) {
  // This process has no pid file. It is found because its executable lies beside the program's
  // own, which the constructor put in the same "app" folder.
  processes->set_processes({ProcessEntry{90, 1, "tolvane-backend", temp.path() / "app" / "tolvane-backend"}});
  auto s = services();
  s.start = [this] {
    // The stale backend is gone before the new one starts.
    EXPECT_EQ(processes->signals().size(), 1u);
    return support::Result<BackendHandle>(child(4242));
  };
  std::vector<std::string> spawned;
  // Replaces the real thread: it only notes that a watchdog was asked for and returns an empty
  // handle.
  s.spawn_watchdog = [&](backend_client::WatchdogServices, support::CancellationToken) {
    spawned.push_back("watchdog");
    return support::ThreadHandle();
  };
  start_and_hand_off_backend(fx.app, s);

  EXPECT_EQ(read_file(backend_pid_path(folders)), "4242");
  EXPECT_EQ(std::filesystem::status(backend_pid_path(folders)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
      << "the pid file is the user's alone";
  auto endpoint = backend_endpoint(*fx.app.state<backend_client::BackendState>());
  ASSERT_TRUE(endpoint) << endpoint.error();
  EXPECT_EQ(endpoint->secret, "secret-4242");
  // The follow-up tasks ran once and got the very endpoint that is now stored in the state.
  EXPECT_EQ(started_tasks, std::vector<BackendEndpoint>{*endpoint});
  EXPECT_EQ(logs.sink().count(Level::Info, "[main] backend daemon ready"), 1u);
  EXPECT_EQ(spawned, std::vector<std::string>{"watchdog"});
  EXPECT_TRUE(reports_now().empty());
}

TEST_F(BackendStartUp, AnExternalBackendTouchesNoPidFileNoProcessAndStartsNoWatchdog) {
  env->set("HESK_EXTERNAL_BACKEND_URL", "http://127.0.0.1:9");
  processes->set_processes({ProcessEntry{91, 1, "tolvane-backend", temp.path() / "app" / "tolvane-backend"}});
  // Index 1 is the legacy file. It names pid 91, which is also in the process list beside the
  // program, so a reap would have two reasons to signal it. Nothing may happen to either.
  std::filesystem::path legacy = backend_pid_paths(folders)[1];
  std::filesystem::create_directories(legacy.parent_path());
  std::ofstream(legacy) << "91";
  auto s = services();
  s.start = [] { return support::Result<BackendHandle>(BackendHandle::external("http://127.0.0.1:9", "shared")); };
  bool watchdog = false;
  s.spawn_watchdog = [&](backend_client::WatchdogServices, support::CancellationToken) {
    watchdog = true;
    return support::ThreadHandle();
  };
  start_and_hand_off_backend(fx.app, s);

  EXPECT_TRUE(processes->signals().empty());
  EXPECT_EQ(read_file(legacy), "91") << "the legacy file was read or removed";
  EXPECT_FALSE(std::filesystem::exists(backend_pid_path(folders))) << "a pid file was written";
  EXPECT_FALSE(watchdog);
  EXPECT_EQ(started_tasks.size(), 1u) << "the tasks still follow a started external backend";
  EXPECT_TRUE(backend_endpoint(*fx.app.state<backend_client::BackendState>()));
}

TEST_F(BackendStartUp, AFailedStartIsLoggedAndReportedAndTheWatchdogStillRuns) {
  auto s = services();
  // No spawn_watchdog is replaced in this test, so a real watchdog thread starts, and the
  // fixture's destructor stops it.
  s.start = [] { return support::Result<BackendHandle>(std::unexpected(std::string(kNotFound))); };
  start_and_hand_off_backend(fx.app, s);

  EXPECT_EQ(logs.sink().count(Level::Error, "[main] failed to spawn backend: " + std::string(kNotFound)), 1u);
  auto got = reports_now();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "backend.spawn_failed");
  EXPECT_EQ(got[0].severity, core::DiagnosticSeverity::Error);
  EXPECT_EQ(got[0].context, R"({"error":")" + std::string(kNotFound) + R"("})");
  EXPECT_TRUE(started_tasks.empty());
  auto endpoint = backend_endpoint(*fx.app.state<backend_client::BackendState>());
  ASSERT_FALSE(endpoint);
  // A different text from "lock failed", so a caller can tell a backend that never started from a
  // state that cannot be read.
  EXPECT_EQ(endpoint.error(), "backend not started");
  // The watchdog thread waits on the clock for its first check.
  EXPECT_TRUE(fx.clock->wait_for_waiters(1, kGuardThreadBound));
}

TEST_F(BackendStartUp, ThePoisonedEndpointLockFailsAlthoughAnEndpointIsStored) {
  auto& state = *fx.app.state<backend_client::BackendState>();
  try {
    // The endpoint written here is complete, yet the accessor must refuse it: the exception passes
    // the live guard and poisons the lock, and a value left by a failed writer is not handed out.
    auto guard = state.endpoint.lock();
    *guard = BackendEndpoint{"http://127.0.0.1:1", "s"};
    throw std::runtime_error("a writer failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  auto endpoint = backend_endpoint(state);
  ASSERT_FALSE(endpoint);
  EXPECT_EQ(endpoint.error(), "lock failed");
}

TEST_F(BackendStartUp, PidFileFailuresAreWarnedAndTheBackendIsStillRecorded) {
  // A file where the folder should be.
  std::filesystem::create_directories(folders.local_app_data_folder.value());
  // A plain file with the folder's name makes creating that folder fail.
  std::ofstream(*folders.local_app_data_folder / "Tolvane") << "not a folder";
  BackendEndpoint endpoint = record_backend_pid(fx.app, backend_pid_path(folders), child(55));
  // The expected text stops after the colon, because the reason that follows comes from the
  // system.
  EXPECT_EQ(logs.sink().count(Level::Warn, "[backend-guard] failed to create pid dir " +
                                               (*folders.local_app_data_folder / "Tolvane").string() + ": "),
            1u);
  auto stored = backend_endpoint(*fx.app.state<backend_client::BackendState>());
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, endpoint);
}

TEST_F(BackendStartUp, TheWatchdogRestartsThroughTheShellsRecorderAndThePidFileFollows) {
  std::atomic<int> starts{0};
  auto s = services();
  // The counter is atomic because the second call comes from the watchdog's thread. It yields 0
  // for the start-up attempt, which fails, and 1 for the restart, which delivers pid 5151.
  s.start = [&]() -> support::Result<BackendHandle> {
    if (starts++ == 0) return std::unexpected(std::string(kNotFound));
    return child(5151);
  };
  start_and_hand_off_backend(fx.app, s);
  ASSERT_FALSE(std::filesystem::exists(backend_pid_path(folders)));

  // Three failed checks, 10 s apart (no endpoint counts as a failure), then the restart.
  for (int check = 0; check < 3; ++check) {
    // The watchdog must already be waiting before the clock moves; an advance made earlier would
    // not count towards its next check.
    ASSERT_TRUE(fx.clock->wait_for_waiters(1, kGuardThreadBound)) << "check " << check;
    fx.clock->advance(backend_client::kWatchdogInterval);
  }
  ASSERT_TRUE(eventually([&] { return backend_endpoint(*fx.app.state<backend_client::BackendState>()).has_value(); }));
  EXPECT_EQ(starts.load(), 2);
  // The file gets its own wait, since the endpoint can be visible before the file has been
  // written.
  EXPECT_TRUE(eventually([&] { return read_file(backend_pid_path(folders)) == "5151"; }));
  EXPECT_EQ(backend_endpoint(*fx.app.state<backend_client::BackendState>())->secret, "secret-5151");
  EXPECT_TRUE(eventually([&] {
    for (const auto& event : fx.shell->emitted()) {
      if (event.name == "backend-recovered") return true;
    }
    return false;
  }));
}

}  // namespace
}  // namespace hesk::shell
