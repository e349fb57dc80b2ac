#include "core/crash/crash_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/crash/crash_panic_hook.h"
#include "core/crash/tests/envelope_reader.h"
#include "support/base/catch_all.h"
#include "support/base/spawn_thread.h"
#include "support/base/testing/panic_capture.h"
#include "support/log/testing/recording_sink.h"
#include "support/time/manual_clock.h"
#include "testing/http_server/loopback_server.h"
#include "testing/http_server/refused_port.h"

namespace hesk::core {
namespace {

using support::json::Value;
using testing::read_envelope;

constexpr const char* kKey = "publickey123";
constexpr const char* kRoute = "/api/42/envelope/";

// A stack the tests hand the client in place of the native one.
std::vector<StackFrame> fake_stack() { return {StackFrame{"main", "/src/main.cpp", 10, 2, 0x1000}}; }

class CrashClientTest : public ::testing::Test {
 protected:
  void SetUp() override { server.reply("POST", kRoute, test_http::Reply::text("{}")); }

  CrashClientOptions options_for(const std::string& base_url) {
    CrashClientOptions options;
    std::string dsn = base_url;
    dsn.insert(dsn.find("://") + 3, std::string(kKey) + "@");
    auto parsed = parse_sentry_dsn(dsn + "/42");
    EXPECT_TRUE(parsed.has_value());
    options.dsn = *parsed;
    options.release = "hesk@9.9.9";
    options.environment = "beta";
    return options;
  }

  std::shared_ptr<CrashClient> start(CrashClientOptions options) {
    return CrashClient::start(
        std::move(options),
        CrashClientServices{clock, std::make_shared<const support::Env>(support::Env::hermetic()), fake_stack});
  }

  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  test_http::LoopbackServer server;
};

TEST_F(CrashClientTest, MessageArrivesAsEnvelopeWithScope) {
  CrashClientOptions options = options_for(server.url());
  options.attach_stacktrace = true;
  options.contexts = support::json::Object{{"os", support::json::Object{{"name", "linux"}}}};
  auto client = start(options);
  client->set_tag("service", "hesk-desktop");
  client->set_user(CrashUser{"device-1"});
  client->add_breadcrumb(Breadcrumb{.category = "ui", .message = "opened settings"});

  auto id = client->capture_message("index rebuilt", CrashLevel::Warning);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size(), 32u);
  ASSERT_TRUE(client->flush(std::chrono::seconds(2)));
  ASSERT_EQ(server.request_count(), 1u);

  test_http::RecordedRequest request = server.requests()[0];
  EXPECT_EQ(request.path, kRoute);
  EXPECT_EQ(request.header("Content-Type"), "application/x-sentry-envelope");
  std::string auth = request.header("X-Sentry-Auth").value_or("");
  EXPECT_TRUE(auth.starts_with("Sentry sentry_version=7, ")) << auth;
  EXPECT_NE(auth.find(std::string("sentry_key=") + kKey), std::string::npos) << auth;

  auto envelope = read_envelope(request.body);
  ASSERT_TRUE(envelope.has_value());
  // Written with sorted keys, so the payload reads back identically in sorted order.
  EXPECT_EQ(envelope->payload, envelope->event.dump(support::json::Style::compact, support::json::Order::sorted));
  const Value& event = envelope->event;
  EXPECT_EQ(envelope->header["event_id"], Value(*id));
  EXPECT_EQ(event["event_id"], Value(*id));
  EXPECT_EQ(event["level"], Value("warning"));
  EXPECT_EQ(event["message"]["formatted"], Value("index rebuilt"));
  EXPECT_EQ(event["release"], Value("hesk@9.9.9"));
  EXPECT_EQ(event["environment"], Value("beta"));
  EXPECT_EQ(event["timestamp"], Value("2024-01-01T00:00:00.000Z"));
  EXPECT_EQ(event["tags"], Value(support::json::Object{{"service", "hesk-desktop"}}));
  EXPECT_EQ(event["user"], Value(support::json::Object{{"id", "device-1"}}));
  EXPECT_EQ(event["contexts"]["os"]["name"], Value("linux"));
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], Value("opened settings"));
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["category"], Value("ui"));
  const Value& frame = event["threads"]["values"][0]["stacktrace"]["frames"][0];
  EXPECT_EQ(frame["filename"], Value("/src/main.cpp"));
  EXPECT_EQ(frame["instruction_addr"], Value("0x1000"));
  EXPECT_EQ(client->sent_count(), 1u);
  client->close();
}

