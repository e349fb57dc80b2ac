// Recognising one utterance: the C road, the transcripts of rigged decoders, the generation
// budget and the position cap, the end of the adapter's position table, and aborts.
#include "speech-engine/families/moonshine_streaming/tests/moonshine_streaming_fixture.h"

#include "speech-engine/core/dump/tensor_dump.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace moonshine_streaming_test {
namespace {

using test_moonshine_streaming::Geometry;
using test_moonshine_streaming::make_tiny_moonshine_streaming;
using test_moonshine_streaming::Vocab;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

// The road a C program takes: load, session, run and the result getters, nothing else.
TEST(MoonshineStreamingRun, TheCInterfaceRunsARiggedModel) {
  // The steps below must keep this order: the file is written, the model is loaded from it, and
  // the session is opened on that model. ASSERT stops the test at the first step that fails, since
  // the later ones would use null pointers.
  TempDir dir;
  const std::string path = dir.file("rigged.gguf");
  ASSERT_TRUE(test_moonshine_streaming::write_moonshine_streaming(
      path, make_tiny_moonshine_streaming(rigged({Vocab::he, Vocab::llo, Vocab::world}))));
  transcribe_model* model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_model_architecture(model), "moonshine_streaming");
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, nullptr, &session), TRANSCRIBE_OK);
  // 4000 samples make 25 frames of 160. The budget rule gives floor(4000 · 13 / 32000) + 24 = 25
  // tokens, so a script of three tokens reaches its end of stream well before the limit.
  const std::vector<float> audio = test_audio(4000);
  ASSERT_EQ(transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), nullptr), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_result_text(session), "hello world");
  EXPECT_EQ(transcribe_result_n_segments(session), 1);
  EXPECT_EQ(transcribe_result_n_words(session), 0);
  ASSERT_EQ(transcribe_result_n_tokens(session), 3);
  transcribe_item token;
  transcribe_item_init(&token);
  // Index 2 is the last of three tokens, counted from zero. A token's own text keeps its leading
  // space; only the front of the joined transcript loses one.
  ASSERT_EQ(transcribe_result_get_token(session, 2, &token), TRANSCRIBE_OK);
  EXPECT_EQ(token.u.token.id, Vocab::world);
  EXPECT_STREQ(token.text, " world");
  transcribe_item segment;
  transcribe_item_init(&segment);
  ASSERT_EQ(transcribe_result_get_segment(session, 0, &segment), TRANSCRIBE_OK);
  EXPECT_STREQ(segment.text, "hello world");
  transcribe_timings timings;
  transcribe_timings_init(&timings);
  ASSERT_EQ(transcribe_result_timings(session, &timings), TRANSCRIBE_OK);
  // Encoding must show a measured time, while the frontend time of this family stays exactly zero.
  EXPECT_GT(timings.encode_ms, 0.0f);
  EXPECT_EQ(timings.frontend_ms, 0.0f);
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  // Word timestamps are refused on a session that has just run well, so the refusal depends on the
  // parameters and not on the session's state.
  params.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  EXPECT_EQ(transcribe_run(session, audio.data(), 4000, &params), TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS);
  // The session was opened on the model, so it is released first.
  transcribe_session_free(session);
  transcribe_model_free(model);
}

TEST(MoonshineStreamingRun, TranscriptsOfRiggedScripts) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> script;
    const char* text;
    std::int32_t segments;
  };
  // The piece for `he` carries its own leading space. A script of `space, he` therefore starts
  // with two spaces and yields " he", while `he, llo` starts with one and yields "hello". The
  // empty script ends at once and must leave no segment.
  const Case cases[] = {
      {"one leading space dropped", {Vocab::he, Vocab::llo}, "hello", 1},
      {"of two leading spaces one stays", {Vocab::space, Vocab::he}, " he", 1},
      {"no leading space", {Vocab::b, Vocab::world}, "b world", 1},
      {"end of stream first", {}, "", 0},
  };
  const std::vector<float> audio = test_audio(3000);
  for (const Case& c : cases) {
    // The script is part of the model file, so a case needs its own file, model and session.
    TempDir dir;
    ModelPtr model = load_ok(dir, make_tiny_moonshine_streaming(rigged(c.script)));
    ASSERT_TRUE(model) << c.name;
    SessionPtr session = open_session(model.get());
    // The status starts as an error, so the check for OK passes only if the run really wrote it.
    transcribe_status status = TRANSCRIBE_ERR_BACKEND;
    EXPECT_EQ(run_text(session.get(), audio, status), c.text) << c.name;
    EXPECT_EQ(status, TRANSCRIBE_OK) << c.name;
    EXPECT_EQ(transcribe_result_n_segments(session.get()), c.segments) << c.name;
    // A run without text still answers OK; `valid` is what tells an empty result from one with a
    // segment.
    EXPECT_EQ(as_streaming(session.get()).valid, c.segments > 0) << c.name;
  }
}

