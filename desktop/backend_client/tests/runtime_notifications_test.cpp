// The runtime notification channel: what a server message turns into, how the configuration is
// read, which addresses are refused, and the task's waits, pings and reconnections on a manual
// clock against the fake backend service and the fake WebSocket server.

#include "desktop/backend_client/runtime_notifications.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/backend_client/fake/fake_notification_host.h"
#include "desktop/backend_client/tests/fake_backend_program.h"
#include "support/log/testing/recording_sink.h"
#include "support/runtime/executor.h"
#include "support/time/manual_clock.h"
#include "testing/fake_websocket/fake_websocket_server.h"
#include "testing/http_server/silent_listener.h"
#include "testing/http_server/tls_identity.h"

namespace hesk::backend_client {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using support::log::Level;
using support::log::testing::RecordingSink;
using support::log::testing::ScopedRecordingLogger;
using HostCall = FakeNotificationHost::Call;

// The fake backend and the client are both given this one value. The task fixture also searches
// every log line for it at the end of each test, so the text must stay distinctive enough not to
// turn up in a log line by chance.
constexpr const char* kNotifySecret = "notify-secret";
// Method and path together are the key under which answers are scripted. fetches() in the task
// fixture compares the path alone, so a change of route has to be made in both places.
constexpr const char* kConfigRoute = "GET /v1/runtime/notifications/config";

// Polls a condition that another thread makes true; a bound, never a pause.
bool eventually(const std::function<bool()>& done, milliseconds bound = milliseconds(10'000)) {
  // Real time is used here on purpose: the manual clock stands still unless a test moves it, so it
  // could never end a failed wait.
  const auto give_up = std::chrono::steady_clock::now() + bound;
  // The condition is tested before the time, so one that already holds succeeds even with a bound
  // of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// ---- one server message

struct MessageCase {
  const char* name;
  std::string text;
  // Each call is written as method, event name and payload text. A present call carries no
  // payload, so its third part is empty.
  std::vector<HostCall> calls;
  std::optional<std::pair<Level, std::string>> line;  // the one line expected, none for silence
};

TEST(NotificationMessage, TableOfServerMessages) {
  const std::vector<MessageCase> cases = {
      {"forwarded with payload",
       R"({"type":"vocab-learned","payload":{"term":"Tolvane"},"extra":1})",
       {{"present", "vocab-learned", ""}, {"emit", "vocab-learned", R"({"term":"Tolvane"})"}},
       std::pair{Level::Info, "[runtime-notify] forwarding event vocab-learned to status bar"}},
      {"absent payload is {}",
       R"({"type":"learning_saved"})",
       {{"present", "learning_saved", ""}, {"emit", "learning_saved", "{}"}},
       std::pair{Level::Info, "[runtime-notify] forwarding event learning_saved to status bar"}},
      {"null payload stays null",
       R"({"type":"retrain-status","payload":null})",
       {{"present", "retrain-status", ""}, {"emit", "retrain-status", "null"}},
       std::pair{Level::Info, "[runtime-notify] forwarding event retrain-status to status bar"}},
      {"letter case",
       R"({"type":"Vocab-Learned"})",
       {},
       std::pair{Level::Info, "[runtime-notify] ignored server event Vocab-Learned"}},
      {"placement mode",
       R"({"type":"status-bar-placement-mode"})",
       {},
       std::pair{Level::Info, "[runtime-notify] ignored server event status-bar-placement-mode"}},
      {"ping", R"({"type":"ping"})", {}, std::pair{Level::Info, "[runtime-notify] ignored server event ping"}},
      {"pong", R"({"type":"pong"})", {}, std::pair{Level::Debug, "[runtime-notify] server event pong"}},
      {"connected",
       R"({"type":"notification.connected"})",
       {},
       std::pair{Level::Debug, "[runtime-notify] server event notification.connected"}},
      {"array", R"([{"type":"vocab-learned"}])", {}, std::nullopt},
      {"number type", R"({"type":7})", {}, std::nullopt},
      {"no type", R"({"payload":{}})", {}, std::nullopt},
      {"not JSON", "vocab-learned", {}, std::nullopt},
  };
  // Every row gets its own logger and host, so the calls and lines compared below come from a
  // single message.
  for (const auto& c : cases) {
    ScopedRecordingLogger logs;
    FakeNotificationHost host;
    handle_server_message(c.text, host);
    EXPECT_EQ(host.calls(), c.calls) << c.name;
    const auto events = logs.sink().events();
    if (c.line) {
      // The count is asserted, not just expected, because events[0] is read next and must exist.
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(events[0].level, c.line->first) << c.name;
      EXPECT_EQ(events[0].message, c.line->second) << c.name;
    } else {
      EXPECT_TRUE(events.empty()) << c.name;
    }
  }
}

// Records how many log lines had been written when the shell was called.
class OrderHost final : public NotificationHost {
 public:
  // The sink is held by reference, so the logger that owns it has to be declared before the host
  // and outlive it.
  explicit OrderHost(RecordingSink& sink) : sink_(sink) {}
  support::Result<> present_status_bar(std::string_view) override {
    // The number is the count of lines written up to this call. "present after 1" therefore means
    // the forwarding line was already in the log when the status bar was asked for.
    order.push_back("present after " + std::to_string(sink_.events().size()));
    // Both calls fail, which lets one test show that a failed present does not keep emit from
    // being called and that a failed emit is reported.
    return std::unexpected(std::string("status-bar window not available"));
  }
  support::Result<> emit(std::string_view, const support::json::Value&) override {
    order.push_back("emit after " + std::to_string(sink_.events().size()));
    return std::unexpected(std::string("no window"));
  }
  std::vector<std::string> order;

 private:
  RecordingSink& sink_;
};

TEST(NotificationMessage, LogsThenPresentsThenEmitsAndReportsAFailedEmit) {
  ScopedRecordingLogger logs;
  OrderHost host(logs.sink());
  handle_server_message(R"({"type":"vocab-learned","payload":{"term":"x"}})", host);
  // A failed present does not stop the event.
  EXPECT_EQ(host.order, (std::vector<std::string>{"present after 1", "emit after 1"}));
  // The order above reads "emit after 1", so the failed present had added no line by the time emit
  // ran. The failed emit is logged as a warning with the host's own error text at its end.
  EXPECT_TRUE(logs.sink().contains(Level::Warn, "[runtime-notify] emit vocab-learned failed: no window"));
}

// ---- addresses

TEST(NotificationAddress, PlainWsOnlyToThisMachine) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"wss://notify.example.org/ws?token=abc", true},
      {"ws://127.0.0.1:9000/ws", true},
      {"ws://localhost/ws", true},
      {"ws://[::1]:9000/", true},
      {"ws://notify.example.org/ws?token=abc", false},
      {"ws://user:pw@notify.example.org/", false},
      {"http://127.0.0.1:9000/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto result = require_secure_ws(c.url);
    EXPECT_EQ(result.has_value(), c.accepted) << c.url;
    if (!result) {
      // The error text must not repeat the refused address. These two words stand for the host and
      // the query of the sample addresses, so finding either one means part of the address leaked
      // into the message.
      EXPECT_EQ(result.error().find("example"), std::string::npos) << c.url;
      EXPECT_EQ(result.error().find("token"), std::string::npos) << c.url;
    }
  }
}

TEST(NotificationAddress, HandshakePartsComeFromTheAddressWithoutUserInformation) {
  // The user information, an explicit port, a query and a fragment are all present. Only the port
  // reaches the host header and only the query stays in the target, because a fragment is not sent
  // in an HTTP request.
  auto address = parse_ws_address("wss://u:p@host.example:8443/path?q=1#frag");
  ASSERT_TRUE(address);
  EXPECT_TRUE(address->tls);
  EXPECT_EQ(address->host_header, "host.example:8443");
  EXPECT_EQ(address->target, "/path?q=1");
  // With nothing but a host, the port falls back to 80 and the target to "/". The host header then
  // leaves the default port out but keeps the brackets, which an IPv6 literal needs.
  auto defaults = parse_ws_address("ws://[::1]");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->port, "80");
  EXPECT_EQ(defaults->host_header, "[::1]");
  EXPECT_EQ(defaults->target, "/");
}

