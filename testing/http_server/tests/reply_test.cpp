/*
 * Checks the text of server-sent events and the fields that the reply builders fill in, comparing
 * plain values without opening a socket.
 */
#include "testing/http_server/reply.h"

#include <gtest/gtest.h>

namespace test_http {
namespace {

TEST(SseEvent, WritesEventAndOneDataLinePerLine) {
  struct Case {
    const char* name;
    std::string data;
    std::string event;
    std::string expected;
  };
  // An empty event name leaves out the event line, while empty data still gives one data line; a
  // blank line ends the event in each case.
  const Case cases[] = {
      {"plain", "hello", "", "data: hello\n\n"},
      {"named", "{\"a\":1}", "done", "event: done\ndata: {\"a\":1}\n\n"},
      {"multi-line", "one\ntwo", "", "data: one\ndata: two\n\n"},
      {"empty", "", "", "data: \n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sse_event(c.data, c.event), c.expected) << c.name;
  }
}

TEST(Reply, BuildersSetModeStatusAndType) {
  EXPECT_EQ(Reply::json("{}", 201).content_type, "application/json");
  EXPECT_EQ(Reply::json("{}", 201).status, 201);
  auto redirect = Reply::redirect("/next", 307);
  EXPECT_EQ(redirect.status, 307);
  // Asserted before headers[0] is read, since an empty vector has no such element.
  ASSERT_EQ(redirect.headers.size(), 1u);
  EXPECT_EQ(redirect.headers[0].second, "/next");
  EXPECT_EQ(Reply::events({}).content_type, "text/event-stream");
  EXPECT_EQ(Reply::events({}).mode, Reply::Mode::Chunked);
  EXPECT_EQ(Reply::cut_short("ab", 10).mode, Reply::Mode::CutShort);
}

}  // namespace
}  // namespace test_http
