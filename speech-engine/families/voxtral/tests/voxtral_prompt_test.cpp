// The instruction prompts: transcription with and without a language tag, translation with the
// target's name (or its code, or English) and never the source, the language-name table, and the
// translation pairs a model advertises deciding which runs reach the prompt at all.
#include "speech-engine/families/voxtral/voxtral_prompt.h"
#include "speech-engine/families/voxtral/tests/voxtral_fixture.h"

#include "speech-engine/core/run/run_path.h"

#include <gtest/gtest.h>

namespace voxtral_test {
namespace {

using namespace transcribe::voxtral;
using test_voxtral::Geometry;
using test_voxtral::make_tiny_voxtral;
using test_voxtral::TinyVoxtral;
using transcribe::testing::TempDir;
using Tokens = std::vector<std::int32_t>;

TEST(VoxtralPrompt, LanguageNamesOfTheInstruction) {
  struct Case {
    const char* code;
    const char* name;
  };
  // Null and empty both fall back to English. A code outside the table comes back unchanged, and
  // the lookup is case sensitive, so "PT" is not turned into Portuguese.
  const Case cases[] = {{nullptr, "English"}, {"", "English"},   {"en", "English"}, {"fr", "French"},
                        {"de", "German"},     {"es", "Spanish"}, {"it", "Italian"}, {"pt", "Portuguese"},
                        {"nl", "Dutch"},      {"hi", "Hindi"},   {"ja", "ja"},      {"PT", "PT"}};
  for (const Case& c : cases) {
    // The conditional keeps a null pointer from being streamed into the failure message.
    EXPECT_EQ(language_name(c.code), c.name) << (c.code == nullptr ? "null" : c.code);
  }
  EXPECT_EQ(translate_instruction("pt"), "Translate this to Portuguese.");
}

TEST(VoxtralPrompt, PromptsOfBothTasksAgainstTheirLayout) {
  TempDir dir;
  const TinyVoxtral tiny = make_tiny_voxtral(Geometry{});
  ModelPtr model = load_ok(dir, tiny);
  const VoxtralModel& m = as_voxtral(model.get());
  const auto id = [&](const char* text) { return tiny.id(text); };
  // Encodes a piece of plain text with the model's own tokenizer and decodes it again, so an
  // expected prompt cannot be built from ids that lost part of the text. The checks are non-fatal
  // because a lambda that returns a value cannot use the ASSERT forms.
  const auto text = [&](const std::string& plain) {
    Tokens ids;
    EXPECT_EQ(m.tokenizer_.encode(plain, ids), TRANSCRIBE_OK) << plain;
    EXPECT_EQ(m.tokenizer_.decode(ids.data(), static_cast<std::int32_t>(ids.size())), plain);
    return ids;
  };
  const std::int32_t n = 5;
  const Tokens head{id(test_voxtral::kBos), id(test_voxtral::kInst), id(test_voxtral::kBeginAudio)};
  // Parentheses matter here: they make n copies of the placeholder, whereas braces would make a
  // list of two numbers.
  const Tokens audio(n, id(test_voxtral::kAudio));
  const auto join = [](std::initializer_list<Tokens> parts) {
    Tokens all;
    for (const Tokens& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const Tokens inst_end{id(test_voxtral::kInstEnd)};
  const Tokens transcribe{id(test_voxtral::kTranscribe)};
  struct Case {
    const char* name;
    transcribe_run_params params;
    Tokens suffix;
  };
  transcribe_run_params german = default_run_params();
  german.language = "de";
  transcribe_run_params empty = default_run_params();
  empty.language = "";
  // Transcription puts the optional language tag between the end of the instruction and the
  // transcribe token. Translation puts its sentence before the end of the instruction and has no
  // transcribe token. With n = 5, plain transcription is 3 + 5 + 2 = 10 tokens.
  const Case cases[] = {
      {"transcription", default_run_params(), join({inst_end, transcribe})},
      {"empty language", empty, join({inst_end, transcribe})},
      {"German transcription", german, join({inst_end, text("lang:de"), transcribe})},
      {"into Portuguese", translation("pt"), join({text("Translate this to Portuguese."), inst_end})},
      {"into Japanese", translation("ja"), join({text("Translate this to ja."), inst_end})},
      {"no target", translation(nullptr), join({text("Translate this to English."), inst_end})},
      {"source not used", translation("fr", "de"), join({text("Translate this to French."), inst_end})},
  };
  for (const Case& c : cases) {
    transcribe::causal_lm::AudioPrompt prompt;
    ASSERT_EQ(build_prompt(m, c.params, n, prompt), TRANSCRIBE_OK) << c.name;
    // The whole sequence is compared first; the lengths after it must then split that same
    // sequence into prefix, audio and suffix.
    EXPECT_EQ(prompt.tokens, join({head, audio, c.suffix})) << c.name;
    EXPECT_EQ(prompt.prefix_len, kPromptPrefix) << c.name;
    EXPECT_EQ(prompt.n_audio, n) << c.name;
    EXPECT_EQ(prompt.suffix_len, static_cast<std::int32_t>(c.suffix.size())) << c.name;
  }
}

TEST(VoxtralPrompt, AdvertisedPairsDecideWhichTranslationsRun) {
  // The rigged model produces a known greeting, so an accepted run can be checked by its text and
  // not only by its status.
  const TinyVoxtral tiny = make_tiny_voxtral(rigged(test_voxtral::greeting_rig()));
  test_voxtral::GgufKeys keys = test_voxtral::voxtral_gguf_keys(tiny);
  // The three lists act separately: a source must be among the languages, a target among the
  // target languages, and the two together among the pairs. German to French passes the first two
  // and fails only on the pair.
  keys.set("general.languages", std::vector<std::string>{"en", "de", "fr"})
      .set("stt.translation.target_languages", std::vector<std::string>{"en", "fr"})
      .set("stt.translation.pairs", std::vector<std::string>{"de>en", "en>fr"});
  TempDir dir;
  ModelPtr model = load_ok(dir, tiny, &keys);
  SessionPtr session = open_session(model.get());
  const std::vector<float> audio = test_audio(kSecond / 4);
  struct Case {
    const char* source;
    const char* target;
    transcribe_status status;
  };
  const Case cases[] = {
      {"de", "en", TRANSCRIBE_OK},
      {"en", "fr", TRANSCRIBE_OK},
      {nullptr, "fr", TRANSCRIBE_OK},  // no source: no pair to check
      {"de", "fr", TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE},
      {"fr", "en", TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE},
      {"en", "de", TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE},  // not a target language
      {"ja", "en", TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE},  // not a source language
  };
  for (const Case& c : cases) {
    // The target comes first in this call, the reverse of the order in the table.
    const transcribe_run_params params = translation(c.target, c.source);
    // The check on its own and the full run must give the same answer for the same parameters.
    EXPECT_EQ(transcribe::transcribe_validate_run_params(session.get(), params), c.status)
        << (c.source ? c.source : "-") << ">" << c.target;
    // One session serves all the cases, so a refused run must leave it able to take the next one.
    const transcribe_status run = transcribe_run(session.get(), audio.data(), kSecond / 4, &params);
    EXPECT_EQ(run, c.status) << (c.source ? c.source : "-") << ">" << c.target;
    if (run == TRANSCRIBE_OK) {
      EXPECT_STREQ(transcribe_result_text(session.get()), "Good morning");
    }
  }
}

}  // namespace
}  // namespace voxtral_test