// ---- the configuration

class NotificationConfig : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no case is tried against a
  // backend that did not come up.
  void SetUp() override { ASSERT_TRUE(backend.ok()); }
  BackendEndpoint endpoint() const { return {backend.base_url(), kNotifySecret}; }

  testing::FakeBackendProgram backend{kNotifySecret};
};

TEST_F(NotificationConfig, AnyStatusIsReadAsTheRecord) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string content_type;
    // The two layers mean different things: an empty outer optional expects an error, while a
    // filled outer one around an empty inner one expects a readable record without an address. A
    // row therefore writes std::nullopt for the first and an empty std::optional<std::string> for
    // the second.
    std::optional<std::optional<std::string>> address;  // none: an error
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"address", 200, R"({"notifications_ws_url":"ws://127.0.0.1:1/","other":2})", "application/json",
       std::optional<std::string>("ws://127.0.0.1:1/"), ""},
      {"empty text is an address", 200, R"({"notifications_ws_url":""})", "application/json",
       std::optional<std::string>(""), ""},
      {"null", 200, R"({"notifications_ws_url":null})", "application/json", std::optional<std::string>(), ""},
      {"absent", 200, "{}", "application/json", std::optional<std::string>(), ""},
      {"401 object", 401, R"({"error":"no token"})", "application/json", std::optional<std::string>(), ""},
      {"500 object", 500, R"({"detail":"boom"})", "application/json", std::optional<std::string>(), ""},
      {"500 text", 500, "Internal Server Error", "text/plain", std::nullopt, "parse runtime notification config: "},
      {"number", 200, R"({"notifications_ws_url":5})", "application/json", std::nullopt,
       "parse runtime notification config: "},
      {"array", 200, R"(["ws://127.0.0.1:1/"])", "application/json", std::nullopt,
       "parse runtime notification config: "},
  };
  const support::http::HttpClient client(support::http::HttpServices{});
  for (const auto& c : cases) {
    // The status is scripted along with the body, yet only the body decides the outcome: a 500
    // with a JSON object gives a record without an address, and a 500 with plain text gives a
    // parse error.
    backend.script_answer(kConfigRoute, c.status, c.body, c.content_type);
    auto config = fetch_runtime_notification_config(client, endpoint());
    // Once this holds, a config that has a value also means c.address has one, so the dereference
    // below is valid.
    ASSERT_EQ(config.has_value(), c.address.has_value()) << c.name;
    if (config) {
      EXPECT_EQ(config->notifications_ws_url, *c.address) << c.name;
    } else {
      EXPECT_TRUE(config.error().starts_with(c.error_start)) << c.name << ": " << config.error();
    }
  }
  const auto received = backend.received();
  ASSERT_FALSE(received.empty());
  // The secret travels as a bearer token. The last request is enough to look at, since every case
  // goes through the same client and endpoint.
  EXPECT_EQ(received.back().header("Authorization"), std::string("Bearer ") + kNotifySecret);
}

