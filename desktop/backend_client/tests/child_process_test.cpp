/*
 * Checks a backend's start and stop: reading an external address, polling for health until success
 * or the time limit, spawning a child with its port, secret and keys, and ending it again.
 * External tests talk to a loopback server, while child tests run a real fake program and look up
 * real pids. The launch services carry one clock for the waits and another for HTTP requests, so a
 * test can move the first by hand while requests run on real time. A call that blocks on a manual
 * clock runs on another thread while the test advances it.
 */
#include "desktop/backend_client/child_process.h"

#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <future>
#include <regex>

#include "core/paths/testing/temp_folder.h"
#include "desktop/backend_client/tests/clock_pump.h"
#include "desktop/backend_client/tests/fake_backend_program.h"
#include "support/base/result.h"
#include "support/log/testing/recording_sink.h"
#include "support/time/manual_clock.h"
#include "testing/http_server/loopback_server.h"
#include "testing/http_server/silent_listener.h"

namespace hesk::backend_client {
namespace {

namespace fs = std::filesystem;
using support::log::Level;

// Linux keeps the /proc entry of an ended process until its parent has collected it. False
// therefore means that the child was reaped, not only that it stopped running.
bool process_exists(int pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// The pid in the stop's first log line, "[backend] shutting down daemon pid={}".
std::optional<int> stopped_pid(const support::log::testing::RecordingSink& sink) {
  const std::string_view prefix = "[backend] shutting down daemon pid=";
  for (const auto& event : sink.events()) {
    if (event.message.starts_with(prefix)) {
      int pid = 0;
      // Reading stops at the first character that is not a digit, and pid stays 0 if there is no
      // number at all.
      std::from_chars(event.message.data() + prefix.size(), event.message.data() + event.message.size(), pid);
      return pid;
    }
  }
  // No such line means that no stop was begun, which the callers treat as a failure.
  return std::nullopt;
}

// Runs start_backend on another thread while the test moves the manual clock on: one gap
// between health attempts at a time, never past the health wait, so that stopping a child
// afterwards waits for the child itself.
support::Result<BackendHandle> start_on_manual_clock(support::ManualClock& clock, const LaunchServices& services) {
  // A deferred launch would run only inside get(), after the clock had been moved for nothing, so
  // a thread of its own is asked for. The references stay valid because get() is called before
  // this function returns.
  auto running = std::async(std::launch::async, [&] { return start_backend(services); });
  // 5000 ms divided by 200 ms gives 25 steps.
  constexpr std::size_t kGaps = kHealthWait / kHealthAttemptGap;
  EXPECT_TRUE(testing::pump_clock(clock, kHealthAttemptGap, kGaps, [&] {
    return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  // ASSERT cannot be used in a function that returns a value, so a failure is only noted here and
  // get() goes on waiting.
  EXPECT_EQ(running.wait_for(testing::kRealBound), std::future_status::ready) << "start_backend did not return";
  return running.get();
}

TEST(ExternalBackendUrl, TrimsBlanksAndTrailingSlashes) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"  https://backend.test:8443///  ", "https://backend.test:8443"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"   ", std::nullopt},
      {"///", std::nullopt},
      {"\xE2\x80\x83https://a.test/\t", "https://a.test"},  // an em space is white space too
  };
  for (const Case& c : cases) {
    // A new environment for each case, so that a case without a value finds the variable unset and
    // not left over from the case before.
    auto env = support::Env::hermetic();
    if (c.value) env.set("HESK_EXTERNAL_BACKEND_URL", *c.value);
    EXPECT_EQ(external_backend_url(env), c.expected) << c.value.value_or("<unset>");
  }
}

// Puts a loopback server in the place of the external backend and builds launch services that
// point to it.
class ExternalBackend : public ::testing::Test {
 protected:
  LaunchServices services(support::Env env) {
    // The added slash must be gone again from the endpoint, which a test below compares with the
    // bare server address.
    env.set("HESK_EXTERNAL_BACKEND_URL", server_.url() + "/");
    LaunchServices out;
    out.clock = clock_;
    out.env = std::make_shared<const support::Env>(std::move(env));
    // Requests run on real time (the loopback server answers at once); only the waits between
    // them are on the test clock, so the clock moves exactly when the wait sleeps.
    out.http.clock = support::real_clock();
    out.external_default_secret = "installation-secret";
    // Notes a failure and also returns an error, so a wrong call is reported where it happens and
    // start_backend can still return.
    out.current_exe = []() -> support::Result<fs::path> {
      ADD_FAILURE() << "external mode must not look for an executable";
      return std::unexpected(std::string("no"));
    };
    return out;
  }

  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  test_http::LoopbackServer server_;
};

// The three scripted replies are used up one per attempt, so two misses and two gaps come before
// success. The 204 shows that any 2xx will do, even one without a body.
TEST_F(ExternalBackend, WaitsForA2xxAndLogsEachMiss) {
  support::log::testing::ScopedRecordingLogger logs;
  server_.script(
      "GET", "/v1/health",
      {test_http::Reply::text("no", 404), test_http::Reply::text("busy", 503), test_http::Reply::empty(204)});
  auto handle = start_on_manual_clock(*clock_, services(support::Env::hermetic().set("POLISH_SHARED_SECRET", "")));
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_FALSE(handle->is_child());
  // An empty secret in the environment is a secret: the installation's default is not used.
  EXPECT_EQ(handle->endpoint(), (BackendEndpoint{server_.url(), ""}));
  EXPECT_TRUE(logs.sink().contains(Level::Warn, "[backend] health check got 404 Not Found"));
  EXPECT_TRUE(logs.sink().contains(Level::Warn, "[backend] health check got 503 Service Unavailable"));
  EXPECT_TRUE(logs.sink().contains(Level::Info, "[backend] external backend ready at " + server_.url()));
  // None of the health requests, missed or successful, may carry credentials.
  for (const auto& request : server_.requests()) EXPECT_FALSE(request.header("Authorization").has_value());
}

// The environment has no POLISH_SHARED_SECRET at all here, so external_default_secret takes its
// place.
TEST_F(ExternalBackend, UnsetSecretTakesTheInstallationSetting) {
  server_.reply("GET", "/v1/health", test_http::Reply::text("ok"));
  auto handle = start_on_manual_clock(*clock_, services(support::Env::hermetic()));
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_EQ(handle->endpoint().secret, "installation-secret");
}

// The server answers each attempt, but never with success, so only the time limit can end the
// wait.
TEST_F(ExternalBackend, GivesUpAfterFiveSeconds) {
  support::log::testing::ScopedRecordingLogger logs;
  server_.reply("GET", "/v1/health", test_http::Reply::text("busy", 503));
  const auto start = clock_->now();
  auto handle = start_on_manual_clock(*clock_, services(support::Env::hermetic()));
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(), "backend did not become healthy within 5000ms");
  // The pump moves the clock by at most 25 gaps of 200 ms, which is exactly 5000 ms, so the start
  // must have used the whole wait.
  EXPECT_GE(clock_->now() - start, kHealthWait);
  // Attempts at 0, 200, ... 4800 ms, each miss one warning; none starts at 5 s.
  EXPECT_EQ(logs.sink().count(Level::Warn, "[backend] health check got 503 Service Unavailable"), 25u);
  // As many requests as warnings: each miss was a real answer from the server.
  EXPECT_EQ(server_.request_count(), 25u);
}

// The address is judged before any request is made, so a refusal must leave the server's request
// count as it was.
TEST_F(ExternalBackend, PlainHttpIsRefusedUnlessTheBackendIsOnThisMachine) {
  server_.reply("GET", "/v1/health", test_http::Reply::text("ok"));
  const std::string port = std::to_string(server_.port());
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"http://backend.example.test:" + port, false},
      {"http://10.1.2.3:" + port, false},
      {"http://0.0.0.0:" + port, false},
      {"http://127.0.0.1.example.test:" + port, false},
      {"http://127.0.0.1:" + port, true},
      {"http://localhost:" + port, true},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, because an allowed address adds requests to the count.
    const std::size_t before = server_.request_count();
    // Any plain-http request that does go out reaches the loopback server as its proxy, so a
    // refused address never leaves this machine even if the check were missing.
    LaunchServices launch = services(support::Env::hermetic());
    // Replaces the environment that services() built, since that one names the server's own
    // address instead of the case's.
    launch.env = std::make_shared<const support::Env>(support::Env::hermetic()
                                                          .set("HESK_EXTERNAL_BACKEND_URL", c.url)
                                                          .set("http_proxy", server_.url())
                                                          .set("no_proxy", "127.0.0.1,localhost"));
    // The HTTP settings have an environment of their own, so the proxy variables must be handed
    // over here as well.
    launch.http.env = launch.env;
    auto handle = start_on_manual_clock(*clock_, launch);
    if (c.allowed) {
      EXPECT_TRUE(handle) << c.url << ": " << handle.error();
      continue;
    }
    ASSERT_FALSE(handle) << c.url;
    EXPECT_EQ(handle.error(),
              "external backend address must use https:// (plain http:// only on this machine): " + c.url);
    EXPECT_EQ(server_.request_count(), before) << c.url << ": a request went out";
  }
}

