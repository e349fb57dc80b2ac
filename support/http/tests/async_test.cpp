/*
 * Tests requests that run on a BlockingPool through send_async, cancellation by handle or by
 * token, and the decoding of JSON replies. The fixture's client takes its time from a ManualClock,
 * while joins are bounded by the real steady clock. Tests that need a request in flight hold its
 * reply behind a gate and go on once the gate reports an arrival.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "support/base/testing/panic_capture.h"
#include "support/http/client.h"
#include "support/http/json.h"
#include "support/runtime/executor.h"
#include "support/time/manual_clock.h"
#include "testing/http_server/loopback_server.h"

namespace support::http {
namespace {

using test_http::LoopbackServer;
using test_http::Reply;

class AsyncTest : public ::testing::Test {
 protected:
  // join_until on the pool's (real) clock: a bound on an event that does happen.
  static SteadyTime join_bound() { return std::chrono::steady_clock::now() + test_http::kRealWaitBound; }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>();
  // Must stay below `clock` and `pool`: members are initialized in declaration order, and this
  // initializer reads both.
  HttpClient client{{clock, std::make_shared<const Env>(Env::hermetic()), pool}};
  LoopbackServer server;
};

TEST_F(AsyncTest, SendAsyncCarriesJsonBothWays) {
  server.on("POST", "/v1/echo", [](const test_http::RecordedRequest& r) { return Reply::json(r.body); });
  json::Value body = json::Object{{"text", "hi"}, {"count", 2}};
  auto handle = client.send_async(Request::post(server.url("/v1/echo")).json(body));
  auto joined = handle.join_until(join_bound());
  // The outer result tells whether the join worked, the inner one whether the request did, so each
  // gets its own check.
  ASSERT_TRUE(joined) << joined.error().display();
  ASSERT_TRUE(*joined) << joined->error();
  EXPECT_EQ(server.requests().at(0).header("Content-Type"), "application/json");
  EXPECT_EQ(server.requests().at(0).body, "{\"text\":\"hi\",\"count\":2}");
  auto decoded = read_json(**joined);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, body);
}

TEST_F(AsyncTest, CancellingTheHandleEndsABlockedRequest) {
  auto hang = server.gate();
  server.reply("GET", "/hang", Reply::text("late").held_by(hang));
  auto handle = client.send_async(Request::get(server.url("/hang")));
  ASSERT_TRUE(hang->wait_arrivals(1));
  // The arrival above proves that the request is already blocked in the server, so this cancels
  // running work and not a job still waiting to start.
  handle.cancel();
  auto joined = handle.join_until(join_bound());
  ASSERT_TRUE(joined) << joined.error().display();
  ASSERT_FALSE(*joined);
  EXPECT_TRUE(joined->error().is_cancelled());
  EXPECT_EQ(joined->error().display(), "request to " + server.url("/hang") + " was cancelled");
  // The gate is still shut, so the held reply cannot be what ended the call.
  EXPECT_FALSE(hang->is_open());
}

// Dropping the last outside owner of the pool while a request runs must destroy the pool right
// there (its shutdown cancels the request), not leave the last reference to the running job.
TEST_F(AsyncTest, DroppingThePoolDuringARequestShutsItDownOnTheDroppingThread) {
  auto hang = server.gate();
  server.reply("GET", "/hang", Reply::text("late").held_by(hang));
  std::weak_ptr<BlockingPool> weak_pool;
  // Declared outside the block so that the result can still be joined after the client and the
  // pool pointer are gone.
  std::optional<JoinHandle<HttpResult>> handle;
  {
    auto own_pool = std::make_shared<BlockingPool>();
    weak_pool = own_pool;
    // The client gets a copy of the pointer. At the end of the block the client goes first, being
    // declared later, and then own_pool.
    HttpClient own_client({clock, std::make_shared<const Env>(Env::hermetic()), own_pool});
    handle = own_client.send_async(Request::get(server.url("/hang")));
    ASSERT_TRUE(hang->wait_arrivals(1));
  }
  // Held only here when the job owns its pool, so that the pool still ends on this thread.
  std::shared_ptr<BlockingPool> kept = weak_pool.lock();
  EXPECT_EQ(kept, nullptr) << "the running job keeps its own pool alive";
  // If the job did keep the pool, letting the reply go lets the request finish, so the join below
  // need not run into its bound.
  if (kept) hang->open();
  auto joined = handle->join_until(join_bound());
  ASSERT_TRUE(joined) << joined.error().display();
  if (!kept) {
    ASSERT_FALSE(*joined);
    EXPECT_TRUE(joined->error().is_cancelled()) << joined->error().display();
  }
}

TEST_F(AsyncTest, TokenCancelledBeforehandSendsNothing) {
  server.reply("GET", "/x", Reply::text("x"));
  CancellationSource source;
  source.cancel();
  auto reply = client.send(Request::get(server.url("/x")), source.token());
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().is_cancelled());
  // The route exists, so a request that had been sent would be counted here.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(AsyncTest, SendAsyncWithoutAPoolPanics) {
  support::testing::ScopedPanicCapture panics;
  // Unlike the fixture's client, this one is given no pool.
  HttpClient no_pool({clock, std::make_shared<const Env>(Env::hermetic())});
  EXPECT_THROW((void)no_pool.send_async(Request::get(server.url("/x"))), Panic);
  EXPECT_EQ(panics.count(), 1u);
}

TEST(ReadJson, BadBodyIsADecodeError) {
  Response response;
  response.url = "http://127.0.0.1:1/v1/status";
  // The text ends after the colon, where a value must follow, so it is not valid JSON.
  response.body = "{\"a\":";
  auto decoded = read_json(response);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().kind(), HttpErrorKind::Decode);
  // Searching backwards from position 0 can match only at the start, so this compares the prefix
  // and leaves the parser's own wording open.
  EXPECT_EQ(decoded.error().display().rfind("could not decode the response from http://127.0.0.1:1/v1/status: ", 0), 0u)
      << decoded.error().display();
}

}  // namespace
}  // namespace support::http
