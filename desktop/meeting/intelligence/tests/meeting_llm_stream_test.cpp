// The streamed call against the fake provider: how the event stream is read however it is cut,
// when a finished stream is refused, the deltas the pages get, retries and the time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "desktop/meeting/intelligence/llm_usage_counts.h"
#include "desktop/meeting/intelligence/tests/llm_call_fixture.h"

namespace hesk::meeting {
namespace {

using namespace std::chrono_literals;
using test_llm::delta_json;
using test_llm::Route;
using test_llm::Usage;
using test_llm::usage_chunk_json;

// Feeds hand-built event streams and scripted statuses to the streamed chat call and compares what
// comes out: the reply or error text, the deltas for the pages and the usage row. An event here is
// a prefix, its JSON and the blank line that closes it; joined events form a wire, which is then
// cut into sends. Deltas travel as posts to the main thread, so raw events appear only once those
// posts have run. The two time-out tests run the call in the background and move the manual clock
// only after the request has arrived and something waits on that clock.
std::string event_line(std::string_view json, std::string_view prefix = "data: ") {
  return std::string(prefix) + std::string(json) + "\n\n";
}

class MeetingLlmStreamTest : public testing::LlmCallFixture {};

// Sends every case in four cuttings, so the deltas, outcome and token counts must not depend on
// whether a send ends inside a character, inside a line or at the end of the wire. A failing case
// has to give the same error text in all four.
TEST_F(MeetingLlmStreamTest, StreamsReadAlikeHoweverTheyAreCut) {
  const std::string usage = event_line(usage_chunk_json(Usage{40, 6, 10, std::nullopt, 2}));
  const std::string done = "data: [DONE]\n\n";
  struct Case {
    const char* what;
    std::string wire;
    std::vector<std::string> deltas;
    std::string outcome;  // the answer, or the error when `fails`
    bool fails = false;
    // The usage chunk reports 40 prompt tokens, 6 completion tokens, 10 cache hits and no miss
    // count, so the miss is worked out as 40 - 10 = 30. The order here is prompt, hit, miss,
    // completion, reasoning, unlike the order in Usage.
    LlmUsageCounts counts{40, 10, 30, 6, 2};
  };
  const Case cases[] = {
      {"pieces, usage and the end marker",
       event_line(delta_json("Na")) + event_line(delta_json("mast\xc3\xa9 ")) +
           event_line(delta_json("\xe0\xa4\xa6\xe0\xa5\x8b\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x8b")) + usage +
           done,
       {"Na", "mast\xc3\xa9 ", "\xe0\xa4\xa6\xe0\xa5\x8b\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x8b"},
       "Namast\xc3\xa9 \xe0\xa4\xa6\xe0\xa5\x8b\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x8b"},
      {"no space after data:, event and comment lines, broken and empty events",
       ": keep-alive\n\nevent: message\n" + event_line(delta_json(" Hello"), "data:") +
           "data: {\"choices\":[{\"delta\":\n\n" + "data:\n\n" +
           event_line(R"({"choices":[{"delta":{"role":"assistant"}}]})") + event_line(delta_json("")) + "id: 7\r\n" +
           event_line(delta_json(" world ")) + "\r\n" + usage + done,
       {" Hello", " world "},
       "Hello world"},
      {"a later usage block wins",
       event_line(R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1}})") + event_line(delta_json("a")) +
           usage + done + event_line(delta_json("after the end")),
       {"a"},
       "a"},
      {"an end marker on a last line without a line break",
       event_line(delta_json("last")) + usage + "data: [DONE]",
       {"last"},
       "last"},
      {"a stream cut before the end marker",
       event_line(delta_json("half")) + usage,
       {"half"},
       "meeting AI stream from 'deepseek' ended before [DONE]",
       true},
      {"the end marker without usage",
       event_line(delta_json("all")) + done,
       {"all"},
       "meeting AI stream from 'deepseek' ended without usage metadata",
       true},
      {"only blank text",
       event_line(delta_json("  ")) + usage + done,
       {"  "},
       "meeting AI ('deepseek') returned an empty response",
       true},
      {"a line that is not UTF-8",
       event_line(delta_json("ok")) + "data: \xff\xfe\n\n" + usage + done,
       {"ok"},
       "meeting AI stream read failed: stream did not contain valid UTF-8",
       true},
  };
  for (const Case& c : cases) {
    // Inside a character, every few bytes, byte by byte, and whole.
    const std::size_t inside = c.wire.find('\xc3') == std::string::npos ? c.wire.size() / 2 : c.wire.find('\xc3') + 1;
    // Adding 1 to the offset of 0xC3 puts the first cut between the two bytes of a character,
    // which a reader decoding each send by itself would refuse. A wire without that byte is cut at
    // its middle, and an empty list of cuts sends it in one go.
    const test_http::Reply cuttings[] = {test_llm::stream_cut_at(c.wire, {inside}),
                                         test_llm::stream_in_pieces_of(c.wire, 5),
                                         test_llm::stream_in_pieces_of(c.wire, 1), test_llm::stream_cut_at(c.wire, {})};
    for (const test_http::Reply& cutting : cuttings) {
      // Events are emptied for each cutting, while usage rows pile up over the whole test and are
      // therefore counted from rows_before.
      events->clear();
      const std::size_t rows_before = usage_rows().size();
      provider.answer(Route::meeting_chat, cutting);
      auto reply = stream();
      // Compared before the branch on failure, because pieces read ahead of the fault still count:
      // the cut stream yields "half" even though the call returns an error.
      EXPECT_EQ(deltas(), c.deltas) << c.what;
      // A failed call must add exactly one row too. The assertion also guarantees that back() has
      // a row to read.
      ASSERT_EQ(usage_rows().size(), rows_before + 1) << c.what;
      const ProviderUsagePayload row = usage_rows().back();
      if (c.fails) {
        ASSERT_FALSE(reply) << c.what;
        EXPECT_EQ(reply.error(), c.outcome) << c.what;
        EXPECT_EQ(row.result_status, "error") << c.what;
        continue;
      }
      ASSERT_TRUE(reply) << c.what << ": " << reply.error();
      EXPECT_EQ(reply->text, c.outcome) << c.what;
      EXPECT_EQ(row.result_status, "success") << c.what;
      EXPECT_EQ((LlmUsageCounts{row.prompt_tokens, row.cache_hit_tokens, row.cache_miss_tokens, row.completion_tokens,
                                row.reasoning_tokens}),
                c.counts)
          << c.what;
    }
  }
}

