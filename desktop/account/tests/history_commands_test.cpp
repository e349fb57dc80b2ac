// The history page against the fake backend service: the query it asks with, which entries it
// accepts, and the reply the front end reads.

#include "desktop/account/history_commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop/account/tests/account_command_fixture.h"
#include "support/json/record.h"
#include "testing/http_server/refused_port.h"

namespace hesk::account {
namespace {

using backend_client::Recording;

// One entry with every field, in the backend's words; `replace` swaps a piece of it.
std::string entry(std::string_view find = {}, std::string_view replace = {}) {
  // The keys stand in the order the reply writes them, so the same text serves both as the
  // backend's body and as the expected reply.
  std::string text =
      R"({"id":"rec-1","timestamp_ms":1704067200000,"transcript":"hello world","polished":"Hello, world.",)"
      R"("final_text":"Hello, world!","word_count":2,"recording_seconds":1.5,"model_used":"polish-small",)"
      R"("confidence":0.9,"transcribe_ms":120,"embed_ms":null,"polish_ms":340,"target_app":"notes",)"
      R"("edit_count":1,"source":"dictation","audio_id":"aud-1","enriched_transcript":null})";
  // With the default empty `find` the entry comes back whole. Otherwise only the first match is
  // swapped, and an empty `replace` cuts the piece out.
  if (!find.empty()) {
    const auto at = text.find(find);
    // A `find` that no longer matches has to fail here: the case would otherwise run on the
    // unchanged entry and test nothing of its own.
    EXPECT_NE(at, std::string::npos) << find;
    if (at != std::string::npos) text.replace(at, find.size(), replace);
  }
  return text;
}

class HistoryCommandTest : public testing::AccountCommandTest {};

TEST_F(HistoryCommandTest, EntriesAreReadStrictlyAndPassedOnUnchanged) {
  start_backend();
  const std::string no_audio = entry(R"("audio_id":"aud-1")", R"("audio_id":null)");
  // Moves the id from the front to the back: the first step cuts `"id":"rec-1",` out, and the
  // insert at size() - 1 lands just before the closing brace.
  std::string id_last = entry(R"("id":"rec-1",)", "");
  id_last.insert(id_last.size() - 1, R"(,"id":"rec-1")");
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> reply;  // none: the page is refused
  };
  // Where a reply is given it is always in the canonical form: a missing audio_id comes back as
  // null, an extra key is dropped and a moved key returns to its place. The refusals show that
  // integers are judged by how they are written, since 2e0 equals 2 and still fails the page.
  const Case cases[] = {
      {"every field", "[" + entry() + "]", "[" + entry() + "]"},
      {"no audio_id", "[" + entry(R"(,"audio_id":"aud-1")", "") + "]", "[" + no_audio + "]"},
      {"audio_id null", "[" + no_audio + "]", "[" + no_audio + "]"},
      {"an extra key", "[" + entry(R"("source")", R"("raw_transcript":"uh hello","source")") + "]",
       "[" + entry() + "]"},
      {"keys in another order", "[" + id_last + "]", "[" + entry() + "]"},
      {"no edit_count", "[" + entry(R"("edit_count":1,)", "") + "]", std::nullopt},
      {"word_count 3.5", "[" + entry(R"("word_count":2)", R"("word_count":3.5)") + "]", std::nullopt},
      {"word_count 2e0", "[" + entry(R"("word_count":2)", R"("word_count":2e0)") + "]", std::nullopt},
      {"id null", "[" + entry(R"("id":"rec-1")", R"("id":null)") + "]", std::nullopt},
      {"a key twice", "[" + entry(R"("source")", R"("source":"x","source")") + "]", std::nullopt},
      {"one bad entry fails the page", "[" + entry() + "," + entry(R"("id":"rec-1")", R"("id":7)") + "]", std::nullopt},
      {"an empty page", "[]", "[]"},
      {"not an array", entry(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake->script_answer("GET /v1/history", 200, c.body);
    auto page = get_history(fx.app, std::nullopt, std::nullopt);
    // This must be an ASSERT, because the branch below reads either the value or the error,
    // depending on which side the case expects.
    ASSERT_EQ(page.has_value(), c.reply.has_value()) << (page ? "" : page.error());
    if (page) {
      // The comparison is on the encoded text, so key order and the spelling of numbers count too.
      EXPECT_EQ(support::json::encode(*page), *c.reply);
    } else {
      EXPECT_TRUE(page.error().starts_with("parse history failed: ")) << page.error();
    }
  }
}

TEST_F(HistoryCommandTest, TheQueryCarriesTheLimitAndBeforeAsGiven) {
  start_backend();
  fake->script_answer("GET /v1/history", 200, "[]");
  struct Case {
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> before;
    const char* query;
  };
  // An absent value and a zero differ: no limit becomes 50 while 0 is sent as 0, and no `before`
  // leaves the key out while 0 is sent as `before=0`. Negative numbers go through without
  // clamping.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "limit=50"},
      {0, std::nullopt, "limit=0"},
      {-5, std::nullopt, "limit=-5"},
      {std::nullopt, 0, "limit=50&before=0"},
      {20, 1704067200000, "limit=20&before=1704067200000"},
      {20, -1, "limit=20&before=-1"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(get_history(fx.app, c.limit, c.before).has_value()) << c.query;
    auto sent = requests_to("GET", "/v1/history");
    ASSERT_FALSE(sent.empty());
    // The requests of earlier cases are still in the list, so the last one belongs to this case.
    EXPECT_EQ(sent.back().query, c.query);
    EXPECT_EQ(sent.back().header("Authorization"), "Bearer s3cret");
  }
}

TEST_F(HistoryCommandTest, AnErrorStatusWithAnObjectIsAParseFailure) {
  start_backend();
  // The body is valid JSON but not an array, so the failure comes from reading the page and the
  // error text carries the parse prefix despite the 500.
  fake->script_answer("GET /v1/history", 500, R"({"error":"database down"})");
  auto page = get_history(fx.app, std::nullopt, std::nullopt);
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(page.error().starts_with("parse history failed: ")) << page.error();
}

TEST_F(HistoryCommandTest, NoBackendOrNoAnswerHasItsText) {
  EXPECT_EQ(get_history(fx.app, std::nullopt, std::nullopt).error(), "backend not started");
  // Gives an address that refuses connections, so the request fails in transport, before there is
  // any answer to parse.
  test_http::RefusedPort refused;
  *backend->endpoint.lock() = backend_client::BackendEndpoint{refused.url(), "s3cret"};
  auto page = get_history(fx.app, std::nullopt, std::nullopt);
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(page.error().starts_with("get history failed: ")) << page.error();
  // Poisoning comes last because get_history then fails at the lock and no longer reaches the
  // endpoint set above.
  poison_backend_state();
  EXPECT_EQ(get_history(fx.app, std::nullopt, std::nullopt).error(), "lock failed");
}

TEST(HistoryReply, WritesAllSeventeenKeysInOrderWithAbsentOnesAsNull) {
  // Eight fields are left unset on purpose: final_text, confidence, the three stage times,
  // target_app, audio_id and enriched_transcript. Each must still show up as a null key.
  Recording bare;
  bare.id = "rec-2";
  // A negative time is written as it stands.
  bare.timestamp_ms = -3;
  bare.transcript = "t";
  bare.polished = "p";
  bare.word_count = 1;
  // 0.1 has no exact binary form, so this also checks that the encoder writes the short form and
  // not a long tail of digits.
  bare.recording_seconds = 0.1;
  bare.model_used = "m";
  bare.edit_count = 0;
  bare.source = "dictation";
  EXPECT_EQ(support::json::encode(std::vector<Recording>{bare}),
            R"([{"id":"rec-2","timestamp_ms":-3,"transcript":"t","polished":"p","final_text":null,"word_count":1,)"
            R"("recording_seconds":0.1,"model_used":"m","confidence":null,"transcribe_ms":null,"embed_ms":null,)"
            R"("polish_ms":null,"target_app":null,"edit_count":0,"source":"dictation","audio_id":null,)"
            R"("enriched_transcript":null}])");
}

}  // namespace
}  // namespace hesk::account
