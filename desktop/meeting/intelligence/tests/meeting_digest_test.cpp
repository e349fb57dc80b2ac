// Digests from meeting folders against the fake provider on the manual clock: which meetings go
// in and why others are left out, the material and its groups, minutes made on the way in
// "generate" mode, the assembled result with its history file, and the command body's refusals.
#include "desktop/meeting/intelligence/meeting_digest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/meeting/intelligence/cached_intelligence.h"
#include "desktop/meeting/intelligence/digest_history.h"
#include "desktop/meeting/intelligence/digest_markdown.h"
#include "desktop/meeting/intelligence/digest_rules.h"
#include "desktop/meeting/intelligence/tests/chat_fixture.h"
#include "desktop/meeting/model/processing_state.h"
#include "support/runtime/executor.h"

namespace hesk::meeting {
namespace {

using test_llm::completion;
using test_llm::Route;
using test_llm::status_reply;
using ::testing::HasSubstr;

// Minutes with a title, a decision and two action items, one of them owned.
const std::string kPricingMinutes =
    R"({"status":"completed","provider":"deepseek","model":"m","latency_ms":5,"transcript_source":"final",)"
    R"("title":" Pricing Sync ","summary":"Prices\n  went up.",)"
    R"("action_items":[{"title":"Send quote","assignee":"Ana"},{"title":"Book room","assignee":" "}],)"
    R"("decisions":[{"text":"Go annual"}]})";
// The block expected for kPricingMinutes with the date "3 Mar 2026". The title is trimmed, but the
// summary keeps its line break and inner spaces. "Send quote" gets its owner in front, while the
// blank assignee of "Book room" leaves the title alone.
const std::string kPricingBlock =
    "### Pricing Sync (3 Mar 2026)\nSummary:\nPrices\n  went up.\nDecisions:\n- Go annual\nAction items:\n"
    "- Ana \u2014 Send quote\n- Book room\n";

class MeetingDigestTest : public testing::ChatFixture {
 protected:
  // The base set-up must run first, because with_setting copies the environment that services.env
  // points to. With this setting off, the scripts below can count on one minutes request for each
  // meeting analysed.
  void SetUp() override {
    ChatFixture::SetUp();
    with_setting("TOLVANE_MEETING_AI_VERIFY", "off");
  }
  // Adds one variable to a copy of the current environment and installs the copy. Settings made
  // earlier survive, so a test that sets a budget still has the value from SetUp.
  void with_setting(std::string name, std::string value) {
    support::Env env = *services.env;
    env.set(std::move(name), std::move(value));
    with_env(std::move(env));
  }
  MeetingDigestServices digest_services() { return {services, folders}; }
  // The mode defaults to "skip", which leaves out meetings without minutes instead of analysing
  // them.
  support::Result<DigestResult> generate(std::vector<DigestMeetingRef> refs, std::string_view mode = "skip") {
    return generate_meeting_digest(digest_services(), std::move(refs), mode);
  }
  // Puts finished minutes straight into the meeting folder, so the meeting counts as analysed
  // without a request to the provider.
  void analysed(std::string_view id, std::string_view summary) {
    write(id, "meeting.ai.json", testing::minutes_json(summary));
  }
  // Lists the user message of each request in order of arrival, across all routes. A retried call
  // appears once for each attempt, which matters when indexing into the list.
  std::vector<std::string> sent_messages() {
    std::vector<std::string> messages;
    for (const test_llm::LlmRequest& request : provider.requests()) messages.push_back(request.user_message);
    return messages;
  }
};

// Covers a whole run with three usable meetings, one without minutes and one whose id is refused.
// The two left out do not stop the digest, and they appear both in skipped, with a reason, and in
// per_meeting, with a false flag.
TEST_F(MeetingDigestTest, FiveReferencesWithTwoSkipped) {
  write("m-a", "meeting.ai.json", kPricingMinutes);
  analysed("m-c", std::string(300, 'c'));
  analysed("m-d", "Checkout moved.");
  const std::vector<DigestMeetingRef> refs = {{"m-a", " ", "3 Mar 2026"},
                                              {"m-b", " Retro ", "4 Mar 2026"},
                                              {"../m-a", "", ""},
                                              {"m-c", "Sync C", " 5 Mar 2026 "},
                                              {"m-d", "", ""}};
  // The reply needs tidying: the title loses its quotes and final full stop, and of the two trends
  // " up " is trimmed and the blank one is dropped.
  provider.script(Route::digest, {completion(R"({"title": "\"Pricing Period.\"", "trends": [" up ", " "]})")});
  auto digest = generate(refs);
  ASSERT_TRUE(digest) << digest.error();

  EXPECT_EQ(digest->meeting_count, 3u);
  EXPECT_EQ(digest->included_meeting_ids, (std::vector<std::string>{"m-a", "m-c", "m-d"}));
  EXPECT_EQ(digest->skipped,
            (std::vector<DigestSkipped>{{"m-b", "Retro", "not analyzed yet"},
                                        {"../m-a", "Untitled meeting", "invalid meeting id: invalid meeting id"}}));
  // All five references are listed in the order given. The summary here is a short preview: line
  // breaks and runs of spaces become one space, and 300 characters are cut to 280 plus " …". The
  // message sent to the provider still carries all 300.
  EXPECT_EQ(digest->per_meeting,
            (std::vector<DigestPerMeeting>{{"m-a", "Pricing Sync", "3 Mar 2026", "Prices went up.", true},
                                           {"m-b", "Retro", "4 Mar 2026", "", false},
                                           {"../m-a", "Untitled meeting", "", "", false},
                                           {"m-c", "Sync C", " 5 Mar 2026 ", std::string(280, 'c') + " \u2026", true},
                                           {"m-d", "Untitled meeting", "", "Checkout moved.", true}}));
  EXPECT_EQ(digest->title, "Pricing Period");
  EXPECT_EQ(digest->trends, (std::vector<std::string>{"up"}));
  // The range ends at the date of m-c, since m-d comes later but has none. The spaces around "5
  // Mar 2026" are trimmed here, whereas per_meeting and the block heading keep them.
  EXPECT_EQ(digest->date_range, "3 Mar 2026 \u2013 5 Mar 2026");
  EXPECT_EQ(digest->provider, "deepseek");
  EXPECT_EQ(digest->model, "deepseek-v4-pro");
  EXPECT_EQ(digest->created_at, now_unix_ms(*clock));
  // The id is built from the included meetings and the mode; the two skipped references play no
  // part in it.
  EXPECT_EQ(digest->id, digest_id({"m-a", "m-c", "m-d"}, "skip"));

  // One request, the blocks in order with the owner before the title.
  EXPECT_EQ(sent_messages(), (std::vector<std::string>{kPricingBlock + "\n\n### Sync C ( 5 Mar 2026 )\nSummary:\n" +
                                                       std::string(300, 'c') +
                                                       "\n\n\n### Untitled meeting\nSummary:\nCheckout moved.\n"}));

  // The markdown is rendered again from a copy with that field emptied, so the expected text comes
  // from the other fields alone.
  DigestResult unrendered = *digest;
  unrendered.markdown.clear();
  EXPECT_EQ(digest->markdown, render_digest_markdown(unrendered));
  EXPECT_EQ(get_digest_from_history(*folders, digest->id), digest) << "saved before the reply";
}

TEST_F(MeetingDigestTest, TheSameMeetingsGiveTheSameIdAndReplaceTheirFile) {
  analysed("m-1", "One.");
  analysed("m-2", "Two.");
  provider.answer(Route::digest, completion("{}"));
  auto first = generate({{"m-1", "A", "1 Mar"}, {"m-2", "B", "2 Mar"}});
  // Compared with the first run, the order, titles and dates differ and there is one extra meeting
  // without minutes. None of this changes the id, so this digest takes the place of the first one
  // in the history.
  auto reordered = generate({{"m-x", "Unanalysed", ""}, {"m-2", "Other", "9 Mar"}, {"m-1", "", ""}});
  // The mode is accepted with a capital letter and enters the id as "generate". The same two
  // meetings therefore get a second id and a second history entry, which makes two entries after
  // three runs.
  auto generate_mode = generate({{"m-1", "A", "1 Mar"}, {"m-2", "B", "2 Mar"}}, "Generate");
  ASSERT_TRUE(first && reordered && generate_mode);
  EXPECT_EQ(reordered->id, first->id);
  EXPECT_NE(generate_mode->id, first->id);
  EXPECT_EQ(generate_mode->id, digest_id({"m-1", "m-2"}, "generate"));
  // "m-x" has no minutes but no transcript either, so "Generate" skips it without a request.
  EXPECT_EQ(list_digest_history(*folders).size(), 2u);

  // A repeated reference is not merged with the first. It is counted twice, sent as two equal
  // blocks and entered twice in the id, so the result does not replace a digest of m-1 alone.
  auto twice = generate({{"m-1", "A", ""}, {"m-1", "A", ""}});
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(twice->included_meeting_ids, (std::vector<std::string>{"m-1", "m-1"}));
  EXPECT_EQ(twice->per_meeting.size(), 2u);
  EXPECT_EQ(twice->meeting_count, 2u);
  EXPECT_EQ(twice->id, digest_id({"m-1", "m-1"}, "skip"));
  EXPECT_NE(twice->id, digest_id({"m-1"}, "skip"));
  EXPECT_EQ(provider.requests().back().user_message, "### A\nSummary:\nOne.\n\n\n### A\nSummary:\nOne.\n");
}

TEST_F(MeetingDigestTest, GenerateModeAnalysesMeetingsAndKeepsThemWhenTheDigestFails) {
  write("m-new", "meeting.transcript.txt", "[00:01 Ana] I will send the quote by Friday.");
  write("m-bad", "meeting.transcript.txt", "[00:01 Bo] Something.");
  write("m-none", "notes.md", "no transcript here");
  // The replies are handed out in request order, so this script relies on m-new being analysed
  // before m-bad. m-none has no transcript and uses up no reply.
  provider.script(Route::minutes, {completion(R"({"title": "Quote Follow-up", "summary": "Quote goes out Friday."})"),
                                   status_reply(400, "refused")});
  provider.script(Route::digest, {status_reply(400, "digest refused")});
  const std::vector<DigestMeetingRef> refs = {{"m-new", "", "1 Mar"}, {"m-bad", "Bad", ""}, {"m-none", "", ""}};
  auto digest = generate(refs, "generate");
  ASSERT_FALSE(digest);
  EXPECT_THAT(digest.error(), HasSubstr("digest refused"));
  // The meeting analysed on the way keeps its minutes, and nothing is saved for the digest.
  auto minutes = load_cached_meeting_intelligence(meeting("m-new"));
  ASSERT_TRUE(minutes && *minutes);
  EXPECT_EQ((*minutes)->summary, "Quote goes out Friday.");
  EXPECT_EQ((*minutes)->transcript_source, "cached-final");
  EXPECT_EQ(read_meeting_phase(meeting("m-new")), "summarized");
  EXPECT_FALSE(std::filesystem::exists(digests_dir(*folders)));

  provider.reset();
  // One minutes reply is enough for the second run, because m-new now has minutes on disk. m-bad
  // failed before and kept none, so it is asked about again.
  provider.script(Route::minutes, {status_reply(400, "refused")});
  provider.answer(Route::digest, completion("{}"));
  auto retried = generate(refs, "generate");
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(retried->included_meeting_ids, (std::vector<std::string>{"m-new"}));
  EXPECT_EQ(retried->per_meeting.front().title, "Quote Follow-up") << "the new minutes' title";
  ASSERT_EQ(retried->skipped.size(), 2u);
  EXPECT_EQ(retried->skipped[0].id, "m-bad");
  EXPECT_THAT(retried->skipped[0].reason, ::testing::StartsWith("analysis failed: "));
  EXPECT_THAT(retried->skipped[0].reason, HasSubstr("refused"));
  EXPECT_EQ(retried->skipped[1],
            (DigestSkipped{"m-none", "Untitled meeting", "no transcript on this device to analyze"}));
  // Only the meeting without minutes was analysed again: m-new's are cached now.
  std::size_t minutes_requests = 0;
  // The comparison yields 0 or 1, so the sum counts the requests on the minutes route and leaves
  // out the digest request.
  for (const test_llm::LlmRequest& request : provider.requests()) minutes_requests += request.route == Route::minutes;
  EXPECT_EQ(minutes_requests, 1u);
}

// Neither reference is usable: m-1 has a transcript but no minutes, and skip mode does not make
// them, while ".." is not a valid id. The run must stop before the provider is called and before a
// history folder is created.
TEST_F(MeetingDigestTest, NoUsableMeetingMakesNoRequest) {
  write("m-1", "meeting.transcript.txt", "a transcript, but skip mode");
  auto digest = generate({{"m-1", "", ""}, {"..", "", ""}}, "skip");
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error(), kNoSummarisedMeetingsError);
  EXPECT_EQ(provider.request_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(digests_dir(*folders)));
}

TEST_F(MeetingDigestTest, BlocksOverTheBudgetAreSynthesisedInGroupsAndMerged) {
  write("m-a", "meeting.ai.json", kPricingMinutes);
  analysed("m-b", "Checkout moved.");
  // The pricing block alone is over the budget; with the second block the sum is too.
  with_setting("TOLVANE_MEETING_DIGEST_INPUT_CHAR_BUDGET", "60");
  // Each of the three calls meets one 503 and then succeeds: one for each block, then the merge.
  // The second block has 36 characters and fits the budget of 60, but not together with the first,
  // so each forms its own group.
  provider.script(Route::digest,
                  {status_reply(503, "busy"),
                   completion(R"({"title": " Part A ", "executive_summary": "S A", "themes": [{"title": "dropped"}],
                                  "decisions": [{"text": "D A"}, {"text": " "}],
                                  "action_items": [{"title": "T A", "owner": "Ana"}, {"title": "T B"}]})"),
                   status_reply(503, "busy"), completion(R"({"title": " ", "trends": ["dropped"]})"),
                   status_reply(503, "busy"), completion(R"({"title": "Final", "open_items": ["Budget?"]})")});
  auto digest = generate({{"m-a", "", "3 Mar 2026"}, {"m-b", "Sync B", ""}});
  ASSERT_TRUE(digest) << digest.error();
  // Odd positions hold the second, successful attempts: 1 and 3 are the groups and 5 is the merge.
  const std::vector<std::string> messages = sent_messages();
  ASSERT_EQ(messages.size(), 6u) << "three calls, each retried once";
  EXPECT_EQ(messages[1], kPricingBlock);
  EXPECT_EQ(messages[3], "### Sync B\nSummary:\nCheckout moved.\n");
  // The partial answers are turned into blocks like those of meetings. Titles are trimmed, a blank
  // one becomes "Partial digest", the blank decision disappears, and themes and trends are not
  // carried over. This message is longer than 60 characters and still goes out as one call.
  EXPECT_EQ(messages[5],
            "### Partial digest: Part A\nSummary:\nS A\nDecisions:\n- D A\nAction items:\n- Ana \u2014 T A\n- T B\n"
            "\n\n### Partial digest: Partial digest\n");
  EXPECT_EQ(digest->title, "Final");
  EXPECT_EQ(digest->open_items, (std::vector<std::string>{"Budget?"}));
  EXPECT_TRUE(digest->trends.empty()) << "only the final answer's content is kept";
  // On this clock only the retry pauses take time: three calls with one pause of 800 ms each give
  // 2400.
  EXPECT_EQ(digest->latency_ms, 2400u) << "every call's time, the merge included";
}

TEST_F(MeetingDigestTest, TheSummaryCapBoundsEachBlock) {
  analysed("m-a", "abcdefghij");
  with_setting("TOLVANE_MEETING_DIGEST_SUMMARY_CAP", "4");
  provider.answer(Route::digest, completion("{}"));
  ASSERT_TRUE(generate({{"m-a", "A", ""}}));
  // The cap counts characters of the summary itself: four of the ten remain, and the " …" mark is
  // added on top of them.
  EXPECT_EQ(sent_messages(), (std::vector<std::string>{"### A\nSummary:\nabcd \u2026\n"}));
}

TEST_F(MeetingDigestTest, TheCommandBodyRefusesAnEmptySelectionAndDefaultsToSkip) {
  support::BlockingPool pool;
  // The empty selection is refused even in "generate" mode, and no request is made.
  auto refused = meeting_engine_generate_digest(digest_services(), pool, {}, "generate");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kNoDigestMeetingsError);
  EXPECT_EQ(provider.request_count(), 0u);

  analysed("m-1", "One.");
  provider.answer(Route::digest, completion("{}"));
  auto digest = meeting_engine_generate_digest(digest_services(), pool, {{"m-1", "", ""}}, std::nullopt);
  ASSERT_TRUE(digest) << digest.error();
  // No mode was given, and the matching id shows that "skip" was used in its place.
  EXPECT_EQ(digest->id, digest_id({"m-1"}, "skip"));
}

}  // namespace
}  // namespace hesk::meeting
