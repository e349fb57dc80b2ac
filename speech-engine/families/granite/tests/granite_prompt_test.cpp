// The prompt (variant instructions, translation and timestamp instructions, chat-role and plain
// forms), the language-name table and the word-timestamp split.
#include "speech-engine/families/granite/granite_prompt.h"
#include "speech-engine/core/testing/engine_test_support.h"
#include "speech-engine/families/granite/tests/granite_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace granite_test {
namespace {

using transcribe::granite::build_prompt;
using transcribe::granite::language_name;
using transcribe::granite::parse_word_timestamps;

// A row with a null name is a text that must be refused. Codes of two or three letters and English
// names are accepted whatever their case, but the German word "Deutsch" is not, and "zh-CN" gives
// Mandarin while "zh-tw" gives nothing.
TEST(GraniteLanguageNames, AcceptedTextsInAnyCase) {
  const struct {
    const char* text;
    const char* name;
  } rows[] = {{"de", "German"},        {"GER", "German"},  {"Deutsch", nullptr},  {"fre", "French"},
              {"french", "French"},    {"spa", "Spanish"}, {"es", "Spanish"},     {"por", "Portuguese"},
              {"jpn", "Japanese"},     {"ita", "Italian"}, {"zh-CN", "Mandarin"}, {"cmn", "Mandarin"},
              {"Chinese", "Mandarin"}, {"eng", "English"}, {"EN", "English"},     {"", nullptr},
              {"zh-tw", nullptr}};
  for (const auto& row : rows) {
    const char* got = language_name(row.text);
    if (row.name == nullptr) {
      EXPECT_EQ(got, nullptr) << row.text;
    } else {
      // ASSERT ends the whole test at the first accepted text that comes back null, so the string
      // comparison below has a real name to compare.
      ASSERT_NE(got, nullptr) << row.text;
      EXPECT_STREQ(got, row.name) << row.text;
    }
  }
  // A null pointer is a case apart from the empty string in the rows; both must give null.
  EXPECT_EQ(language_name(nullptr), nullptr);
}

class GranitePrompt : public ::testing::Test {
 protected:
  // The decoded text of the prompt, the audio gap shown as "|".
  std::string prompt_text(const std::string& variant, const transcribe_run_params* params, bool chat,
                          transcribe_status* status = nullptr) {
    // The model is built and loaded anew on each call because the variant and the chat template
    // are keys of the model file, read at load time.
    test_granite::TinyGranite model = test_granite::make_tiny_granite(test_granite::Geometry{});
    test_granite::GgufKeys keys = test_granite::granite_gguf_keys(model, variant);
    // The replacement template has no role markers, and a model loaded with it gets the plain
    // USER/ASSISTANT form. With chat true the fixture's own template stays in place.
    if (!chat) keys.set("tokenizer.chat_template", std::string("{{ messages }}"));
    ModelPtr loaded = load_ok(dir_, model, &keys);
    // A failed load returns a marker text that matches no expected prompt, and leaves status as
    // the caller set it.
    if (!loaded) return "<no model>";
    const transcribe::granite::GraniteModel& m = as_granite(loaded.get());
    std::vector<std::int32_t> prefix, suffix;
    const transcribe_status s = build_prompt(m, params, prefix, suffix);
    // The status is handed out only on request, and the text is decoded even after a refusal, from
    // whatever the two token lists then hold.
    if (status != nullptr) *status = s;
    return m.tokenizer_.decode(prefix.data(), static_cast<std::int32_t>(prefix.size())) + "|" +
           m.tokenizer_.decode(suffix.data(), static_cast<std::int32_t>(suffix.size()));
  }
  static std::string visible(std::string s) {
    // Byte-level stand-ins of space and line feed back to the raw bytes.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"\xC4\xA0", " "}, {"\xC4\x8A", "\n"}}) {
      // The search goes on from the place just replaced. The one-byte replacement cannot contain
      // the two-byte pattern, so the loop ends.
      for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at))
        s.replace(at, from.size(), to);
    }
    return s;
  }
  transcribe::testing::TempDir dir_;
};

// An empty variant and "granite-speech" share the default instruction. "granite-speech-4.1-2b" is
// itself the start of "granite-speech-4.1-2b-plus", yet the two need different texts, so a match
// on the beginning of the name alone would mix them up. The leading space of the plus text is part
// of the expected prompt.
TEST_F(GranitePrompt, PlainFormByVariant) {
  const struct {
    const char* variant;
    const char* instruction;
  } rows[] = {{"", "can you transcribe the speech into a written format?"},
              {"granite-speech", "can you transcribe the speech into a written format?"},
              {"granite-speech-4.1-2b", "transcribe the speech with proper punctuation and capitalization."},
              {"granite-speech-4.1-2b-plus", " can you transcribe the speech into a written format?"}};
  for (const auto& row : rows) {
    EXPECT_EQ(visible(prompt_text(row.variant, nullptr, false)),
              std::string("USER: |") + row.instruction + "\n ASSISTANT:")
        << row.variant;
  }
}

// In the chat form the audio gap comes first in the user turn and the instruction follows it. The
// system text depends on the variant, so the plus variant is compared in full and the default one
// by its own sentence.
TEST_F(GranitePrompt, ChatFormCarriesSystemTextAndRoles) {
  const std::string plus = visible(prompt_text("granite-speech-4.1-2b-plus", nullptr, true));
  EXPECT_EQ(plus,
            "<|start_of_role|>system<|end_of_role|>Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, "
            "2024.\nYou are Granite, developed by IBM. You are a helpful AI assistant<|end_of_text|>\n"
            "<|start_of_role|>user<|end_of_role|>| can you transcribe the speech into a written format?"
            "<|end_of_text|>\n<|start_of_role|>assistant<|end_of_role|>");
  const std::string other = visible(prompt_text("", nullptr, true));
  EXPECT_NE(other.find("You are a helpful assistant. Please ensure responses are professional, accurate, and safe."),
            std::string::npos);
}

