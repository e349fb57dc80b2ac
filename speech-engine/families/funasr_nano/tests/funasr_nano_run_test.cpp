// One recognition: the rigged transcript and its segment, the context limit at its exact edge, the
// generation cap, an immediate end token, refusals before any graph, and the same text on 1 and 4
// threads.
#include "speech-engine/families/funasr_nano/tests/funasr_nano_fixture.h"

#include "speech-engine/core/dump/tensor_dump.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace funasr_nano_test {
namespace {

using test_funasr_nano::Geometry;
using test_funasr_nano::make_tiny_funasr_nano;
using test_funasr_nano::piece;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

// Opens a single-threaded session with a chosen context size, which lets a test place the limit to
// the exact position.
SessionPtr session_with_context(transcribe_model* model, std::int32_t n_ctx) {
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  params.n_threads = 1;
  params.n_ctx = n_ctx;
  transcribe_session* raw = nullptr;
  // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function that
  // returns void.
  EXPECT_EQ(transcribe_session_init(model, &params, &raw), TRANSCRIBE_OK);
  return SessionPtr(raw);
}

// All three cases share one session, so each run has to replace the previous result: a segment
// list that merely grew would fail the size check on the second case.
TEST(FunAsrNanoRun, RiggedDecoderWritesItsTranscriptWithOneSegment) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_funasr_nano(rigged(test_funasr_nano::hello_rig())));
  SessionPtr session = open_session(model.get());
  struct Case {
    std::int32_t n_samples;
    const char* language;
    std::int32_t itn;
    std::int64_t end_ms;
  };
  // The segment end follows the sample count. Half a second plus 37 samples ends at 502 ms, which
  // is not a multiple of a 10 ms step, so an end derived from frames would not match.
  const Case cases[] = {{kSecond, nullptr, 0, 1000}, {kSecond / 2 + 37, "de", 2, 502}, {3 * kSecond, "de", 1, 3000}};
  for (const Case& c : cases) {
    const std::vector<float> audio = test_audio(c.n_samples);
    transcribe_run_params params = default_run_params();
    params.language = c.language;
    params.itn = c.itn;
    ASSERT_EQ(transcribe_run(session.get(), audio.data(), c.n_samples, &params), TRANSCRIBE_OK) << c.n_samples;
    const auto& s = as_funasr(session.get());
    EXPECT_EQ(s.text, " hello world");
    EXPECT_TRUE(s.valid);
    // Stays empty even in the cases that pass "de": the requested language is not echoed as a
    // detected one.
    EXPECT_EQ(s.language, "");
    EXPECT_TRUE(s.tokens.empty());
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].t0_ms, 0);
    EXPECT_EQ(s.segments[0].t1_ms, c.end_ms);
    EXPECT_EQ(s.segments[0].text, " hello world");
  }
}

// A run needs room for its prompt plus 256 positions for generated tokens. A context of exactly
// that sum is accepted and one position less is refused, so an off-by-one in either direction
// fails.
TEST(FunAsrNanoRun, ContextLimitHoldsAtItsExactEdge) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_funasr_nano(rigged(test_funasr_nano::hello_rig())));
  // Measured from the model rather than written as a number, so the edge moves along with any
  // change to the prompt or the tiny geometry.
  const std::int32_t length = prompt_length(model.get(), kSecond);
  const std::vector<float> audio = test_audio(kSecond);
  const transcribe_run_params params = default_run_params();
  {
    SessionPtr session = session_with_context(model.get(), length + 256);
    EXPECT_EQ(transcribe_run(session.get(), audio.data(), kSecond, &params), TRANSCRIBE_OK);
    EXPECT_EQ(as_funasr(session.get()).text, " hello world");
  }
  SessionPtr session = session_with_context(model.get(), length + 255);
  LogCapture log;
  EXPECT_EQ(transcribe_run(session.get(), audio.data(), kSecond, &params), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_EQ(log.count_containing("funasr_nano run: input too long"), 1) << log.joined();
  // The message must state the full need, prompt and reserve together, and not the prompt length
  // alone.
  EXPECT_EQ(log.count_containing("(need " + std::to_string(length + 256) + ")"), 1) << log.joined();
  EXPECT_FALSE(as_funasr(session.get()).valid);
}