TEST_F(CrashClientTest, StackIsAttachedOnlyWhenAskedAndMissing) {
  struct Case {
    const char* name;
    bool attach;
    bool own_exception_stack;
    bool expect_thread_stack;
  };
  const Case cases[] = {
      {"attach on, plain message", true, false, true},
      {"attach off", false, false, false},
      {"event has its own stack", true, true, false},
  };
  for (const Case& c : cases) {
    test_http::LoopbackServer local;
    local.reply("POST", kRoute, test_http::Reply::text("{}"));
    CrashClientOptions options = options_for(local.url());
    options.attach_stacktrace = c.attach;
    auto client = start(options);
    CrashEvent event;
    event.message = "m";
    if (c.own_exception_stack) event.exceptions.push_back(CrashException{.type = "E", .frames = fake_stack()});
    ASSERT_TRUE(client->capture_event(event).has_value()) << c.name;
    ASSERT_TRUE(client->flush(std::chrono::seconds(2))) << c.name;
    ASSERT_EQ(local.request_count(), 1u) << c.name;
    auto envelope = read_envelope(local.requests()[0].body);
    ASSERT_TRUE(envelope.has_value()) << c.name;
    EXPECT_EQ(envelope->event.contains("threads"), c.expect_thread_stack) << c.name;
    client->close();
  }
}

