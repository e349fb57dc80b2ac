// The asset server under slow, idle, oversized and too many connections: real sockets to the real
// server on 127.0.0.1, with its deadlines on a manual clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/config/asset_http.h"
#include "desktop/config/tests/fixture_table.h"
#include "support/time/manual_clock.h"
#include "testing/http_server/raw_connection.h"

namespace hesk::config {
namespace {

// How long a test waits in real time for something the server does at once; a failure guard.
constexpr auto kRealBound = std::chrono::seconds(5);

// A client connection driven by hand; each read gives the bytes that came since the last one.
class RawSocket : public test_http::RawConnection {
 public:
  using RawConnection::RawConnection;

  // Everything the server sends until it closes, within the real bound.
  std::string read_until_closed() {
    wait_closed(kRealBound);
    return take();
  }
  // Reads until `count` answers have arrived whole (by their Content-Length), within the bound.
  std::string read_answers(std::size_t count) {
    auto until = std::chrono::steady_clock::now() + kRealBound;
    while (complete_answers(received()) < count && std::chrono::steady_clock::now() < until) {
      if (!read_more(until - std::chrono::steady_clock::now()) && closed_by_server()) break;
    }
    return take();
  }

 private:
  std::string take() { return std::exchange(received(), std::string()); }

  static std::size_t complete_answers(const std::string& bytes) {
    std::size_t count = 0, at = 0;
    for (;;) {
      std::size_t head_end = bytes.find("\r\n\r\n", at);
      if (head_end == std::string::npos) return count;
      std::size_t length_at = bytes.find("Content-Length: ", at);
      if (length_at == std::string::npos || length_at > head_end) return count;
      std::size_t length = std::stoul(bytes.substr(length_at + 16));
      if (bytes.size() < head_end + 4 + length) return count;
      ++count;
      at = head_end + 4 + length;
    }
  }
};

class AssetHttpLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override { start_server(0); }

  void start_server(std::size_t max_connections) {
    server.reset();
    AssetHttpServer::Options options;
    options.table = fixture_assets();
    options.clock = clock;
    options.max_connections = max_connections;
    auto started = AssetHttpServer::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    host = "127.0.0.1:" + std::to_string(server->port());
  }

  // Each open connection the server holds waits on one deadline of the clock.
  bool server_holds(std::size_t connections) { return clock->wait_for_waiters(connections, kRealBound); }

  httplib::Result normal_get(const std::string& path = "/") {
    httplib::Client client("127.0.0.1", server->port());
    client.set_connection_timeout(kRealBound);
    client.set_read_timeout(kRealBound);
    return client.Get(path.c_str());
  }

