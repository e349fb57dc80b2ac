// The fake provider: which route a request takes, the order of its answers, the reply builders'
// wire forms, and the program version driven over its control routes.
#include "testing/fake_llm_server/fake_llm_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/http/client.h"
#include "support/json/value.h"
#include "support/process/child.h"
#include "support/process/command.h"

namespace test_llm {
namespace {

using support::http::HttpClient;
using support::http::Request;
using support::json::Value;

// The smallest request with everything the fake records from a body: model, stream flag, one
// system message that decides the route, and one user message that is always "q".
std::string request_body(std::string_view system_prompt, bool stream) {
  return Value(support::json::Object{
                   {"model", "deepseek-v4-pro"},
                   {"stream", stream},
                   {"messages",
                    support::json::Array{Value(support::json::Object{{"role", "system"}, {"content", system_prompt}}),
                                         Value(support::json::Object{{"role", "user"}, {"content", "q"}})}}})
      .dump();
}

class FakeLlmServerTest : public ::testing::Test {
 protected:
  // A transport failure is recorded without ending the test, and an empty response is returned so
  // that callers never dereference a failed result.
  support::http::Response post(std::string_view system_prompt, bool stream = false) {
    auto reply = client.send(Request::post(provider.base_url() + std::string(kChatCompletionsPath))
                                 .header("Authorization", "Bearer k-1")
                                 .json_text(request_body(system_prompt, stream))
                                 .timeout(std::chrono::seconds(20)));
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().display());
    return reply ? *reply : support::http::Response{};
  }

  // Declared before the client, so it is destroyed after it: the server is still there while the
  // client goes away.
  FakeLlmServer provider;
  HttpClient client{{nullptr, std::make_shared<const support::Env>(support::Env::hermetic())}};
};

TEST_F(FakeLlmServerTest, RoutesOnTheOpeningOfTheSystemPrompt) {
  struct Case {
    const char* prompt;
    Route route;
  };
  // The verifier prompts share their first words with other routes, so they check that the match
  // looks far enough to tell them apart. The last case is a known opening behind one space: it
  // must land in "other", which shows that the match starts at the first character.
  const Case cases[] = {
      {"You are a meeting transcript cleanup engine.\n\nClean automatic speech recognition output", Route::cleanup},
      {"You transliterate meeting-transcript lines from Devanagari/Hindi", Route::transliteration},
      {"You are Tolvane's meeting intelligence engine. It turns", Route::minutes},
      {"You are Tolvane's strict meeting intelligence verifier.\nUse only", Route::minutes_verify},
      {"You are Tolvane's cross-meeting digest engine.", Route::digest},
      {"You are Tolvane's strict cross-meeting digest verifier.", Route::digest_verify},
      {"You are Tolvane's meeting Q&A engine.\n\nAnswer using only", Route::meeting_chat},
      {"You are Tolvane's cross-meeting Q&A engine.\n", Route::digest_chat},
      {"Summarise this.", Route::other},
      {" You are Tolvane's meeting Q&A engine.", Route::other},
  };
  for (const Case& c : cases) {
    auto reply = post(c.prompt);
    EXPECT_EQ(reply.status, 200) << c.prompt;
    // The default reply carries its route's name, so the body alone shows which route was taken,
    // apart from the recorded requests checked below.
    EXPECT_NE(reply.body.find("fake " + std::string(route_name(c.route)) + " reply"), std::string::npos) << c.prompt;
  }
  auto seen = provider.requests();
  // Fatal on a mismatch, because the loop below uses the same index for both lists.
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].route, cases[i].route) << cases[i].prompt;
    EXPECT_EQ(seen[i].system_prompt, cases[i].prompt);
    EXPECT_EQ(seen[i].user_message, "q");
    EXPECT_EQ(seen[i].authorization, "Bearer k-1");
    EXPECT_EQ(seen[i].model, "deepseek-v4-pro");
  }
}

TEST_F(FakeLlmServerTest, ScriptsAnswerInTurnThenTheStandingAnswerThenTheDefault) {
  const char* minutes = "You are Tolvane's meeting intelligence engine.";
  // Two calls for one route build a single queue: 429, "first", "second". The fourth request finds
  // it empty and, with no standing answer set yet, gets the default.
  provider.script(Route::minutes, {status_reply(429, "slow down", "7"), completion("first")});
  provider.script(Route::minutes, {completion("second")});
  auto throttled = post(minutes);
  EXPECT_EQ(throttled.status, 429);
  EXPECT_EQ(throttled.body, "slow down");
  EXPECT_EQ(throttled.headers.get("Retry-After"), "7");
  // The quotes are part of the search, so the content must be exactly this word as a whole JSON
  // string.
  EXPECT_NE(post(minutes).body.find("\"first\""), std::string::npos);
  EXPECT_NE(post(minutes).body.find("\"second\""), std::string::npos);
  EXPECT_NE(post(minutes).body.find("fake minutes reply"), std::string::npos);
  // Another route's script is its own.
  provider.script(Route::digest, {completion("digest only")});
  // The minutes queue is already used up here, so the standing answer applies at once. It is asked
  // for twice to show that, unlike a scripted reply, it is not consumed.
  provider.answer(Route::minutes, completion("standing"));
  EXPECT_NE(post(minutes).body.find("\"standing\""), std::string::npos);
  EXPECT_NE(post(minutes).body.find("\"standing\""), std::string::npos);

  // The request after the reset gets the default again, which proves the standing answer is gone
  // along with the recorded requests.
  provider.reset();
  EXPECT_EQ(provider.request_count(), 0u);
  EXPECT_NE(post(minutes).body.find("fake minutes reply"), std::string::npos);
}