TEST_F(MeetingLlmStreamTest, DeltasArePostedInOrderWithoutWaitingForTheMainThread) {
  provider.answer(
      Route::meeting_chat,
      test_llm::stream_cut_at(test_llm::stream_wire({{"one ", "two ", "three"}, Usage{3, 3, 0, {}, {}}, true}), {}));
  auto reply = stream();
  ASSERT_TRUE(reply) << reply.error();
  // Nothing reached the pages before the main thread ran the posts.
  EXPECT_EQ(events->count(kMeetingChatDeltaEvent), 0u);
  // Three posts are waiting although the reply is complete. A call that waited for its posts to
  // run would hang in this test, since nothing runs them before run_pending.
  EXPECT_EQ(main_thread->pending_labels(),
            (std::vector<std::string>{"meeting-chat-delta", "meeting-chat-delta", "meeting-chat-delta"}));
  main_thread->run_pending();
  std::vector<support::json::Value> payloads = events->payloads(kMeetingChatDeltaEvent);
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[0].dump(), R"({"request_id":"q-1","delta":"one "})");
  EXPECT_EQ(payloads[2].dump(), R"({"request_id":"q-1","delta":"three"})");

  // A main thread that stopped drops the pieces; the answer still comes back.
  main_thread->stop_accepting();
  // The reply set by answer serves this second request as well. Its text is "one " + "two " +
  // "three", built without help from the posts.
  auto later = stream();
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->text, "one two three");
}

