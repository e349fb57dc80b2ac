/*
 * Drives the account commands through the real dispatcher and checks what they send and answer.
 * The fixture puts a fake backend service behind the backend endpoint and the cloud address, and
 * installs the commands on a test shell. A test calls a command by name, waits for its answer and
 * then looks at the requests the fake received. Tables of cases cover commands that ask the
 * service, those refused for their arguments and those answered locally. Further tests cover the
 * speech models, the diagnostics and the sign-in listener.
 */
#include "desktop/commands/account/account_commands.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "desktop/account/app_icon.h"
#include "desktop/account/app_identity.h"
#include "desktop/backend_client/backend_states.h"
#include "desktop/backend_client/tests/fake_backend_program.h"
#include "desktop/commands/install.h"
#include "desktop/meeting/model/meeting_settings.h"
#include "desktop/shell/tests/shell_state_fixture.h"
#include "platform/icons/fake/fake_icon_reader.h"
#include "platform/uri/fake/fake_uri_opener.h"

namespace hesk::commands {
namespace {

using backend_client::testing::FakeRequest;
using platform::CommandAnswer;
using support::json::Object;
using support::json::Value;

// The dispatcher over an application whose backend, cloud account service and workspace server
// are all the fake backend service on a loopback port.
class AccountDispatch : public shell::testing::ShellStateTest {
 protected:
  // Points both routes at the same fake: the environment carries its address for the cloud
  // service, and the managed endpoint carries its address and secret for the backend.
  AccountDispatch() {
    environment->env = support::Env::hermetic().set("CLOUD_API_URL", fake.base_url());
    fx.states->manage(backend);
    fx.states->manage(std::make_shared<account::AppIcons>(icons));
    fx.states->manage(std::make_shared<account::AppIdentities>());
    *backend->endpoint.lock() = backend_client::BackendEndpoint{fake.base_url(), fake.secret()};
    install(fx.app, CommandServices{folders, env, opener});
  }
  // Takes the handler off the shell while the fake and the other members still exist, since
  // members are destroyed only after this body.
  ~AccountDispatch() override { fx.shell->set_command_handler({}); }

  // Every account command is asynchronous, so the answer comes from a task.
  CommandAnswer call(std::string_view name, Value payload = Object{}) {
    // The wait is bounded, so a command that never answers fails the test. The stand-by answer is
    // marked rejected, so callers expecting success fail as well and can still read a value.
    auto answer = fx.shell->invoke("main", name, std::move(payload))->wait(backend_client::testing::kRealBound);
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(CommandAnswer{true, Value("no answer")});
  }

  // The last request the fake received as `method` `path`.
  std::optional<FakeRequest> last(std::string_view method, std::string_view path) {
    // A later match replaces an earlier one. Two rows of the first table end in the same DELETE of
    // /v1/cloud/token, so the method and path alone do not tell their requests apart.
    std::optional<FakeRequest> found;
    for (auto& request : fake.received()) {
      if (request.method == method && request.path == path) found = std::move(request);
    }
    return found;
  }

  // One command and the request it should lead to. An empty `sent` checks only the method and
  // path.
  struct Case {
    const char* command;
    Value payload;
    const char* method;  // what the body must have asked of the fake
    const char* path;
    std::vector<std::string> sent;  // what the query or body must carry, each value under its own key
  };

  // Each call reaches its body, which asks the fake what its arguments say.
  void check_reaches_the_fake(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // Names the command in each failure below, since all the cases share the same lines.
      SCOPED_TRACE(c.command);
      CommandAnswer answer = call(c.command, c.payload);
      EXPECT_FALSE(answer.rejected) << answer.value.dump();
      std::optional<FakeRequest> request = last(c.method, c.path);
      // Must hold before the request is read below. A failed ASSERT leaves this helper at once, so
      // the remaining cases of the table are not run.
      ASSERT_TRUE(request.has_value()) << c.method << " " << c.path;
      for (const std::string& value : c.sent) {
        // Query and body are searched as one text, so a case need not say where a value travels:
        // "limit=7" turns up in the query, a JSON pair in the body.
        EXPECT_NE((request->query + " " + request->body).find(value), std::string::npos)
            << value << " not in " << request->query << " " << request->body;
      }
    }
  }