TEST_F(FakeLlmServerTest, StreamsKeepTheirBytesHoweverTheyAreCut) {
  // The second piece ends in a character of two bytes, C3 A9, which gives the cuts below something
  // to split. The usage sets both optional counts, so their keys must show up in the wire text.
  const StreamScript script{{"Na", "mast\xc3\xa9"}, Usage{9, 2, 1, 8, 1}, true};
  const std::string wire = stream_wire(script);
  // The end marker with its blank line is 14 bytes: 6 for "data: ", 6 for "[DONE]" and 2 line
  // feeds. Finding it exactly there means nothing follows it.
  EXPECT_EQ(wire.rfind("data: [DONE]\n\n"), wire.size() - 14);
  EXPECT_NE(wire.find(R"("prompt_cache_miss_tokens":8)"), std::string::npos);
  EXPECT_NE(wire.find(R"("completion_tokens_details":{"reasoning_tokens":1})"), std::string::npos);
  EXPECT_EQ(stream_wire({{"x"}, std::nullopt, false}).find("[DONE]"), std::string::npos);

  // One past the first byte of the character, so the cut falls between its two bytes. This relies
  // on the JSON carrying the character as raw bytes.
  const std::size_t inside_character = wire.find("\xc3") + 1;
  // The four replies are a cut inside the character, chunks of 3 bytes, chunks of 1 byte, and no
  // cuts at all, which sends the wire text as one chunk. The client must put the same bytes
  // together each time.
  for (const test_http::Reply& reply : {stream_cut_at(wire, {inside_character}), stream_in_pieces_of(wire, 3),
                                        stream_in_pieces_of(wire, 1), stream_cut_at(wire, {})}) {
    provider.answer(Route::meeting_chat, reply);
    auto received = post("You are Tolvane's meeting Q&A engine.", true);
    EXPECT_EQ(received.body, wire);
    // Searching backwards from position 0 is a prefix test, so parameters after the media type are
    // allowed.
    EXPECT_EQ(received.headers.get("Content-Type").value_or("").rfind("text/event-stream", 0), 0u);
  }
  // Unscripted, a streamed request gets a stream.
  provider.reset();
  auto streamed = post("You are Tolvane's cross-meeting Q&A engine.", true);
  // The default stream splits its text into three pieces around the route name, and 20, 4 and 0
  // are the usage counts it reports.
  EXPECT_EQ(streamed.body, stream_wire({{"fake ", "digest_chat", " reply"}, Usage{20, 4, 0, {}, {}}, true}));
}

// Runs the real program as a child process. Its standard input is a pipe held open for the whole
// test, because the program takes the end of that input as its signal to stop.
TEST(FakeLlmServerProgram, ServesOnAPortOfTheSystemsChoiceUntilItsInputCloses) {
  auto child = support::process::spawn(support::process::Command(FAKE_LLM_SERVER_PATH)
                                           .args({"--port", "0"})
                                           .stdin_mode(support::process::Stdio::Piped)
                                           .stdout_mode(support::process::Stdio::Piped));
  ASSERT_TRUE(child) << child.error();
  // Real waits below are failure guards for a program that does answer.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string banner;
  // A read may return only part of the line, so pieces are joined until the line feed arrives. An
  // empty read fails the test instead of looping.
  while (banner.find('\n') == std::string::npos) {
    auto more = child->stdout_pipe()->read_some(256, guard);
    ASSERT_TRUE(more && !more->empty()) << banner;
    banner += *more;
  }
  ASSERT_EQ(banner.rfind("listening on 127.0.0.1:", 0), 0u) << banner;
  const std::string base = "http://127.0.0.1:" + banner.substr(23, banner.find('\n') - 23);

  HttpClient client{{nullptr, std::make_shared<const support::Env>(support::Env::hermetic())}};
  auto scripted = client.send(Request::post(base + "/__fake/script")
                                  .json_text(R"({"route":"meeting_chat","content":"two words","stream":true})")
                                  .timeout(std::chrono::seconds(20)));
  ASSERT_TRUE(scripted && scripted->status == 200);
  auto refused = client.send(Request::post(base + "/__fake/script")
                                 .json_text(R"({"route":"nowhere","content":"x"})")
                                 .timeout(std::chrono::seconds(20)));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  auto answered = client.send(Request::post(base + std::string(kChatCompletionsPath))
                                  .json_text(request_body("You are Tolvane's meeting Q&A engine.", true))
                                  .timeout(std::chrono::seconds(20)));
  ASSERT_TRUE(answered);
  // The content is streamed word by word, with the space kept at the front of the later word, so
  // the joined pieces give back "two words".
  EXPECT_EQ(answered->body, stream_wire({{"two", " words"}, Usage{20, 4, 0, {}, {}}, true}));
  auto seen = client.send(Request::get(base + "/__fake/requests").timeout(std::chrono::seconds(20)));
  ASSERT_TRUE(seen);
  auto list = Value::parse(seen->body);
  // Four requests have been sent by now, but only the chat completion is listed: calls to the
  // control routes are not recorded.
  ASSERT_TRUE(list && list->get_array() && list->get_array()->size() == 1u) << seen->body;
  EXPECT_EQ((*list)[0]["route"].as_string(), "meeting_chat");
  EXPECT_EQ((*list)[0]["stream"].as_bool(), true);

  // The program's input loop sees the end of input, stops the server and returns 0, which the
  // success check relies on.
  child->close_stdin();
  auto status = child->wait_until(guard);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

}  // namespace
}  // namespace test_llm
