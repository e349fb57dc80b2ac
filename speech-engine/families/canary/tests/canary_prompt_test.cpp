// The prompts of both formats over task, languages, punctuation and the file's special tokens,
// the language and pair refusals with their messages, and the keep-special-tokens switch.
#include "speech-engine/families/canary/canary_prompt.h"
#include "speech-engine/families/canary/tests/canary_fixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace canary_test {
namespace {

using test_canary::Geometry;
using test_canary::GgufKeys;
using test_canary::make_tiny_canary;
using test_canary::TinyCanary;
using test_canary::Vocab;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

using Ids = std::vector<std::int32_t>;

// Starts from the default run parameters, so fields not named here keep their defaults. The
// language strings are kept as plain pointers; the callers pass literals, which outlive each run.
// A null target means that none was asked for. In the cases below pnc 1 gives the nopnc token,
// while 0 and 2 give the pnc token.
transcribe_run_params params_for(std::int32_t task, const char* source, const char* target, std::int32_t pnc) {
  transcribe_run_params p = default_run_params();
  p.task = task;
  p.language = source;
  p.target_language = target;
  p.pnc = pnc;
  return p;
}

TEST(CanaryPrompt, BothFormatsOverTaskLanguagesAndPunctuation) {
  constexpr std::int32_t kAsr = TRANSCRIBE_TASK_TRANSCRIBE;
  constexpr std::int32_t kTranslate = TRANSCRIBE_TASK_TRANSLATE;
  struct Case {
    const char* name;
    std::string format;
    bool single_sp;
    // Edits the GGUF keys before the file is written, so an erased key is one the loaded model
    // never had.
    std::function<void(GgufKeys&)> mutate;  // may be empty
    // When true, run_request gets a null pointer and the params field below is ignored.
    bool no_params;
    transcribe_run_params params;
    // An empty list means that no prompt can be built, which build_prompt reports by returning no
    // ids instead of a status.
    Ids expected;
  };
  // Nine ids in a fixed order. The language appears twice, first as source and then as target, and
  // a transcription repeats the source in both places.
  const Ids canary2_en = {Vocab::start_of_context,
                          Vocab::start_of_transcript,
                          Vocab::emotion,
                          Vocab::en,
                          Vocab::en,
                          Vocab::pnc,
                          Vocab::noitn,
                          Vocab::notimestamp,
                          Vocab::nodiarize};
  // With single_sp the word-start piece goes in front, so this prompt has ten ids instead of nine.
  Ids with_space = canary2_en;
  with_space.insert(with_space.begin(), Vocab::space);
  // The canary2 prompt has no task token: en to de differs from en to en only in the fifth id. The
  // canary prompt has five ids: start, source, task, target, punctuation. A translation with a
  // null target repeats the source, and one whose translate id is absent falls back to the
  // transcribe token while keeping de as target. With both task ids absent, or with nopnc absent
  // when punctuation is off, the result is empty.
  const Case cases[] = {
      {"canary2 without params", "canary2", false, {}, true, {}, canary2_en},
      {"canary2 with a leading piece", "canary2", true, {}, true, {}, with_space},
      {"canary2 translation",
       "canary2",
       false,
       {},
       false,
       params_for(kTranslate, "en", "de", 0),
       {Vocab::start_of_context, Vocab::start_of_transcript, Vocab::emotion, Vocab::en, Vocab::de, Vocab::pnc,
        Vocab::noitn, Vocab::notimestamp, Vocab::nodiarize}},
      {"canary2 punctuation off",
       "canary2",
       false,
       {},
       false,
       params_for(kAsr, "fr", nullptr, 1),
       {Vocab::start_of_context, Vocab::start_of_transcript, Vocab::emotion, Vocab::fr, Vocab::fr, Vocab::nopnc,
        Vocab::noitn, Vocab::notimestamp, Vocab::nodiarize}},
      {"canary2 punctuation asked on",
       "canary2",
       false,
       {},
       false,
       params_for(kAsr, "fr", nullptr, 2),
       {Vocab::start_of_context, Vocab::start_of_transcript, Vocab::emotion, Vocab::fr, Vocab::fr, Vocab::pnc,
        Vocab::noitn, Vocab::notimestamp, Vocab::nodiarize}},
      {"canary2 without noitn",
       "canary2",
       false,
       [](GgufKeys& k) { k.erase("stt.canary.special.noitn_id"); },
       true,
       {},
       {}},
      {"canary transcription",
       "canary",
       false,
       {},
       true,
       {},
       {Vocab::start_of_transcript, Vocab::en, Vocab::transcribe, Vocab::en, Vocab::pnc}},
      {"canary punctuation off",
       "canary",
       false,
       {},
       false,
       params_for(kAsr, "de", nullptr, 1),
       {Vocab::start_of_transcript, Vocab::de, Vocab::transcribe, Vocab::de, Vocab::nopnc}},
      {"canary translation",
       "canary",
       false,
       {},
       false,
       params_for(kTranslate, "en", "de", 0),
       {Vocab::start_of_transcript, Vocab::en, Vocab::translate, Vocab::de, Vocab::pnc}},
      {"canary translation into the source",
       "canary",
       false,
       {},
       false,
       params_for(kTranslate, "en", nullptr, 0),
       {Vocab::start_of_transcript, Vocab::en, Vocab::translate, Vocab::en, Vocab::pnc}},
      {"canary translation without its token",
       "canary",
       false,
       [](GgufKeys& k) { k.erase("stt.canary.special.translate_id"); },
       false,
       params_for(kTranslate, "en", "de", 0),
       {Vocab::start_of_transcript, Vocab::en, Vocab::transcribe, Vocab::de, Vocab::pnc}},
      {"canary without nopnc",
       "canary",
       false,
       [](GgufKeys& k) { k.erase("stt.canary.special.nopnc_id"); },
       false,
       params_for(kAsr, "en", nullptr, 1),
       {}},
      {"canary without either task token",
       "canary",
       false,
       [](GgufKeys& k) { k.erase("stt.canary.special.translate_id").erase("stt.canary.special.transcribe_id"); },
       true,
       {},
       {}},
  };
  for (const Case& c : cases) {
    Geometry g;
    g.prompt_format = c.format;
    g.single_sp = c.single_sp;
    TinyCanary model = make_tiny_canary(g);
    GgufKeys keys = test_canary::canary_gguf_keys(model);
    // Calling an empty std::function throws, so the cases that change no key skip this step.
    if (c.mutate) c.mutate(keys);
    TempDir dir;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status, &keys);
    // Loading must succeed even for the cases with erased keys: an absent special token shows up
    // only when a prompt needs it.
    ASSERT_EQ(status, TRANSCRIBE_OK) << c.name;
    const auto& m = as_canary(loaded.get());
    const transcribe::canary::RunRequest request =
        transcribe::canary::run_request(m.hparams, c.no_params ? nullptr : &c.params);
    EXPECT_EQ(transcribe::canary::build_prompt(m, request), c.expected) << c.name;
  }
}