TEST(NotificationConfigDeadline, SilentBackendFailsAtTheDeadline) {
  auto clock = std::make_shared<support::ManualClock>();
  test_http::SilentListener silent;
  const support::http::HttpClient client(support::http::HttpServices{clock});
  // The fetch blocks until its deadline, so it runs on a thread of its own while the test moves
  // the clock.
  auto fetched = std::async(std::launch::async, [&] {
    return fetch_runtime_notification_config(client, {silent.url(), "s"});
  });
  // Time may only be moved once the client is waiting on the clock. If it moved earlier, the
  // deadline could be counted from the later time and the advances below would not reach it.
  ASSERT_TRUE(clock->wait_for_waiters(1, seconds(10)));
  clock->advance(kNotifyConfigTimeout - milliseconds(1));
  // These 50 ms are real time, given to the other thread so that a fetch which ended one
  // millisecond too early has a chance to show itself.
  EXPECT_EQ(fetched.wait_for(milliseconds(50)), std::future_status::timeout);
  clock->advance(milliseconds(1));
  auto config = fetched.get();
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().starts_with("runtime notification config failed: ")) << config.error();
}

// ---- the WebSocket client on its own

TEST(NotificationSocket, TlsNeedsTheTestRootAndSendsOnlyTheDerivedHeaders) {
  // The certificate is signed by itself, so it serves as its own root: a client trusts this server
  // only if it is handed this very certificate.
  const auto identity = test_http::TlsIdentity::self_signed();
  test_ws::FakeWebSocketServer server(identity);
  WsOptions trusted;
  // With the bundle path cleared, the extra certificate is the only root named in these options,
  // so the connection does not depend on what the machine has installed.
  trusted.ca_file.clear();
  trusted.extra_ca_pem = identity.certificate_pem;
  auto connected = ws_connect(server.url("/ws?token=t1"), trusted);
  ASSERT_TRUE(connected) << connected.error();
  ASSERT_TRUE(server.wait_for_handshakes(1));
  std::vector<std::string> names;
  const auto handshakes = server.handshakes();
  for (const auto& [name, value] : handshakes[0]) {
    std::string lower = name;
    // Header names are case-insensitive in HTTP, so they are lowered before being compared.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    names.push_back(lower);
    if (lower == "host") {
      // The port is part of the value because the server does not listen on the default one for
      // its scheme.
      EXPECT_EQ(value, "127.0.0.1:" + std::to_string(server.port()));
    }
  }
  // Sorting makes the order of sending irrelevant. The whole list is then compared, so an
  // additional or repeated header fails the test as surely as a missing one.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"connection", "host", "sec-websocket-key", "sec-websocket-version", "upgrade"}));

  // The system bundle does not hold the test root.
  auto refused = ws_connect(server.url("/ws"), WsOptions{});
  EXPECT_FALSE(refused);
}

