/*
 * Feeds JSON text to the parser and compares its result as one rendered line, so a case shows
 * segments, times and probabilities together. Small builders wrap a token or a token list in the
 * least document that parses, which lets a case vary one detail. The tests go from a full
 * document, through dropped tokens and dropped segments, to input that must be refused as a whole.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/whisper_json/whisper_words.h"

namespace hesk::core {
namespace {

// "segment start-end: word start-end@prob ..." per segment, joined by " | ".
std::string render(const std::vector<WjSegmentWords>& segments) {
  // An empty list renders as an empty string, so an expected value of "" means that no segment was
  // kept, not that a segment had no words.
  std::string out;
  for (const WjSegmentWords& s : segments) {
    if (!out.empty()) out += " | ";
    out += fmt::format("{}-{}:", s.start_ms, s.end_ms);
    // fmt writes a float in its shortest form, so a probability of 1 shows as "@1" and 0.75 as
    // "@0.75".
    for (const WjWord& w : s.words) out += fmt::format(" {}-{}@{}", w.start_ms, w.end_ms, w.prob);
  }
  return out;
}

// Both arguments are pasted in as raw JSON: the text brings its own quotes, which lets a case pass
// null, and the rest must start with its own comma. Doubled braces are fmt's escape for a single
// one.
std::string token(const char* text, const char* rest = R"(,"p":0.5,"offsets":{"from":1,"to":2})") {
  return fmt::format(R"({{"text":{}{}}})", text, rest);
}

// The single segment runs from 0 to 9, hence the "0-9:" before the words in the expected values.
std::string doc_with_tokens(const std::string& tokens) {
  return fmt::format(R"({{"transcription":[{{"offsets":{{"from":0,"to":9}},"tokens":[{}]}}]}})", tokens);
}

TEST(WhisperJsonWords, ReadsWhatTheToolWrites) {
  // The shape of a real run: extra keys at every level, timestamps as text, token ids.
  const std::string full = R"({
    "systeminfo": "AVX = 1", "model": {"type": "base"}, "params": {"language": "en"},
    "result": {"language": "en"},
    "transcription": [
      {"timestamps": {"from": "00:00:00,000", "to": "00:00:02,000"},
       "offsets": {"from": 0, "to": 2000}, "text": " Hello world",
       "tokens": [
         {"text": "[_BEG_]", "timestamps": {}, "offsets": {"from": 0, "to": 0}, "id": 50364, "p": 0.9, "t_dtw": -1},
         {"text": " Hello", "offsets": {"from": 0, "to": 900}, "id": 2425, "p": 0.75, "t_dtw": -1},
         {"text": " world", "offsets": {"from": 900, "to": 2000}, "id": 1002, "p": 1},
         {"text": "[_TT_100]", "offsets": {"from": 2000, "to": 2000}, "p": 0.2}
       ]},
      {"offsets": {"from": 2000, "to": 1500},
       "tokens": [{"text": "again", "offsets": {"from": 2100, "to": 2050}, "p": 0.25}]}
    ]
  })";
  // The two "[_" tokens are gone. In the second segment both ends lie before their starts and are
  // raised to them: 1500 becomes 2000 for the segment and 2050 becomes 2100 for its word.
  EXPECT_EQ(render(parse_whisper_json_words(full)), "0-2000: 0-900@0.75 900-2000@1 | 2000-2000: 2100-2100@0.25");
}

TEST(WhisperJsonWords, KeepsOnlyTimedScoredRealTokens) {
  struct Case {
    const char* name;
    std::string tokens;
    std::string expected;
  };
  // Each dropped token is the only one in its segment, so the segment goes with it and nothing is
  // rendered. The positional token lists its values in the order text, probability, offsets.
  const Case cases[] = {
      {"plain word", token(R"("hi")"), "0-9: 1-2@0.5"},
      {"segment-begin token", token(R"("[_BEG_]")"), ""},
      {"bracket token after spaces", token(R"("  [_TT_50]")"), ""},
      {"control token", token(R"("<|endoftext|>")"), ""},
      {"control token with spaces", token(R"(" <|en|> ")"), ""},
      {"unclosed control token is a word", token(R"("<|en")"), "0-9: 1-2@0.5"},
      {"blank-audio marker is a word", token(R"("[BLANK_AUDIO]")"), "0-9: 1-2@0.5"},
      {"spaces only", token(R"("   ")"), ""},
      {"no probability", token(R"("hi")", R"(,"offsets":{"from":1,"to":2})"), ""},
      {"null probability", token(R"("hi")", R"(,"p":null,"offsets":{"from":1,"to":2})"), ""},
      {"no timing", token(R"("hi")", R"(,"p":0.5)"), ""},
      {"end before start", token(R"("hi")", R"(,"p":0.5,"offsets":{"from":7,"to":3})"), "0-9: 7-7@0.5"},
      {"integer probability", token(R"("hi")", R"(,"p":1,"offsets":{"from":1,"to":2})"), "0-9: 1-2@1"},
      {"tokens not merged", token(R"("a")") + "," + token(R"("b")"), "0-9: 1-2@0.5 1-2@0.5"},
      {"positional token", R"(["hi",0.25,[3,4]])", "0-9: 3-4@0.25"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(parse_whisper_json_words(doc_with_tokens(c.tokens))), c.expected) << c.name;
  }
}

TEST(WhisperJsonWords, SegmentsWithoutWordsOrOffsetsAreLeftOut) {
  struct Case {
    const char* name;
    std::string json;
    std::string expected;
  };
  const std::string word = token(R"("w")");
  // A good word does not save a segment that has no offsets of its own. In the positional document
  // the outer brackets are, from outside in, the document, its transcription list and one segment,
  // which holds its offsets and then its tokens.
  const Case cases[] = {
      {"empty transcription", R"({"transcription":[]})", ""},
      {"segment without offsets", R"({"transcription":[{"tokens":[)" + word + "]}]}", ""},
      {"segment with null offsets", R"({"transcription":[{"offsets":null,"tokens":[)" + word + "]}]}", ""},
      {"segment without tokens", R"({"transcription":[{"offsets":{"from":0,"to":1}}]})", ""},
      {"dropped segment does not shift the rest",
       R"({"transcription":[{"offsets":{"from":0,"to":1},"tokens":[]},)"
       R"({"offsets":{"from":5,"to":6},"tokens":[)" +
           word + "]}]}",
       "5-6: 1-2@0.5"},
      {"positional document", R"([[[[0,9],[["x",0.5,[1,2]]]]]])", "0-9: 1-2@0.5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(parse_whisper_json_words(c.json)), c.expected) << c.name;
  }
}

TEST(WhisperJsonWords, BrokenInputGivesNothing) {
  const std::string good = doc_with_tokens(token(R"("w")"));
  // Shows first that the base document parses, so the case that adds a stray "x" to it can fail
  // only because of that character.
  ASSERT_FALSE(parse_whisper_json_words(good).empty());
  struct Case {
    const char* name;
    std::string json;
  };
  // The fractional offset sits beside a good token to show that one bad value discards the whole
  // result, not just its token. 18446744073709551616 is 2^64, one more than an unsigned 64-bit
  // integer holds. Null text is refused here, although a null probability merely drops its token.
  const Case cases[] = {
      {"empty text", ""},
      {"null", "null"},
      {"empty array", "[]"},
      {"number root", "5"},
      {"missing transcription", R"({"result":{}})"},
      {"null transcription", R"({"transcription":null})"},
      {"stray character after the document", good + "x"},
      {"fractional offset in one token",
       doc_with_tokens(token(R"("w")") + "," + token(R"("v")", R"(,"p":0.5,"offsets":{"from":12.5,"to":13})"))},
      {"negative offset", doc_with_tokens(token(R"("w")", R"(,"p":0.5,"offsets":{"from":-1,"to":2})"))},
      {"offset beyond 64 bits",
       doc_with_tokens(token(R"("w")", R"(,"p":0.5,"offsets":{"from":18446744073709551616,"to":2})"))},
      {"offset missing its end", doc_with_tokens(token(R"("w")", R"(,"p":0.5,"offsets":{"from":1})"))},
      {"null token text", doc_with_tokens(token("null"))},
      {"probability as text", doc_with_tokens(token(R"("w")", R"(,"p":"0.5","offsets":{"from":1,"to":2})"))},
      {"duplicate key", doc_with_tokens(token(R"("w")", R"(,"p":0.5,"p":0.6,"offsets":{"from":1,"to":2})"))},
      {"short positional token", doc_with_tokens(R"(["w",0.5])")},
      {"short positional offsets", doc_with_tokens(R"(["w",0.5,[1]])")},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(parse_whisper_json_words(c.json).empty()) << c.name;
  }
}

}  // namespace
}  // namespace hesk::core
