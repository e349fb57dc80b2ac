#include "core/crash/crash_reporting.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/crash/tests/envelope_reader.h"
#include "core/paths/device_id.h"
#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "core/prefs/prefs_file.h"
#include "support/base/testing/panic_capture.h"
#include "support/log/testing/recording_sink.h"
#include "support/time/manual_clock.h"
#include "testing/http_server/loopback_server.h"

namespace hesk::core {
namespace {

using support::json::Value;
using testing::read_envelope;

constexpr const char* kReportKey = "publickey123";
constexpr const char* kReportRoute = "/api/42/envelope/";

class CrashReporting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.ok());
    folders->local_app_data_folder = temp.path();
    folders->profile_folder = "/home/alice";
    server.reply("POST", kReportRoute, test_http::Reply::text("{}"));
  }

  std::string dsn() const {
    return "http://" + std::string(kReportKey) + "@127.0.0.1:" + std::to_string(server.port()) + "/42";
  }

  // The environment every case starts from: a valid collector and nothing else.
  support::Env base_env() const {
    support::Env env = support::Env::hermetic();
    env.set("USER", "alice");
    env.set("SENTRY_DSN", dsn());
    return env;
  }

  std::optional<CrashReportingGuard> init(const support::Env& env) {
    return init_crash_reporting(CrashReportingServices{
        std::make_shared<const support::Env>(env), folders, clock, [] {
          return std::vector<StackFrame>{StackFrame{"main", "/home/alice/src/main.cpp", 7, 1, 0x2000}};
        }});
  }

  // Sends one message through the guard and reads back what the collector received.
  Value send_one(CrashReportingGuard& guard) {
    std::size_t before = server.request_count();
    EXPECT_TRUE(guard.client().capture_message("probe", CrashLevel::Info).has_value());
    EXPECT_TRUE(guard.client().flush(std::chrono::seconds(2)));
    EXPECT_EQ(server.request_count(), before + 1);
    if (server.request_count() != before + 1) return Value();
    auto envelope = read_envelope(server.requests().back().body);
    return envelope ? envelope->event : Value();
  }

  hesk::core::testing::TempFolder temp;
  std::shared_ptr<FixedFolderProvider> folders = std::make_shared<FixedFolderProvider>();
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  test_http::LoopbackServer server;
};

TEST_F(CrashReporting, SwitchesDecideWhetherItRuns) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::optional<std::string>>> vars;  // none: unset
    bool prefs_disabled;
    bool runs;
  };
  const Case cases[] = {
      {"collector set", {}, false, true},
      {"opt-out 0", {{"HESK_DISABLE_SENTRY", "0"}}, false, true},
      {"opt-out empty", {{"HESK_DISABLE_SENTRY", ""}}, false, true},
      {"opt-out not Unicode", {{"HESK_DISABLE_SENTRY", "\xff"}}, false, true},
      {"opt-out 1", {{"HESK_DISABLE_SENTRY", "1"}}, false, false},
      {"opt-out true", {{"HESK_DISABLE_SENTRY", "true"}}, false, false},
      {"opt-out false", {{"HESK_DISABLE_SENTRY", "false"}}, false, false},
      {"opt-out 0 with space", {{"HESK_DISABLE_SENTRY", " 0"}}, false, false},
      {"preferences opt out", {}, true, false},
      {"no collector", {{"SENTRY_DSN", std::nullopt}}, false, false},
      {"empty collector", {{"SENTRY_DSN", ""}}, false, false},
      {"collector not Unicode", {{"SENTRY_DSN", "http://k@h/1\xff"}}, false, false},
      {"malformed collector", {{"SENTRY_DSN", "http://publickey123@127.0.0.1:0/42"}}, false, false},
  };
  for (const Case& c : cases) {
    support::Env env = base_env();
    for (const auto& [name, value] : c.vars) {
      if (value) {
        env.set(name, *value);
      } else {
        env.unset(name);
      }
    }
    DesktopPrefs prefs;
    prefs.sentry_disabled = c.prefs_disabled;
    ASSERT_TRUE(save_prefs(*folders, prefs).has_value()) << c.name;
    std::size_t before = server.request_count();

    support::testing::ScopedPanicCapture previous;
    support::log::testing::ScopedRecordingLogger logs;
    std::optional<CrashReportingGuard> guard = init(env);
    EXPECT_EQ(guard.has_value(), c.runs) << c.name;
    // A panic reaches the collector exactly when reporting runs, and the earlier hook always.
    try {
      support::panic("probe panic");
    } catch (const support::Panic&) {
    }
    EXPECT_EQ(previous.count(), 1u) << c.name;
    if (guard) {
      EXPECT_TRUE(guard->client().flush()) << c.name;
    }
    EXPECT_EQ(server.request_count(), before + (c.runs ? 1 : 0)) << c.name;
    guard.reset();
    for (const std::string& line : logs.sink().lines())
      EXPECT_EQ(line.find(kReportKey), std::string::npos) << c.name << ": " << line;
  }
}

