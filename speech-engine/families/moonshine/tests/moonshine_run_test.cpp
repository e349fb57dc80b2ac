// Recognising one utterance: the C road, the transcript of a rigged decoder, the position cap,
// aborts and the reuse of the key/value cache.
#include "speech-engine/families/moonshine/tests/moonshine_fixture.h"

#include "speech-engine/core/dump/tensor_dump.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace moonshine_test {
namespace {

using test_moonshine::Geometry;
using test_moonshine::make_tiny_moonshine;
using test_moonshine::Vocab;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

// The road a C program takes: load, session, run and the result getters, nothing else.
TEST(MoonshineRun, TheCInterfaceRunsARiggedModel) {
  TempDir dir;
  const std::string path = dir.file("rigged.gguf");
  // The expected text follows from the pieces: he is " he", llo is "llo" and world is " world".
  // They join to " hello world", and dropping one leading space gives "hello world".
  ASSERT_TRUE(
      test_moonshine::write_moonshine(path, make_tiny_moonshine(rigged({Vocab::he, Vocab::llo, Vocab::world}))));
  transcribe_model* model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_model_architecture(model), "moonshine");
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, nullptr, &session), TRANSCRIBE_OK);
  const std::vector<float> audio = test_audio(4000);
  ASSERT_EQ(transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), nullptr), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_result_text(session), "hello world");
  // The whole text comes back as one segment. Words and tokens stay at zero and the timestamp kind
  // is NONE, since the model gives no times to split the text by.
  EXPECT_EQ(transcribe_result_n_segments(session), 1);
  EXPECT_EQ(transcribe_result_n_words(session), 0);
  EXPECT_EQ(transcribe_result_n_tokens(session), 0);
  EXPECT_EQ(transcribe_result_timestamp_kind(session), TRANSCRIBE_TIMESTAMPS_NONE);
  transcribe_item segment;
  transcribe_item_init(&segment);
  ASSERT_EQ(transcribe_result_get_segment(session, 0, &segment), TRANSCRIBE_OK);
  EXPECT_STREQ(segment.text, "hello world");
  // The end time is zero although 4000 samples went in, so a caller cannot read the length of the
  // audio from the segment.
  EXPECT_EQ(segment.u.segment.t1_ms, 0);
  transcribe_timings timings;
  transcribe_timings_init(&timings);
  ASSERT_EQ(transcribe_result_timings(session, &timings), TRANSCRIBE_OK);
  // The encoder takes the raw samples: there is encoder work to time, but no front-end stage, so
  // frontend_ms is exactly zero.
  EXPECT_GT(timings.encode_ms, 0.0f);
  EXPECT_EQ(timings.frontend_ms, 0.0f);
  // Timestamps the model does not give are refused before the run.
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  params.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  // The same audio ran without error above, so the word timestamps asked for in params are the one
  // reason left for a refusal.
  EXPECT_EQ(transcribe_run(session, audio.data(), 4000, &params), TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS);
  // The session was opened on the model, so it is freed first.
  transcribe_session_free(session);
  transcribe_model_free(model);
}

TEST(MoonshineRun, TranscriptsOfRiggedScripts) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> script;
    const char* text;
    std::int32_t segments;
  };
  // The table pins the rule that exactly one leading space is removed. The space piece before "
  // he" gives two spaces and one stays; b starts without a space, so nothing is cut, and the space
  // inside "b world" belongs to the world piece. An empty script ends at once and yields no
  // segment.
  const Case cases[] = {
      {"one leading space dropped", {Vocab::he, Vocab::llo}, "hello", 1},
      {"of two leading spaces one stays", {Vocab::space, Vocab::he}, " he", 1},
      {"no leading space", {Vocab::b, Vocab::world}, "b world", 1},
      {"end of stream first", {}, "", 0},
  };
  const std::vector<float> audio = test_audio(3000);
  for (const Case& c : cases) {
    TempDir dir;
    // The script is part of the geometry the model is made from, so each case has to write and
    // load a model of its own.
    ModelPtr model = load_ok(dir, make_tiny_moonshine(rigged(c.script)));
    ASSERT_TRUE(model) << c.name;
    SessionPtr session = open_session(model.get());
    ASSERT_EQ(transcribe_run(session.get(), audio.data(), 3000, nullptr), TRANSCRIBE_OK) << c.name;
    EXPECT_STREQ(transcribe_result_text(session.get()), c.text) << c.name;
    EXPECT_EQ(transcribe_result_n_segments(session.get()), c.segments) << c.name;
    // An empty transcript is still a successful run: the status is OK while valid stays false and
    // no segment is reported.
    EXPECT_EQ(as_moonshine(session.get()).valid, c.segments > 0) << c.name;
    EXPECT_FALSE(as_moonshine(session.get()).truncated) << c.name;
  }
}

