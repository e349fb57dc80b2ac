// Segment texts and the cutting of one window's tokens, over the ids of a full whisper vocabulary.

#include <gtest/gtest.h>

#include "speech-engine/families/whisper/selection/window_segments.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::whisper {
namespace {

// Checks how the tokens of one decoded window become segments with text and times, token lists,
// and the number of frames to move on. A synthetic tokenizer gives each id a recognisable
// spelling, so the expected texts can be read straight from the token lists. The tests go from
// whitespace trimming, through the text of a token range, to the full cut at timestamp pairs. The
// expected numbers fix the units: one timestamp step is 20 ms or two frames, and one frame is 10
// ms.
constexpr std::int32_t kWhisperVocab = 51865;
constexpr std::int32_t kWhisperTimestampBegin = 50364;

// Ids 0-3 spell " a" to " d", id 4 is a lone space; every other id spells "<id>", so a
// timestamp or control id that leaks into a text shows up in it.
constexpr std::int32_t a = 0, b = 1, c = 2, d = 3, blank = 4;

// Step 100, for example, is id 50464 and stands for 2000 ms after the start of the window.
constexpr std::int32_t timestamp_token(std::int32_t steps) { return kWhisperTimestampBegin + steps; }

const Tokenizer& vocabulary() {
  // Built on the first call and then shared, since filling more than fifty thousand strings for
  // each case would be slow. The returned reference stays valid for later calls.
  static const Tokenizer tokenizer = [] {
    std::vector<std::string> texts = {" a", " b", " c", " d", " "};
    // A text's position in the list is its id, so the loop must start at 5, right after the
    // hand-written entries, and leave no gap.
    for (std::int32_t id = 5; id < kWhisperVocab; ++id) texts.push_back("<" + std::to_string(id) + ">");
    Tokenizer built;
    // The non-fatal check is needed here: the fatal form returns without a value, which does not
    // compile in a function that returns a tokenizer.
    EXPECT_EQ(built.load_from_tokens(std::move(texts), TokenizerSpecialIds{}), TRANSCRIBE_OK);
    return built;
  }();
  return tokenizer;
}

TEST(WhisperTrimWhitespace, OnlyTheFourAsciiSpaces) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  // A new case with a letter from a to f or a digit right after a hex escape would be read as part
  // of that escape; the string literal has to be split there.
  const Case cases[] = {
      {" \t\r\nhello world\n\r\t ", "hello world"},
      {"inner  \t spaces", "inner  \t spaces"},
      {" \n\t\r", ""},
      {"", ""},
      {"\v\fx\v", "\v\fx\v"},                            // vertical tab and form feed stay
      {"\xC2\xA0word\xC2\xA0", "\xC2\xA0word\xC2\xA0"},  // so does a no-break space
  };
  for (const Case& c : cases) EXPECT_EQ(trim_whitespace(c.text), c.trimmed) << '"' << c.text << '"';
}

TEST(WhisperSegmentText, TextTokensOfTheRange) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> tokens;
    // The range is half open: first 1 and last 2 on the tokens a, b, c select b alone.
    std::int64_t first;
    std::int64_t last;
    std::string text;
    // The defaults let most cases leave out the vocabulary limits. The last case sets 20 and 30,
    // which makes ids 20 and 25 timestamps while 19 is still text.
    std::int32_t timestamp_begin = kWhisperTimestampBegin;
    std::int32_t n_vocab = kWhisperVocab;
  };
  // Trimming applies to the joined text and not to each token: " a" and " b" join to " a b" and
  // end as "a b", with the inner space kept.
  const Case cases[] = {
      {"timestamps dropped, text trimmed", {timestamp_token(0), a, b, timestamp_token(100)}, 0, 4, "a b"},
      {"part of the tokens", {a, b, c}, 1, 2, "b"},
      {"empty range", {a, b}, 1, 1, ""},
      {"reversed range", {a, b}, 2, 0, ""},
      {"only timestamps", {timestamp_token(0), timestamp_token(7)}, 0, 2, ""},
      {"only white space", {blank, blank}, 0, 2, ""},
      {"the last text id stays, end-of-text and control ids go", {50256, 50257, 50363, a}, 0, 4, "<50256> a"},
      {"negative ids go", {-1, a}, 0, 2, "a"},
      {"a range past the tokens is cut", {a, b}, -3, 99, "a b"},
      {"small vocabulary: its timestamps are no text", {20, a, 25, b, 19}, 0, 5, "a b<19>", 20, 30},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(segment_text(c.tokens, c.first, c.last, c.timestamp_begin, c.n_vocab, vocabulary()), c.text) << c.name;
  }
}

// Times are absolute, with the window offset included: step 50 in a window at 30000 ms gives
// 31000.
struct ExpectedSegment {
  std::string text;
  std::int64_t t0_ms;
  std::int64_t t1_ms;
};

