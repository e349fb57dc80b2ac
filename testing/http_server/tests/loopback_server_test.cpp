/*
 * Checks LoopbackServer from the outside, with a real HTTP client on the loopback address. Each
 * test registers its routes first, sends requests, then compares what the client got with what the
 * server recorded. The later tests use gates to fix the order of events between the client and the
 * server's threads, so they need no sleeps.
 */
#include "testing/http_server/loopback_server.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include "support/base/spawn_thread.h"

namespace test_http {
namespace {

// GoogleTest builds a new fixture for each test, so routes and recorded requests do not carry over
// from one to the next. Without keep-alive, the requests of one client do not share a connection.
class LoopbackServerTest : public ::testing::Test {
 protected:
  httplib::Client client() {
    httplib::Client c("127.0.0.1", server.port());
    c.set_keep_alive(false);
    return c;
  }
  LoopbackServer server;
};

TEST_F(LoopbackServerTest, RecordsMethodPathQueryHeadersAndBody) {
  // The route holds the path as sent, with %2F kept and the query left out, so the request below
  // matches it despite its "?x=1&y=two".
  server.reply("POST", "/items/a%2Fb", Reply::json("{\"ok\":true}", 201).header("X-Reply", "1"));
  auto res = client().Post("/items/a%2Fb?x=1&y=two", {{"X-Trace", "t-1"}}, "payload", "text/plain");
  // A failed transfer gives an empty result, so this has to stop the test before res is
  // dereferenced.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "{\"ok\":true}");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->get_header_value("X-Reply"), "1");

  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].path, "/items/a%2Fb");
  EXPECT_EQ(recorded[0].query, "x=1&y=two");
  // Asked for in lower case although sent as "X-Trace", which shows that the lookup ignores case.
  EXPECT_EQ(recorded[0].header("x-trace"), "t-1");
  EXPECT_EQ(recorded[0].header("Content-Type"), "text/plain");
  EXPECT_EQ(recorded[0].body, "payload");
}

TEST_F(LoopbackServerTest, DecodedPathDoesNotMatchEncodedRoute) {
  // This is what "/items/a%2Fb" would become once decoded; a server that decoded before matching
  // would answer 200 here.
  server.reply("GET", "/items/a/b", Reply::text("wrong route"));
  auto res = client().Get("/items/a%2Fb");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(LoopbackServerTest, ScriptedRepliesComeInTurnThenRunOut) {
  server.script("GET", "/s", {Reply::text("first", 200), Reply::text("second", 503)});
  struct Expected {
    int status;
    const char* body;
  };
  // Two replies are scripted and three requests are made, so the last row is the answer after the
  // script has run out.
  const Expected expected[] = {{200, "first"}, {503, "second"}, {500, "no scripted reply left"}};
  auto c = client();
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    auto res = c.Get("/s");
    ASSERT_TRUE(res) << "request " << i;
    EXPECT_EQ(res->status, expected[i].status) << "request " << i;
    EXPECT_EQ(res->body, expected[i].body) << "request " << i;
  }
}

TEST_F(LoopbackServerTest, HandlerSeesTheRequestAndItsExceptionBecomes500) {
  server.on("PUT", "/echo", [](const RecordedRequest& r) { return Reply::text(r.method + ":" + r.body); });
  // The return type has to be spelled out: a body that only throws would be deduced as void and
  // would not fit Handler.
  server.on("GET", "/throw", [](const RecordedRequest&) -> Reply { throw std::runtime_error("boom"); });
  auto c = client();
  auto echo = c.Put("/echo", "abc", "text/plain");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, "PUT:abc");
  auto thrown = c.Get("/throw");
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->status, 500);
  EXPECT_EQ(thrown->body, "handler failed: boom");
}