  std::string request(std::string_view path = "/") {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  }

  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::unique_ptr<AssetHttpServer> server;
  std::string host;
};

TEST_F(AssetHttpLimitsTest, SlowAndIdleConnectionsLeaveNormalRequestsAnswered) {
  // More slow sockets than there are workers: half never send, half stop inside their head.
  const std::size_t slow_count = 2 * kAnswerWorkers + 4;
  ASSERT_LT(slow_count + 1, kMaxConnectionsPerClient);
  std::vector<std::unique_ptr<RawSocket>> slow;
  for (std::size_t i = 0; i < slow_count; ++i) {
    auto s = std::make_unique<RawSocket>(server->port());
    ASSERT_TRUE(s->connected());
    if (i % 2 == 1) {
      ASSERT_TRUE(s->send("GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Slow: a"));
    }
    slow.push_back(std::move(s));
  }
  ASSERT_TRUE(server_holds(slow_count));

  auto answered = normal_get();
  ASSERT_TRUE(answered) << httplib::to_string(answered.error());
  EXPECT_EQ(answered->status, 200);

  // At the read deadline every slow connection is closed, and new requests are still answered.
  clock->advance(kRequestReadDeadline);
  for (auto& s : slow) {
    s->read_until_closed();
    EXPECT_TRUE(s->closed_by_server());
  }
  auto after = normal_get("/index.html");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(AssetHttpLimitsTest, AConnectionIsKeptJustUnderTheReadDeadline) {
  RawSocket idle(server->port());
  ASSERT_TRUE(server_holds(1));
  clock->advance(kRequestReadDeadline - std::chrono::milliseconds(1));
  ASSERT_TRUE(idle.send(request()));
  std::string answer = idle.read_answers(1);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 80);
}

TEST_F(AssetHttpLimitsTest, OversizedRequestHeadsAreRefused) {
  struct Case {
    const char* name;
    std::string head;
    const char* status;
  };
  const Case cases[] = {
      {"one long header, never ended",
       "GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Pad: " + std::string(kMaxRequestHeadBytes, 'a'), "HTTP/1.1 431"},
      {"many headers",
       [&] {
         std::string head = "GET / HTTP/1.1\r\nHost: " + host + "\r\n";
         while (head.size() <= kMaxRequestHeadBytes) head += "X-Many: 0123456789\r\n";
         return head + "\r\n";
       }(),
       "HTTP/1.1 431"},
      {"many headers just under the limit",
       [&] {
         std::string head = "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
         while (head.size() + 200 < kMaxRequestHeadBytes) head += "X-Pad: " + std::string(100, 'a') + "\r\n";
         return head + "\r\n";
       }(),
       "HTTP/1.1 200"},
  };
  for (const Case& c : cases) {
    RawSocket s(server->port());
    ASSERT_TRUE(s.connected()) << c.name;
    s.send(c.head);  // the server may refuse before it has read everything
    std::string answer = s.read_until_closed();
    EXPECT_TRUE(answer.starts_with(c.status)) << c.name << ": " << answer.substr(0, 80);
    EXPECT_TRUE(s.closed_by_server()) << c.name;
  }
}

TEST_F(AssetHttpLimitsTest, ConnectionsPerClientAreBounded) {
  std::vector<std::unique_ptr<RawSocket>> held;
  for (std::size_t i = 0; i < kMaxConnectionsPerClient; ++i) {
    held.push_back(std::make_unique<RawSocket>(server->port()));
    ASSERT_TRUE(held.back()->connected());
  }
  ASSERT_TRUE(server_holds(kMaxConnectionsPerClient));

  RawSocket one_more(server->port());
  one_more.send(request());
  EXPECT_EQ(one_more.read_until_closed(), "");
  EXPECT_TRUE(one_more.closed_by_server());

  // Once the client lets its connections go, it is served again.
  // Once the client lets its connections go, it is served again (as soon as the server has read
  // their ends, which may come after the next connection is queued).
  held.clear();
  httplib::Result answered = normal_get();
  for (auto until = std::chrono::steady_clock::now() + kRealBound;
       !answered && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
    answered = normal_get();
  }
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
}

TEST(AssetHttpConnectionCap, StaysBelowTheDescriptorLimit) {
  struct Case {
    std::size_t descriptors;
    std::size_t cap;
  };
  for (const Case& c : {Case{1024, 512}, Case{600, 344}, Case{300, 150}, Case{3, 2}, Case{1 << 20, 512}}) {
    EXPECT_EQ(connection_cap_for(c.descriptors), c.cap) << c.descriptors;
  }
}

TEST_F(AssetHttpLimitsTest, TotalConnectionsAreBoundedAndKeepRoomForAFreshPage) {
  // Sixteen in all, the last eight only for the windows' address 127.0.0.1.
  constexpr std::size_t kCap = 16;
  constexpr std::size_t kOthers = kCap - kConnectionsKeptForPages;
  start_server(kCap);
  std::vector<std::unique_ptr<RawSocket>> held;
  // Each from an address of its own, so the per-address cap never applies.
  for (std::uint32_t i = 0; i < kOthers; ++i) {
    held.push_back(std::make_unique<RawSocket>(server->port(), 0x7f000002 + i));
    ASSERT_TRUE(held.back()->connected());
  }
  ASSERT_TRUE(server_holds(kOthers));

  RawSocket other(server->port(), 0x7f000002 + kOthers);
  ASSERT_TRUE(other.connected());
  other.send(request());
  EXPECT_EQ(other.read_until_closed(), "");
  EXPECT_TRUE(other.closed_by_server());

  // The kept slots take the page's sockets, up to the last of the cap.
  for (std::size_t i = 0; i + 1 < kConnectionsKeptForPages; ++i) {
    held.push_back(std::make_unique<RawSocket>(server->port()));
    ASSERT_TRUE(held.back()->connected());
  }
  ASSERT_TRUE(server_holds(kCap - 1));
  auto page = normal_get();
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
}

TEST_F(AssetHttpLimitsTest, TheListenerRestsWhileOutOfDescriptorsAndThenServes) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  // Room for exactly one more descriptor: the client's socket, so the server's accept fails.
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(probe) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  RawSocket client(server->port());
  ASSERT_TRUE(client.connected());
  // The rest is a timer on the clock; a listener that spins on the pending connection has none.
  ASSERT_TRUE(server_holds(1));

  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(client.send(request()));
  clock->advance(kAcceptBackoff);
  EXPECT_TRUE(client.read_answers(1).starts_with("HTTP/1.1 200")) << "the pending connection is served after the rest";
}

TEST_F(AssetHttpLimitsTest, OneConnectionCarriesSeveralAndPipelinedRequests) {
  RawSocket s(server->port());
  ASSERT_TRUE(s.send(request("/")));
  std::string first = s.read_answers(1);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200")) << first.substr(0, 80);
  // Two heads in one write get two answers in order.
  ASSERT_TRUE(s.send(request("/assets/app-77c1.css") + request("/assets/app-3f9a.js")));
  std::string both = s.read_answers(2);
  std::size_t css = both.find("Content-Type: text/css");
  std::size_t js = both.find("Content-Type: text/javascript");
  ASSERT_NE(css, std::string::npos) << both.substr(0, 200);
  ASSERT_NE(js, std::string::npos) << both.substr(0, 200);
  EXPECT_LT(css, js);
}

TEST_F(AssetHttpLimitsTest, ARequestWithABodyEndsItsConnection) {
  RawSocket s(server->port());
  // What follows the head is the body, and must never be taken for a next request.
  ASSERT_TRUE(s.send("GET / HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " + std::to_string(request().size()) +
                     "\r\n\r\n" + request()));
  std::string answer = s.read_until_closed();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 80);
  EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second answer followed";
  EXPECT_TRUE(s.closed_by_server());
}

}  // namespace
}  // namespace hesk::config
