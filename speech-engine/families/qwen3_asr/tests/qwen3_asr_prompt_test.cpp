// The chat prompt around the audio, the language hint and the reading of the generated text.
#include "speech-engine/families/qwen3_asr/qwen3_asr_prompt.h"
#include "speech-engine/families/qwen3_asr/tests/qwen3_asr_fixture.h"

#include <gtest/gtest.h>

namespace qwen3_asr_test {
namespace {

using namespace transcribe::qwen3_asr;
using test_qwen3_asr::TinyQwen3Asr;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

// Loads a fresh tiny model for each test that uses the fixture. tiny_ keeps the data the file was
// written from, so the expected ids come from id() and not from the tokenizer being tested.
class Qwen3AsrPrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    tiny_ = test_qwen3_asr::make_tiny_qwen3_asr(test_qwen3_asr::Geometry{});
    model_ = load_ok(dir_, tiny_);
    // A fatal failure in SetUp keeps gtest from running the test body, so qwen() is not reached
    // with a null model_.
    ASSERT_NE(model_, nullptr);
  }
  const QwenAsrModel& qwen() { return as_qwen(model_.get()); }
  std::int32_t id(const std::string& text) const { return tiny_.id(text); }

  // Members are destroyed in reverse order, so model_ is released before the directory its file
  // was loaded from.
  TempDir dir_;
  TinyQwen3Asr tiny_;
  ModelPtr model_;
};

TEST_F(Qwen3AsrPrompt, LayoutFramesTheAudioWithAndWithoutAHint) {
  const std::int32_t start = id("<|im_start|>"), end = id("<|im_end|>"), nl = id(test_qwen3_asr::kNewline);
  const std::int32_t a0 = id(test_qwen3_asr::kAudioStart), a1 = id(test_qwen3_asr::kAudioEnd);
  const std::int32_t pad = id(test_qwen3_asr::kAudioPad);
  // Nine tokens come before the audio, among them a system turn with no content, so the first pad
  // lands at index 9.
  const std::vector<std::int32_t> head{start, id("system"), nl, end, nl, start, id("user"), nl, a0};
  const std::vector<std::int32_t> tail{a1, end, nl, start, id("assistant"), nl};
  struct Case {
    const char* name;
    std::int32_t t_enc;
    std::vector<std::int32_t> hint;
  };
  const Case cases[] = {{"one audio token", 1, {}}, {"three audio tokens", 3, {}}, {"with a hint", 2, {7, 8, 9}}};
  for (const Case& c : cases) {
    std::vector<std::int32_t> expected = head;
    expected.insert(expected.end(), static_cast<std::size_t>(c.t_enc), pad);
    expected.insert(expected.end(), tail.begin(), tail.end());
    expected.insert(expected.end(), c.hint.begin(), c.hint.end());
    std::vector<std::int64_t> expected_positions;
    // Positions are indices into the whole prompt: three audio tokens give 9, 10 and 11. The hint
    // goes after the tail and so does not move them.
    for (std::int32_t t = 0; t < c.t_enc; ++t) expected_positions.push_back(9 + t);
    // Both outputs start with a stray 42. build_prompt has to replace old contents, since
    // appending to them would fail the comparisons.
    std::vector<std::int32_t> tokens{42};
    std::vector<std::int64_t> positions{42};
    build_prompt(qwen().hparams, qwen().chat, c.t_enc, c.hint.empty() ? nullptr : &c.hint, tokens, positions);
    EXPECT_EQ(tokens, expected) << c.name;
    EXPECT_EQ(positions, expected_positions) << c.name;
    // The 15 is nine head tokens plus six tail tokens, so the hinted case comes to 2 + 15 + 3 =
    // 20.
    EXPECT_EQ(tokens.size(), static_cast<std::size_t>(c.t_enc + 15) + c.hint.size()) << c.name;
  }
}

