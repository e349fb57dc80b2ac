/*
 * Invokes system commands by name through a fake shell and compares each JSON reply or rejection
 * with the expected one. The opener, environment and data folder are fixture members that a test
 * may swap, and an install after the swap is what makes the commands use them. States such as the
 * credential store status and the backend are registered on the app fixture instead, so they
 * outlast a reinstall within one test. That lets a test walk a command through successive states,
 * from unregistered to ready to failed.
 */
#include "desktop/commands/system/system_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "core/paths/app_paths.h"
#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/backend_client/backend_states.h"
#include "desktop/commands/install.h"
#include "desktop/commands/tests/command_answers.h"
#include "desktop/shell/state/credential_store_status.h"
#include "desktop/shell/testing/app_fixture.h"
#include "platform/system_stats/fake/fake_system_stats.h"
#include "platform/uri/fake/fake_uri_opener.h"

namespace hesk::commands {
namespace {

using platform::CommandAnswer;
using support::json::Value;

// Holds the replaceable services beside the app. Assigning a new opener or environment affects
// nothing until the next install, which call and call_task do themselves.
struct SystemCommands : ::testing::Test {
  core::testing::TempFolder data;
  shell::testing::AppFixture fixture;
  std::shared_ptr<platform::FakeUriOpener> opener = std::make_shared<platform::FakeUriOpener>();
  std::shared_ptr<core::FixedFolderProvider> folders = std::make_shared<core::FixedFolderProvider>();
  support::Env env = support::Env::hermetic();

  void SetUp() override {
    // A missing temporary folder stops the test here, before a command could write its data
    // somewhere unintended.
    ASSERT_TRUE(data.ok());
    folders->local_app_data_folder = data.path();
  }
  // The handler holds the dispatcher, which holds the shell: let go of the loop.
  void TearDown() override { fixture.shell->set_command_handler({}); }