TEST(MoonshineRun, ThePositionCapTruncatesAndKeepsTheText) {
  // The second argument makes the script start over instead of ending, so he, llo, he, llo fill
  // the four positions and no end of stream is met.
  Geometry g = rigged({Vocab::he, Vocab::llo}, true);
  g.max_positions = 4;
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_moonshine(g));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->capabilities.max_audio_ms, 1000);
  SessionPtr session = open_session(model.get());
  LogCapture log;
  const std::vector<float> audio = test_audio(3000);
  // Truncation is an error status that still leaves a result behind: the four pieces decoded
  // before the cap join to "hello hello", and the caller can read them after this return.
  EXPECT_EQ(transcribe_run(session.get(), audio.data(), 3000, nullptr), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_TRUE(as_moonshine(session.get()).truncated);
  EXPECT_STREQ(transcribe_result_text(session.get()), "hello hello");
  EXPECT_TRUE(log.has(2,
                      "moonshine run: output truncated at 4 tokens \xE2\x80\x94 decode reached the position cap (4) "
                      "before end-of-stream; the transcript may be incomplete. This model is intended for short "
                      "utterances. See transcribe_capabilities.max_audio_ms."))
      << log.joined();
}

// Asks to stop at every poll, so a run ends at its first check.
bool stop_now(void*) { return true; }

// Counts the polls and asks to stop from poll number stop_at on. With stop_at at 3 the first two
// polls return false and the third returns true; the default of 0 stops at the first. The session
// is given a plain pointer to this object, so it must live until the run returns.
struct CountingAbort {
  int calls = 0;
  int stop_at = 0;
  static bool check(void* self) {
    auto* a = static_cast<CountingAbort*>(self);
    return ++a->calls >= a->stop_at;
  }
};