TEST_F(Qwen3AsrPrompt, HintRendersTheLanguageNameAndTheMarker) {
  std::vector<std::int32_t> tokens;
  ASSERT_EQ(language_hint(qwen().tokenizer_, "de", tokens), TRANSCRIBE_OK);
  // The space belongs to the name's token, so the name is looked up in its byte-level spelling
  // with the space in front. The marker closes the hint, which leaves the transcript as the next
  // thing to generate.
  EXPECT_EQ(tokens, (std::vector<std::int32_t>{id("language"), id(test_whisper::byte_level(" German")),
                                               id(test_qwen3_asr::kAsrText)}));
  struct Case {
    const char* code;
    transcribe_status status;
    const char* message;
  };
  // An empty code is a bad argument, while a code without a name is an unsupported language. Case
  // matters: "de" succeeds above and "DE" is refused. A null message means the log is not checked.
  const Case cases[] = {
      {"", TRANSCRIBE_ERR_INVALID_ARGUMENT, nullptr},
      {"DE", TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "qwen3_asr: no canonical publisher name for language=\"DE\""},
      {"xx", TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "qwen3_asr: no canonical publisher name for language=\"xx\""},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(language_hint(qwen().tokenizer_, c.code, tokens), c.status) << c.code;
    if (c.message != nullptr) {
      EXPECT_TRUE(log.has(3, c.message)) << c.code << "\n" << log.joined();
    }
  }
}

TEST_F(Qwen3AsrPrompt, HintNeedsAnEncoderAndTheMarkerToken) {
  struct Case {
    const char* name;
    std::function<void(test_qwen3_asr::GgufKeys&)> edit;
    const char* message;
  };
  const Case cases[] = {
      {"no merges", [](test_qwen3_asr::GgufKeys& k) { k.erase("tokenizer.ggml.merges"); },
       "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint"},
      {"no marker",
       [&](test_qwen3_asr::GgufKeys& k) {
         // The edit works on a copy and overwrites the marker's entry in place. The token count
         // and the other ids stay as they were, and only the lookup by text fails.
         std::vector<std::string> tokens = tiny_.tokenizer.tokens;
         tokens[static_cast<std::size_t>(id(test_qwen3_asr::kAsrText))] = "<|renamed|>";
         k.set("tokenizer.ggml.tokens", tokens);
       },
       "qwen3_asr: tokenizer vocab missing <asr_text> special token"},
  };
  for (const Case& c : cases) {
    test_qwen3_asr::GgufKeys keys = test_qwen3_asr::qwen3_asr_gguf_keys(tiny_);
    c.edit(keys);
    TempDir dir;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr model = load(dir, tiny_, status, &keys);
    // Both edited files still load. The gap shows up when a hint is asked for, and it is then
    // reported with the load error code although the model is already in memory.
    ASSERT_EQ(status, TRANSCRIBE_OK) << c.name;
    LogCapture log;
    std::vector<std::int32_t> tokens;
    EXPECT_EQ(language_hint(*model->tokenizer(), "de", tokens), TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
  }
}

TEST(Qwen3AsrOutput, TextAfterTheMarkerAndTheLanguageBeforeIt) {
  struct Case {
    const char* name;
    std::string decoded;
    bool hinted;
    std::string text;
    std::string language;
  };
  // The text is what follows the first marker, with its blanks kept, or the whole string when
  // there is no marker. The language is read from what stands before the marker: trailing blanks
  // are dropped, and the name must match the table in exact case. A name that is not found costs
  // the language but not the text. In a hinted run the language stays empty even if a header was
  // generated.
  const Case cases[] = {
      {"language and marker", "language German<asr_text>Guten Morgen", false, "Guten Morgen", "de"},
      {"leading space kept", "language English<asr_text> hello", false, " hello", "en"},
      {"trailing blanks of the name", "language German \t\n<asr_text>x", false, "x", "de"},
      {"name outside the table", "language Klingon<asr_text>Qapla", false, "Qapla", ""},
      {"name in another case", "language german<asr_text>x", false, "x", ""},
      {"header after the marker", "<asr_text>language German", false, "language German", ""},
      {"hinted run reads no language", "language German<asr_text>Guten", true, "Guten", ""},
      {"no marker", "Guten Morgen", false, "Guten Morgen", ""},
      {"marker alone", "<asr_text>", false, "", ""},
      {"shorter than the marker", "<asr_te", false, "<asr_te", ""},
      {"first marker counts", "<asr_text>a<asr_text>b", false, "a<asr_text>b", ""},
  };
  for (const Case& c : cases) {
    const ParsedOutput out = parse_text(c.decoded, c.hinted);
    EXPECT_EQ(out.text, c.text) << c.name;
    EXPECT_EQ(out.language, c.language) << c.name;
  }
}

}  // namespace
}  // namespace qwen3_asr_test