TEST(FunAsrNanoRun, CacheGrowsInPowersOfTwoAndNeverShrinks) {
  // One audio position per stacked frame (50 a second), so a long prompt is quick to make.
  Geometry g = rigged(test_funasr_nano::hello_rig());
  g.low_frame_rate = false;
  // Leaves the decoder more positions than the 4096 that the second step makes the cache grow to.
  g.max_positions = 8192;
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_funasr_nano(g));
  SessionPtr session = open_session(model.get());
  // A reference taken once: the later checks read the live session after each run, not a copy from
  // before it.
  const auto& s = as_funasr(session.get());
  // The cache has its starting size before any audio has been seen.
  EXPECT_EQ(s.kv.n_ctx, 2048);
  const transcribe_run_params params = default_run_params();
  struct Step {
    std::int32_t n_samples;
    std::int32_t cache;
  };
  // 36 s make a prompt of over 1793 positions: 2049 or more with the reserve.
  const Step steps[] = {{kSecond, 2048}, {36 * kSecond, 4096}, {kSecond, 4096}};
  for (const Step& step : steps) {
    const std::vector<float> audio = test_audio(step.n_samples);
    ASSERT_EQ(transcribe_run(session.get(), audio.data(), step.n_samples, &params), TRANSCRIBE_OK) << step.n_samples;
    EXPECT_EQ(s.text, " hello world") << step.n_samples;
    EXPECT_EQ(s.kv.n_ctx, step.cache) << step.n_samples;
  }
  // Confirms the premise of the second step: prompt plus 256 really exceeds 2048, so the growth
  // came from need.
  EXPECT_GT(prompt_length(model.get(), 36 * kSecond) + 256, 2048);
}

// Each rig pair names a piece and the piece that must follow it. The prompt ends in a newline, so
// the pair starting with the newline decides the first generated token.
TEST(FunAsrNanoRun, GenerationCapAndImmediateEndToken) {
  const std::string hello = piece(" hello");
  const std::string world = piece(" world");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rig;
    transcribe_status status;
    std::string text;
  };
  // The expected text of a run that never stops: 128 rounds of two tokens make the 256 tokens of
  // the generation cap.
  std::string cycle;
  for (int i = 0; i < 128; ++i) cycle += " hello world";
  const Case cases[] = {
      {"never ends",
       {{test_funasr_nano::kNewline, hello}, {hello, world}, {world, hello}},
       TRANSCRIBE_ERR_OUTPUT_TRUNCATED,
       cycle},
      {"ends at once", {{test_funasr_nano::kNewline, test_funasr_nano::kEos}}, TRANSCRIBE_OK, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ModelPtr model = load_ok(dir, make_tiny_funasr_nano(rigged(c.rig)));
    SessionPtr session = open_session(model.get());
    const std::vector<float> audio = test_audio(kSecond);
    const transcribe_run_params params = default_run_params();
    LogCapture log;
    // Reaching the cap is reported as an error status, yet the checks below require the text so
    // far to be kept and marked valid. An immediate end token is an ordinary success with empty
    // text.
    EXPECT_EQ(transcribe_run(session.get(), audio.data(), kSecond, &params), c.status) << c.name;
    const auto& s = as_funasr(session.get());
    EXPECT_EQ(s.text, c.text) << c.name;
    EXPECT_TRUE(s.valid) << c.name;
    EXPECT_EQ(s.truncated, c.status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << c.name;
    // Comparing two booleans tests both directions: the message must appear in the truncated case
    // and must be absent in the other one.
    EXPECT_EQ(log.has(2,
                      "funasr_nano run: output truncated at 256 tokens \xE2\x80\x94 decode reached the generation "
                      "budget before end-of-stream; the transcript may be incomplete."),
              c.status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED)
        << c.name << "\n"
        << log.joined();
  }
}

// Every refusal runs on the same session in turn, and the successful run at the end shows that
// none of them left state behind that blocks later work.
TEST(FunAsrNanoRun, RefusalsLeaveNoResult) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_funasr_nano(rigged(test_funasr_nano::hello_rig())));
  SessionPtr session = open_session(model.get());
  const std::vector<float> audio = test_audio(kSecond);
  {
    // Fewer samples than one analysis window: no stacked frame.
    LogCapture log;
    const transcribe_run_params params = default_run_params();
    EXPECT_EQ(transcribe_run(session.get(), audio.data(), 399, &params), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // The message gives both the sample count and the stacked frame count of 0 that caused the
    // refusal.
    EXPECT_TRUE(log.has(3, "funasr_nano run: input too short (n_samples=399 -> T_lfr=0)")) << log.joined();
    EXPECT_FALSE(as_funasr(session.get()).valid);
  }
  {
    // The prompt only transcribes, so translation is refused before the run.
    transcribe_run_params params = default_run_params();
    params.task = TRANSCRIBE_TASK_TRANSLATE;
    // A target is given so that the request is complete and the task itself is the reason for the
    // refusal.
    params.target_language = "en";
    EXPECT_EQ(transcribe_run(session.get(), audio.data(), kSecond, &params), TRANSCRIBE_ERR_UNSUPPORTED_TASK);
  }
  {
    transcribe_run_params params = default_run_params();
    params.timestamps = 3;
    EXPECT_EQ(transcribe_run(session.get(), audio.data(), kSecond, &params), TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS);
  }
  {
    // An abort asked for before the run stops it at once.
    auto& s = as_funasr(session.get());
    s.abort_callback = [](void*) { return true; };
    const transcribe_run_params params = default_run_params();
    // Called on the session object and not through transcribe_run, so the status and the two flags
    // are checked right where the run sets them.
    EXPECT_EQ(s.run(audio.data(), kSecond, params), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(s.aborted);
    EXPECT_FALSE(s.valid);
    // The callback always answers true, so leaving it in place would also abort the final run of
    // this test.
    s.abort_callback = nullptr;
    s.aborted = false;
  }
  // The session stays usable.
  const transcribe_run_params params = default_run_params();
  EXPECT_EQ(transcribe_run(session.get(), audio.data(), kSecond, &params), TRANSCRIBE_OK);
  EXPECT_EQ(as_funasr(session.get()).text, " hello world");
}

// The decoder is not rigged here, so its output depends on real arithmetic through all layers.
// That makes a difference between thread counts visible, which a rigged transcript could hide.
TEST(FunAsrNanoRun, OneAndFourThreadsGiveTheSameTokens) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_funasr_nano(Geometry{}));
  const std::vector<float> audio = test_audio(2 * kSecond, 9);
  const transcribe_run_params params = default_run_params();
  std::vector<std::string> texts;
  for (std::int32_t threads : {1, 4}) {
    // Each thread count gets its own session over the shared model, so no cache or state carries
    // over between the two runs.
    SessionPtr session = open_session(model.get(), threads);
    const transcribe_status status = transcribe_run(session.get(), audio.data(), 2 * kSecond, &params);
    // Nothing steers this decoder towards an end token, so running into the cap is as acceptable
    // as ending normally.
    EXPECT_TRUE(status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << status;
    texts.push_back(as_funasr(session.get()).text);
  }
  // Without this check two empty transcripts would count as equal and prove nothing.
  EXPECT_FALSE(texts[0].empty());
  EXPECT_EQ(texts[0], texts[1]);
}

