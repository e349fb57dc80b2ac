// Every deadline here fires on a ManualClock moved by the test; the real waits are only bounds
// on events that do happen (a server reached a gate, a listener accepted, a thread finished).
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "support/http/client.h"
#include "support/http/tests/background_call.h"
#include "support/time/manual_clock.h"
#include "testing/http_server/loopback_server.h"
#include "testing/http_server/silent_listener.h"

namespace support::http {
namespace {

using namespace std::chrono_literals;
using test_http::LoopbackServer;
using test_http::Reply;
using test_http::Step;

using testing_support::BackgroundCall;
constexpr auto kRealBound = test_http::kRealWaitBound;

class DeadlineTest : public ::testing::Test {
 protected:
  // Both callbacks are empty, so the body is dropped and the caller gets just the head or the
  // error.
  StreamResult fetch_head(const Request& request) { return client.send_streaming(request, StreamHandler{}); }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  HttpClient client{{clock, std::make_shared<const Env>(Env::hermetic())}};
  LoopbackServer server;
};

TEST_F(DeadlineTest, ServerThatNeverAnswersEndsWithTheRequestTimeout) {
  auto hang = server.gate();
  server.reply("POST", "/v1/voice/polish", Reply::text("too late").held_by(hang));
  const std::string url = server.url("/v1/voice/polish");
  BackgroundCall call([&] { return fetch_head(Request::post(url).json_text("{}").timeout(30s)); });
  ASSERT_TRUE(hang->wait_arrivals(1));
  // Arrival at the gate does not prove that the timer is registered. Without this wait the clock
  // could move first, and the waiter count checked below would depend on thread timing.
  ASSERT_TRUE(clock->wait_for_waiters(1, kRealBound));

  // 29 s and 999 ms leave the clock 1 ms short of the 30 s timeout. The later step of 1 ms lands
  // exactly on the deadline, which must already count as passed.
  clock->advance(29s);
  clock->advance(999ms);
  // Nothing is due yet: the timer is still pending, the call still blocked.
  EXPECT_EQ(clock->waiter_count(), 1u);
  EXPECT_FALSE(call.finished());

  clock->advance(1ms);
  auto result = call.result();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_timeout());
  EXPECT_FALSE(result.error().is_connect());
  EXPECT_EQ(result.error().timeout_phase(), TimeoutPhase::Total);
  EXPECT_EQ(result.error().display(), "request to " + url + " timed out after 30 s");
  EXPECT_FALSE(hang->is_open()) << "the client gave up on its own, not because the server let go";
}

TEST_F(DeadlineTest, HandshakeThatNeverCompletesEndsWithTheConnectTimeout) {
  test_http::SilentListener silent;
  // With https the accepted connection still needs a TLS handshake, which this listener never
  // answers, so the connect phase stays open.
  const std::string url = silent.url("/v1/health", "https");
  BackgroundCall call([&] { return fetch_head(Request::get(url).connect_timeout(10s).timeout(60s)); });
  ASSERT_TRUE(silent.wait_accepted(1));
  // Two timers are expected, connect at 10 s and total at 60 s; the step below reaches only the
  // first.
  ASSERT_TRUE(clock->wait_for_waiters(2, kRealBound));

  clock->advance(10s);
  auto result = call.result();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_timeout());
  EXPECT_TRUE(result.error().is_connect());
  EXPECT_EQ(result.error().timeout_phase(), TimeoutPhase::Connect);
  EXPECT_EQ(result.error().display(), "connecting to " + url + " timed out after 10 s");
}

TEST_F(DeadlineTest, ConnectDeadlineStopsCountingOnceConnected) {
  auto hang = server.gate();
  server.reply("GET", "/slow", Reply::text("late").held_by(hang));
  BackgroundCall call([&] { return fetch_head(Request::get(server.url("/slow")).connect_timeout(5s).timeout(60s)); });
  ASSERT_TRUE(hang->wait_arrivals(1));
  // Connected: the connect timer is cancelled, only the total deadline stays.
  ASSERT_TRUE(clock->wait_for_waiters(1, kRealBound));
  // 20 s is past the connect limit of 5 s but short of the total of 60 s, so only a connect timer
  // left running could end the call here.
  clock->advance(20s);
  EXPECT_FALSE(call.finished());
  hang->open();
  auto result = call.result();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->head.status, 200);
}

TEST_F(DeadlineTest, ReadTimeoutCountsFromTheLastPieceOfBody) {
  auto second = server.gate();
  auto never = server.gate();
  // "aaaa" is sent at once and "bbbb" when `second` opens. `never` stays shut, so "cccc" is not
  // sent and the stream falls idle.
  server.reply("GET", "/download",
               Reply::chunked({Step::send("aaaa"), Step::pause(second), Step::send("bbbb"), Step::pause(never),
                               Step::send("cccc")}));
  std::mutex mutex;
  std::condition_variable arrived;
  std::string body;
  StreamHandler handler;
  // The test thread reads `body` while the call is running, so the append and the notification
  // happen under the mutex.
  handler.on_chunk = [&](std::string_view piece) {
    std::lock_guard lock(mutex);
    body.append(piece);
    arrived.notify_all();
    return Flow::Continue;
  };
  // Waits for a number of bytes and not of pieces, since the network may split or merge what the
  // server sends.
  auto wait_body = [&](std::size_t size) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, kRealBound, [&] { return body.size() >= size; });
  };
  const std::string url = server.url("/download");
  BackgroundCall call([&] { return client.send_streaming(Request::get(url).read_timeout(5s), handler); });

  ASSERT_TRUE(wait_body(4));
  clock->advance(3s);
  second->open();
  ASSERT_TRUE(wait_body(8));  // this piece came 3 s in, so the wait starts again there
  clock->advance(3s);         // 6 s since the start, 3 s since the last piece: not yet
  ASSERT_TRUE(clock->wait_for_waiters(1, kRealBound)) << "the idle timer was not armed again";
  EXPECT_FALSE(call.finished());

  // The last piece came at 3 s, so the read deadline is at 8 s; the clock stands at 6 s and this
  // step reaches it.
  clock->advance(2s);  // 5 s since the last piece
  auto result = call.result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().timeout_phase(), TimeoutPhase::Read);
  EXPECT_EQ(result.error().display(), "request to " + url + " timed out: no data for 5 s");
  // Read without the mutex because the call has returned, so on_chunk no longer runs.
  EXPECT_EQ(body, "aaaabbbb");
}

TEST_F(DeadlineTest, DeadlineAlreadyPassedFailsWithoutWaiting) {
  server.reply("GET", "/x", Reply::text("x"));
  // The clock is not moved in this test: a zero timeout is due as soon as it is set.
  auto result = fetch_head(Request::get(server.url("/x")).timeout(0s));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_timeout());
}

TEST_F(DeadlineTest, FinishedRequestLeavesNoTimerBehind) {
  server.reply("GET", "/quick", Reply::text("fast"));
  auto reply = client.send(Request::get(server.url("/quick")).timeout(30s).connect_timeout(5s).read_timeout(5s));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->body, "fast");
  // All three limits were set, so any timer not cancelled when the request finished would still be
  // counted as a waiter.
  EXPECT_EQ(clock->waiter_count(), 0u);
}

}  // namespace
}  // namespace support::http
