/*
 * Exercises the diagnostics commands through a fake shell: the performance snapshot, the upload
 * flag, and reading or opening the logs. Machine and process figures come from a fake source that
 * the tests change between calls, while the logs are real files in a temporary folder. The
 * commands are installed again for most calls, but the managed states stay for the whole test, so
 * one snapshot's CPU figures are measured from the one before. The launcher tests run real
 * scripts, with the deadline on the fixture's clock.
 */
#include "desktop/commands/system/diagnostics_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>

#include "core/paths/app_paths.h"
#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "core/reporter/process_reporter.h"
#include "desktop/backend_client/backend_states.h"
#include "desktop/backend_client/fake/fake_backend_process.h"
#include "desktop/commands/install.h"
#include "desktop/shell/testing/app_fixture.h"
#include "platform/system_stats/fake/fake_system_stats.h"
#include "platform/uri/fake/fake_uri_opener.h"
#include "support/base/spawn_thread.h"

namespace hesk::commands {
namespace {

using platform::CommandAnswer;
using support::json::Object;
using support::json::Value;

// How long a test waits in real time for an answer a task gives at once; a failure guard.
constexpr auto kRealBound = std::chrono::seconds(5);

// `SetUp` registers the performance state and the backend handle once per test; `call` then binds
// the commands over them. Tests steer the answers through `stats` and `handles` without going
// through a command.
struct DiagnosticsCommands : ::testing::Test {
  core::testing::TempFolder data;
  shell::testing::AppFixture fixture;
  std::shared_ptr<platform::FakeUriOpener> opener = std::make_shared<platform::FakeUriOpener>();
  std::shared_ptr<core::FixedFolderProvider> folders = std::make_shared<core::FixedFolderProvider>();
  std::shared_ptr<backend_client::BackendHandleState> handles = std::make_shared<backend_client::BackendHandleState>();
  // Not owned here: the object moves into the performance state, and this pointer stays usable as
  // long as that state keeps it.
  platform::FakeSystemStats* stats = nullptr;