TEST_F(CrashClientTest, BreadcrumbsKeepTheLatest) {
  CrashClientOptions options = options_for(server.url());
  options.max_breadcrumbs = 3;
  auto client = start(options);
  for (int i = 0; i < 5; ++i) client->add_breadcrumb(Breadcrumb{.message = "c" + std::to_string(i)});
  ASSERT_TRUE(client->capture_message("m", CrashLevel::Error).has_value());
  ASSERT_TRUE(client->flush(std::chrono::seconds(2)));
  auto envelope = read_envelope(server.requests().at(0).body);
  ASSERT_TRUE(envelope.has_value());
  const Value& crumbs = envelope->event["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 3u);
  EXPECT_EQ(crumbs[0]["message"], Value("c2"));
  EXPECT_EQ(crumbs[2]["message"], Value("c4"));
  client->close();
}

TEST_F(CrashClientTest, BeforeSendDecidesWhatLeaves) {
  struct Case {
    const char* name;
    BeforeSend hook;
    std::optional<std::string> sent_message;  // none: nothing is posted
  };
  const Case cases[] = {
      {"hook rewrites",
       [](CrashEvent e) -> std::optional<CrashEvent> {
         e.message = "rewritten";
         return e;
       },
       "rewritten"},
      {"hook drops", [](CrashEvent) -> std::optional<CrashEvent> { return std::nullopt; }, std::nullopt},
      {"hook throws", [](CrashEvent) -> std::optional<CrashEvent> { throw std::runtime_error("boom"); }, std::nullopt},
  };
  for (const Case& c : cases) {
    test_http::LoopbackServer local;
    local.reply("POST", kRoute, test_http::Reply::text("{}"));
    CrashClientOptions options = options_for(local.url());
    options.before_send = c.hook;
    auto client = start(options);
    auto id = client->capture_message("original", CrashLevel::Error);
    EXPECT_EQ(id.has_value(), c.sent_message.has_value()) << c.name;
    ASSERT_TRUE(client->flush(std::chrono::seconds(2))) << c.name;
    if (c.sent_message) {
      ASSERT_EQ(local.request_count(), 1u) << c.name;
      auto envelope = read_envelope(local.requests()[0].body);
      ASSERT_TRUE(envelope.has_value()) << c.name;
      EXPECT_EQ(envelope->event["message"]["formatted"], Value(*c.sent_message)) << c.name;
    } else {
      EXPECT_EQ(client->dropped_count(), 1u) << c.name;
    }
    client->close();
    EXPECT_EQ(local.request_count(), c.sent_message ? 1u : 0u) << c.name;
  }
}

TEST_F(CrashClientTest, CloseSendsWhatIsQueued) {
  auto client = start(options_for(server.url()));
  ASSERT_TRUE(client->capture_message("one", CrashLevel::Error).has_value());
  ASSERT_TRUE(client->capture_message("two", CrashLevel::Error).has_value());
  EXPECT_TRUE(client->close());
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(client->sent_count(), 2u);
  // Closed: later captures go nowhere.
  EXPECT_FALSE(client->capture_message("late", CrashLevel::Error).has_value());
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(CrashClientTest, CloseGivesUpAfterTheShutdownWait) {
  std::shared_ptr<test_http::Gate> hold = server.gate();
  server.reply("POST", kRoute, test_http::Reply::text("{}").held_by(hold));
  auto client = start(options_for(server.url()));
  ASSERT_TRUE(client->capture_message("stuck", CrashLevel::Error).has_value());
  ASSERT_TRUE(hold->wait_arrivals(1));
  // Parked now: the request's own deadline timer.
  ASSERT_EQ(clock->waiter_count(), 1u);

  std::atomic<bool> result{true};
  support::ThreadHandle closer = support::spawn_thread("closer", [&] { result = client->close(); });
  ASSERT_TRUE(clock->wait_for_waiters(2, test_http::kRealWaitBound));
  clock->advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(clock->waiter_count(), 2u) << "close returned before its two seconds";
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(closer.join().has_value());
  EXPECT_FALSE(result.load());
  EXPECT_EQ(client->sent_count(), 0u);
  EXPECT_EQ(client->dropped_count(), 1u);
  hold->open();
}

TEST_F(CrashClientTest, UndeliveredReportsAreLoggedWithoutTheKey) {
  test_http::RefusedPort refused;
  struct Case {
    const char* name;
    std::string base_url;
    int status;
  };
  server.reply("POST", kRoute, test_http::Reply::text("busy", 503));
  const Case cases[] = {
      {"connection refused", refused.url(), 0},
      {"server error", server.url(), 503},
  };
  for (const Case& c : cases) {
    support::log::testing::ScopedRecordingLogger logs;
    auto client = start(options_for(c.base_url));
    ASSERT_TRUE(client->capture_message("m", CrashLevel::Error).has_value()) << c.name;
    EXPECT_TRUE(client->flush(std::chrono::seconds(2))) << c.name;
    EXPECT_EQ(client->sent_count(), 0u) << c.name;
    EXPECT_EQ(client->dropped_count(), 1u) << c.name;
    client->close();
    EXPECT_TRUE(logs.sink().contains(support::log::Level::Debug, "[crash] report not delivered")) << c.name;
    if (c.status != 0) {
      EXPECT_TRUE(logs.sink().contains(support::log::Level::Debug, std::to_string(c.status))) << c.name;
    }
    for (const std::string& line : logs.sink().lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }
}

TEST_F(CrashClientTest, PanicIsSentAndPreviousHookStillRuns) {
  support::testing::ScopedPanicCapture previous;
  auto client = start(options_for(server.url()));
  install_crash_panic_hook(client);

  unsigned line = 0;
  try {
    line = __LINE__ + 1;
    support::panic("worker lost its queue");
  } catch (const support::Panic&) {
  }
  EXPECT_EQ(previous.count(), 1u);
  ASSERT_TRUE(client->flush(std::chrono::seconds(2)));
  ASSERT_EQ(server.request_count(), 1u);

  auto envelope = read_envelope(server.requests()[0].body);
  ASSERT_TRUE(envelope.has_value());
  const Value& event = envelope->event;
  EXPECT_EQ(event["level"], Value("fatal"));
  const Value& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], Value("panic"));
  EXPECT_EQ(exception["value"], Value("worker lost its queue"));
  EXPECT_EQ(exception["mechanism"], Value(support::json::Object{{"handled", false}, {"type", "panic"}}));
  const Value& frames = exception["stacktrace"]["frames"];
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["filename"], Value("/src/main.cpp"));
  EXPECT_TRUE(frames[1]["filename"].as_string().value_or("").ends_with("crash_client_test.cpp"));
  EXPECT_EQ(frames[1]["lineno"].as_u64(), line);
  EXPECT_FALSE(event.contains("threads"));

  // Once the client is gone the hook only calls on.
  client->close();
  client.reset();
  try {
    support::panic("second");
  } catch (const support::Panic&) {
  }
  EXPECT_EQ(previous.count(), 2u);
  EXPECT_EQ(server.request_count(), 1u);
}