// Two different stages fail here: a server that answers but refuses the upgrade, and an address
// whose scheme is not a WebSocket one. Both come back as an error value from ws_connect.
TEST(NotificationSocket, ConnectFailuresEndWithTheClientsError) {
  test_ws::FakeWebSocketServer refusing;
  refusing.refuse_upgrade(true);
  EXPECT_FALSE(ws_connect(refusing.url(), WsOptions{}));
  EXPECT_FALSE(ws_connect("ftp://127.0.0.1/", WsOptions{}));
}

TEST(NotificationSocket, SilentServerTimesOutOnTheClock) {
  auto clock = std::make_shared<support::ManualClock>();
  test_http::SilentListener silent;
  WsOptions options;
  // The connect timeout is measured on this clock, so the test can reach it without spending the
  // real time.
  options.clock = clock;
  auto connecting = std::async(std::launch::async, [&] { return ws_connect(silent.url("/", "ws"), options); });
  // As with the configuration deadline, the connect must already be waiting on the clock before
  // the full timeout is added in one step.
  ASSERT_TRUE(clock->wait_for_waiters(1, seconds(10)));
  clock->advance(options.connect_timeout);
  auto connected = connecting.get();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), "WebSocket connect timed out");
}

// ---- the task

class NotificationTask : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend.ok());
    // The task's own waits run on the manual clock and the network's bounds on the real one. That
    // split lets wait_for_waiters(1) mean that the task itself is waiting; a network wait on the
    // same clock would be counted too, and advancing time could trip its timeout.
    services.clock = clock;
    services.http.clock = support::real_clock();  // the network's own bounds: guards only
    services.ws.network_clock = support::real_clock();
    services.host = host;
  }
  void TearDown() override {
    // Cancelling comes first because the task otherwise runs on without end and the wait would
    // never return. Waiting before the log is read makes sure that its last lines are checked as
    // well.
    stop.cancel();
    // The future is not valid if the test stopped before start(), and waiting on it then is
    // undefined.
    if (task.valid()) task.wait();
    // Nothing the channel wrote may hold the secret or the address (with its credential).
    for (const auto& line : logs.sink().lines()) {
      EXPECT_EQ(line.find(kNotifySecret), std::string::npos) << line;
      EXPECT_EQ(line.find("ws-credential"), std::string::npos) << line;
      EXPECT_EQ(line.find("127.0.0.1"), std::string::npos) << line;
    }
  }

  void start() {
    // The task reads the fixture's members through this pointer from another thread, so services
    // and the first answer must be set before start(), and the members must outlive the task.
    task = std::async(std::launch::async, [this] {
      run_runtime_notifications(services, {backend.base_url(), kNotifySecret}, stop.token());
    });
  }
  std::size_t fetches() {
    std::size_t n = 0;
    // Requests are counted as the backend receives them, which can be before the task has handled
    // the answer. Tests therefore poll this count or wait for the task's next wait on the clock.
    for (const auto& request : backend.received()) n += request.path == "/v1/runtime/notifications/config";
    return n;
  }
  // The task is waiting on the clock: it wakes after exactly `d`, and fetches again.
  void expect_wait_then_fetch(support::Duration d, const char* what) {
    ASSERT_TRUE(clock->wait_for_waiters(1, seconds(10))) << what;
    // The count is taken once the task is waiting, so the fetch that led to this wait is already
    // in it.
    const std::size_t before = fetches();
    // The wait is split to pin its length from both sides: for 5 s the clock moves 4,999 ms, when
    // no fetch may come, and then 1 ms, when one must.
    clock->advance(d - milliseconds(1));
    EXPECT_EQ(fetches(), before) << what;
    // The task has to be waiting at this point too, or the last millisecond could pass before it
    // had taken note of the time.
    ASSERT_TRUE(clock->wait_for_waiters(1, seconds(10))) << what;
    clock->advance(milliseconds(1));
    // The call returns when the new fetch has arrived. An answer scripted before the call is thus
    // the one this closing fetch gets, and the wait that follows from it is checked by the next
    // call.
    ASSERT_TRUE(eventually([&] { return fetches() > before; })) << what;
  }
  // The failure lies in the body, which is not JSON. A 500 with a JSON object would count as a
  // missing address and lead to the 30 s wait instead of the back-off.
  void answer_failure() { backend.script_answer(kConfigRoute, 500, "down", "text/plain"); }
  void answer_address(const std::string& url) {
    // The address is pasted into the JSON without escaping, so it must hold no quotes or
    // backslashes.
    backend.script_answer(kConfigRoute, 200, R"({"notifications_ws_url":")" + url + R"("})");
  }
  // The text may be just a part of the message: tests pass pieces such as "disconnected" or a line
  // without its variable end.
  std::size_t line_count(Level level, const std::string& text) { return logs.sink().count(level, text); }

  ScopedRecordingLogger logs;
  testing::FakeBackendProgram backend{kNotifySecret};
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::shared_ptr<FakeNotificationHost> host = std::make_shared<FakeNotificationHost>();
  NotificationServices services;
  support::CancellationSource stop;
  // Declared last and so destroyed first: the future of std::async blocks in its destructor until
  // the task has ended, while the members the task uses still exist.
  std::future<void> task;
};

