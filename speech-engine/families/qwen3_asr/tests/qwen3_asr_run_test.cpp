// One utterance through the family: the C interface's road, the rigged decoder's texts with and
// without a hint, the end token first, the generation budget, the context refusal, the abort at
// entry, the hint refusal before any audio work, and the cache kept across runs.
#include "speech-engine/families/qwen3_asr/tests/qwen3_asr_fixture.h"

#include <gtest/gtest.h>

namespace qwen3_asr_test {
namespace {

using test_qwen3_asr::Geometry;
using test_qwen3_asr::make_tiny_qwen3_asr;
using test_qwen3_asr::TinyQwen3Asr;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

// Stores the pointer and does not copy the string, so the language must outlive the returned
// parameters.
transcribe_run_params with_language(const char* language) {
  transcribe_run_params params = default_run_params();
  params.language = language;
  return params;
}

TEST(Qwen3AsrRun, TheCInterfaceRoadGivesTheTranscriptAndItsLanguage) {
  TempDir dir;
  const TinyQwen3Asr tiny = make_tiny_qwen3_asr(rigged(test_qwen3_asr::german_rig()));
  const std::string path = dir.file("rigged.gguf");
  ASSERT_TRUE(test_qwen3_asr::write_qwen3_asr(path, tiny));
  transcribe_model* raw_model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw_model), TRANSCRIBE_OK);
  // The raw pointer gets its owner at once, so a later failed ASSERT still releases the model. The
  // session's owner is declared after it and is therefore destroyed first.
  ModelPtr model(raw_model);
  EXPECT_STREQ(transcribe_model_architecture(model.get()), "qwen3_asr");
  transcribe_session_params session_params;
  transcribe_session_params_init(&session_params);
  transcribe_session* raw_session = nullptr;
  ASSERT_EQ(transcribe_session_init(model.get(), &session_params, &raw_session), TRANSCRIBE_OK);
  SessionPtr session(raw_session);
  const std::vector<float> audio = test_audio(kSecond);

  struct Case {
    const char* language;
    const char* text;
    const char* detected;
  };
  // Without a hint the decoder generates the header itself, and "de" is read back from it. With a
  // hint the header is already part of the prompt, so the text is the same but no detected
  // language is reported.
  const Case cases[] = {{nullptr, " Guten Morgen", "de"}, {"de", " Guten Morgen", ""}};
  for (const Case& c : cases) {
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    params.language = c.language;
    ASSERT_EQ(transcribe_run(session.get(), audio.data(), kSecond, &params), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_result_text(session.get()), c.text);
    EXPECT_STREQ(transcribe_result_language(session.get()), c.detected);
    ASSERT_EQ(transcribe_result_n_segments(session.get()), 1);
    transcribe_item segment;
    transcribe_item_init(&segment);
    ASSERT_EQ(transcribe_result_get_segment(session.get(), 0, &segment), TRANSCRIBE_OK);
    EXPECT_EQ(segment.u.segment.t0_ms, 0);
    // The single segment covers the whole input, and one second of samples ends at 1000 ms.
    EXPECT_EQ(segment.u.segment.t1_ms, 1000);
    EXPECT_EQ(transcribe_result_n_tokens(session.get()), 0);
  }
}

TEST(Qwen3AsrRun, EndTokenFirstGivesAnEmptyTranscript) {
  TempDir dir;
  // Each rig pair names a token and the one the decoder produces after it. The prompt ends in a
  // newline, so this pair makes the end token the first one generated.
  ModelPtr model = load_ok(dir, make_tiny_qwen3_asr(rigged({{test_qwen3_asr::kNewline, test_qwen3_asr::kEos}})));
  SessionPtr session = open_session(model.get());
  const std::vector<float> audio = test_audio(kSecond / 2);
  const transcribe_run_params params = default_run_params();
  ASSERT_EQ(transcribe_run(session.get(), audio.data(), kSecond / 2, &params), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_result_text(session.get()), "");
  // Stopping at once on the end token is a normal finish: the run returns OK with an empty text
  // and is not marked as truncated.
  EXPECT_FALSE(as_qwen(session.get()).truncated);
  EXPECT_EQ(as_qwen(session.get()).kv.counters[0], as_qwen(session.get()).kv.counters[1]);
}

