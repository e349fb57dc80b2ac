// Digest synthesis against the fake provider on the manual clock: the verifier on, off and
// failing, which reply is read, how the JSON object is cut out of it and read, and both prompts.
#include "desktop/meeting/intelligence/digest_synthesis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/meeting/intelligence/digest_prompts.h"
#include "desktop/meeting/intelligence/tests/llm_call_fixture.h"
#include "support/json/value.h"

namespace hesk::meeting {
namespace {

using namespace std::chrono_literals;
using test_llm::completion;
using test_llm::Route;
using test_llm::status_reply;
using ::testing::HasSubstr;

// Drives synthesis through a provider whose replies are scripted per route, then checks the
// requests it received and the payload, latency or error that came back. A run first asks for a
// draft and, unless the setting turns it off, sends the material and that draft to a verifier. The
// verifier's reply replaces the draft, whereas a failed verifier request falls back to it. The
// last test checks the wording of the two system prompts and that they are told apart as different
// routes.
constexpr std::string_view kMaterial = "### Sync 1 (3 Mar 2026)\nSummary:\nPrices went up.\n";

class DigestSynthesisTest : public testing::LlmCallFixture {
 protected:
  // Changes a copy of the current environment and hands that over, so settings made earlier stay
  // in force. Call it before synthesize().
  void with_setting(std::string name, std::string value) {
    support::Env env = *services.env;
    env.set(std::move(name), std::move(value));
    with_env(std::move(env));
  }
  support::Result<DigestSynthesis> synthesize() { return synthesize_digest(services, kMaterial, config()); }
};

TEST_F(DigestSynthesisTest, VerifierOffMakesOneRequest) {
  with_setting("TOLVANE_MEETING_AI_VERIFY", "off");
  // The 503 is retried, so one logical request shows up as two at the provider.
  provider.script(Route::digest, {status_reply(503, "busy"), completion(R"({"title": "Pricing"})")});
  auto result = synthesize();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(provider.request_count(), 2u) << "the retried synthesis only";
  for (const test_llm::LlmRequest& request : provider.requests()) {
    EXPECT_EQ(request.route, Route::digest);
    EXPECT_EQ(request.system_prompt, digest_synthesis_system_prompt());
    // The draft request carries the material alone as its user message, with no markers around it.
    EXPECT_EQ(request.user_message, kMaterial);
  }
  EXPECT_EQ(result->payload.title, "Pricing");
  EXPECT_EQ(result->provider, "deepseek");
  EXPECT_EQ(result->model, "deepseek-v4-pro");
  EXPECT_EQ(result->latency_ms, 800u);
}

TEST_F(DigestSynthesisTest, TheVerifierGetsTheDraftVerbatimAndIsFinal) {
  // Prose and a code fence surround the object on purpose: the draft must reach the verifier
  // whole, not cut down to its JSON.
  const std::string draft = "Here it is:\n```json\n{\"title\": \"Draft\"}\n```\nDone.";
  provider.script(Route::digest, {status_reply(503, "busy"), completion(draft)});
  provider.script(Route::digest_verify, {status_reply(429, "slow", "2"), completion(R"({"title": "Checked"})")});
  auto result = synthesize();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->payload.title, "Checked");
  // The latency covers both calls: 800 for the draft with its one retry, as with the verifier off,
  // and 2000 more for the verifier, whose 429 reply carried "2".
  EXPECT_EQ(result->latency_ms, 2800u);
  const std::vector<test_llm::LlmRequest> sent = provider.requests();
  // Two requests for the draft and two for the verifier, so index 3 is the verifier's repeated
  // request, which has to be complete again.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].route, Route::digest_verify);
  EXPECT_EQ(sent[3].system_prompt, digest_verifier_system_prompt());
  // The material already ends with a line feed, so an empty line stands before its closing marker.
  EXPECT_EQ(sent[3].user_message, "Source material:\n<<<MATERIAL\n" + std::string(kMaterial) +
                                      "\nMATERIAL>>>\n\nDraft JSON:\n<<<JSON\n" + draft + "\nJSON>>>");
  // Usage of a digest belongs to no meeting.
  EXPECT_TRUE(usage_rows().empty());
}

TEST_F(DigestSynthesisTest, AFailingVerifierLeavesTheDraft) {
  provider.script(Route::digest, {status_reply(503, "busy"), completion(R"({"title": "Draft", "trends": ["up"]})")});
  // A 400 is not retried, which makes three requests in all: two for the draft and one for the
  // verifier.
  provider.script(Route::digest_verify, {status_reply(400, "bad request")});
  auto result = synthesize();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(provider.request_count(), 3u);

  // The second run, with the verifier off and the same draft replies, supplies the result that the
  // first has to equal.
  with_setting("TOLVANE_MEETING_AI_VERIFY", "off");
  provider.reset();
  provider.script(Route::digest, {status_reply(503, "busy"), completion(R"({"title": "Draft", "trends": ["up"]})")});
  auto unverified = synthesize();
  ASSERT_TRUE(unverified) << unverified.error();
  // Compares the whole result, latency included, so the failed verifier request must not add to
  // the 800 of the draft.
  EXPECT_EQ(*result, *unverified);
  EXPECT_EQ(result->latency_ms, 800u);

  // Counts over the log of both runs; the run without a verifier must not add a warning.
  std::size_t warnings = 0;
  for (const std::string& line : logs.sink().lines()) {
    if (line.find("[meeting_engine] digest verify failed; using draft") == std::string::npos) continue;
    ++warnings;
    EXPECT_THAT(line, HasSubstr("bad request")) << "the error rides along";
  }
  EXPECT_EQ(warnings, 1u);
}

TEST_F(DigestSynthesisTest, WhatTheChosenReplyHolds) {
  struct Case {
    const char* name;
    std::string verified;
    std::string error;  // empty: reads
    std::string title;
  };
  // Once the verifier has answered, its reply is the one read, and an unreadable reply is an error
  // with no way back to the draft. A null list is refused, although a key that is left out reads
  // as empty, as the other tests show with replies holding only a title.
  const std::vector<Case> cases = {
      {"prose only, although the draft held JSON", "I could not verify this digest.",
       "digest synthesis returned no JSON object", ""},
      {"a fenced object", "```json\n{\"title\": \"Fenced\"}\n```", "", "Fenced"},
      {"prose around the object", "Sure! {\"title\": \"Wrapped\", \"open_items\": []} Hope that helps.", "", "Wrapped"},
      {"a number where a text belongs", R"({"title": 42})", "digest JSON parse failed: ", ""},
      {"null themes", R"({"title": "x", "themes": null})", "digest JSON parse failed: ", ""},
  };
  for (const Case& c : cases) {
    provider.reset();
    // The draft is readable in each case, so a wrong fallback to it would show as a success or as
    // the title "Draft".
    provider.script(Route::digest, {completion(R"({"title": "Draft"})")});
    provider.script(Route::digest_verify, {completion(c.verified)});
    auto result = synthesize();
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ(result->payload.title, c.title) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_TRUE(result.error().starts_with(c.error)) << c.name << ": " << result.error();
      // An expected error ending in a colon and a space is only a prefix; the parser's own detail
      // has to follow it.
      if (c.error.ends_with(": ")) {
        EXPECT_GT(result.error().size(), c.error.size()) << c.name;
      }
    }
  }
}

