#include <gtest/gtest.h>

#include "support/base/testing/panic_capture.h"
#include "support/http/client.h"
#include "support/time/manual_clock.h"
#include "testing/http_server/loopback_server.h"

namespace support::http {
namespace {

using test_http::LoopbackServer;
using test_http::Reply;
using test_http::Step;

class StreamingTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  HttpClient client{{clock, std::make_shared<const Env>(Env::hermetic())}};
  LoopbackServer server;
};

TEST_F(StreamingTest, PiecesArriveAsTheServerFlushesThem) {
  const std::vector<std::string> chunks = {"first piece", "second", "the third and last"};
  std::vector<std::shared_ptr<test_http::Gate>> gates = {server.gate(), server.gate()};
  server.reply("GET", "/stream",
               Reply::chunked({Step::send(chunks[0]), Step::pause(gates[0]), Step::send(chunks[1]),
                               Step::pause(gates[1]), Step::send(chunks[2])}));
  std::vector<std::string> received;
  std::string pending;
  bool head_first = false;
  StreamHandler handler;
  handler.on_head = [&](const ResponseHead& head) {
    head_first = received.empty() && pending.empty();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.get("Transfer-Encoding"), "chunked");
    return Flow::Continue;
  };
  handler.on_chunk = [&](std::string_view piece) {
    // A piece must never run past the chunk the server has flushed so far.
    pending.append(piece);
    const std::size_t next = received.size();
    EXPECT_LE(pending.size(), chunks.at(next).size()) << "bytes of a held-back chunk arrived early";
    if (pending == chunks[next]) {
      received.push_back(pending);
      pending.clear();
      if (next < gates.size()) {
        EXPECT_FALSE(gates[next]->is_open());
        gates[next]->open();
      }
    }
    return Flow::Continue;
  };
  auto end = client.send_streaming(Request::get(server.url("/stream")), handler);
  ASSERT_TRUE(end) << end.error();
  EXPECT_TRUE(head_first);
  EXPECT_EQ(received, chunks);
  EXPECT_FALSE(end->stopped);
  EXPECT_EQ(end->body_bytes, chunks[0].size() + chunks[1].size() + chunks[2].size());
}

TEST_F(StreamingTest, ServerSentEventsArriveOneByOne) {
  auto gate = server.gate();
  server.reply("GET", "/v1/events",
               Reply::events({Step::send(test_http::sse_event("{\"n\":1}", "delta")), Step::pause(gate),
                              Step::send(test_http::sse_event("{\"n\":2}", "done"))}));
  std::vector<std::string> pieces;
  StreamHandler handler;
  handler.on_chunk = [&](std::string_view piece) {
    pieces.emplace_back(piece);
    gate->open();
    return Flow::Continue;
  };
  auto end =
      client.send_streaming(Request::get(server.url("/v1/events")).header("Accept", "text/event-stream"), handler);
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(end->head.headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(pieces,
            (std::vector<std::string>{"event: delta\ndata: {\"n\":1}\n\n", "event: done\ndata: {\"n\":2}\n\n"}));
  EXPECT_EQ(server.requests().at(0).header("Accept"), "text/event-stream");
}

TEST_F(StreamingTest, HandlerCanStopTheTransfer) {
  auto never = server.gate();
  server.reply("GET", "/endless", Reply::chunked({Step::send("one"), Step::pause(never), Step::send("two")}));
  struct Case {
    const char* name;
    bool stop_at_head;
    std::uint64_t bytes;
  };
  const Case cases[] = {{"stop at the head", true, 0}, {"stop at the first piece", false, 3}};
  for (const auto& c : cases) {
    int pieces = 0;
    StreamHandler handler;
    handler.on_head = [&](const ResponseHead&) { return c.stop_at_head ? Flow::Stop : Flow::Continue; };
    handler.on_chunk = [&](std::string_view) {
      ++pieces;
      return Flow::Stop;
    };
    auto end = client.send_streaming(Request::get(server.url("/endless")), handler);
    ASSERT_TRUE(end) << c.name << ": " << end.error();
    EXPECT_TRUE(end->stopped) << c.name;
    EXPECT_EQ(end->head.status, 200) << c.name;
    EXPECT_EQ(end->body_bytes, c.bytes) << c.name;
    EXPECT_EQ(pieces, c.stop_at_head ? 0 : 1) << c.name;
  }
  EXPECT_FALSE(never->is_open()) << "stopping must not wait for the rest of the body";
}

TEST_F(StreamingTest, EmptyBodyStillDeliversTheHead) {
  server.reply("GET", "/empty", Reply::empty(204).header("X-Seen", "yes"));
  int heads = 0;
  StreamHandler handler;
  handler.on_head = [&](const ResponseHead& head) {
    ++heads;
    EXPECT_EQ(head.status, 204);
    EXPECT_EQ(head.headers.get("X-Seen"), "yes");
    return Flow::Continue;
  };
  auto end = client.send_streaming(Request::get(server.url("/empty")), handler);
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(end->body_bytes, 0u);
}

TEST_F(StreamingTest, ThrowingHandlerAbortsWithAnErrorAndIsReported) {
  server.reply("GET", "/stream", Reply::text("data"));
  support::testing::ScopedPanicCapture panics;
  StreamHandler handler;
  handler.on_chunk = [](std::string_view) -> Flow { throw std::runtime_error("handler bug"); };
  auto end = client.send_streaming(Request::get(server.url("/stream")), handler);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), HttpErrorKind::Other);
  EXPECT_EQ(end.error().display(), "request to " + server.url("/stream") + " failed: the response handler failed");
  ASSERT_EQ(panics.count(), 1u);
  EXPECT_EQ(panics.seen()[0].payload, "handler bug");
}

TEST_F(StreamingTest, FollowedRedirectShowsOnlyTheFinalResponse) {
  server.reply("GET", "/moved", Reply::text("redirect body", 302).header("Location", "/final"));
  server.reply("GET", "/final", Reply::text("final body"));
  std::string body;
  int status = 0;
  StreamHandler handler;
  handler.on_head = [&](const ResponseHead& head) {
    status = head.status;
    return Flow::Continue;
  };
  handler.on_chunk = [&](std::string_view piece) {
    body.append(piece);
    return Flow::Continue;
  };
  auto end = client.send_streaming(Request::get(server.url("/moved")), handler);
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "final body");
  EXPECT_EQ(end->head.url, server.url("/final"));
}

}  // namespace
}  // namespace support::http