TEST(MoonshineRun, AbortsBeforeTheFirstGraphAndBetweenTokens) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_moonshine(rigged({Vocab::he, Vocab::llo, Vocab::world})));
  ASSERT_TRUE(model);
  const std::vector<float> audio = test_audio(3000);
  {
    SessionPtr session = open_session(model.get());
    as_moonshine(session.get()).abort_callback = &stop_now;
    EXPECT_EQ(transcribe_run(session.get(), audio.data(), 3000, nullptr), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(as_moonshine(session.get()).aborted);
    EXPECT_EQ(as_moonshine(session.get()).sched, nullptr) << "no graph was built";
  }
  SessionPtr session = open_session(model.get());
  // Poll 1 comes before the run, poll 2 before the first token step and poll 3 before the second,
  // so one step is done when the stop arrives. The text is empty all the same: unlike a truncated
  // run, an aborted one hands out no partial transcript.
  CountingAbort abort{0, 3};
  as_moonshine(session.get()).abort_callback = &CountingAbort::check;
  as_moonshine(session.get()).abort_user_data = &abort;
  EXPECT_EQ(transcribe_run(session.get(), audio.data(), 3000, nullptr), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(abort.calls, 3) << "once before the run, then before each token step";
  EXPECT_STREQ(transcribe_result_text(session.get()), "");
}

TEST(MoonshineRun, TheCacheIsKeptWhileTheEncoderLengthStays) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_moonshine(Geometry{}));
  ASSERT_TRUE(model);
  SessionPtr session = open_session(model.get());
  auto& s = as_moonshine(session.get());
  const std::vector<float> audio = test_audio(3000);
  const transcribe_status first = transcribe_run(session.get(), audio.data(), 3000, nullptr);
  // These weights are not rigged, so the decoder may meet end of stream or run into the cap.
  // Either will do, as long as the second run repeats it.
  ASSERT_TRUE(first == TRANSCRIBE_OK || first == TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  // Taken as a copy, because the next run writes s.text again.
  const std::string text = s.text;
  const ggml_backend_buffer_t buffer = s.kv_cache.buf;
  const std::int32_t frames = s.kv_cache.n_enc;
  EXPECT_EQ(s.kv_cache.n_ctx, 32);
  EXPECT_TRUE(s.kv_cache.cross_ready);
  EXPECT_EQ(transcribe_run(session.get(), audio.data(), 3000, nullptr), first);
  EXPECT_EQ(s.kv_cache.buf, buffer) << "same encoder length: reused";
  EXPECT_EQ(s.text, text) << "a reused cache decodes the same";
  // The check rules out the code that audio too short for the stem returns; OK and truncated are
  // both accepted.
  EXPECT_NE(transcribe_run(session.get(), audio.data(), 2000, nullptr), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_LT(s.kv_cache.n_enc, frames) << "a shorter utterance gets a cache of its own length";
}

TEST(MoonshineRun, AudioTooShortForTheStemIsRefused) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_moonshine(Geometry{}));
  ASSERT_TRUE(model);
  SessionPtr session = open_session(model.get());
  LogCapture log;
  const std::vector<float> audio = test_audio(18);
  // The status is the load error although the model loaded, so the log line is what tells a short
  // input from a bad file.
  EXPECT_EQ(transcribe_run(session.get(), audio.data(), 18, nullptr), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.has(3, "moonshine encoder: input too short (n_samples=18 produces T_enc<=0)")) << log.joined();
  EXPECT_FALSE(as_moonshine(session.get()).valid);
}

}  // namespace
}  // namespace moonshine_test

namespace moonshine_test {
namespace {

// Dumping takes the per-step decoder on any back end and writes the named taps.
TEST(MoonshineRun, DumpingWritesTheTapsThroughThePerStepLoop) {
  // Declared first and so destroyed last, after the model and the session.
  FakeGpu gpu;
  TempDir dumps;
  TempDir dir;
  const transcribe_model_params params = gpu_params();
  ModelPtr model = load_ok(dir, make_tiny_moonshine(rigged({Vocab::he, Vocab::llo}, true)), &params);
  ASSERT_TRUE(model);
  // The per-step loop is not what this back end would choose, so the per-step taps found below
  // show that dumping itself switched to it.
  ASSERT_FALSE(transcribe::moonshine::per_step_backend(as_moonshine(model.get())));
  {
    transcribe::testing::ScopedEnv env({{"TRANSCRIBE_DUMP_DIR", dumps.path().string()}});
    // The reset follows the change of the variable so that the new directory takes effect. It is
    // repeated once the scope has restored the environment, so that later tests do not go on
    // dumping.
    transcribe::detail::reset_dump_state_for_testing();
    SessionPtr session = open_session(model.get());
    LogCapture log;
    const std::vector<float> audio = test_audio(3000);
    EXPECT_EQ(transcribe_run(session.get(), audio.data(), 3000, nullptr), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(as_moonshine(session.get()).kv_cache.n_past, 32) << "every position decoded";
  }
  transcribe::detail::reset_dump_state_for_testing();
  for (const char* name : {"enc.conv1.out", "enc.block.1.out", "enc.final", "dec.token_emb", "dec.block.0.out",
                           "dec.logits", "dec.logits_raw.gen20"}) {
    EXPECT_TRUE(std::filesystem::exists(dumps.path() / (std::string(name) + ".f32"))) << name;
  }
  // The repeating script runs through all 32 positions, so a step 21 did take place. Its missing
  // file shows that raw logits are dumped up to step 20 and no further.
  EXPECT_FALSE(std::filesystem::exists(dumps.path() / "dec.logits_raw.gen21.f32"));
}

}  // namespace
}  // namespace moonshine_test