TEST_F(MeetingLlmStreamTest, TransientStatusesAreRetriedWithTheChatWarnings) {
  provider.script(Route::meeting_chat,
                  {test_llm::status_reply(503, "busy"),
                   test_llm::stream_cut_at(test_llm::stream_wire({{"fine"}, Usage{1, 1, 0, {}, {}}, true}), {})});
  auto reply = stream();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->text, "fine");
  // The one refused attempt costs one pause of 800 ms and one warning. It posts no delta, so
  // "fine" appears once.
  EXPECT_EQ(clock->pauses(), (std::vector<support::Duration>{800ms}));
  EXPECT_EQ(logs.sink().count(support::log::Level::Warn, "[meeting_engine] chat LLM transient error; retrying"), 1u);
  EXPECT_EQ(deltas(), (std::vector<std::string>{"fine"}));
}

TEST_F(MeetingLlmStreamTest, AnEndlessStreamIsCutByTheTimeOutAndNotRetried) {
  // This gate is not opened, so after its first event the stream stays paused and only the
  // deadline can end the call.
  auto never = provider.gate();
  provider.answer(Route::meeting_chat,
                  test_http::Reply::events(
                      {test_http::Step::send(event_line(delta_json("So far"))), test_http::Step::pause(never)}));
  testing::BackgroundLlmCall call([&] { return stream(60); });
  ASSERT_TRUE(never->wait_arrivals(1));
  // A step of the clock taken before the call waits on it could pass before the deadline is set,
  // and the result would then not come.
  ASSERT_TRUE(manual->wait_for_waiters(1, test_http::kRealWaitBound));
  manual->advance(59s);
  // At 59 of the 60 seconds the piece is already queued, which shows that it is handed on while
  // the stream is still open.
  ASSERT_TRUE(main_thread->wait_for_pending(1, test_http::kRealWaitBound));
  manual->advance(1s);
  auto reply = call.result();
  ASSERT_FALSE(reply);
  // Searching backwards from position 0 can match only at the front, so this tests how the error
  // begins.
  EXPECT_EQ(reply.error().rfind("meeting AI stream read failed: ", 0), 0u) << reply.error();
  EXPECT_NE(reply.error().find("timed out after 60 s"), std::string::npos) << reply.error();
  // Once the body has begun, a time-out is final: one request and no pause. The next test, where
  // the answer does not start, sees three attempts.
  EXPECT_EQ(provider.request_count(), 1u);
  EXPECT_TRUE(clock->pauses().empty());
  // The piece already shown stays shown.
  EXPECT_EQ(deltas(), (std::vector<std::string>{"So far"}));
}

TEST_F(MeetingLlmStreamTest, AProviderThatNeverAnswersGivesTheChatTimeOutHint) {
  auto hang = provider.gate();
  provider.answer(Route::meeting_chat, test_llm::completion("late").held_by(hang));
  testing::BackgroundLlmCall call([&] { return stream(60); });
  // Arrivals add up over the attempts, so waiting for the attempt's number makes sure that the new
  // request is in before its 60 s are spent.
  for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(hang->wait_arrivals(attempt));
    ASSERT_TRUE(manual->wait_for_waiters(1, test_http::kRealWaitBound));
    manual->advance(60s);
  }
  auto reply = call.result();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(
      reply.error().ends_with(" — provider timed out; increase TOLVANE_MEETING_CHAT_TIMEOUT_SECS or switch provider"))
      << reply.error();
  // Three attempts give two warnings, because the third failure is returned instead of retried.
  EXPECT_EQ(logs.sink().count(support::log::Level::Warn, "[meeting_engine] chat LLM request errored; retrying"), 2u);
  expect_key_never_logged();
}

}  // namespace
}  // namespace hesk::meeting