  // Installs afresh, so each call sees the env and states as the test left them.
  std::optional<CommandAnswer> call(std::string_view name, Value payload = support::json::Object{}) {
    install(fixture.app, CommandServices{folders, env, opener});
    // Reads the answer without waiting, so this suits only commands that have answered by the time
    // invoke returns. Others need call_task.
    return fixture.shell->invoke("main", name, std::move(payload))->answer();
  }
  // A command that answers from a task of its own.
  std::optional<CommandAnswer> call_task(std::string_view name, Value payload) {
    install(fixture.app, CommandServices{folders, env, opener});
    // Waits up to the guard for the task's answer. The optional stays empty if none arrives, which
    // then fails the comparison with a reply or rejection.
    return fixture.shell->invoke("main", name, std::move(payload))->wait(kAnswerGuard);
  }
};

TEST_F(SystemCommands, InstallMakesTheDispatcherTheShellsHandler) {
  // Installs directly rather than through call, because the returned dispatcher is what answers
  // which names are bound.
  auto dispatcher = install(fixture.app, CommandServices{folders, env, opener});
  // Registering the handler must be the last entry in the app log, so the install logs nothing
  // there after it.
  EXPECT_EQ(fixture.shell->log_of("app").back(), "app: set_command_handler");
  for (std::string_view name : {"open_external",
                                "get_device_id",
                                "get_hostname",
                                "get_backend_endpoint",
                                "open_microphone_settings",
                                "get_sound_settings",
                                "open_accessibility_settings",
                                "open_input_monitoring_settings",
                                "screen_recording_granted",
                                "request_screen_recording",
                                "request_accessibility",
                                "request_input_monitoring",
                                "request_microphone",
                                "bootstrap",
                                "get_snapshot",
                                "set_mode",
                                "toggle_recording",
                                "paste_latest",
                                "retry_recording",
                                "stop_enterprise_oauth_listener"}) {
    EXPECT_TRUE(dispatcher->bound(name)) << name;
  }
}

TEST_F(SystemCommands, OpenExternalOpensWebAndMailLinksWholeAndRefusesTheRest) {
  // An empty refusal means the link must open. Otherwise it holds the exact rejection text, which
  // repeats the whole link.
  struct Case {
    const char* url;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"HTTPS://Example.com/Docs", std::nullopt},
      {"https://example.com/q?a=1&b=2&c=3", std::nullopt},
      {"mailto:team@example.com?subject=Hi&body=x", std::nullopt},
      {"file:///home/user/.ssh/id_rsa", "refusing to open scheme: file:///home/user/.ssh/id_rsa"},
      {"javascript:alert(1)", "refusing to open scheme: javascript:alert(1)"},
  };
  for (const Case& c : cases) {
    // A new opener per case starts with an empty record, so a link opened by an earlier case
    // cannot satisfy or spoil this one.
    opener = std::make_shared<platform::FakeUriOpener>();
    auto answer = call_task("open_external", support::json::Object{{"url", c.url}});
    if (c.refusal) {
      EXPECT_EQ(answer, rejection(*c.refusal));
      // The rejection alone would not prove that the link stayed closed, so the opener's record is
      // checked too.
      EXPECT_TRUE(opener->opened().empty()) << c.url;
    } else {
      EXPECT_EQ(answer, reply(Value())) << c.url;
      EXPECT_EQ(opener->opened(), std::vector<std::string>{c.url});
    }
  }
  // Reuses the last case's opener and makes it fail. An allowed link then gives a rejection with
  // the opener's reason after "failed to open: ".
  opener->fail_with("no browser");
  EXPECT_EQ(call_task("open_external", support::json::Object{{"url", "https://example.com"}}),
            rejection("failed to open: no browser"));
}

TEST_F(SystemCommands, PermissionCommandsAnswerWithoutAskingTheSystem) {
  struct Case {
    const char* command;
    Value expected;
    // Empty in every case here: these commands must answer without opening a page.
    std::vector<std::string> opened;
  };
  const Case cases[] = {
      // No program launcher here: there are no sound settings to open (see sound_settings_test).
      {"open_microphone_settings", Value(false), {}},  {"open_accessibility_settings", Value(), {}},
      {"open_input_monitoring_settings", Value(), {}}, {"screen_recording_granted", Value(true), {}},
      {"request_screen_recording", Value(true), {}},
  };
  // The answers differ in kind: opening the microphone settings reports false, the other two
  // settings commands report null, and the screen recording pair report true.
  for (const Case& c : cases) {
    opener = std::make_shared<platform::FakeUriOpener>();
    EXPECT_EQ(call(c.command), reply(c.expected)) << c.command;
    EXPECT_EQ(opener->opened(), c.opened) << c.command;
  }
}

TEST_F(SystemCommands, PermissionRequestsOpenTheirPageThenAnswerTheSnapshot) {
  struct Case {
    const char* command;
    std::string page;
  };
  const Case cases[] = {
      {"request_accessibility", "ms-settings:privacy"},
      {"request_input_monitoring", "ms-settings:privacy"},
      {"request_microphone", "ms-settings:privacy-microphone"},
  };
  for (const Case& c : cases) {
    opener = std::make_shared<platform::FakeUriOpener>();
    // Filled inside the snapshot callback, so it shows what had been opened by the time the
    // snapshot was taken. A check after the call could not prove that order.
    std::vector<std::string> opened_before_snapshot;
    support::Result<Value> snapshot = Value(support::json::Object{{"state", "idle"}});
    // A bare dispatcher: the installed one binds these with the real snapshot.
    auto dispatcher = std::make_shared<Dispatcher>(fixture.app);
    // The callback captures loop locals by reference, so its handler may be invoked only within
    // this iteration. The next pass replaces the handler, and TearDown clears the last one.
    bind_permission_requests(*dispatcher, CommandServices{folders, env, opener}, [&](const CommandContext&) {
      opened_before_snapshot = opener->opened();
      return snapshot;
    });
    fixture.shell->set_command_handler(command_handler(dispatcher));
    EXPECT_EQ(fixture.shell->invoke("main", c.command)->answer(), reply(*snapshot)) << c.command;
    EXPECT_EQ(opened_before_snapshot, std::vector<std::string>{c.page}) << c.command;

    // A page that does not open changes nothing; the snapshot's own failure is the answer.
    opener->fail_with("no settings app");
    // The callback reads this variable on each call, so changing it here alters the next answer
    // without binding again. The opener fails too, yet only the snapshot's error may appear in the
    // rejection.
    snapshot = std::unexpected(std::string("lock failed"));
    EXPECT_EQ(fixture.shell->invoke("main", c.command)->answer(), rejection("lock failed")) << c.command;
  }
}

// The order is HOSTNAME, COMPUTERNAME, the machine's own name, then the fixed word "desktop". A
// variable that is set but empty ends the search, while one holding invalid text is passed over.
TEST_F(SystemCommands, HostnameFallsBackInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> hostname;
    std::optional<std::string> computername;
    std::optional<std::string> machine;  // none: the machine gives no name
    std::string expected;
  };
  // The bytes ff fe are not valid UTF-8, so that case falls through to "pc". The empty HOSTNAME
  // case answers an empty name even though "pc" and "kernel-box" are available.
  const Case cases[] = {
      {"hostname wins", "box", "pc", "kernel-box", "box"},
      {"empty hostname counts as set", "", "pc", "kernel-box", ""},
      {"computername next", std::nullopt, "pc", "kernel-box", "pc"},
      {"not valid text skips to the next", std::string("\xff\xfe"), "pc", std::nullopt, "pc"},
      {"the machine's own name when neither is set", std::nullopt, std::nullopt, "kernel-box", "kernel-box"},
      {"nothing names it", std::nullopt, std::nullopt, std::nullopt, "desktop"},
  };
  for (const Case& c : cases) {
    // Starts each case from a clean environment, otherwise a variable set by the previous case
    // would still win.
    env = support::Env::hermetic();
    // Set only when the case has a value, which keeps "unset" apart from "set to empty". The two
    // give different answers.
    if (c.hostname) env.set("HOSTNAME", *c.hostname);
    if (c.computername) env.set("COMPUTERNAME", *c.computername);
    auto machine = std::make_shared<platform::FakeSystemStats>();
    machine->name = c.machine;
    CommandServices services{folders, env, opener};
    // The call helper builds its services without a machine, so this test adds the fake one and
    // installs by itself.
    services.machine = machine;
    install(fixture.app, services);
    EXPECT_EQ(fixture.shell->invoke("main", "get_hostname")->answer(), reply(Value(c.expected))) << c.name;
  }
}