TEST(FunAsrNanoRun, DumpsEveryStageAndSendsBatchesOneByOne) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_funasr_nano(Geometry{}));
  const std::vector<float> audio = test_audio(kSecond);
  const transcribe_run_params params = default_run_params();
  std::string undumped;
  {
    SessionPtr session = open_session(model.get());
    // The status is left unread: this run only supplies the baseline text, and it has to happen
    // before the dump directory is set.
    transcribe_run(session.get(), audio.data(), kSecond, &params);
    undumped = as_funasr(session.get()).text;
  }
  // Declared before the environment guard and therefore destroyed after it, so the variable does
  // not outlive the directory it names.
  TempDir dumps;
  transcribe::testing::ScopedEnv env(
      std::map<std::string, std::string>{{"TRANSCRIBE_DUMP_DIR", dumps.path().string()}});
  // Has to come after the variable is set and before the next run, because the baseline run has
  // already used the dump state with dumping off.
  transcribe::detail::reset_dump_state_for_testing();
  SessionPtr session = open_session(model.get());
  const transcribe_status status = transcribe_run(session.get(), audio.data(), kSecond, &params);
  EXPECT_TRUE(status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << status;
  // Keeping every position in the prefill changes nothing in the transcript.
  EXPECT_EQ(as_funasr(session.get()).text, undumped);
  // The list follows the data from the features through encoder, adaptor and decoder. Each stage
  // must leave a file of its own name plus ".f32", so renaming a tensor breaks this test.
  for (const char* name : {"frontend.fbank.lfr.cmvn.out",
                           "enc.embed.out",
                           "enc.encoders0.0.out",
                           "enc.encoders.0.out",
                           "enc.encoders.1.out",
                           "enc.after_norm.out",
                           "enc.tp_encoders.0.out",
                           "enc.tp_encoders.1.out",
                           "enc.tp_norm.out",
                           "adaptor.linear1.out",
                           "adaptor.linear2.out",
                           "adaptor.blocks.0.out",
                           "adaptor.out",
                           "dec.token_emb",
                           "dec.inputs_embeds.with_audio",
                           "dec.block.0.out",
                           "dec.block.1.out",
                           "dec.out_before_head",
                           "dec.logits_raw.prefill",
                           "dec.logits_raw.gen8"}) {
    EXPECT_TRUE(std::filesystem::exists(dumps.path() / (std::string(name) + ".f32"))) << name;
  }
  ASSERT_EQ(run_batch(session.get(), {audio, test_audio(kSecond / 2, 5)}, params), TRANSCRIBE_OK);
  // Dumping sends the batch one by one: the first record is the single run's again.
  ASSERT_EQ(as_funasr(session.get()).batch_records.size(), 2u);
  // Only the first clip has a baseline to compare with; the second differs in length and content.
  EXPECT_EQ(as_funasr(session.get()).batch_records[0].text, undumped);
  // Drops the dump state again so that tests run later in this process do not inherit it.
  transcribe::detail::reset_dump_state_for_testing();
}

}  // namespace
}  // namespace funasr_nano_test
