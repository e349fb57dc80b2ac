// The tiny whisper vocabularies as the engine reads them back from a written GGUF file: the
// end-of-text id, the merges that let a text prompt be encoded, the previous-text token, and a
// run that takes a text prompt on the prompt vocabulary.

#include "speech-engine/families/whisper/tests/whisper_fixture.h"
#include "speech-engine/families/whisper/whisper_run_ext.h"
#include "testing/whisper_models/gguf_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using transcribe::testing::TempDir;
using whisper_test::as_whisper;

const std::string kSpace = "\xC4\xA0";  // the byte-level stand-in for ' '

// Everything except the flag keeps its Geometry default, so the two vocabularies are compared on
// otherwise equal models.
test_whisper::TinyWhisper tiny(bool prompt_vocab) {
  test_whisper::Geometry g;
  g.prompt_vocab = prompt_vocab;
  return test_whisper::make_tiny_whisper(g);
}

// One short window (32 frames) so a run stays cheap.
whisper_test::ModelPtr load_tiny(const TempDir& dir, const test_whisper::TinyWhisper& weights) {
  // The full-length window from whisper_gguf_keys is replaced here. Samples and frames must change
  // together: 32 frames at a hop of 160 are 5120 samples.
  test_whisper::GgufKeys keys = test_whisper::whisper_gguf_keys(weights);
  keys.set("stt.frontend.n_samples", std::uint32_t{32 * 160}).set("stt.frontend.nb_max_frames", std::uint32_t{32});
  const std::string path = dir.file("tiny.gguf");
  // EXPECT is used because ASSERT can only return from a void function. Callers therefore check
  // the returned model for null themselves.
  EXPECT_TRUE(test_whisper::write_gguf(path, keys, weights.tensors));
  transcribe_status status = -1;
  whisper_test::ModelPtr model = whisper_test::load_model(path, status);
  EXPECT_EQ(status, TRANSCRIBE_OK);
  return model;
}

std::int32_t id_of(const test_whisper::TinyWhisper& weights, const std::string& text) {
  for (std::size_t i = 0; i < weights.vocab.size(); ++i) {
    if (weights.vocab[i] == text) return static_cast<std::int32_t>(i);
  }
  // A missing piece is reported by name, and the -1 returned cannot equal the id of a real piece
  // in the comparison that follows.
  ADD_FAILURE() << "no piece " << text;
  return -1;
}

TEST(TinyWhisperVocabulary, SpecialIdsReachTheEngine) {
  struct Case {
    const char* name;
    bool prompt_vocab;
    std::int32_t eot;
    std::int32_t prev_sot;
  };
  // The default layout is what the other whisper tests were written against: letters 0…25.
  const Case cases[] = {{"default", false, 26, -1}, {"prompt vocabulary", true, 32, 39}};
  // Both layouts fill 40 entries. The default has 26 letters, 7 special tokens and 7 fillers, so
  // end-of-text is 26. The prompt layout has 26 letters, 6 space and merged pieces and 8 special
  // tokens, so end-of-text is 32 and the previous-text token is the last id, 39.
  for (const Case& c : cases) {
    // Declared before the model, so it is destroyed after it and the directory outlives the loaded
    // model.
    TempDir dir;
    const test_whisper::TinyWhisper weights = tiny(c.prompt_vocab);
    ASSERT_EQ(weights.vocab.size(), 40u) << c.name;
    EXPECT_EQ(weights.eot_id, c.eot) << c.name;
    EXPECT_EQ(weights.vocab[static_cast<std::size_t>(weights.eot_id)], "<|endoftext|>") << c.name;
    EXPECT_EQ(weights.vocab[1], "b") << c.name;
    EXPECT_EQ(weights.prev_sot_id, c.prev_sot) << c.name;
    whisper_test::ModelPtr model = load_tiny(dir, weights);
    ASSERT_NE(model, nullptr) << c.name;
    const transcribe::Tokenizer& tok = as_whisper(model.get()).tokenizer_;
    EXPECT_EQ(tok.eos_id, weights.eot_id) << c.name;
    // In the default layout the piece is absent, and the expected value is then -1, the same as
    // the unset prev_sot_id.
    EXPECT_EQ(tok.token_to_id("<|startofprev|>"), c.prev_sot) << c.name;
    EXPECT_EQ(tok.token_to_id("<|notimestamps|>"), weights.no_timestamps_id) << c.name;
    // Encoding depends on the merges key, which whisper_gguf_keys writes only when the model has
    // merges.
    EXPECT_EQ(tok.can_encode(), c.prompt_vocab) << c.name;
  }
}