TEST(MoonshineStreamingRun, BudgetAndPositionCapKeepTheTextAndAnswer18) {
  struct Case {
    const char* name;
    std::int32_t positions;
    std::int32_t n_samples;
    std::int32_t tokens;
    const char* limit;
  };
  const Case cases[] = {
      // 16 frames of 160 samples: floor(2560 · 13 / 32000) + 24 = 25 tokens.
      {"generation budget", 200, 2560, 25, "generation budget"},
      {"position cap", 20, 2560, 20, "position cap"},
  };
  for (const Case& c : cases) {
    // The second argument makes the script repeat without an end of stream, as the text "hello
    // hell…" shows, so that only a limit can stop the decode.
    Geometry g = rigged({Vocab::he, Vocab::llo}, true);
    // 16 frames of audio fit both tables, so the audio is not cut in either case. With 200
    // positions the budget of 25 is met first; with 20 positions the cap comes before the budget.
    g.max_positions = c.positions;
    TempDir dir;
    ModelPtr model = load_ok(dir, make_tiny_moonshine_streaming(g));
    ASSERT_TRUE(model) << c.name;
    SessionPtr session = open_session(model.get());
    LogCapture log;
    transcribe_status status = TRANSCRIBE_OK;
    const std::string text = run_text(session.get(), test_audio(c.n_samples), status);
    // Truncation is reported as an error status, yet the tokens and text decoded so far remain
    // readable.
    EXPECT_EQ(status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << c.name;
    EXPECT_EQ(transcribe_result_n_tokens(session.get()), c.tokens) << c.name;
    EXPECT_EQ(text.substr(0, 10), "hello hell") << c.name;
    // The count appears twice, as tokens written and as the limit reached; the two are equal in
    // both cases.
    const std::string warning = "moonshine run: output truncated at " + std::to_string(c.tokens) +
                                " tokens \xE2\x80\x94 decode reached the " + c.limit + " (" + std::to_string(c.tokens) +
                                ") before end-of-stream; the transcript may be incomplete. See "
                                "transcribe_capabilities.max_audio_ms.";
    EXPECT_TRUE(log.has(2, warning)) << c.name << "\n" << log.joined();
  }
}

TEST(MoonshineStreamingRun, AudioPastThePositionTableIsCutThere) {
  // 12 positions: 12 encoder frames of 160 samples (120 ms) are all the table covers.
  Geometry g = rigged({Vocab::he});
  // The script ends after one token, far below 12 positions, so a truncated status here can come
  // only from the audio length.
  g.max_positions = 12;
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_moonshine_streaming(g));
  ASSERT_TRUE(model);
  SessionPtr session = open_session(model.get());
  struct Case {
    std::int32_t n_samples;
    transcribe_status status;
  };
  // 1920 samples fill the 12 frames exactly. One sample more is already reported, although it does
  // not complete a thirteenth frame. A minute of audio makes 6000 frames, of which 12 may be used.
  for (const Case& c : {Case{160 * 12, TRANSCRIBE_OK}, Case{160 * 12 + 1, TRANSCRIBE_ERR_OUTPUT_TRUNCATED},
                        Case{16000 * 60, TRANSCRIBE_ERR_OUTPUT_TRUNCATED}}) {
    // A new capture for every length keeps a warning from counting for the next run.
    LogCapture log;
    transcribe_status status = TRANSCRIBE_ERR_BACKEND;
    EXPECT_EQ(run_text(session.get(), test_audio(c.n_samples), status), "he") << c.n_samples;
    EXPECT_EQ(status, c.status) << c.n_samples;
    const bool warned =
        log.has(2,
                "moonshine_streaming run: audio beyond the adapter's 12 positions (120 ms) is not transcribed; the "
                "transcript may be incomplete. See transcribe_capabilities.max_audio_ms.");
    EXPECT_EQ(warned, c.status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << c.n_samples << "\n" << log.joined();
    EXPECT_LE(as_streaming(session.get()).kv.n_enc, 12);
  }
}

bool abort_always(void*) { return true; }

struct CountedAbort {
  int calls = 0;
  int stop_at = 0;
};

// With stop_at 3 the first two calls let the run go on and the third stops it. Comparing with >=
// keeps the answer at stop if the run asks again.
bool abort_at(void* data) {
  auto* counter = static_cast<CountedAbort*>(data);
  return ++counter->calls >= counter->stop_at;
}

TEST(MoonshineStreamingRun, AbortsStopTheRun) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_moonshine_streaming(rigged({Vocab::he, Vocab::llo}, true)));
  ASSERT_TRUE(model);
  const std::vector<float> audio = test_audio(3200);
  // The values place the stop at different polls of one run. The repeating script keeps the decode
  // going, so that the later polls are reached.
  for (const int stop_at : {1, 2, 3, 6}) {
    SessionPtr session = open_session(model.get());
    CountedAbort counter{0, stop_at};
    StreamingSession& s = as_streaming(session.get());
    // The callback and its data are set straight on the session. The counter has to live until the
    // run returns, because the session holds only its address.
    s.abort_callback = &abort_at;
    s.abort_user_data = &counter;
    EXPECT_EQ(transcribe_run(session.get(), audio.data(), 3200, nullptr), TRANSCRIBE_ERR_ABORTED) << stop_at;
    EXPECT_TRUE(s.aborted);
    EXPECT_FALSE(s.valid) << "an aborted decode keeps no text";
  }
  SessionPtr session = open_session(model.get());
  as_streaming(session.get()).abort_callback = &abort_always;
  EXPECT_EQ(transcribe_run(session.get(), audio.data(), 3200, nullptr), TRANSCRIBE_ERR_ABORTED);
}