TEST_F(NotificationTask, FailedFetchesBackOffToTheCap) {
  answer_failure();
  start();
  // The first fetch comes at once, without any movement of the clock.
  ASSERT_TRUE(eventually([&] { return fetches() == 1; }));
  // The delay doubles from 5 s to 40 s. The next doubling would give 80 s, so it is held at 60 s,
  // and the second 60 shows that it stays there.
  for (int s : {5, 10, 20, 40, 60, 60}) expect_wait_then_fetch(seconds(s), "back-off");
  // Seven fetches have been made, one at the start and one after each of six waits. The seventh
  // may not have logged its failure yet, so six lines are certain and more are allowed.
  EXPECT_GE(line_count(Level::Debug,
                       "[runtime-notify] notification config unavailable: parse runtime notification "
                       "config: "),
            6u);
}

TEST_F(NotificationTask, MissingAddressRetriesEvery30sAndKeepsTheDelay) {
  answer_failure();
  start();
  expect_wait_then_fetch(seconds(5), "first failure");
  // This answer is readable whatever its status, so it counts as a missing address. It is set
  // before the 10 s wait and reaches the task with the fetch that ends that wait.
  backend.script_answer(kConfigRoute, 401, R"({"notifications_ws_url":null})");
  expect_wait_then_fetch(seconds(10), "second failure");  // this fetch finds no address
  expect_wait_then_fetch(seconds(30), "no address");
  // The fetch before this line still found no address, so one more 30 s wait comes before the
  // failure takes effect.
  answer_failure();
  expect_wait_then_fetch(seconds(30), "no address again");
  // The back-off goes on where it was.
  expect_wait_then_fetch(seconds(20), "third failure");
  // The third and fourth fetches found no address, which makes two lines. Had those waits advanced
  // the back-off, or reset it, the last delay would not have been 20 s.
  EXPECT_EQ(line_count(Level::Debug, "[runtime-notify] notification config missing ws_url (no cloud token?)"), 2u);
}