TEST_F(LoopbackServerTest, MultipartPartsAreRecordedByteExact) {
  server.reply("POST", "/upload", Reply::empty(204));
  // The length is given because the data holds a NUL, at which a plain C string would end after 4
  // bytes. 4 + 1 + 2 + 3 + 2 + 2 makes 14. The "\r\n--x" inside looks like the start of a
  // delimiter but must stay content.
  const std::string binary("RIFF\0\r\n--x\r\n\xff\xfe", 14);
  const std::string body = std::string("--BOUNDARY\r\n") +
                           "Content-Disposition: form-data; name=\"audio\"; filename=\"a.wav\"\r\n"
                           "Content-Type: audio/wav\r\n\r\n" +
                           binary +
                           "\r\n--BOUNDARY\r\n"
                           "Content-Disposition: form-data; name=\"model\"\r\n\r\n"
                           "tiny\r\n--BOUNDARY--\r\n";
  auto res = client().Post("/upload", body, "multipart/form-data; boundary=BOUNDARY");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  ASSERT_EQ(recorded[0].parts.size(), 2u);
  EXPECT_EQ(recorded[0].parts[0].name, "audio");
  EXPECT_EQ(recorded[0].parts[0].file_name, "a.wav");
  EXPECT_EQ(recorded[0].parts[0].content_type, "audio/wav");
  EXPECT_EQ(recorded[0].parts[0].content, binary);
  ASSERT_NE(recorded[0].part("model"), nullptr);
  EXPECT_EQ(recorded[0].part("model")->content, "tiny");
  // This part was sent without a filename, which is recorded as an empty string.
  EXPECT_EQ(recorded[0].part("model")->file_name, "");
}

TEST_F(LoopbackServerTest, ChunkedReplyPausesAtGatesUntilReleased) {
  auto first = server.gate();
  auto second = server.gate();
  server.reply("GET", "/stream",
               Reply::chunked({Step::send("one"), Step::pause(first), Step::send("two"), Step::pause(second),
                               Step::send("three")}));
  std::string seen;
  std::vector<std::string> seen_at_release;
  // The client itself opens each gate, and only once it has the text sent before it. If the server
  // held "one" back until the stream ended, the first gate would not be opened from here.
  auto res = client().Get("/stream", [&](const char* data, std::size_t size) {
    seen.append(data, size);
    if (seen == "one" && !first->is_open()) {
      seen_at_release.push_back(seen);
      first->open();
    } else if (seen == "onetwo" && !second->is_open()) {
      seen_at_release.push_back(seen);
      second->open();
    }
    return true;
  });
  ASSERT_TRUE(res);
  EXPECT_EQ(seen, "onetwothree");
  // Proves that each piece arrived while the next gate was still closed, which the final text
  // alone would not show.
  EXPECT_EQ(seen_at_release, (std::vector<std::string>{"one", "onetwo"}));
  EXPECT_EQ(first->arrivals(), 1u);
  EXPECT_EQ(second->arrivals(), 1u);
}

TEST_F(LoopbackServerTest, CutShortAndClosedStreamsEndTheConnectionEarly) {
  // Announces 100 bytes and sends 3, so the client can tell that the body is incomplete.
  server.reply("GET", "/short", Reply::cut_short("abc", 100));
  // Here no length is announced; what is missing is the final chunk that ends a chunked body.
  server.reply("GET", "/closed", Reply::chunked({Step::send("abc"), Step::close()}));
  for (const char* path : {"/short", "/closed"}) {
    std::string seen;
    auto res = client().Get(path, [&](const char* data, std::size_t size) {
      seen.append(data, size);
      return true;
    });
    // The transfer counts as failed even though the receiver was already given "abc".
    EXPECT_FALSE(res) << path << " completed";
    EXPECT_EQ(seen, "abc") << path;
  }
}

TEST_F(LoopbackServerTest, StopOpensGatesSoHeldHandlersFinish) {
  auto hang = server.gate();
  server.reply("GET", "/hang", Reply::text("late").held_by(hang));
  int status = 0;
  // The request needs its own thread, because Get blocks until the gate opens and this thread has
  // to call stop().
  auto requester = support::spawn_thread("hang-client", [&] {
    auto res = client().Get("/hang");
    if (res) status = res->status;
  });
  // Makes sure the request is already held at the gate; otherwise stop() could shut the server
  // before the client got through.
  ASSERT_TRUE(hang->wait_arrivals(1));
  EXPECT_FALSE(hang->is_open());
  server.stop();
  EXPECT_TRUE(hang->is_open());
  // Joining first also makes it correct to read status, which the other thread writes without a
  // lock.
  ASSERT_TRUE(requester.join());
  EXPECT_EQ(status, 200);
}

TEST_F(LoopbackServerTest, UnknownRouteIs404AndStillRecorded) {
  auto res = client().Delete("/nothing");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  // Guards the [0] below, which needs at least one recorded request.
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(server.requests()[0].method, "DELETE");
}

}  // namespace
}  // namespace test_http