// Changing the text of a single vocabulary entry is enough to empty the whole prompt; a shorter
// prompt with that piece left out would be wrong.
TEST(CanaryPrompt, MissingPiecesEmptyTheCanary2Prompt) {
  for (const bool single_sp : {false, true}) {
    Geometry g;
    g.single_sp = single_sp;
    TinyCanary model = make_tiny_canary(g);
    // Renamed tokens: the emotion tag without single_sp, the word-start piece with it.
    model.vocab[single_sp ? Vocab::space : Vocab::emotion] = "<|renamed|>";
    TempDir dir;
    ModelPtr loaded = load_ok(dir, model);
    ASSERT_TRUE(loaded);
    const auto& m = as_canary(loaded.get());
    EXPECT_TRUE(transcribe::canary::build_prompt(m, transcribe::canary::run_request(m.hparams, nullptr)).empty())
        << single_sp;
  }
}

// The script is hello and then the end token, so each accepted request must give exactly "hello".
// One model serves every case, and the hparams are edited only after the table has run.
TEST(CanaryPrompt, LanguagePairAndFormatRefusals) {
  const TinyCanary model = make_tiny_canary(rigged({Vocab::hello, Vocab::eos}));
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  struct Case {
    const char* name;
    transcribe_run_params params;
    transcribe_status status;
    // Null marks a case that must succeed; the loop then checks the text instead of the log.
    const char* message;
  };
  // The language checks and the pair check are separate. Both de and en have ids, yet "de>en" is
  // refused because the pair list is directional and lacks it, while de alone passes as a
  // transcription, for which no pair is looked up.
  const Case cases[] = {
      {"source without an id", params_for(TRANSCRIBE_TASK_TRANSCRIBE, "es", nullptr, 0),
       TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE,
       "canary run: source language 'es' has no token id (model supports 3 langs)"},
      {"unknown source", params_for(TRANSCRIBE_TASK_TRANSCRIBE, "xx", nullptr, 0), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE,
       "canary run: source language 'xx' has no token id (model supports 3 langs)"},
      {"target without an id", params_for(TRANSCRIBE_TASK_TRANSLATE, "en", "es", 0),
       TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE,
       "canary run: target language 'es' has no token id (model supports 3 langs)"},
      {"pair not advertised", params_for(TRANSCRIBE_TASK_TRANSLATE, "de", "en", 0), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE,
       "canary run: translation pair 'de>en' is not advertised"},
      {"advertised pair", params_for(TRANSCRIBE_TASK_TRANSLATE, "en", "fr", 0), TRANSCRIBE_OK, nullptr},
      {"a transcription needs no pair", params_for(TRANSCRIBE_TASK_TRANSCRIBE, "de", nullptr, 0), TRANSCRIBE_OK,
       nullptr},
  };
  const std::vector<float> audio = test_audio(8000);
  for (const Case& c : cases) {
    // A new session for each case keeps the text of an earlier run from satisfying a later check.
    SessionPtr session = open_session(loaded.get());
    LogCapture log;
    // Straight to the family: the engine's own checks would refuse some of these first.
    EXPECT_EQ(session->run(audio.data(), 8000, c.params), c.status) << c.name;
    if (c.message != nullptr) {
      EXPECT_TRUE(log.has(kError, c.message)) << c.name << "\n" << log.joined();
    } else {
      EXPECT_EQ(session->text, "hello") << c.name;
    }
  }
  // An empty pair list allows every pair.
  auto& m = as_canary(loaded.get());
  // The reference reaches into the loaded model, so sessions opened from here on see the change.
  // The de to en request refused in the table must now run.
  m.hparams.translation_pairs.clear();
  {
    SessionPtr session = open_session(loaded.get());
    EXPECT_EQ(session->run(audio.data(), 8000, params_for(TRANSCRIBE_TASK_TRANSLATE, "de", "en", 0)), TRANSCRIBE_OK);
  }
  EXPECT_TRUE(transcribe::canary::translation_pair_allowed(m.hparams, "de", "en"));
  m.hparams.translation_pairs = {"en>de"};
  // With a non-empty list, an empty source or a null target matches nothing; the null must be
  // handled before any "source>target" text is compared.
  EXPECT_FALSE(transcribe::canary::translation_pair_allowed(m.hparams, "", "de"));
  EXPECT_FALSE(transcribe::canary::translation_pair_allowed(m.hparams, "en", nullptr));
  EXPECT_TRUE(transcribe::canary::translation_pair_allowed(m.hparams, "en", "de"));
  // A format the builders do not know gives no prompt: 1 with the format in the message.
  m.hparams.prompt_format = "whisper";
  SessionPtr session = open_session(loaded.get());
  LogCapture log;
  EXPECT_EQ(session->run(audio.data(), 8000, default_run_params()), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(kError, "canary run: failed to build prompt for format='whisper'")) << log.joined();
  m.hparams.prompt_format = "canary2";
}

// The script puts a control token between two words, so the switch is visible in the middle of the
// text and not only at its ends.
TEST(CanaryPrompt, ControlTokensAreDroppedUnlessKept) {
  const TinyCanary model = make_tiny_canary(rigged({Vocab::hello, Vocab::pnc, Vocab::world, Vocab::eos}));
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  const std::vector<float> audio = test_audio(8000);
  struct Case {
    std::int32_t option;
    const char* text;
  };
  // The space belongs to the world piece, not to the control token. Dropping the token therefore
  // leaves one space, and keeping it gives "hello<|pnc|> world" with the space after the tag.
  for (const Case c : {Case{0, "hello world"}, Case{1, "hello<|pnc|> world"}}) {
    SessionPtr session = open_session(loaded.get());
    transcribe_run_params params = default_run_params();
    params.family_option = c.option;
    // An assert, because the text is worth comparing only after a successful run.
    ASSERT_EQ(transcribe_run(session.get(), audio.data(), 8000, &params), TRANSCRIBE_OK) << c.option;
    EXPECT_STREQ(transcribe_result_text(session.get()), c.text) << c.option;
  }
}

}  // namespace
}  // namespace canary_test