TEST_F(NotificationTask, BadAddressesTakeTheConnectFailurePath) {
  answer_address("");
  start();
  expect_wait_then_fetch(seconds(5), "empty address");
  // The marker in this address and the next is what TearDown looks for in the log, so these
  // failures also show that the warning leaves the address out.
  answer_address("ftp://127.0.0.1/ws-credential");
  expect_wait_then_fetch(seconds(10), "wrong scheme");
  // The host is not this machine, so plain ws to it is refused. The back-off makes no difference
  // between the kinds of failure and goes on doubling: 5, 10, 20 s.
  answer_address("ws://notify.invalid/?ws-credential");
  expect_wait_then_fetch(seconds(20), "plain ws elsewhere");
  // The fetch after the last wait fails the same way.
  EXPECT_TRUE(eventually([&] { return line_count(Level::Warn, "[runtime-notify] WS connect failed: ") == 4; }));
  EXPECT_EQ(line_count(Level::Info, "[runtime-notify] notification WS connected"), 0u);
}

TEST_F(NotificationTask, PingsForwardsAndReconnectsAfterAClose) {
  test_ws::FakeWebSocketServer server;
  answer_failure();
  start();
  expect_wait_then_fetch(seconds(5), "failure 1");
  expect_wait_then_fetch(seconds(10), "failure 2");
  // The third fetch has already failed, so the new address is picked up by the fourth, after 20 s.
  // A further failure would have waited 40 s.
  answer_address(server.url("/ws?token=ws-credential"));
  expect_wait_then_fetch(seconds(20), "failure 3");  // this fetch connects

  ASSERT_TRUE(server.wait_for_received(1));
  // The first ping goes out right after the connection, with no movement of the clock in between.
  // The connected line must be in the log by then.
  EXPECT_EQ(server.received()[0], R"({"type":"ping"})");
  EXPECT_EQ(line_count(Level::Info, "[runtime-notify] notification WS connected"), 1u);

  server.send(test_ws::Frame::text(R"({"type":"vocab-learned","payload":{"term":"Hesk"}})"));
  // A binary frame must not reach the host, even though its content looks like an event.
  server.send(test_ws::Frame::binary(R"({"type":"vocab-queued"})"));
  // The pong is sent last as a marker. Once its log line appears, the two frames before it have
  // been dealt with, and the host's calls can be compared without missing a late one.
  server.send(test_ws::Frame::text(R"({"type":"pong"})"));
  ASSERT_TRUE(eventually([&] { return line_count(Level::Debug, "server event pong") == 1; }));
  EXPECT_EQ(host->calls(),
            (std::vector<HostCall>{{"present", "vocab-learned", ""}, {"emit", "vocab-learned", R"({"term":"Hesk"})"}}));

  // The next ping is due 30 s after the first.
  ASSERT_TRUE(clock->wait_for_waiters(1, seconds(10)));
  clock->advance(seconds(30) - milliseconds(1));
  EXPECT_EQ(server.received().size(), 1u);
  clock->advance(milliseconds(1));
  ASSERT_TRUE(server.wait_for_received(2));

  // A close: the disconnect line, then 5 s (not the 40 s the failures had reached).
  server.send(test_ws::Frame::close());
  ASSERT_TRUE(eventually(
      [&] { return line_count(Level::Warn, "[runtime-notify] notification WS disconnected; will reconnect") == 1; }));
  // The delay starts again at 5 s because a connection was made in between. The address is still
  // scripted, so the fetch after this wait leads to the second connection.
  expect_wait_then_fetch(seconds(5), "after the close");
  ASSERT_TRUE(server.wait_for_connections(2));
}

