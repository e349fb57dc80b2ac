#include "desktop/commands/diagnostics_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/backend_client/backend_states.h"
#include "desktop/backend_client/fake/fake_backend_process.h"
#include "desktop/commands/install.h"
#include "desktop/shell/testing/app_fixture.h"
#include "platform/system_stats/fake/fake_system_stats.h"
#include "platform/uri/fake/fake_uri_opener.h"

namespace hesk::commands {
namespace {

using platform::CommandAnswer;
using support::json::Object;
using support::json::Value;

struct DiagnosticsCommands : ::testing::Test {
  core::testing::TempFolder data;
  shell::testing::AppFixture fixture;
  std::shared_ptr<platform::FakeUriOpener> opener = std::make_shared<platform::FakeUriOpener>();
  std::shared_ptr<core::FixedFolderProvider> folders = std::make_shared<core::FixedFolderProvider>();
  std::shared_ptr<backend_client::BackendHandleState> handles = std::make_shared<backend_client::BackendHandleState>();
  platform::FakeSystemStats* stats = nullptr;

  void SetUp() override {
    ASSERT_TRUE(data.ok());
    folders->local_app_data_folder = data.path();
    auto source = std::make_unique<platform::FakeSystemStats>();
    stats = source.get();
    stats->pid = 100;
    stats->memory_figures = platform::MemoryFigures{16'000, 6'000, 2'000, 500};
    stats->cpu = platform::CpuTimes{0, 1000, 2};
    stats->cores = 4;
    run(100, "hesk_desktop", 50);
    ASSERT_TRUE(fixture.states->manage(make_performance_state(std::move(source))));
    ASSERT_TRUE(fixture.states->manage(handles));
  }
  void TearDown() override { fixture.shell->set_command_handler({}); }

  void run(int pid, std::string name, std::uint64_t resident) {
    stats->running[pid] = platform::ProcessFigures{pid, std::move(name), 0, resident, resident * 3};
  }
  void record_child(int pid) {
    *handles->handle.lock() = backend_client::BackendHandle::child(
        std::make_unique<backend_client::FakeBackendProcess>(pid, backend_client::FakeBackendProcess::EndsOn::Terminate,
                                                             support::process::ExitStatus::exited(0)),
        "http://127.0.0.1:1", "secret", fixture.clock);
  }
  std::optional<CommandAnswer> call(std::string_view name, Value payload = Object{}) {
    install(fixture.app, CommandServices{folders, support::Env::hermetic(), opener});
    return fixture.shell->invoke("main", name, std::move(payload))->answer();
  }
  Value snapshot() {
    auto answer = call("get_performance_snapshot");
    EXPECT_TRUE(answer && !answer->rejected) << (answer ? answer->value.dump() : "no answer");
    return answer ? answer->value : Value();
  }
};

TEST_F(DiagnosticsCommands, SnapshotCarriesTheMachineAndThisProcess) {
  Value first = snapshot();
  std::vector<std::string> keys;
  for (const auto& member : *first.get_object()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp_ms", "cpu_percent", "physical_core_count", "total_memory_bytes",
                                            "used_memory_bytes", "available_memory_bytes", "total_swap_bytes",
                                            "used_swap_bytes", "desktop", "backend", "gpu"}));
  auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(fixture.clock->wall_now().time_since_epoch());
  EXPECT_EQ(first["timestamp_ms"], Value(static_cast<std::uint64_t>(wall.count())));
  EXPECT_EQ(first["total_memory_bytes"], Value(16'000));
  EXPECT_EQ(first["used_memory_bytes"], Value(10'000));
  EXPECT_EQ(first["available_memory_bytes"], Value(6'000));
  EXPECT_EQ(first["total_swap_bytes"], Value(2'000));
  EXPECT_EQ(first["used_swap_bytes"], Value(1'500));
  EXPECT_EQ(first["physical_core_count"], Value(4));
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
  stats->memory_figures = platform::MemoryFigures{16'000, 16'000, 0, 0};
  stats->cores.reset();
  Value second = snapshot();
  EXPECT_EQ(second["cpu_percent"], Value(25.0f));
  EXPECT_EQ(second["desktop"]["cpu_percent"], Value(20.0f));  // 100 of 500 ticks per CPU
  EXPECT_EQ(second["used_memory_bytes"], Value(0));
  EXPECT_EQ(second["physical_core_count"], Value());
}

TEST_F(DiagnosticsCommands, ARecordedChildIsTheBackendAndOnlyTwoProcessesAreRead) {
  run(300, "tolvane-backend", 9'000);  // a stray copy under the backend's name
  run(200, "python3", 1'000);
  record_child(200);
  Value reply = snapshot();
  EXPECT_EQ(reply["backend"]["pid"], Value(200));
  EXPECT_EQ(reply["backend"]["name"], Value("python3"));
  EXPECT_EQ(reply["desktop"]["pid"], Value(100));
  EXPECT_EQ(stats->full_listings, 0);

  stats->running.erase(200);  // the child ended
  EXPECT_EQ(snapshot()["backend"], Value());
}

TEST_F(DiagnosticsCommands, WithoutAChildTheLargestProcessByBackendNameIsTheBackend) {
  struct Case {
    const char* name;
    std::vector<std::tuple<int, std::string, std::uint64_t>> processes;
    std::optional<int> backend;
  };
  const Case cases[] = {
      {"none by that name", {{200, "python3", 5}, {201, "tolvane-backend2", 6}, {202, "Tolvane-Backend", 7}}, {}},
      {"largest wins", {{200, "tolvane-backend", 5}, {201, "hesk-backend", 8}, {202, "tolvane-backend", 7}}, 201},
      {"exe dropped", {{200, "tolvane-backend.exe", 9}, {201, "hesk-backend", 8}}, 200},
      {"only exe is dropped", {{200, "tolvane-backend.bin", 9}, {201, "hesk-backend.exe.exe", 8}}, {}},
  };
  for (const Case& c : cases) {
    for (auto it = stats->running.begin(); it != stats->running.end();) {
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
  run(203, "hesk-backend", 100);
  EXPECT_EQ(snapshot()["backend"]["pid"], Value(203));
}

TEST_F(DiagnosticsCommands, SnapshotRefusals) {
  record_child(200);
  try {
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
  EXPECT_EQ(call("get_performance_snapshot"), (CommandAnswer{true, Value("performance lock failed")}));
}

TEST(DiagnosticsCommandsStates, MissingStateIsRefusedByName) {
  shell::testing::AppFixture fixture;
  core::testing::TempFolder data;
  auto folders = std::make_shared<core::FixedFolderProvider>();
  folders->local_app_data_folder = data.path();
  install(fixture.app, CommandServices{folders, support::Env::hermetic(), std::make_shared<platform::FakeUriOpener>()});
  auto answer = fixture.shell->invoke("main", "get_performance_snapshot", Object{})->answer();
  fixture.shell->set_command_handler({});
  ASSERT_TRUE(answer && answer->rejected);
  EXPECT_TRUE(answer->value.as_string().value_or("").starts_with("state not managed for field `perf`"))
      << answer->value.dump();
}

}  // namespace
}  // namespace hesk::commands