TEST(MoonshineStreamingRun, ARunReusesTheCacheAndStartsClean) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_moonshine_streaming(Geometry{}));
  ASSERT_TRUE(model);
  SessionPtr session = open_session(model.get());
  SessionPtr fresh = open_session(model.get());
  // The first audio has 14 frames and the second 9, so five frames of the first would be left in
  // the cache if a run relied on old contents.
  const std::vector<float> a = test_audio(160 * 14);
  const std::vector<float> b = test_audio(160 * 9, 7);
  transcribe_status status = TRANSCRIBE_OK;
  run_text(session.get(), a, status);
  const std::string second = run_text(session.get(), b, status);
  EXPECT_EQ(second, run_text(fresh.get(), b, status));
  // The frame count follows the latest run and does not stay at the earlier maximum of 14.
  EXPECT_EQ(as_streaming(session.get()).kv.n_enc, 9);
}

}  // namespace
}  // namespace moonshine_streaming_test

namespace moonshine_streaming_test {
namespace {

TEST(MoonshineStreamingRun, DumpingWritesTheNamedTaps) {
  TempDir dumps;
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_moonshine_streaming(rigged({Vocab::he, Vocab::llo}, true)));
  ASSERT_TRUE(model);
  {
    transcribe::testing::ScopedEnv env({{"TRANSCRIBE_DUMP_DIR", dumps.path().string()}});
    // The dump state is reset after the variable is set, so that the run below picks up this
    // directory.
    transcribe::detail::reset_dump_state_for_testing();
    SessionPtr session = open_session(model.get());
    LogCapture log;
    const std::vector<float> audio = test_audio(3200);
    // The repeating script ends in truncation, and the taps must be written all the same.
    EXPECT_EQ(transcribe_run(session.get(), audio.data(), 3200, nullptr), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  }
  // The variable is restored when the block closes. Resetting again afterwards keeps later tests
  // from dumping into this directory.
  transcribe::detail::reset_dump_state_for_testing();
  for (const char* name :
       {"enc.audio.in", "enc.embedder.cmvn.out", "enc.embedder.comp.out", "enc.embedder.linear.out",
        "enc.embedder.conv1.out", "enc.embedder.conv2.out", "enc.block.0.out", "enc.block.1.out", "enc.final",
        "adapter.pos_emb", "adapter.out", "dec.token_emb", "dec.embed_sum", "dec.block.1.out", "dec.out_before_head",
        "dec.logits_raw", "dec.logits", "dec.logits_raw.gen20"}) {
    EXPECT_TRUE(std::filesystem::exists(dumps.path() / (std::string(name) + ".f32"))) << name;
  }
  // The per-step dumps end at gen20 even though the script itself would go on.
  EXPECT_FALSE(std::filesystem::exists(dumps.path() / "dec.logits_raw.gen21.f32"));
}

}  // namespace
}  // namespace moonshine_streaming_test