  void SetUp() override {
    ASSERT_TRUE(data.ok());
    folders->local_app_data_folder = data.path();
    auto source = std::make_unique<platform::FakeSystemStats>();
    // Must be taken before the move further down, which leaves `source` empty.
    stats = source.get();
    stats->pid = 100;
    // The order is total memory, available memory, total swap, free swap. The snapshot reports
    // used amounts, so these give 16,000 - 6,000 = 10,000 used memory and 2,000 - 500 = 1,500 used
    // swap.
    stats->memory_figures = platform::MemoryFigures{16'000, 6'000, 2'000, 500};
    stats->cpu = platform::CpuTimes{0, 1000, 2};
    stats->cores = 4;
    // Has the same pid as `stats->pid`, which makes this entry the desktop process of the
    // snapshot.
    run(100, "hesk_desktop", 50);
    ASSERT_TRUE(fixture.states->manage(make_performance_state(std::move(source))));
    ASSERT_TRUE(fixture.states->manage(handles));
  }
  void TearDown() override { fixture.shell->set_command_handler({}); }

  // Adds a process or replaces the one with that pid. The virtual size is three times the resident
  // one, so 50 becomes 150 and a mix-up of the two fields would show.
  void run(int pid, std::string name, std::uint64_t resident) {
    stats->running[pid] = platform::ProcessFigures{pid, std::move(name), 0, resident, resident * 3};
  }
  // Only records the handle. The process figures are separate, so a test that wants the child to
  // be found running also calls `run` with the same pid.
  void record_child(int pid) {
    *handles->handle.lock() = backend_client::BackendHandle::child(
        std::make_unique<backend_client::FakeBackendProcess>(pid, backend_client::FakeBackendProcess::EndsOn::Terminate,
                                                             support::process::ExitStatus::exited(0)),
        "http://127.0.0.1:1", "secret", fixture.clock);
  }
  // Waits in real time because some commands answer from a task of their own; the result is
  // nullopt if nothing comes within the bound. Installing again replaces the handler but not the
  // managed states.
  std::optional<CommandAnswer> call(std::string_view name, Value payload = Object{}) {
    install(fixture.app, CommandServices{folders, support::Env::hermetic(), opener});
    return fixture.shell->invoke("main", name, std::move(payload))->wait(kRealBound);
  }
  // A failed call is noted and gives a null value, since a function with a result can't use
  // `ASSERT_TRUE`.
  Value snapshot() {
    auto answer = call("get_performance_snapshot");
    EXPECT_TRUE(answer && !answer->rejected) << (answer ? answer->value.dump() : "no answer");
    return answer ? answer->value : Value();
  }
};

TEST_F(DiagnosticsCommands, InstallBindsTheDiagnosticsCommands) {
  // Asks the dispatcher whether the names are bound instead of calling them, so no log folder is
  // opened.
  auto dispatcher = install(fixture.app, CommandServices{folders, support::Env::hermetic(), opener});
  for (std::string_view name : {"get_performance_snapshot", "get_diagnostics_upload", "get_debug_logs",
                                "read_backend_log", "backend_log_location", "open_log_folder"}) {
    EXPECT_TRUE(dispatcher->bound(name)) << name;
  }
}

TEST_F(DiagnosticsCommands, SnapshotCarriesTheMachineAndThisProcess) {
  Value first = snapshot();
  // The keys are collected in the order of the reply, so a moved member fails this check as much
  // as a missing one.
  std::vector<std::string> keys;
  for (const auto& member : *first.get_object()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp_ms", "cpu_percent", "physical_core_count", "total_memory_bytes",
                                            "used_memory_bytes", "available_memory_bytes", "total_swap_bytes",
                                            "used_swap_bytes", "desktop", "backend", "gpu"}));
  auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(fixture.clock->wall_now().time_since_epoch());
  // An exact comparison works because the fixture's clock moves only when a test advances it.
  EXPECT_EQ(first["timestamp_ms"], Value(static_cast<std::uint64_t>(wall.count())));
  EXPECT_EQ(first["total_memory_bytes"], Value(16'000));
  EXPECT_EQ(first["used_memory_bytes"], Value(10'000));
  EXPECT_EQ(first["available_memory_bytes"], Value(6'000));
  EXPECT_EQ(first["total_swap_bytes"], Value(2'000));
  EXPECT_EQ(first["used_swap_bytes"], Value(1'500));
  EXPECT_EQ(first["physical_core_count"], Value(4));
  // The first snapshot has no earlier sample to measure from, so the CPU share is 0.
  EXPECT_EQ(first["desktop"], Value(Object{{"pid", 100},
                                           {"name", "hesk_desktop"},
                                           {"cpu_percent", 0.0f},
                                           {"memory_bytes", 50},
                                           {"virtual_memory_bytes", 150}}));
  EXPECT_EQ(first["gpu"], Value(Object{{"available", false},
                                       {"label", kGpuUnavailableLabel},
                                       {"utilization_percent", Value()},
                                       {"memory_bytes", Value()}}));

  // The sampler persists: the second snapshot measures from the first.
  stats->cpu = platform::CpuTimes{250, 2000, 2};
  stats->running[100].cpu_ticks = 100;
  // All memory is available now, so the used amount must come out as 0.
  stats->memory_figures = platform::MemoryFigures{16'000, 16'000, 0, 0};
  stats->cores.reset();
  Value second = snapshot();
  EXPECT_EQ(second["cpu_percent"], Value(25.0f));
  EXPECT_EQ(second["desktop"]["cpu_percent"], Value(20.0f));  // 100 of 500 ticks per CPU
  EXPECT_EQ(second["used_memory_bytes"], Value(0));
  EXPECT_EQ(second["physical_core_count"], Value());
}

// The recorded child wins over the name search although its name doesn't match and the stray
// process is larger, 9,000 against 1,000.
TEST_F(DiagnosticsCommands, ARecordedChildIsTheBackendAndOnlyTwoProcessesAreRead) {
  run(300, "tolvane-backend", 9'000);  // a stray copy under the backend's name
  run(200, "python3", 1'000);
  record_child(200);
  Value reply = snapshot();
  EXPECT_EQ(reply["backend"]["pid"], Value(200));
  EXPECT_EQ(reply["backend"]["name"], Value("python3"));
  EXPECT_EQ(reply["desktop"]["pid"], Value(100));
  // Both processes are looked up by pid, so the costlier walk over all processes must not happen.
  EXPECT_EQ(stats->full_listings, 0);

  stats->running.erase(200);  // the child ended
  // The stray copy is still running, yet the answer is null: once a child is recorded, its absence
  // does not bring back the search by name.
  EXPECT_EQ(snapshot()["backend"], Value());
}

TEST_F(DiagnosticsCommands, WithoutAChildTheLargestProcessByBackendNameIsTheBackend) {
  struct Case {
    const char* name;
    std::vector<std::tuple<int, std::string, std::uint64_t>> processes;
    std::optional<int> backend;
  };
  // Names must match exactly, including case, after one trailing ".exe" is dropped. So
  // "hesk-backend.exe.exe" becomes "hesk-backend.exe" and still doesn't match. Among the matches
  // the largest resident size decides, whichever of the two names it has: 8 beats 7 and 5.
  const Case cases[] = {
      {"none by that name", {{200, "python3", 5}, {201, "tolvane-backend2", 6}, {202, "Tolvane-Backend", 7}}, {}},
      {"largest wins", {{200, "tolvane-backend", 5}, {201, "hesk-backend", 8}, {202, "tolvane-backend", 7}}, 201},
      {"exe dropped", {{200, "tolvane-backend.exe", 9}, {201, "hesk-backend", 8}}, 200},
      {"only exe is dropped", {{200, "tolvane-backend.bin", 9}, {201, "hesk-backend.exe.exe", 8}}, {}},
  };
  for (const Case& c : cases) {
    for (auto it = stats->running.begin(); it != stats->running.end();) {
      // The desktop process, pid 100, stays through all cases; `erase` returns the next iterator,
      // so the loop doesn't step on a removed entry.
      it = it->first == 100 ? std::next(it) : stats->running.erase(it);
    }
    for (const auto& [pid, name, resident] : c.processes) run(pid, name, resident);
    Value reply = snapshot();
    if (c.backend) {
      EXPECT_EQ(reply["backend"]["pid"], Value(*c.backend)) << c.name;
    } else {
      EXPECT_EQ(reply["backend"], Value()) << c.name;
    }
  }
  // An external backend has no child: the name search applies.
  *handles->handle.lock() = backend_client::BackendHandle::external("http://127.0.0.1:1", "secret");
  // The processes left from the last case match neither name, which makes 203 the sole candidate.
  run(203, "hesk-backend", 100);
  EXPECT_EQ(snapshot()["backend"]["pid"], Value(203));
}

TEST_F(DiagnosticsCommands, SnapshotRefusals) {
  record_child(200);
  try {
    // The guard has to be alive when the exception leaves the block, as that is what poisons the
    // lock.
    auto guard = handles->handle.lock();
    throw std::runtime_error("boom while holding the backend handle");
  } catch (const std::runtime_error&) {
  }
  run(201, "tolvane-backend", 1);
  // A poisoned handle lock leaves the snapshot without a child id.
  EXPECT_EQ(snapshot()["backend"]["pid"], Value(201));

  auto perf = fixture.states->try_state<shell::PerformanceState>();
  try {
    auto guard = perf->sampler.lock();
    throw std::runtime_error("boom while holding the sampler");
  } catch (const std::runtime_error&) {
  }
  // Here the poisoned lock guards the sampler itself, without which there are no figures, so the
  // command is rejected. The poisoned handle above merely cost the snapshot its child pid.
  EXPECT_EQ(call("get_performance_snapshot"), (CommandAnswer{true, Value("performance lock failed")}));
}

// The settings' diagnostics switch reads this: an empty address means nothing is ever sent.
TEST_F(DiagnosticsCommands, DiagnosticsUploadFollowsTheStoredAddress) {
  // An address that is nothing but a slash counts as none.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false}, {"https://diagnostics.example.test/", true}, {"/", false}};
  for (const auto& [address, uploading] : cases) {
    core::store_diagnostics_endpoint(address);
    EXPECT_EQ(call("get_diagnostics_upload"), (CommandAnswer{false, Value(Object{{"uploading", uploading}})}))
        << address;
  }
  // The endpoint is stored outside the fixture, so it is put back for the tests that run later.
  core::store_diagnostics_endpoint("");
}

// The log commands over a logs folder in a temporary app-data folder.
struct LogCommands : DiagnosticsCommands {
  // Works out the path without creating the folder; `write_log` creates it when needed.
  std::filesystem::path logs() const { return core::logs_dir(*folders); }
  // Replaces the whole file. The stream is a temporary that closes at the end of its statement, so
  // the text is on disk before the next command reads it.
  void write_log(std::string_view name, const std::string& text) {
    std::filesystem::create_directories(logs());
    std::ofstream(logs() / name, std::ios::binary) << text;
  }
  // Binds the diagnostics commands alone, with the launcher options that `install` does not take.
  // It reads the answer without waiting, so the command must have answered before `invoke`
  // returns.
  std::optional<CommandAnswer> call_with(std::string_view name, Value payload, DiagnosticsOptions options) {
    auto dispatcher = std::make_shared<Dispatcher>(fixture.app);
    bind_diagnostics_commands(*dispatcher, CommandServices{folders, support::Env::hermetic(), opener},
                              std::move(options));
    fixture.shell->set_command_handler(command_handler(dispatcher));
    return fixture.shell->invoke("main", name, std::move(payload))->answer();
  }
  // A launcher script that records its arguments, then exits with `code`.
  std::string launcher(int code) {
    std::filesystem::path script = data.path() / "launcher.sh";
    // Writes the number of arguments and the first one to a file beside the script, which shows
    // whether the folder arrived whole. The stream closes within this statement, because a file
    // still open for writing can't be executed.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"$0.args\"\nexit " << code << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script.string();
  }
  std::string text_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(LogCommands, EmptyLogsFolderGivesPathsEmptyTailsAndPlaceholders) {
  std::filesystem::create_directories(logs());
  Value reply = call("get_debug_logs")->value;
  std::string desktop = (logs() / "hesk.log").string();
  std::string backend = (logs() / "backend.log").string();
  std::string crumbs = (logs() / "crash-breadcrumbs.jsonl").string();
  // The placeholders stand in the combined text alone; the separate `desktop`, `backend` and
  // `breadcrumbs` members stay empty.
  std::string combined = "── Tolvane desktop (" + desktop + ") ──\n(no desktop log found)\n\n── tolvane-backend (" +
                         backend + ") ──\n(no backend log found)\n\n── crash breadcrumbs (" + crumbs +
                         ") ──\n(no crash breadcrumbs found)";
  EXPECT_EQ(reply, Value(Object{{"desktop_path", desktop},
                                {"backend_path", backend},
                                {"breadcrumb_path", crumbs},
                                {"desktop", ""},
                                {"backend", ""},
                                {"breadcrumbs", ""},
                                {"combined", combined},
                                {"truncated", false}}));
  // The location is answered even though no backend log exists yet.
  EXPECT_EQ(call("backend_log_location"), (CommandAnswer{false, Value(backend)}));
}

TEST_F(LogCommands, LargeDesktopLogStartsAtItsLastStartWithinTheTail) {
  const std::string marker = "[main] hesk desktop starting";
  std::string early = marker + " run 1\n" + std::string(3'000'000, 'x') + "\n";
  // These 100,000 filler bytes and two starts fit in the 240,000-byte tail, while run 1 lies
  // before more than 3,000,000 bytes and falls outside it. Of the two starts in reach the later
  // one, run 3, is where the text must begin.
  std::string tail = std::string(100'000, 'y') + "\n" + marker + " run 2\nline a\n" + marker + " run 3\nline b\n\n";
  write_log("hesk.log", early + tail);
  write_log("backend.log", " \n\n   \r\n");  // only blanks: counts as no log
  Value reply = call("get_debug_logs")->value;
  EXPECT_EQ(reply["desktop"], Value(marker + " run 3\nline b\n\n"));
  EXPECT_EQ(reply["truncated"], Value(true));
  // The member keeps the blank text as it was read; the placeholder replaces it in the combined
  // text only.
  EXPECT_EQ(reply["backend"], Value(" \n\n   \r\n"));
  std::string combined(reply["combined"].as_string().value_or(""));
  // The log ends in two newlines and the sections are parted by two, yet just two are expected
  // here: the log's trailing newlines are cut before the parts are joined.
  EXPECT_NE(combined.find(") ──\n" + marker + " run 3\nline b\n\n── tolvane-backend ("), std::string::npos);
  EXPECT_NE(combined.find(") ──\n(no backend log found)\n\n"), std::string::npos);

  // Without the marker in the last 240,000 bytes the whole tail shows.
  write_log("hesk.log", early + std::string(300'000, 'z'));
  reply = call("get_debug_logs")->value;
  // The 300,000 new bytes fill the tail completely, so no start line is in reach and the last
  // 240,000 bytes are shown uncut.
  EXPECT_EQ(reply["desktop"], Value(std::string(240'000, 'z')));
}

TEST_F(LogCommands, ReadBackendLogTakesMaxLines) {
  write_log("backend.log", "one\r\ntwo\nthree\n");
  struct Case {
    const char* payload;
    std::optional<std::string> reply;
  };
  // The limit counts from the end: 2 keeps "two" and "three", and 0 keeps nothing. A null means
  // the same as a missing key. Negative, fractional and text values are refused rather than
  // converted. The replies also show that "\r\n" becomes "\n" and the final newline is dropped.
  const Case cases[] = {
      {R"({})", "one\ntwo\nthree"},          {R"({"maxLines":null})", "one\ntwo\nthree"},
      {R"({"maxLines":2})", "two\nthree"},   {R"({"maxLines":0})", ""},
      {R"({"maxLines":-1})", std::nullopt},  {R"({"maxLines":1.5})", std::nullopt},
      {R"({"maxLines":"2"})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto answer = call("read_backend_log", *Value::parse(c.payload));
    ASSERT_TRUE(answer) << c.payload;
    if (c.reply) {
      EXPECT_EQ(*answer, (CommandAnswer{false, Value(*c.reply)})) << c.payload;
    } else {
      EXPECT_TRUE(answer->rejected) << c.payload;
      EXPECT_TRUE(answer->value.as_string().value_or("").starts_with(
          "invalid args `maxLines` for command `read_backend_log`: "))
          << answer->value.dump();
    }
  }
  std::filesystem::remove(logs() / "backend.log");
  auto missing = call("read_backend_log");
  ASSERT_TRUE(missing && missing->rejected);
  // Only the start is compared, because the system's own error text follows the path.
  EXPECT_TRUE(
      missing->value.as_string().value_or("").starts_with("could not read " + (logs() / "backend.log").string() + ": "))
      << missing->value.dump();
}

TEST_F(LogCommands, AReadOfTheBackendLogLeavesOtherCommandsAnswered) {
  // A log that no one writes yet: opening it for reading waits until a writer comes.
  std::filesystem::create_directories(logs());
  const std::filesystem::path fifo = logs() / "backend.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Installed once here instead of through `call`, which would replace the handler under the other
  // thread and wait for the very answer that must stay open.
  install(fixture.app, CommandServices{folders, support::Env::hermetic(), opener});
  using Invoked = std::shared_ptr<platform::fake::PendingCall>;
  // The promises carry the pending calls out of the two threads, so the test can put a time bound
  // on `invoke` returning as well as on the answer.
  std::promise<Invoked> read_invoked, snapshot_invoked;
  // The read is started on its own thread so that an `invoke` that blocks shows up as a timeout
  // and doesn't hang the test.
  auto reader = support::spawn_thread(
      "log-reader", [&] { read_invoked.set_value(fixture.shell->invoke("main", "read_backend_log", Object{})); });
  auto read = read_invoked.get_future();
  // The call returns to its caller (the event loop) while the read waits on its own.
  bool read_returned = read.wait_for(kRealBound) == std::future_status::ready;
  auto asker = support::spawn_thread(
      "snapshot", [&] { snapshot_invoked.set_value(fixture.shell->invoke("main", "get_snapshot", Object{})); });
  auto snapshot = snapshot_invoked.get_future();
  // Two waits in a row: first for `invoke` to return, then for the answer. The second is skipped
  // if the first times out, since `get` would block.
  bool answered =
      snapshot.wait_for(kRealBound) == std::future_status::ready && snapshot.get()->wait(kRealBound).has_value();
  Invoked read_call = read_returned ? read.get() : nullptr;
  // Looked at before the writer opens the pipe, while the read can't have finished.
  bool read_waits = read_call && !read_call->answer().has_value();
  // The writer comes and goes, so the read ends and every thread is let go.
  int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ::close(writer);
  (void)asker.join();
  (void)reader.join();
  EXPECT_TRUE(read_returned) << "the log read held its caller";
  EXPECT_TRUE(answered) << "get_snapshot waited for the log read";
  EXPECT_TRUE(read_waits);
  // A future gives its value once, so it is read here only if the call wasn't collected above.
  if (!read_call) read_call = read.get();
  EXPECT_TRUE(read_call->wait(kRealBound).has_value());
}

// Three outcomes of a launcher are covered: it succeeds, it ends with a non-zero code that the
// message must name, and it can't be started at all, where the system's error follows the folder.
TEST_F(LogCommands, OpenLogFolderWaitsForTheLauncher) {
  std::string folder = logs().string();
  std::string ok = launcher(0);
  EXPECT_EQ(call_with("open_log_folder", Object{}, {ok}), (CommandAnswer{false, Value()}));
  // The script has ended by the time the command answers, having seen the folder as one argument.
  EXPECT_EQ(text_of(ok + ".args"), "1\n" + folder + "\n");

  std::string failing = launcher(3);
  EXPECT_EQ(
      call_with("open_log_folder", Object{}, {failing}),
      (CommandAnswer{true, Value("couldn't open " + folder + ": Launcher " + failing + " failed with exit code: 3")}));

  auto missing = call_with("open_log_folder", Object{}, {(data.path() / "no-such-launcher").string()});
  ASSERT_TRUE(missing && missing->rejected);
  EXPECT_TRUE(missing->value.as_string().value_or("").starts_with("couldn't open " + folder + ": No such file"))
      << missing->value.dump();
}

TEST_F(LogCommands, OpenLogFolderGivesUpOnAHangingLauncherAtItsDeadline) {
  std::filesystem::path script = data.path() / "hang.sh";
  // `exec` makes the sleep take over the shell's process, so ending the launcher ends the sleep
  // too and no child of the script is left behind.
  std::ofstream(script) << "#!/bin/sh\nexec sleep 600\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // Taken before the thread starts, so that waiters already on the clock aren't mistaken for the
  // command.
  const std::size_t before = fixture.clock->waiter_count();
  std::optional<CommandAnswer> answer;
  auto caller = support::spawn_thread("open-log-folder",
                                      [&] { answer = call_with("open_log_folder", Object{}, {script.string()}); });
  // The command waits on the clock; only moving it past the deadline lets it answer.
  ASSERT_TRUE(fixture.clock->wait_for_waiters(before + 1, std::chrono::seconds(30)));
  // The command is known to be waiting on the clock at this point, and the clock hasn't moved, so
  // there can be no answer yet.
  EXPECT_FALSE(answer.has_value());
  fixture.clock->advance(kLauncherDeadline);
  // The thread writes `answer`, so it is joined before the result is examined.
  ASSERT_TRUE(caller.join());
  ASSERT_TRUE(answer && answer->rejected);
  EXPECT_TRUE(answer->value.as_string().value_or("").starts_with("couldn't open " + logs().string() + ": "))
      << answer->value.dump();
}

// Stands outside the fixture because `SetUp` would register the performance state whose absence is
// tested. The command can still be bound; the refusal comes when it is called and names the field
// it couldn't fill.
TEST(DiagnosticsCommandsStates, MissingStateIsRefusedByName) {
  shell::testing::AppFixture fixture;
  core::testing::TempFolder data;
  auto folders = std::make_shared<core::FixedFolderProvider>();
  folders->local_app_data_folder = data.path();
  install(fixture.app, CommandServices{folders, support::Env::hermetic(), std::make_shared<platform::FakeUriOpener>()});
  auto answer = fixture.shell->invoke("main", "get_performance_snapshot", Object{})->answer();
  // There is no `TearDown` here, so the handler is cleared by hand, and before the assertion that
  // could leave the test early.
  fixture.shell->set_command_handler({});
  ASSERT_TRUE(answer && answer->rejected);
  EXPECT_TRUE(answer->value.as_string().value_or("").starts_with("state not managed for field `perf`"))
      << answer->value.dump();
}

}  // namespace
}  // namespace hesk::commands