TEST_F(DigestSynthesisTest, AFailedSynthesisIsReturnedUnchanged) {
  // A 401 is not retried, so the single request counted below is the draft's.
  provider.script(Route::digest, {status_reply(401, "no key here")});
  auto result = synthesize();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr("401"));
  EXPECT_EQ(provider.request_count(), 1u) << "no verifier after a failed draft";
}

TEST(DigestPrompts, OpeningsAndTheSkeletonsKeys) {
  const std::string_view synthesis = digest_synthesis_system_prompt();
  const std::string_view verifier = digest_verifier_system_prompt();
  EXPECT_TRUE(synthesis.starts_with("You are Tolvane's cross-meeting digest engine.\n"));
  EXPECT_TRUE(verifier.starts_with("You are Tolvane's strict cross-meeting digest verifier.\n"));
  EXPECT_EQ(test_llm::route_of_system_prompt(synthesis), Route::digest);
  EXPECT_EQ(test_llm::route_of_system_prompt(verifier), Route::digest_verify);
  // The prompts must not end in a line feed.
  for (std::string_view prompt : {synthesis, verifier}) EXPECT_FALSE(prompt.ends_with("\n"));

  // The skeleton after the closing instruction is JSON holding the seven keys in order.
  constexpr std::string_view kShapeLine = "Return only valid JSON with this exact shape:\n";
  const std::size_t shape = synthesis.find(kShapeLine);
  ASSERT_NE(shape, std::string_view::npos);
  EXPECT_THAT(std::string(synthesis.substr(0, shape)), HasSubstr("Use only the supplied material."));
  EXPECT_THAT(std::string(synthesis.substr(0, shape)), HasSubstr("\nProduce:\n"));
  // All that follows the shape line is parsed, so any text added after the skeleton makes this
  // fail.
  auto skeleton = support::json::Value::parse(synthesis.substr(shape + kShapeLine.size()));
  ASSERT_TRUE(skeleton) << skeleton.error().text();
  ASSERT_NE(skeleton->get_object(), nullptr);
  std::vector<std::string> keys;
  // Walks the members in the order they are held, so moving a key in the skeleton fails the
  // comparison just as removing one does.
  for (const support::json::Member& member : *skeleton->get_object()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "executive_summary", "themes", "decisions", "action_items",
                                            "trends", "open_items"}));

  EXPECT_THAT(std::string(verifier), HasSubstr("\nUse only the supplied source material and draft JSON.\n"));
  EXPECT_THAT(std::string(verifier), HasSubstr("\nReturn only valid JSON with the same shape as the draft.\n"));
  // The rule for doubtful items has to be the last sentence of the verifier's prompt.
  EXPECT_TRUE(verifier.ends_with("If uncertain about an item, remove it."));
}

}  // namespace
}  // namespace hesk::meeting