// The reporting thread may be one that must never wait (the keyboard hook, a C library's
// callback): the report is queued, and the sender delivers it while the thread goes on.
TEST_F(CrashClientTest, RecoveredFailuresAreQueuedWithoutWaiting) {
  support::testing::ScopedPanicCapture previous;
  std::shared_ptr<test_http::Gate> hold = server.gate();
  server.reply("POST", kRoute, test_http::Reply::text("{}").held_by(hold));
  auto client = start(options_for(server.url()));
  install_crash_panic_hook(client);

  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* reported;
  };
  const Case cases[] = {
      {"callback throws through a guard",
       [] { (void)support::run_catching([] { throw std::runtime_error("hotkey callback failed"); }); },
       "hotkey callback failed"},
      {"panic caught by its caller",
       [] {
         try {
           support::panic("request abandoned");
         } catch (const support::Panic&) {
         }
       },
       "request abandoned"},
      {"panic ends a worker thread",
       [] { (void)support::spawn_thread("worker", [] { support::panic("worker gave up"); }).join(); },
       "worker gave up"},
  };
  for (const Case& c : cases) {
    std::promise<void> returned;
    std::future<void> done = returned.get_future();
    support::ThreadHandle reporter = support::spawn_thread("reporter", [&] {
      c.fail();
      returned.set_value();
    });
    // The collector holds every reply back, so a report that waited for delivery (or for its
    // shutdown wait on the test clock, which stands still) would never return.
    const bool in_time = done.wait_for(test_http::kRealWaitBound) == std::future_status::ready;
    EXPECT_TRUE(in_time) << c.name << ": the report waited";
    if (!in_time) clock->advance(kCrashShutdownTimeout);
    ASSERT_TRUE(reporter.join().has_value()) << c.name;
  }
  EXPECT_EQ(previous.count(), std::size(cases));

  // The first report is at the collector; the others wait in the sender's queue.
  ASSERT_TRUE(hold->wait_arrivals(1));
  hold->open();
  ASSERT_TRUE(client->flush(kCrashShutdownTimeout));
  ASSERT_EQ(server.request_count(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto envelope = read_envelope(server.requests()[i].body);
    ASSERT_TRUE(envelope.has_value()) << cases[i].name;
    EXPECT_EQ(envelope->event["exception"]["values"][0]["value"], Value(cases[i].reported)) << cases[i].name;
  }
  client->close();
}

// Where a panic ends the process, the exit hook gives the sender its shutdown wait.
TEST_F(CrashClientTest, PanicExitHookWaitsForTheQueueToLeave) {
  support::testing::ScopedPanicCapture previous;
  std::shared_ptr<test_http::Gate> hold = server.gate();
  server.reply("POST", kRoute, test_http::Reply::text("{}").held_by(hold));
  auto client = start(options_for(server.url()));
  install_crash_panic_hook(client);
  try {
    support::panic("main gave up");
  } catch (const support::Panic&) {
  }
  ASSERT_TRUE(hold->wait_arrivals(1));

  std::atomic<bool> exited{false};
  support::ThreadHandle ending = support::spawn_thread("ending", [&] {
    support::run_panic_exit_hook();
    exited = true;
  });
  // Parked: the sender's request deadline and the exit hook's flush.
  ASSERT_TRUE(clock->wait_for_waiters(2, test_http::kRealWaitBound));
  EXPECT_FALSE(exited.load());
  hold->open();
  ASSERT_TRUE(ending.join().has_value());
  EXPECT_EQ(client->sent_count(), 1u);
  EXPECT_EQ(server.request_count(), 1u);
  client->close();
}

}  // namespace
}  // namespace hesk::core