  // Members are initialised before the constructor's body runs, which already needs the fake's
  // address and secret and the shared objects it manages.
  backend_client::testing::FakeBackendProgram fake{"dispatch-secret"};
  std::shared_ptr<backend_client::BackendState> backend = std::make_shared<backend_client::BackendState>();
  std::shared_ptr<platform::FakeIconReader> icons = std::make_shared<platform::FakeIconReader>();
  std::shared_ptr<platform::FakeUriOpener> opener = std::make_shared<platform::FakeUriOpener>();
};

// The fake has to have started, or each case would fail for want of a server and not for the
// command's own sake.
TEST_F(AccountDispatch, BackendCommandsReachTheirBodiesWithTheirArguments) {
  ASSERT_TRUE(fake.ok());
  // The values differ from row to row where two commands take the same key, as with "pw-login" and
  // "pw-signup", so mixed-up payloads show. Ids such as "rec-9" are checked through the path they
  // end up in.
  check_reaches_the_fake({
      {"cloud_login",
       Object{{"email", "ann@x.test"}, {"password", "pw-login"}},
       "POST",
       "/v1/auth/login",
       {R"("email":"ann@x.test")", R"("password":"pw-login")"}},
      {"cloud_signup",
       Object{{"email", "bo@x.test"}, {"password", "pw-signup"}},
       "POST",
       "/v1/auth/signup",
       {R"("email":"bo@x.test")", R"("password":"pw-signup")"}},
      {"get_cloud_status", Object{}, "GET", "/v1/cloud/status", {}},
      {"cloud_logout", Object{}, "DELETE", "/v1/cloud/token", {}},
      {"store_enterprise_auth",
       Object{{"token", "ws-token"}, {"email", "cy@x.test"}, {"serverUrl", "https://ws.example"}, {"orgName", "Acme"}},
       "PUT",
       "/v1/cloud/token",
       {R"("token":"ws-token")", R"("email":"cy@x.test")", R"("server_url":"https://ws.example")",
        R"("org_name":"Acme")"}},
      {"get_enterprise_status", Object{}, "GET", "/v1/enterprise/status", {}},
      {"clear_enterprise_auth", Object{}, "DELETE", "/v1/cloud/token", {}},
      {"get_preferences", Object{}, "GET", "/v1/preferences", {}},
      {"patch_preferences",
       Object{{"update", Object{{"language", "de"}}}},
       "PATCH",
       "/v1/preferences",
       {R"("language":"de")"}},
      {"get_history", Object{{"limit", 7}, {"before", 1234}}, "GET", "/v1/history", {"limit=7", "before=1234"}},
      {"delete_recording", Object{{"id", "rec-9"}}, "DELETE", "/v1/recordings/rec-9", {}},
      {"get_recording_audio_bytes", Object{{"id", "rec-8"}}, "GET", "/v1/recordings/rec-8/audio", {}},
      {"get_app_usage", Object{}, "GET", "/v1/history/apps", {}},
      {"get_site_usage", Object{}, "GET", "/v1/history/sites", {}},
      {"send_invite_email", Object{{"to", "dee@x.test"}}, "POST", "/v1/invite", {R"("to":"dee@x.test")"}},
      {"openai_connect", Object{}, "POST", "/v1/openai-oauth/initiate", {}},
      {"openai_status", Object{}, "GET", "/v1/openai-oauth/status", {}},
      {"openai_disconnect", Object{}, "DELETE", "/v1/openai-oauth/disconnect", {}},
  });
  // Counted over the whole table, so it also fails if another of these commands opens a page.
  EXPECT_EQ(opener->opened().size(), 1u) << "openai_connect opens the sign-in page it was given";
}

// Signs in first with the fake's own address as the server, because the workspace commands take
// their server from the stored sign-in. A null organisation name must be accepted there.
TEST_F(AccountDispatch, WorkspaceCommandsReachTheWorkspaceServerTheSignInNames) {
  ASSERT_TRUE(fake.ok());
  ASSERT_FALSE(
      call("store_enterprise_auth",
           Object{{"token", "ws-token"}, {"email", "cy@x.test"}, {"serverUrl", fake.base_url()}, {"orgName", Value()}})
          .rejected);
  // The organisation's id belongs in the path, while the bucket command's camel-case arguments
  // must arrive under snake-case keys: "appKey" is sent as "app_key".
  check_reaches_the_fake({
      {"list_workspaces", Object{}, "GET", "/v1/orgs", {}},
      {"activate_workspace", Object{{"orgId", "org-5"}}, "POST", "/v1/orgs/org-5/activate", {}},
      {"deactivate_workspace", Object{}, "POST", "/v1/orgs/deactivate", {}},
      {"get_profile_insights", Object{}, "GET", "/v1/runtime/profile/insights", {}},
      {"get_app_buckets", Object{}, "GET", "/v1/runtime/profile/buckets", {}},
      {"set_app_bucket",
       Object{{"appKey", "/usr/bin/code"}, {"bucketKey", "coding"}},
       "POST",
       "/v1/runtime/profile/buckets/override",
       {R"("app_key":"/usr/bin/code")", R"("bucket_key":"coding")"}},
  });
}

// A bad argument has to stop the command before its body asks anything, and the sentence must name
// the key and the command at fault.
TEST_F(AccountDispatch, ArgumentFailuresAreRefusedBeforeAnyRequest) {
  ASSERT_TRUE(fake.ok());
  struct Refusal {
    const char* command;
    Value payload;
    const char* key;
  };
  // The rows cover missing keys, a number that is not whole (1.5 as a limit) and a wrong type
  // inside an object. In the last kind the outer key is blamed: a bad "auto_paste" is reported as
  // "update".
  const Refusal refusals[] = {
      {"cloud_login", Object{{"email", "ann@x.test"}}, "password"},
      {"store_enterprise_auth", Object{{"token", "t"}, {"email", "e"}}, "serverUrl"},
      {"get_history", Object{{"limit", 1.5}}, "limit"},
      {"patch_preferences", Object{{"update", Object{{"auto_paste", "yes"}}}}, "update"},
      {"activate_workspace", Object{}, "orgId"},
      {"set_app_bucket", Object{{"appKey", "a"}}, "bucketKey"},
      {"download_recording_audio", Object{{"id", "rec-1"}}, "filename"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.command);
    CommandAnswer answer = call(r.command, r.payload);
    // Checked first because the next line reads the answer as text, which only a refusal is sure
    // to hold here.
    ASSERT_TRUE(answer.rejected) << answer.value.dump();
    // Only the start is compared, such as "invalid args `password` for command `cloud_login`: ",
    // so the reason after it may be worded freely.
    EXPECT_TRUE(answer.value.get_string()->starts_with("invalid args `" + std::string(r.key) + "` for command `" +
                                                       std::string(r.command) + "`: "))
        << answer.value.dump();
  }
  // Looked at once after all the refusals, so one request from any of them fails the test.
  EXPECT_TRUE(fake.received().empty());
}

// These commands must answer without the backend, which the empty request list at the end
// confirms.
TEST_F(AccountDispatch, LocalCommandsAnswerFromTheirBodies) {
  // The length is given so that exactly four bytes are stored.
  icons->put("/usr/bin/gedit", std::string("\x89PNG", 4));
  // Those four bytes in base64: the first three become "iVBO" and the last becomes "Rw" with two
  // padding signs.
  const std::string icon = std::string(account::kIconDataUrlPrefix) + "iVBORw==";
  struct Local {
    const char* command;
    Value payload;
    Value answer;
    // False by default, so only the row that expects a refusal has to say so.
    bool rejected = false;
  };
  const Local cases[] = {
      {"get_app_icon", Object{{"appKey", "/usr/bin/gedit"}}, Value(icon)},
      {"get_app_icon", Object{{"appKey", "   "}}, Value()},
      {"get_app_identity", Object{{"appKey", "/usr/bin/gedit"}},
       Object{{"key", "/usr/bin/gedit"}, {"name", "gedit"}, {"category", Value()}, {"icon", icon}}},
      {"get_favicon", Object{{"host", "127.0.0.1"}}, Value()},  // an address is never fetched
      {"request_browser_automation", Object{}, support::json::Array{}},
      {"browser_automation_status", Object{}, support::json::Array{}},
      {"trigger_browser_automation", Object{{"appKey", "/usr/bin/gedit"}}, Value(false)},
      {"stop_enterprise_oauth_listener", Object{}, Value()},
      // The fixture's folders have no home, so the body stops before it asks the backend.
      {"download_recording_audio", Object{{"id", "rec-1"}, {"filename", "take"}}, Value("Downloads folder not found"),
       true},
  };
  for (const Local& c : cases) {
    SCOPED_TRACE(c.command);
    CommandAnswer answer = call(c.command, c.payload);
    // Compares the refusal flag and the value together, so the right text with the wrong outcome
    // still fails.
    EXPECT_EQ(answer, (CommandAnswer{c.rejected, c.answer})) << answer.value.dump();
  }
  // The icon is wanted by two commands, yet its path is read once, and the blank key leads to no
  // read at all. The order of the rows matters little, but both must use the same path.
  EXPECT_EQ(icons->paths_read(), std::vector<std::string>{"/usr/bin/gedit"});
  EXPECT_TRUE(fake.received().empty());
}

// Pins the smallest sizes that count as a model: 1,000,000 bytes for the whisper model and 100,000
// for the voice-activity model. One byte less of either is reported as not installed.
TEST_F(AccountDispatch, SpeechRuntimeReportsTheModelsOfTheModelsFolder) {
  struct Case {
    const char* name;
    std::uint64_t model_bytes;  // 0: no model file
    std::uint64_t silero_bytes;
    bool whisper_installed;
    bool whisper_vad_installed;
  };
  const Case cases[] = {
      {"nothing installed", 0, 0, false, false},
      {"the whisper model and its voice-activity model", 1'000'000, 100'000, true, true},
      {"the whisper model alone", 1'000'000, 0, true, false},
      {"files too short to be models", 999'999, 99'999, false, false},
  };
  const std::filesystem::path models = temp.path() / "data" / "Glossmere" / "models";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty folder, or files from the case before would still count as
    // installed.
    std::filesystem::remove_all(models);
    std::filesystem::create_directories(models);
    // Makes a file of the given length, or none for 0. Only the size is set, as no real model
    // content is needed here.
    auto sized = [&](std::string_view name, std::uint64_t bytes) {
      if (bytes == 0) return;
      { std::ofstream create(models / std::string(name), std::ios::binary); }
      // Needs an existing file, which the block above creates and closes first.
      std::filesystem::resize_file(models / std::string(name), bytes);
    };
    sized("ggml-oriserve-hinglish-fp16.bin", c.model_bytes);
    sized("ggml-silero-v5.1.2.bin", c.silero_bytes);
    // The meeting knobs come from this test's folder and environment, not the machine's.
    meeting::reset_meeting_settings_for_tests({folders, env, nullptr});

    CommandAnswer answer = call("get_stt_runtime");
    // Put back straight after the call and before the checks, because a failed ASSERT leaves the
    // test and would carry this folder's settings into later ones.
    meeting::reset_meeting_settings_for_tests({});
    ASSERT_FALSE(answer.rejected) << answer.value.dump();
    EXPECT_EQ(answer.value["whisper_installed"], Value(c.whisper_installed));
    // The decode settings build whenever the model is found.
    EXPECT_EQ(answer.value["whisper_ready"], Value(c.whisper_installed));
    EXPECT_EQ(answer.value["whisper_vad_installed"], Value(c.whisper_vad_installed));
  }
}

TEST_F(AccountDispatch, DiagnosticsWithoutTheirReadersReportTheFailedTask) {
  // The fixture installs no clipboard and registers no text insertion, whose worker reads.
  CommandAnswer answer = call("diagnose_ax", Object{{"delaySecs", 0}});
  // The checks run from outcome to type to text, so the text is read only once it is known to be a
  // string.
  ASSERT_TRUE(answer.rejected) << answer.value.dump();
  ASSERT_TRUE(answer.value.is_string()) << answer.value.dump();
  // The cause that follows the prefix is left open.
  EXPECT_TRUE(answer.value.get_string()->starts_with("diagnostic task failed: ")) << answer.value.dump();
}

// Starts the listener and stops it again in the same test, so it is not left listening when the
// checks pass.
TEST_F(AccountDispatch, TheSignInListenerStartsOnAPortWithItsStateAndStops) {
  CommandAnswer started = call("start_enterprise_oauth_listener");
  ASSERT_FALSE(started.rejected) << started.value.dump();
  // The port the page reads, and the state its sign-in address must carry.
  ASSERT_TRUE(started.value["port"].as_u64().has_value()) << started.value.dump();
  // The port must be a real one: 0 only asks the system to choose and cannot be connected to.
  EXPECT_GT(*started.value["port"].as_u64(), 0u);
  ASSERT_TRUE(started.value["state"].as_string().has_value()) << started.value.dump();
  // The length is fixed at 64 characters; the content is not compared.
  EXPECT_EQ(started.value["state"].as_string()->size(), 64u);
  // Stopping a running listener answers null, the same as the stop without a start in the local
  // commands test.
  EXPECT_EQ(call("stop_enterprise_oauth_listener"), (CommandAnswer{false, Value()}));
}

}  // namespace
}  // namespace hesk::commands