// With no variable set, the running program names this machine as the kernel does.
TEST_F(SystemCommands, TheSystemsServicesNameThisMachine) {
  // Keeps the real machine service but replaces folders, environment and opener, so a HOSTNAME
  // variable on the test machine cannot decide the answer.
  CommandServices services = CommandServices::system();
  services.folders = folders;
  services.env = support::Env::hermetic();
  services.opener = opener;
  install(fixture.app, services);
  // The buffer is zeroed and its last byte withheld from the call, because gethostname need not
  // terminate a name it cuts short.
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(fixture.shell->invoke("main", "get_hostname")->answer(), reply(Value(std::string(name))));
}

// The account screen reads this to say whether a sign-in outlives this run.
TEST_F(SystemCommands, TheCredentialStoreSaysWhetherItAnsweredAndWhyNot) {
  using support::json::Object;
  // With no status registered the command still replies rather than rejects, giving a stock
  // reason.
  EXPECT_EQ(call("get_credential_store"),
            reply(Object{{"available", false}, {"reason", "no credential store is connected"}}));
  // A status that carries a reason means unavailable, and its text reaches the page unchanged.
  ASSERT_TRUE(fixture.states->manage(std::make_shared<shell::CredentialStoreStatus>(
      shell::CredentialStoreStatus{"no session bus (DBUS_SESSION_BUS_ADDRESS is not set)"})));
  EXPECT_EQ(call("get_credential_store"),
            reply(Object{{"available", false}, {"reason", "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)"}}));
}

TEST_F(SystemCommands, AnAnsweringCredentialStoreIsAvailable) {
  using support::json::Object;
  // A default status carries no reason, which is read as available, and the reason is then sent as
  // null instead of being left out.
  ASSERT_TRUE(fixture.states->manage(std::make_shared<shell::CredentialStoreStatus>()));
  EXPECT_EQ(call("get_credential_store"), reply(Object{{"available", true}, {"reason", Value()}}));
}

// Each call installs a new dispatcher, so a repeated id cannot come from the dispatcher's memory.
// Removing the file must yield a different id, which also rules out a copy cached for the whole
// process.
TEST_F(SystemCommands, DeviceIdStaysTheSameUntilItsFileGoes) {
  auto first = call("get_device_id");
  ASSERT_TRUE(first && !first->rejected);
  ASSERT_TRUE(first->value.is_string());
  EXPECT_EQ(first->value.get_string()->size(), 36u);
  EXPECT_EQ(call("get_device_id"), first);
  std::filesystem::path file = core::app_data_dir(*folders) / "device_id";
  ASSERT_TRUE(std::filesystem::exists(file));
  std::filesystem::remove(file);
  auto fresh = call("get_device_id");
  ASSERT_TRUE(fresh && !fresh->rejected);
  EXPECT_NE(fresh, first);
  // The new id is written back at once, which is why the following call repeats it.
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(call("get_device_id"), fresh);
}

// Walks through four stages: no registered state, a state without an endpoint, a filled endpoint,
// and a lock whose holder failed. The first three must run in this order, since each builds on the
// state left by the one before.
TEST_F(SystemCommands, BackendEndpointOnlyOnceTheBackendIsRecorded) {
  auto unregistered = call("get_backend_endpoint");
  ASSERT_TRUE(unregistered && unregistered->rejected);
  // Only the part naming the missing state and the command is compared, leaving the rest of the
  // message free to change.
  EXPECT_NE(unregistered->value.get_string()->find("`backend` on command `get_backend_endpoint`"), std::string::npos);

  auto backend = std::make_shared<backend_client::BackendState>();
  // Registered once and shared by pointer, so later changes to the endpoint are seen by commands
  // installed afterwards.
  ASSERT_TRUE(fixture.states->manage(backend));
  EXPECT_EQ(call("get_backend_endpoint"), rejection("backend not yet started"));

  *backend->endpoint.lock() = backend_client::BackendEndpoint{"http://127.0.0.1:4321", "s3cret"};
  EXPECT_EQ(call("get_backend_endpoint"),
            reply(support::json::Object{{"url", "http://127.0.0.1:4321"}, {"secret", "s3cret"}}));
  // The same endpoint the program's own requests copy.
  auto own = backend_client::current_backend_endpoint(*backend);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->base_url, "http://127.0.0.1:4321");

  // The exception unwinds while the guard is held, which marks the lock as failed. The command
  // must then reject, although a complete endpoint is still stored behind it.
  try {
    auto guard = backend->endpoint.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(call("get_backend_endpoint"), rejection("lock failed"));
}

}  // namespace
}  // namespace hesk::commands