TEST(TinyWhisperVocabulary, PromptTextEncodesIntoSeveralPieces) {
  TempDir dir;
  const test_whisper::TinyWhisper weights = tiny(true);
  whisper_test::ModelPtr model = load_tiny(dir, weights);
  ASSERT_NE(model, nullptr);
  const transcribe::Tokenizer& tok = as_whisper(model.get()).tokenizer_;
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  };
  // The expected pieces follow from the merge order. In " hello" the space joins "h", then "el"
  // and "lo" form, then the space piece grows to " hel" and finally " hello". " help" stops at "
  // hel" because no merge takes "p". In " cello" the "c" stands between the space and "el", so
  // only "el" and "lo" form.
  const Case cases[] = {
      {" hello world", {kSpace + "hello", kSpace, "w", "o", "r", "l", "d"}},
      {" help", {kSpace + "hel", "p"}},
      {" hi", {kSpace + "h", "i"}},
      {" cello", {kSpace, "c", "el", "lo"}},
  };
  for (const Case& c : cases) {
    std::vector<std::int32_t> ids;
    ASSERT_EQ(tok.encode(c.text, ids), TRANSCRIBE_OK) << c.text;
    std::vector<std::int32_t> expected;
    for (const std::string& piece : c.pieces) expected.push_back(id_of(weights, piece));
    EXPECT_EQ(ids, expected) << c.text;
    for (std::int32_t id : ids)
      EXPECT_LT(id, weights.eot_id) << c.text << ": prompts may only hold ids below end-of-text";
    EXPECT_EQ(tok.decode(ids.data(), static_cast<std::int32_t>(ids.size())), c.text);
  }
}

TEST(TinyWhisperVocabulary, RunTakesATextPromptOnlyWithThePromptVocabulary) {
  struct Case {
    const char* name;
    bool prompt_vocab;
    const char* prompt;
    transcribe_status expected;
  };
  const Case cases[] = {
      {"plain prompt", true, "hello world", TRANSCRIBE_OK},
      {"special token in the prompt", true, "say <|startofprev|> now", TRANSCRIBE_ERR_INVALID_ARGUMENT},
      // Without "<|startofprev|>" there is nothing to put a prompt behind.
      {"default vocabulary", false, "hello world", TRANSCRIBE_ERR_GGUF_LOAD},
  };
  // 3000 samples are shorter than the 5120-sample window set by load_tiny, so the input fits into
  // one window.
  std::vector<float> pcm(3000);
  for (std::size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<float>(0.3 * std::sin(0.05 * static_cast<double>(i)));
  for (const Case& c : cases) {
    TempDir dir;
    whisper_test::ModelPtr model = load_tiny(dir, tiny(c.prompt_vocab));
    ASSERT_NE(model, nullptr) << c.name;
    whisper_test::SessionPtr session = whisper_test::open_session(model.get(), 1);
    transcribe_whisper_run_ext ext;
    // The init calls must come before the field assignments, which override only what this test
    // needs.
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature_increment = 0.0f;
    ext.initial_prompt = c.prompt;
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    params.language = "en";
    // params holds just a pointer, so ext has to stay alive until transcribe_run returns.
    params.ext = &ext;
    EXPECT_EQ(transcribe_run(session.get(), pcm.data(), static_cast<std::int32_t>(pcm.size()), &params), c.expected)
        << c.name;
    // A refused prompt must also leave the session without a valid result, not merely return an
    // error.
    EXPECT_EQ(as_whisper(session.get()).valid, c.expected == TRANSCRIBE_OK) << c.name;
  }
}

}  // namespace