TEST(Qwen3AsrRun, BudgetStopsAtTwoHundredFiftySixTokensAndKeepsTheText) {
  TempDir dir;
  // The rig is a loop without an end token, so the generation budget is what stops the run.
  ModelPtr model = load_ok(dir, make_tiny_qwen3_asr(rigged({{test_qwen3_asr::kNewline, "hello"},
                                                            {"hello", test_qwen3_asr::kAsrText},
                                                            {test_qwen3_asr::kAsrText, "hello"}})));
  SessionPtr session = open_session(model.get());
  const std::vector<float> audio = test_audio(kSecond / 2);
  const transcribe_run_params params = default_run_params();
  LogCapture log;
  ASSERT_EQ(transcribe_run(session.get(), audio.data(), kSecond / 2, &params), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  // The em dash is written as its UTF-8 bytes. The space after \x94 matters, since a hex escape
  // takes in any hex digits that follow it directly.
  EXPECT_TRUE(log.has(2,
                      "qwen3_asr run: output truncated at 256 tokens \xE2\x80\x94 decode reached the generation budget "
                      "before end-of-stream; the transcript may be incomplete."))
      << log.joined();
  EXPECT_TRUE(as_qwen(session.get()).truncated);
  // hello, marker, hello, marker, ...: the text after the first marker, the last 254 tokens.
  std::string expected;
  // The split is made at the first marker alone, so later markers stay in the text as plain
  // characters. Tokens 3 to 256 are 254 tokens, or 127 pairs. The text remains readable although
  // the run returned an error status.
  for (int i = 0; i < 127; ++i) expected += "hello<asr_text>";
  EXPECT_EQ(std::string(transcribe_result_text(session.get())), expected);
}

TEST(Qwen3AsrRun, PromptAndReserveBeyondTheContextAreRefused) {
  struct Case {
    const char* name;
    std::int32_t max_positions;
    std::int32_t session_n_ctx;
    std::int32_t samples;
    transcribe_status status;
    std::string message;
  };
  // Half a second: 50 frames, four chunks of 16, 7 audio tokens; the prompt is 22 tokens.
  const std::string tail = ". Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it into segments.";
  // The need is the prompt plus the full budget of 256: 22 + 256 = 278. A context of 277 is
  // refused and 278 is accepted, which pins the comparison to the exact edge. The smaller limit
  // applies, as a session set to 100 is refused under a model that allows 2048, and a session
  // value of 0 leaves the model's own limit in force.
  const Case cases[] = {
      {"model context", 277, 0, kSecond / 2, TRANSCRIBE_ERR_AUDIO_TOO_LONG,
       "qwen3_asr run: input too long \xE2\x80\x94 7 audio + 15 prompt tokens leave no room for output within the "
       "277-token context (need 278)" +
           tail},
      {"session context", 2048, 100, kSecond / 2, TRANSCRIBE_ERR_AUDIO_TOO_LONG,
       "qwen3_asr run: input too long \xE2\x80\x94 7 audio + 15 prompt tokens leave no room for output within the "
       "100-token context (need 278)" +
           tail},
      {"exactly enough", 278, 0, kSecond / 2, TRANSCRIBE_OK, ""},
  };
  for (const Case& c : cases) {
    // The decoder ends on its first token, so the accepted case returns OK and does not run into
    // the budget.
    Geometry g = rigged({{test_qwen3_asr::kNewline, test_qwen3_asr::kEos}});
    // The limit has to be set before the model is built, because it is written into the model from
    // the geometry.
    g.max_positions = c.max_positions;
    TempDir dir;
    ModelPtr model = load_ok(dir, make_tiny_qwen3_asr(g));
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_ctx = c.session_n_ctx;
    transcribe_session* raw = nullptr;
    ASSERT_EQ(transcribe_session_init(model.get(), &sp, &raw), TRANSCRIBE_OK);
    SessionPtr session(raw);
    const std::vector<float> audio = test_audio(c.samples);
    const transcribe_run_params params = default_run_params();
    LogCapture log;
    EXPECT_EQ(transcribe_run(session.get(), audio.data(), c.samples, &params), c.status) << c.name;
    if (!c.message.empty()) {
      EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
    }
  }
}

// Asks for an abort the first time it is polled, so a run that gets past its entry check with this
// callback would show it in the session's state.
bool stop_now(void*) { return true; }

TEST(Qwen3AsrRun, RefusalsComeBeforeAnyAudioWork) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_qwen3_asr(rigged(test_qwen3_asr::german_rig())));
  const std::vector<float> audio = test_audio(kSecond / 2);
  {
    // Each block opens its own session, so an empty mel shows that this very run computed none and
    // does not depend on what an earlier run left behind. Calling run() on the session object
    // directly tests the family's own checks.
    SessionPtr session = open_session(model.get());
    LogCapture log;
    const transcribe_run_params params = with_language("xx");
    EXPECT_EQ(as_qwen(session.get()).run(audio.data(), kSecond / 2, params), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(as_qwen(session.get()).mel.empty());
    EXPECT_TRUE(log.has(3, "qwen3_asr: no canonical publisher name for language=\"xx\"")) << log.joined();
  }
  {
    SessionPtr session = open_session(model.get());
    // The audio and parameters are valid here, so the callback is the one reason for the run to
    // stop.
    as_qwen(session.get()).abort_callback = &stop_now;
    EXPECT_EQ(as_qwen(session.get()).run(audio.data(), kSecond / 2, default_run_params()), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(as_qwen(session.get()).aborted);
    EXPECT_TRUE(as_qwen(session.get()).mel.empty());
  }
  SessionPtr session = open_session(model.get());
  // A null buffer with a positive count and a valid buffer with a count of zero are both refused
  // as bad arguments.
  EXPECT_EQ(as_qwen(session.get()).run(nullptr, kSecond, default_run_params()), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(as_qwen(session.get()).run(audio.data(), 0, default_run_params()), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(Qwen3AsrRun, CacheOfTheSessionIsReusedAcrossRuns) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_qwen3_asr(rigged(test_qwen3_asr::german_rig())));
  SessionPtr session = open_session(model.get(), 1, 1);
  auto& s = as_qwen(session.get());
  ASSERT_EQ(s.kv.n_ctx, 2048);
  EXPECT_EQ(s.kv.k->type, GGML_TYPE_F32);
  // Remembers the tensor's address, which must be the same after both runs. The cache is sized to
  // the context of 2048 when the session opens, so a run has no need to grow or replace it.
  const ggml_tensor* first = s.kv.k;
  const std::vector<float> audio = test_audio(kSecond);
  for (int run = 0; run < 2; ++run) {
    // Null parameters are accepted and give the same transcript as a run without a hint.
    ASSERT_EQ(transcribe_run(session.get(), audio.data(), kSecond, nullptr), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_result_text(session.get()), " Guten Morgen");
  }
  EXPECT_EQ(s.kv.k, first);
  EXPECT_EQ(s.kv.n_ctx, 2048);
  // Prompt (28) plus the six generated tokens, the last (the end token) never written.
  EXPECT_EQ(s.kv.counters[0], 13 + 15 + 5);
}

TEST(Qwen3AsrRun, OneAndFourThreadsGiveTheSameResult) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_qwen3_asr(Geometry{}));
  const std::vector<float> audio = test_audio(kSecond);
  std::vector<std::vector<float>> encoded;
  std::vector<std::string> texts;
  LogCapture log;  // the random decoder runs into its budget
  for (const std::int32_t threads : {1, 4}) {
    SessionPtr session = open_session(model.get(), threads);
    // The status is left unchecked on purpose of the comparison alone: a run that ends at its
    // budget still leaves encoder output and text to compare.
    transcribe_run(session.get(), audio.data(), kSecond, nullptr);
    // Both results are copied out before the session is destroyed at the end of the iteration.
    encoded.push_back(as_qwen(session.get()).enc_out);
    texts.emplace_back(transcribe_result_text(session.get()));
  }
  // Without this check two empty outputs would compare equal and the test would pass on nothing.
  // The comparison below is exact, with no tolerance, so the thread count may not change even the
  // last bit of a value.
  ASSERT_FALSE(encoded[0].empty());
  EXPECT_EQ(encoded[0], encoded[1]);
  EXPECT_EQ(texts[0], texts[1]);
}

}  // namespace
}  // namespace qwen3_asr_test