// Steps the manual clock to either side of the limit: at 299 ms the attempt must still be open,
// and one millisecond more must end it.
TEST(HealthWait, AnAttemptThatGetsNoAnswerEndsAfter300Milliseconds) {
  // The attempts' own client runs on the test clock, against a listener that never answers.
  test_http::SilentListener silent;
  auto clock = std::make_shared<support::ManualClock>();
  support::http::HttpClient client({clock, std::make_shared<const support::Env>(support::Env::hermetic())});
  support::log::testing::ScopedRecordingLogger logs;
  const std::string timed_out =
      "[backend] health check error: request to " + silent.url("/v1/health") + " timed out after 300 ms";
  auto waiting = std::async(std::launch::async, [&] { return wait_backend_healthy(client, *clock, silent.url()); });
  // Up to 100 steps of 100 ms make 10 s, twice the health wait, so the wait ends from whatever
  // point this is called.
  const auto run_out = [&] {
    return testing::pump_clock(*clock, std::chrono::milliseconds(100), 100,
                               [&] { return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  };
  // Both must hold before the clock moves: the connection has arrived and a thread is waiting on
  // the clock. Time advanced before the deadline was set would not count towards it, and the 299
  // ms step would prove nothing.
  const bool attempting = silent.wait_accepted(1) && clock->wait_for_waiters(1, testing::kRealBound);
  // The worker has to finish before the assertion below can leave the test, because the destructor
  // of a future from std::async blocks until its thread is done.
  if (!attempting) {
    // An attempt without a deadline ends only when the listener goes; then let the wait run out.
    silent.stop();
    run_out();
  }
  ASSERT_TRUE(attempting) << "the attempt set no deadline on the clock";

  clock->advance(std::chrono::milliseconds(299));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_FALSE(logs.sink().contains(Level::Warn, timed_out)) << "gave up too early";
  clock->advance(std::chrono::milliseconds(1));
  // The next waiter on the clock is the pause between attempts. Once it is there the failed
  // attempt is over and its warning logged, so the counts below can be read.
  ASSERT_TRUE(clock->wait_for_waiters(1, testing::kRealBound)) << "no pause after the failed attempt";
  EXPECT_EQ(logs.sink().count(Level::Warn, timed_out), 1u);
  // No second connection may come before the pause has run out.
  EXPECT_EQ(silent.accepted(), 1u);

  // The next attempt comes 200 ms later; then let the wait run out.
  clock->advance(std::chrono::milliseconds(200));
  EXPECT_TRUE(silent.wait_accepted(2));
  silent.stop();
  EXPECT_TRUE(run_out());
  ASSERT_EQ(waiting.wait_for(testing::kRealBound), std::future_status::ready);
  // The returned error gives the overall limit, while the 300 ms timeouts of single attempts
  // appear only in the log.
  EXPECT_EQ(waiting.get().error(), "backend did not become healthy within 5000ms");
}

// A temporary tree with the desktop program's folder and, beside it, the fake under the
// backend's name.
class ChildBackend : public ::testing::Test {
 protected:
  // Sets up what the child should and should not receive: a secret of the desktop program's own
  // that must be overridden, two keys to pass on, and GEMINI_API_KEY deliberately left out.
  ChildBackend() {
    exe_ = tree_.make_folder("app/bin") / "hesk_desktop";
    program_ = testing::install_fake_backend(tree_.path() / "app/bin/tolvane-backend");
    env_.set("POLISH_SHARED_SECRET", "the-desktop-program's-own")
        .set("GATEWAY_API_KEY", "gw-key")
        .set("DEEPINFRA_API_KEY", "di-key")
        .set("UNRELATED", "kept");
  }

  // The caller picks the clock for the waits. Requests stay on real time because the fake is a
  // real process that answers in its own time.
  LaunchServices services(std::shared_ptr<support::Clock> clock) {
    LaunchServices out;
    out.clock = std::move(clock);
    // Copies env_ as it is now, so a test must set its FAKE_BACKEND_ variables before it calls
    // services().
    out.env = std::make_shared<const support::Env>(env_);
    out.http.clock = support::real_clock();
    out.current_exe = [exe = exe_]() -> support::Result<fs::path> { return exe; };
    // Without a working folder, the backend can be found only by way of the program's own path.
    out.working_folder = [] { return std::optional<fs::path>(); };
    return out;
  }

  hesk::core::testing::TempFolder tree_;
  fs::path exe_;
  fs::path program_;
  support::Env env_ = support::Env::hermetic();
};

TEST_F(ChildBackend, AHealthyChildGetsItsPortSecretAndKeysAndIsStoppedOnRelease) {
  support::log::testing::ScopedRecordingLogger logs;
  auto handle = start_backend(services(support::real_clock()));
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE(handle->is_child());
  // Kept in a local because the match results below hold iterators into base_url, and these must
  // stay valid while port is used.
  const BackendEndpoint endpoint = handle->endpoint();
  std::smatch port;
  ASSERT_TRUE(std::regex_match(endpoint.base_url, port, std::regex("http://127\\.0\\.0\\.1:([0-9]+)")))
      << endpoint.base_url;
  EXPECT_TRUE(std::regex_match(endpoint.secret,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << "not a version-4 UUID";
  EXPECT_TRUE(
      logs.sink().contains(Level::Info, "[backend] spawning " + program_.string() + " on port " + port[1].str()));
  EXPECT_TRUE(logs.sink().contains(Level::Info, "[backend] daemon ready at " + endpoint.base_url));

  // The child accepts exactly the handle's secret, so that is what it was given.
  auto info = testing::fake_control_get(endpoint.base_url, endpoint.secret, "/__fake/info");
  ASSERT_TRUE(info);
  // The desktop program's own secret was in the environment the child was built from, so this
  // shows that the new one replaced it.
  EXPECT_FALSE(testing::fake_control_get(endpoint.base_url, "the-desktop-program's-own", "/__fake/info"));
  // The whole argument list is compared, which also shows that the secret is not passed on the
  // command line.
  EXPECT_EQ((*info)["args"], support::json::Value(support::json::Array{"--port", port[1].str()}));
  EXPECT_EQ((*info)["env"]["GATEWAY_API_KEY"], support::json::Value("gw-key"));
  EXPECT_EQ((*info)["env"]["GEMINI_API_KEY"], support::json::Value(""));  // unset here: present and empty
  EXPECT_EQ((*info)["env"]["DEEPINFRA_API_KEY"], support::json::Value("di-key"));
  const int pid = static_cast<int>(*(*info)["pid"].as_i64());
  // The child reports its own pid, so the handle is checked against the process that really
  // answers.
  EXPECT_EQ(handle->child_pid(), pid);

  // Returns only once the child's end has been collected, so the next line can look for the
  // process without waiting. Signal 15 in the log shows that the request was enough and no kill
  // was needed.
  handle->release();
  EXPECT_FALSE(process_exists(pid));
  EXPECT_TRUE(
      logs.sink().contains(Level::Warn, "[backend] daemon exited during shutdown with status=signal: 15 (SIGTERM)"));
}

// Both children run at the same time, and each must accept the secret from its own handle.
TEST_F(ChildBackend, EveryStartMakesANewSecret) {
  auto first = start_backend(services(support::real_clock()));
  auto second = start_backend(services(support::real_clock()));
  ASSERT_TRUE(first && second);
  const BackendEndpoint a = first->endpoint();
  const BackendEndpoint b = second->endpoint();
  EXPECT_NE(a.secret, b.secret);
  EXPECT_TRUE(testing::fake_control_get(a.base_url, a.secret, "/__fake/info"));
  EXPECT_TRUE(testing::fake_control_get(b.base_url, b.secret, "/__fake/info"));
  // With equal addresses the request below would be the same one that was just expected to
  // succeed.
  if (a.base_url != b.base_url) {
    EXPECT_FALSE(testing::fake_control_get(b.base_url, a.secret, "/__fake/info"));
  }
}

TEST_F(ChildBackend, AChildThatNeverBecomesHealthyIsStopped) {
  support::log::testing::ScopedRecordingLogger logs;
  // Set before services() copies the environment. The child keeps running, but its health check
  // never succeeds.
  env_.set("FAKE_BACKEND_HEALTH", "unavailable");
  auto clock = std::make_shared<support::ManualClock>();
  const auto start = clock->now();
  auto handle = start_on_manual_clock(*clock, services(clock));
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(), "backend did not become healthy within 5000ms");
  EXPECT_GE(clock->now() - start, kHealthWait);
  // A failed start returns no handle, so the log is the one place to learn the child's pid.
  auto pid = stopped_pid(logs.sink());
  ASSERT_TRUE(pid) << "the child was not stopped";
  EXPECT_FALSE(process_exists(*pid));
}

// An early exit does not shorten the wait: health is polled to the limit, and the error is the
// same as for a child that stays unhealthy.
TEST_F(ChildBackend, AChildThatExitsAtOnceFailsTheStartAfterTheHealthWait) {
  support::log::testing::ScopedRecordingLogger logs;
  env_.set("FAKE_BACKEND_START", "exit");
  auto clock = std::make_shared<support::ManualClock>();
  const auto start = clock->now();
  auto handle = start_on_manual_clock(*clock, services(clock));
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(), "backend did not become healthy within 5000ms");
  EXPECT_GE(clock->now() - start, kHealthWait);
  EXPECT_TRUE(logs.sink().contains(Level::Warn, "[backend] health check error: "));
  // The stop is carried out even though the child has already ended. Its wait collects the child,
  // and without that the /proc entry would remain.
  auto pid = stopped_pid(logs.sink());
  ASSERT_TRUE(pid);
  EXPECT_FALSE(process_exists(*pid));
}

TEST_F(ChildBackend, AnotherProcessOnThePortIsNotTakenForTheChild) {
  // The port is free between our pick and the child's bind; here another listener has it.
  test_http::LoopbackServer impostor;
  // This listener reports good health, so the health check alone would let the start succeed.
  impostor.reply("GET", "/v1/health", test_http::Reply::text("ok"));
  support::log::testing::ScopedRecordingLogger logs;
  LaunchServices launch = services(support::real_clock());
  // Makes the launch choose the port that is already held, in place of a free one.
  launch.pick_port = [port = impostor.port()] { return support::Result<int>(port); };
  auto handle = start_backend(launch);
  ASSERT_FALSE(handle);
  // Read before the comparison because the expected error names the pid of the child that was
  // started.
  auto pid = stopped_pid(logs.sink());
  ASSERT_TRUE(pid);
  EXPECT_EQ(handle.error(), "backend at " + impostor.url() + " is not the child we started: port " +
                                std::to_string(impostor.port()) + " is held by a process other than pid " +
                                std::to_string(*pid));
  EXPECT_FALSE(process_exists(*pid));
}

// Each part fails at a later step than the one before: finding the program's own path, finding the
// backend, picking a port, and running the file.
TEST_F(ChildBackend, StartFailuresNameTheirCause) {
  LaunchServices no_exe = services(support::real_clock());
  no_exe.current_exe = [] { return support::Result<fs::path>(std::unexpected("no /proc here")); };
  EXPECT_EQ(start_backend(no_exe).error(), "cannot get exe path: no /proc here");

  LaunchServices elsewhere = services(support::real_clock());
  // The search climbs from "other" through the root of the tree and does not go down into app/bin,
  // where the fake is installed.
  elsewhere.current_exe = [this] { return support::Result<fs::path>(tree_.make_folder("other") / "x"); };
  EXPECT_TRUE(start_backend(elsewhere).error().starts_with("tolvane-backend binary not found — "));

  LaunchServices no_port = services(support::real_clock());
  no_port.pick_port = [] { return support::Result<int>(std::unexpected("failed to bind ephemeral port: x")); };
  EXPECT_EQ(start_backend(no_port).error(), "failed to bind ephemeral port: x");

  // An executable file the system cannot run.
  tree_.write("app/bin/tolvane-backend", std::string("\x7f"
                                                     "ELF garbage",
                                                     12));
  auto handle = start_backend(services(support::real_clock()));
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(),
            "failed to spawn tolvane-backend (" + program_.string() + "): Exec format error (os error 8)");
}

// Starts the fake directly, since start_backend offers no way to pass it these arguments, and then
// checks that release() goes on from the request to the kill.
TEST(ChildBackendStop, AChildThatIgnoresTheRequestIsKilledAfterThreeSeconds) {
  support::log::testing::ScopedRecordingLogger logs;
  auto clock = std::make_shared<support::ManualClock>();
  support::process::Command command(testing::kFakeBackendPath.string());
  // Port 0 leaves the choice of a free port to the system, and the fake announces itself on its
  // output.
  command.args({"--port", "0", "--secret", "s", "--start", "ignore-term"});
  command.env_clear();
  // The output is piped so that the test can read the announcement below.
  command.stdout_mode(support::process::Stdio::Piped);
  auto child = support::process::spawn(command, clock);
  ASSERT_TRUE(child) << child.error();
  // Once it has announced its port, it has set SIGTERM aside. The clock does not move here, so
  // the deadline only stands in for "until the line or the end of the stream".
  auto line = child->stdout_pipe()->read_some(256, clock->now() + std::chrono::hours(1));
  ASSERT_TRUE(line && line->starts_with("listening on")) << "the fake did not start";
  // Taken now, because the child is moved into the handle on the next line.
  const int pid = child->pid();
  // Nothing here connects to the address; the stop acts on the process alone.
  auto handle = BackendHandle::child(spawned_backend_process(std::move(*child)), "http://127.0.0.1:1", "s", clock);

  // release() blocks until the child is gone, so it needs a thread of its own while this one moves
  // the clock.
  auto stopping = std::async(std::launch::async, [&] { handle.release(); });
  // The clock may move only once the stop is waiting on it. If it moved earlier, the deadline
  // would be set from the later time and nothing would advance the clock to reach it.
  ASSERT_TRUE(clock->wait_for_waiters(1, testing::kRealBound));
  EXPECT_EQ(stopping.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "did not wait for the child";
  // One step of exactly the grace time is enough. After the kill the child ends in real time, so
  // the second wait needs no further move of the clock.
  clock->advance(kBackendStopGrace);
  ASSERT_EQ(stopping.wait_for(testing::kRealBound), std::future_status::ready);
  EXPECT_TRUE(logs.sink().contains(Level::Warn, "[backend] graceful shutdown timed out — SIGKILL"));
  EXPECT_FALSE(process_exists(pid));
}

}  // namespace
}  // namespace hesk::backend_client