TEST(WhisperBuildSegments, CutsAtTimestampPairs) {
  using Tokens = std::vector<std::int32_t>;
  struct Case {
    const char* name;
    Tokens tokens;
    std::int64_t offset_ms;
    std::int32_t window_frames;
    bool want_ts;
    std::vector<ExpectedSegment> segments;
    // Token lists and segments need not match one to one. A slice with only white space keeps its
    // list but yields no segment, and with timestamps switched off there are lists and no
    // segments.
    std::vector<Tokens> token_lists;
    // Counted in frames from the start of this window. When the tokens end on a pair, or text
    // follows the last pair, it is twice the step of that pair's first timestamp; otherwise it is
    // the whole window.
    std::int32_t advance_frames;
  };
  // In the second case the cut falls between the two timestamps of step 50, so each slice has its
  // own start and end. The last slice keeps both timestamps of step 100, the trailing c is left
  // out, and the advance is 100 * 2 = 200 frames. In the case with the raised end, step 150 starts
  // at 3000 ms and step 100 would end at 2000 ms, so the segment becomes 3000 to 3000.
  const Case cases[] = {
      {"a single closing timestamp keeps the whole window",
       {timestamp_token(0), a, b, timestamp_token(100), timestamp_token(100), c, d, timestamp_token(200)},
       0,
       3000,
       true,
       {{"a b", 0, 2000}, {"c d", 2000, 4000}},
       {{timestamp_token(0), a, b, timestamp_token(100)}, {timestamp_token(100), c, d, timestamp_token(200)}},
       3000},
      {"text after the last pair is left for the next window",
       {timestamp_token(0), a, timestamp_token(50), timestamp_token(50), b, timestamp_token(100), timestamp_token(100),
        c},
       30000,
       3000,
       true,
       {{"a", 30000, 31000}, {"b", 31000, 32000}},
       {{timestamp_token(0), a, timestamp_token(50)},
        {timestamp_token(50), b, timestamp_token(100), timestamp_token(100)}},
       200},
      {"a pair of two times: the first ends a segment, the second starts the next",
       {timestamp_token(0), a, timestamp_token(50), timestamp_token(60), b, timestamp_token(100)},
       0,
       3000,
       true,
       {{"a", 0, 1000}, {"b", 1200, 2000}},
       {{timestamp_token(0), a, timestamp_token(50)}, {timestamp_token(60), b, timestamp_token(100)}},
       3000},
      {"the last pair of two times: its first time ends the segment and the window",
       {timestamp_token(0), a, timestamp_token(50), timestamp_token(60), b},
       0,
       3000,
       true,
       {{"a", 0, 1000}},
       {{timestamp_token(0), a, timestamp_token(50), timestamp_token(60)}},
       100},
      {"a window ending on a pair moves to that pair",
       {timestamp_token(0), a, timestamp_token(50), timestamp_token(50)},
       0,
       3000,
       true,
       {{"a", 0, 1000}},
       {{timestamp_token(0), a, timestamp_token(50), timestamp_token(50)}},
       100},
      {"text without timestamps runs to the end of the window",
       {a, b},
       5000,
       3000,
       true,
       {{"a b", 5000, 35000}},
       {{a, b}},
       3000},
      {"without a pair the last timestamp ends the segment",
       {timestamp_token(0), a, timestamp_token(125)},
       0,
       3000,
       true,
       {{"a", 0, 2500}},
       {{timestamp_token(0), a, timestamp_token(125)}},
       3000},
      {"the opening 0.00 alone does not end it",
       {timestamp_token(0), a, b},
       30000,
       1000,
       true,
       {{"a b", 30000, 40000}},
       {{timestamp_token(0), a, b}},
       1000},
      {"a slice without text gives no segment but keeps its tokens",
       {timestamp_token(0), blank, timestamp_token(50), timestamp_token(50), a, timestamp_token(100)},
       0,
       3000,
       true,
       {{"a", 1000, 2000}},
       {{timestamp_token(0), blank, timestamp_token(50)}, {timestamp_token(50), a, timestamp_token(100)}},
       3000},
      {"a slice that does not open with a timestamp is dropped",
       {a, timestamp_token(50), timestamp_token(50), b, timestamp_token(100)},
       0,
       3000,
       true,
       {{"b", 1000, 2000}},
       {{timestamp_token(50), b, timestamp_token(100)}},
       3000},
      {"an end before the start is raised to the start",
       {timestamp_token(150), a, timestamp_token(100), timestamp_token(100), b, timestamp_token(200)},
       0,
       3000,
       true,
       {{"a", 3000, 3000}, {"b", 2000, 4000}},
       {{timestamp_token(150), a, timestamp_token(100)}, {timestamp_token(100), b, timestamp_token(200)}},
       3000},
      {"without timestamps only token lists and the advance",
       {timestamp_token(0), a, timestamp_token(50), timestamp_token(50), b, timestamp_token(100), timestamp_token(100),
        c},
       0,
       3000,
       false,
       {},
       {{timestamp_token(0), a, timestamp_token(50)},
        {timestamp_token(50), b, timestamp_token(100), timestamp_token(100)}},
       200},
      {"without timestamps and without pairs", {a, b}, 0, 3000, false, {}, {{a, b}}, 3000},
      {"an empty window", {}, 0, 3000, true, {}, {}, 3000},
  };
  for (const Case& c : cases) {
    const WhisperWindowSegments cut = build_segments(c.tokens, vocabulary(), c.offset_ms, c.window_frames, c.want_ts,
                                                     kWhisperTimestampBegin, kWhisperVocab);
    // Fatal on a mismatch, because the loop below indexes the result by the expected count.
    ASSERT_EQ(cut.segments.size(), c.segments.size()) << c.name;
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
      const transcribe_segment& got = cut.segments[i];
      EXPECT_EQ(got.text, c.segments[i].text) << c.name << " segment " << i;
      EXPECT_EQ(got.t0_ms, c.segments[i].t0_ms) << c.name << " segment " << i;
      EXPECT_EQ(got.t1_ms, c.segments[i].t1_ms) << c.name << " segment " << i;
      // The bitwise or is zero only when all four fields are zero, so one check covers the word
      // and token ranges.
      EXPECT_EQ(got.word_begin | got.n_words | got.token_begin | got.n_tokens, 0) << c.name << " segment " << i;
    }
    // Compares the lists id by id, so a cut that is off by one timestamp fails even where the
    // segment texts agree.
    EXPECT_EQ(cut.token_lists, c.token_lists) << c.name;
    EXPECT_EQ(cut.advance_frames, c.advance_frames) << c.name;
  }
}

}  // namespace
}  // namespace transcribe::whisper
