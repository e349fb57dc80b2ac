/*
 * Checks the reader for whisper's JSON output, which turns a document into a list of segments with
 * optional offsets and optional tokens. The first test covers accepted shapes, the second the
 * faults that reject the document, and the last shows that the ban on repeated members covers only
 * those the reader uses.
 */
#include "desktop/meeting/model/whisper_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hesk::meeting {
namespace {

using ::testing::HasSubstr;

// The four segments cover the ways an optional part can be given: with a value, as null, as an
// empty list, or left out. Members the reader has no field for, such as "systeminfo" or "id", are
// passed over.
TEST(ParseWhisperJsonOutput, ReadsSegmentsOffsetsAndTokens) {
  auto output = parse_whisper_json_output(R"({
    "systeminfo": "AVX = 1", "model": {"type": "base"},
    "transcription": [
      {"timestamps": {"from": "00:00:00,000"}, "offsets": {"from": 0, "to": 1200, "extra": 1},
       "text": " Hello there", "tokens": [{"text": "[_BEG_]", "p": 0.98, "id": 50364}, {"text": " Hello", "p": 1}]},
      {"offsets": null, "text": " again", "tokens": []},
      {"text": "", "tokens": null},
      {"text": " last", "tokens": [{"text": " last"}, {"text": " one", "p": null}]}
    ]
  })");
  ASSERT_TRUE(output) << output.error();
  const auto& segments = output->transcription;
  ASSERT_EQ(segments.size(), 4U);
  EXPECT_EQ(segments[0].offsets, (WhisperJsonOffsets{0, 1200}));
  EXPECT_EQ(segments[0].text, " Hello there");
  ASSERT_TRUE(segments[0].tokens);
  // The leading space of a token's text is kept, and a whole number is accepted for p: 1 reads as
  // 1.0.
  EXPECT_EQ(*segments[0].tokens, (std::vector<WhisperJsonToken>{{"[_BEG_]", 0.98}, {" Hello", 1.0}}));
  EXPECT_FALSE(segments[1].offsets);
  // An empty token list stays distinct from a null one: here tokens is set but empty, while in the
  // next segment it is unset.
  ASSERT_TRUE(segments[1].tokens);
  EXPECT_TRUE(segments[1].tokens->empty());
  EXPECT_FALSE(segments[2].offsets);
  EXPECT_FALSE(segments[2].tokens);
  // A missing p and a null p both read as no value, not as zero.
  EXPECT_EQ(*segments[3].tokens, (std::vector<WhisperJsonToken>{{" last", std::nullopt}, {" one", std::nullopt}}));

  // The member itself is required, but an empty list is a valid result with no segments.
  auto empty = parse_whisper_json_output(R"({"transcription": []})");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->transcription.empty());
}

TEST(ParseWhisperJsonOutput, RejectsTheWholeDocumentForAnyFault) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  // Offsets must be written as plain non-negative integers, so 1e3 fails like 1.5 and -10 do. A
  // segment given as an array is refused too: values are matched by name, not by position.
  const Case cases[] = {
      {"no transcription", R"({"result": []})", "missing field `transcription`"},
      {"null transcription", R"({"transcription": null})", "invalid type"},
      {"segment without text", R"({"transcription": [{"offsets": {"from": 0, "to": 1}}]})", "missing field `text`"},
      {"offsets without to", R"({"transcription": [{"offsets": {"from": 0}, "text": ""}]})", "missing field `to`"},
      {"from -10", R"({"transcription": [{"offsets": {"from": -10, "to": 1}, "text": ""}]})", "u64"},
      {"to 1.5", R"({"transcription": [{"offsets": {"from": 0, "to": 1.5}, "text": ""}]})", "u64"},
      {"to with exponent", R"({"transcription": [{"offsets": {"from": 0, "to": 1e3}, "text": ""}]})", "u64"},
      {"token without text", R"({"transcription": [{"text": "", "tokens": [{"p": 0.5}]}]})", "missing field `text`"},
      {"p as text", R"({"transcription": [{"text": "", "tokens": [{"text": "a", "p": "high"}]}]})", "invalid type"},
      {"segment as array", R"({"transcription": [[null, "a", null]]})", "invalid type"},
      {"trailing value", R"({"transcription": []} {"transcription": []})", "trailing"},
      {"trailing character", R"({"transcription": []}x)", "trailing"},
      {"repeated listed member", R"({"transcription": [{"text": "a", "text": "b"}]})", "duplicate field `text`"},
      {"repeated transcription", R"({"transcription": [], "transcription": []})", "duplicate field `transcription`"},
  };
  for (const Case& c : cases) {
    auto output = parse_whisper_json_output(c.text);
    // Stops at the first case that is wrongly accepted, since there would be no error text to look
    // at.
    ASSERT_FALSE(output) << c.name;
    EXPECT_THAT(output.error(), HasSubstr(c.error)) << c.name;
  }
}

TEST(ParseWhisperJsonOutput, UnlistedMembersMayRepeat) {
  // The repeats sit at all three levels, document, segment and token, and none of them is a member
  // that the reader stores.
  auto output = parse_whisper_json_output(
      R"({"params": 1, "params": 2, "transcription": [{"id": 1, "id": 2, "text": "a", "tokens": [{"text": "a", "t_dtw": 1, "t_dtw": 2}]}]})");
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->transcription.at(0).text, "a");
}

}  // namespace
}  // namespace hesk::meeting