TEST_F(NotificationTask, SilentConnectionCountsAsLostAfterTwoPingPeriods) {
  test_ws::FakeWebSocketServer server;
  answer_address(server.url("/ws"));
  start();
  ASSERT_TRUE(server.wait_for_received(1));
  ASSERT_TRUE(clock->wait_for_waiters(1, seconds(10)));
  // The server takes the pings but sends nothing back. The first ping goes out at 0 s and the
  // second at 30 s, and at 60 s of silence the connection is given up.
  clock->advance(seconds(30));
  ASSERT_TRUE(server.wait_for_received(2));
  // The second ping has arrived, but the task must be waiting again before the clock moves, or its
  // next wait could start from a later time.
  ASSERT_TRUE(clock->wait_for_waiters(1, seconds(10)));
  clock->advance(seconds(30) - milliseconds(1));
  EXPECT_EQ(line_count(Level::Warn, "disconnected"), 0u);
  clock->advance(milliseconds(1));
  ASSERT_TRUE(eventually([&] { return line_count(Level::Warn, "disconnected") == 1; }));
  // The client has to close its end itself here, since the server never ended the connection.
  ASSERT_TRUE(server.wait_for_closed(1));
}

TEST_F(NotificationTask, DroppedConnectionReconnects) {
  test_ws::FakeWebSocketServer server;
  // The connection is cut right after one message and without a close frame. It is treated like an
  // orderly close: one warning, then a new fetch after 5 s.
  server.on_connect({test_ws::Frame::text(R"({"type":"notification.connected"})"), test_ws::Frame::drop()});
  answer_address(server.url("/ws"));
  start();
  ASSERT_TRUE(eventually([&] { return line_count(Level::Warn, "disconnected") == 1; }));
  expect_wait_then_fetch(seconds(5), "after the drop");
  ASSERT_TRUE(server.wait_for_connections(2));
}

TEST(NotificationChannel, NewTaskStopsTheOneBefore) {
  ScopedRecordingLogger logs;
  testing::FakeBackendProgram first(kNotifySecret);
  testing::FakeBackendProgram second(kNotifySecret);
  ASSERT_TRUE(first.ok() && second.ok());
  test_ws::FakeWebSocketServer first_ws;
  test_ws::FakeWebSocketServer second_ws;
  first.script_answer(kConfigRoute, 200, R"({"notifications_ws_url":")" + first_ws.url() + R"("})");
  second.script_answer(kConfigRoute, 200, R"({"notifications_ws_url":")" + second_ws.url() + R"("})");

  // This clock is never moved, so neither the limit on silence nor a reconnect wait can run out.
  // The connections seen closing below are closed because a task was stopped.
  auto clock = std::make_shared<support::ManualClock>();
  NotificationServices services;
  services.clock = clock;
  services.http.clock = support::real_clock();
  services.ws.network_clock = support::real_clock();
  services.host = std::make_shared<FakeNotificationHost>();
  // Declared before the channels, so it outlives them both.
  support::Executor executor;
  {
    RuntimeNotificationChannel channel(executor, services);
    channel.start({first.base_url(), kNotifySecret});
    ASSERT_TRUE(first_ws.wait_for_connections(1));
    channel.start({second.base_url(), kNotifySecret});
    // The second start alone has to bring this about: the first server sends no close, and nobody
    // stops the first task by hand.
    ASSERT_TRUE(first_ws.wait_for_closed(1));
    ASSERT_TRUE(second_ws.wait_for_connections(1));
  }
  // One connection in total means that the stopped task did not come back to its old address.
  EXPECT_EQ(first_ws.connection_count(), 1u);

  // A running task also ends with the executor, which could not shut down otherwise.
  RuntimeNotificationChannel still_running(executor, services);
  still_running.start({second.base_url(), kNotifySecret});
  // The second server already had a connection from the channel in the block above, so this
  // channel's connection is its second.
  ASSERT_TRUE(second_ws.wait_for_connections(2));
  executor.shutdown();
  // Both connections to the second server must be closed by now, the earlier channel's and the one
  // whose task was still running at shutdown.
  EXPECT_TRUE(second_ws.wait_for_closed(2));
}

}  // namespace
}  // namespace hesk::backend_client