TEST_F(CrashReporting, ReportsCarryReleaseEnvironmentTagsAndDevice) {
  struct Case {
    const char* name;
    std::optional<std::string> channel;        // HESK_CHANNEL; none: unset
    std::optional<std::string> prefs_channel;  // none: no preferences file
    const char* environment;
  };
  const Case cases[] = {
      {"defaults", std::nullopt, std::nullopt, "stable"},
      {"preferences channel", std::nullopt, "nightly", "nightly"},
      {"variable wins", "beta", "nightly", "beta"},
      {"empty variable wins", "", "nightly", ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(prefs_path(*folders));
    if (c.prefs_channel) {
      DesktopPrefs prefs;
      prefs.update_channel = *c.prefs_channel;
      ASSERT_TRUE(save_prefs(*folders, prefs).has_value()) << c.name;
    }
    support::Env env = base_env();
    if (c.channel) env.set("HESK_CHANNEL", *c.channel);
    // The collector's own variables must not override what the program sets.
    env.set("SENTRY_RELEASE", "other@1.0");
    env.set("SENTRY_ENVIRONMENT", "elsewhere");

    std::optional<CrashReportingGuard> guard = init(env);
    ASSERT_TRUE(guard.has_value()) << c.name;
    Value event = send_one(*guard);
    EXPECT_EQ(event["release"], Value("hesk@2.4.4")) << c.name;
    EXPECT_EQ(event["environment"], Value(c.environment)) << c.name;
    EXPECT_EQ(event["tags"],
              Value(support::json::Object{{"arch", "x86_64"}, {"os", "linux"}, {"service", "hesk-desktop"}}))
        << c.name;
    EXPECT_EQ(event["user"], Value(support::json::Object{{"id", load_device_id(*folders)}})) << c.name;
    // Plain messages carry the reporting thread's stack.
    EXPECT_EQ(event["threads"]["values"][0]["stacktrace"]["frames"][0]["function"], Value("main")) << c.name;
  }
}

TEST_F(CrashReporting, PanicMessageLosesProfileFolderButFramesKeepIt) {
  support::testing::ScopedPanicCapture previous;
  std::optional<CrashReportingGuard> guard = init(base_env());
  ASSERT_TRUE(guard.has_value());
  guard->client().add_breadcrumb(Breadcrumb{.category = "/home/alice/cat", .message = "opened /home/alice/a.txt"});
  try {
    support::panic("cannot read /home/alice/notes.txt");
  } catch (const support::Panic&) {
  }
  ASSERT_TRUE(guard->client().flush());
  ASSERT_EQ(server.request_count(), 1u);
  auto envelope = read_envelope(server.requests()[0].body);
  ASSERT_TRUE(envelope.has_value());
  const Value& exception = envelope->event["exception"]["values"][0];
  EXPECT_EQ(exception["value"], Value("cannot read ~/notes.txt"));
  EXPECT_EQ(exception["stacktrace"]["frames"][0]["filename"], Value("/home/alice/src/main.cpp"));
  const Value& crumb = envelope->event["breadcrumbs"]["values"][0];
  EXPECT_EQ(crumb["message"], Value("opened ~/a.txt"));
  EXPECT_EQ(crumb["category"], Value("/home/alice/cat"));
  EXPECT_EQ(server.requests()[0].body.find("/home/alice/notes.txt"), std::string::npos);
}

TEST_F(CrashReporting, DroppingTheGuardSendsWhatIsQueued) {
  std::optional<CrashReportingGuard> guard = init(base_env());
  ASSERT_TRUE(guard.has_value());
  ASSERT_TRUE(guard->client().capture_message("last words", CrashLevel::Error).has_value());
  guard.reset();
  ASSERT_EQ(server.request_count(), 1u);
  auto envelope = read_envelope(server.requests()[0].body);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->event["message"]["formatted"], Value("last words"));
}

}  // namespace
}  // namespace hesk::core