// The target "DE" must reach the prompt as "German", the name the language table gives for it, and
// not as the code the caller passed.
TEST_F(GranitePrompt, TranslationAndTimestampInstructions) {
  transcribe_run_params params = default_run_params();
  params.task = TRANSCRIBE_TASK_TRANSLATE;
  params.target_language = "DE";
  params.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;  // the translation wins
  EXPECT_EQ(visible(prompt_text("", &params, false)), "USER: |can you translate the speech into German?\n ASSISTANT:");

  // A fresh set of parameters, so that the translate task and its target do not carry over. The
  // timestamp instruction then takes the place of the variant's own text about punctuation.
  params = default_run_params();
  params.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  EXPECT_EQ(visible(prompt_text("granite-speech-4.1-2b", &params, false)),
            "USER: | Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in "
            "centiseconds, e.g. hello [T:45] world [T:82]\n ASSISTANT:");
}

// Both refusals return the same status, so the log message is what tells a missing target from one
// the language table does not accept.
TEST_F(GranitePrompt, TranslationWithoutUsableTargetIsRefused) {
  transcribe::testing::LogCapture log;
  transcribe_run_params params = default_run_params();
  params.task = TRANSCRIBE_TASK_TRANSLATE;
  // Starting from OK means the first check can pass only if build_prompt itself reported the
  // refusal.
  transcribe_status status = TRANSCRIBE_OK;
  prompt_text("", &params, false, &status);
  EXPECT_EQ(status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(3, "granite: translate task requires --target-language"));
  params.target_language = "Deutsch";
  prompt_text("", &params, false, &status);
  EXPECT_EQ(status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(3, "granite: target_language 'Deutsch' is not advertised"));
}

struct WordCase {
  const char* name;
  const char* transcript;
  std::int64_t duration;
  // Text, start and end of each expected word, in milliseconds like the duration above.
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> words;
  const char* text;
};

TEST(GraniteWordTimestamps, SplitsTaggedTranscripts) {
  // Tags count centiseconds and each word starts where the one before ended: [T:45] and [T:82]
  // give 0 to 450 and 450 to 820 ms. A smaller value after a larger one means the counter wrapped
  // at 1000, so 30 after 950 is 1030, or 10300 ms. An untagged tail ends at the duration, but not
  // before its own start: "y" starts at 120 in 50 ms of audio and ends at 120. A dropped
  // underscore still moves the start of the next word to 100.
  const WordCase cases[] = {
      {"two tagged words", "hello [T:45] world [T:82]", 2000, {{"hello", 0, 450}, {"world", 450, 820}}, "hello world"},
      {"counter restarts",
       "one [T:950] two [T:30] three",
       12000,
       {{"one", 0, 9500}, {"two", 9500, 10300}, {"three", 10300, 12000}},
       "one two three"},
      {"no digits is no tag", "a [T:] b", 1000, {{"a [T:] b", 0, 1000}}, "a [T:] b"},
      {"spaces inside the tag", "x [T:  12 ] y", 50, {{"x", 0, 120}, {"y", 120, 120}}, "x y"},
      {"underscore dropped", "_ [T:10] go [T:20]", 500, {{"go", 100, 200}}, "go"},
      {"untagged transcript", "just words", 700, {{"just words", 0, 700}}, "just words"},
      {"empty", "", 700, {}, ""},
  };
  for (const WordCase& c : cases) {
    std::vector<transcribe::transcribe_word> words;
    std::vector<transcribe::transcribe_segment> segments;
    EXPECT_EQ(parse_word_timestamps(c.transcript, c.duration, words, segments), c.text) << c.name;
    // The loop below indexes the expected list by the number of words found, so a difference in
    // size has to stop the test here.
    ASSERT_EQ(words.size(), c.words.size()) << c.name;
    for (std::size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].text, std::get<0>(c.words[i])) << c.name;
      EXPECT_EQ(words[i].t0_ms, std::get<1>(c.words[i])) << c.name;
      EXPECT_EQ(words[i].t1_ms, std::get<2>(c.words[i])) << c.name;
    }
    // No words means no segment. Otherwise a single segment runs from the first kept word to the
    // last, so in the underscore case it starts at 100 and not at 0.
    if (words.empty()) {
      EXPECT_TRUE(segments.empty()) << c.name;
    } else {
      ASSERT_EQ(segments.size(), 1u) << c.name;
      EXPECT_EQ(segments[0].t0_ms, words.front().t0_ms) << c.name;
      EXPECT_EQ(segments[0].t1_ms, words.back().t1_ms) << c.name;
      EXPECT_EQ(segments[0].n_words, static_cast<std::int32_t>(words.size())) << c.name;
      EXPECT_EQ(segments[0].text, c.text) << c.name;
    }
  }
}

// The tag has far more digits than a 64-bit integer can hold. The test fixes only the sign and the
// order of the times, not the value the tag is limited to.
TEST(GraniteWordTimestamps, HugeTagValueDoesNotOverflow) {
  std::vector<transcribe::transcribe_word> words;
  std::vector<transcribe::transcribe_segment> segments;
  parse_word_timestamps("a [T:99999999999999999999999999] b", 1000, words, segments);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_GT(words[0].t1_ms, 0);
  EXPECT_LE(words[0].t0_ms, words[0].t1_ms);
  // The untagged "b" starts where "a" ended, which may lie beyond the 1000 ms of audio, so its end
  // has to be no earlier than that start.
  EXPECT_LE(words[1].t0_ms, words[1].t1_ms);
}

}  // namespace
}  // namespace granite_test
