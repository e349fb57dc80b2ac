// One utterance through the family: the rigged transcript and its segment, the end token first,
// the generation budget, the context refusal, the abort at entry, the cache kept and grown across
// runs, the perf report, the dumps and their stages, and one and four threads agreeing.
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/families/canary_qwen/tests/canary_qwen_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace canary_qwen_test {
namespace {

using test_canary_qwen::Geometry;
using test_canary_qwen::make_tiny_canary_qwen;
using transcribe::testing::LogCapture;
using transcribe::testing::ScopedEnv;
using transcribe::testing::TempDir;

// The rig pairs a last token with the one predicted after it. Here the end token follows the
// newline, so decoding ends on its first prediction and no text token is ever produced.
TEST(CanaryQwenRun, EndTokenFirstGivesAnEmptyTranscript) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_canary_qwen(rigged({{test_canary_qwen::kNewline, test_canary_qwen::kEos}})));
  SessionPtr session = open_session(model.get());
  const std::vector<float> audio = test_audio(kSecond / 2);
  ASSERT_EQ(transcribe_run(session.get(), audio.data(), kSecond / 2, nullptr), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_result_text(session.get()), "");
  // An empty transcript still carries one segment, so a segment count of 1 does not mean that any
  // text was found.
  EXPECT_EQ(transcribe_result_n_segments(session.get()), 1);
  // Ending on the end token counts as a complete result even with no text; the flag is kept for a
  // decode cut short by the budget.
  EXPECT_FALSE(as_canary(session.get()).truncated);
}

// "hello" is rigged to follow itself, so the end token never comes and only the generation budget
// can stop the loop.
TEST(CanaryQwenRun, BudgetStopsAtTwoHundredFiftySixTokensAndKeepsTheText) {
  TempDir dir;
  const std::string hello = test_whisper::byte_level("hello");
  ModelPtr model =
      load_ok(dir, make_tiny_canary_qwen(rigged({{test_canary_qwen::kNewline, "hello"}, {"hello", "hello"}})));
  SessionPtr session = open_session(model.get());
  const std::vector<float> audio = test_audio(kSecond / 2);
  LogCapture log;
  // The status is an error, yet the result stays readable: a caller gets the truncation code
  // together with all the text decoded up to that point.
  ASSERT_EQ(transcribe_run(session.get(), audio.data(), kSecond / 2, nullptr), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_TRUE(log.has(2,
                      "canary_qwen run: output truncated at 256 tokens \xE2\x80\x94 decode reached the generation "
                      "budget before end-of-stream; the transcript may be incomplete."))
      << log.joined();
  EXPECT_TRUE(as_canary(session.get()).truncated);
  std::string expected;
  // The 256 tokens are joined without separators, 256 x 5 = 1280 characters, so one token too many
  // or too few fails the comparison.
  for (int i = 0; i < 256; ++i) expected += "hello";
  EXPECT_EQ(std::string(transcribe_result_text(session.get())), expected);
}

// Pins the context check to its exact boundary: prompt, audio frames and the full 256-token
// reserve must fit. One position short is refused before decoding, and exactly enough is accepted.
TEST(CanaryQwenRun, PromptAndReserveBeyondTheContextAreRefused) {
  struct Case {
    const char* name;
    std::int32_t max_positions;
    std::int32_t session_n_ctx;
    transcribe_status status;
    std::string context;
  };
  // The probe model exists only to read the prompt's length. That count is then used for every
  // case below, so the rigged geometries must yield the same prompt as the default one.
  TempDir probe_dir;
  ModelPtr probe = load_ok(probe_dir, make_tiny_canary_qwen(Geometry{}));
  const auto& pm = as_canary(probe.get());
  const std::int32_t text = static_cast<std::int32_t>(pm.prompt_prefix.size() + pm.prompt_suffix.size());
  // Half a second: 51 frames, 7 audio frames after the subsampling.
  const std::int32_t need = text + 7 + 256;
  // A session_n_ctx of 0 sets no session limit, so the model's max_positions decides. In the
  // second case the model would allow 2048, but the session's 100 is the tighter limit and is the
  // number the message has to name.
  const Case cases[] = {
      {"model context", need - 1, 0, TRANSCRIBE_ERR_AUDIO_TOO_LONG, std::to_string(need - 1)},
      {"session context", 2048, 100, TRANSCRIBE_ERR_AUDIO_TOO_LONG, "100"},
      {"exactly enough", need, 0, TRANSCRIBE_OK, ""},
  };
  for (const Case& c : cases) {
    // The end token comes first, so the accepted case returns TRANSCRIBE_OK instead of running
    // into the budget, which would give a different status.
    Geometry g = rigged({{test_canary_qwen::kNewline, test_canary_qwen::kEos}});
    g.max_positions = c.max_positions;
    TempDir dir;
    ModelPtr model = load_ok(dir, make_tiny_canary_qwen(g));
    transcribe_session_params sp;
    // The defaults have to be filled in first; only n_ctx is then changed, so the cases differ in
    // nothing else.
    transcribe_session_params_init(&sp);
    sp.n_ctx = c.session_n_ctx;
    transcribe_session* raw = nullptr;
    ASSERT_EQ(transcribe_session_init(model.get(), &sp, &raw), TRANSCRIBE_OK);
    // The session is wrapped right after the asserted init, so that it is released at the end of
    // each round, ahead of the model it was opened on.
    SessionPtr session(raw);
    const std::vector<float> audio = test_audio(kSecond / 2);
    LogCapture log;
    EXPECT_EQ(transcribe_run(session.get(), audio.data(), kSecond / 2, nullptr), c.status) << c.name;
    // An empty context marks the case that succeeds and so has no refusal message to look for.
    if (!c.context.empty()) {
      const std::string message = "canary_qwen run: input too long \xE2\x80\x94 7 audio + " + std::to_string(text) +
                                  " prompt tokens leave no room for output within the " + c.context +
                                  "-token context (need " + std::to_string(need) +
                                  "). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it "
                                  "into segments.";
      EXPECT_TRUE(log.has(3, message)) << c.name << "\n" << log.joined();
    }
  }
}

// Asks to stop at the very first poll, so anything found computed afterwards was done before the
// run looked at the callback.
bool stop_now(void*) { return true; }

// Calls the family's own run rather than transcribe_run, so the checks seen here are those of the
// family and not of the public entry point.
TEST(CanaryQwenRun, AbortAndBadArgumentsComeBeforeAnyAudioWork) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_canary_qwen(rigged(test_canary_qwen::guten_morgen_rig())));
  const std::vector<float> audio = test_audio(kSecond / 2);
  {
    SessionPtr session = open_session(model.get());
    as_canary(session.get()).abort_callback = &stop_now;
    EXPECT_EQ(as_canary(session.get()).run(audio.data(), kSecond / 2, default_run_params()), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(as_canary(session.get()).aborted);
    // An empty mel shows that the abort was noticed before the front end ran, not merely before
    // the encoder.
    EXPECT_TRUE(as_canary(session.get()).mel.empty());
  }
  // A fresh session keeps the abort callback and the aborted flag of the first one out of the
  // argument checks. These cover a null pointer with a positive count, then a valid pointer with a
  // count of zero.
  SessionPtr session = open_session(model.get());
  EXPECT_EQ(as_canary(session.get()).run(nullptr, kSecond, default_run_params()), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(as_canary(session.get()).run(audio.data(), 0, default_run_params()), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// The model allows 8192 positions but the session starts with 2048, which leaves room to observe
// growth. The tensor pointer serves as the cache's identity: an unchanged pointer means the runs
// kept the same tensor.
TEST(CanaryQwenRun, CacheOfTheSessionIsReusedAndOnlyGrows) {
  TempDir dir;
  Geometry g = rigged(test_canary_qwen::guten_morgen_rig());
  g.max_positions = 8192;
  ModelPtr model = load_ok(dir, make_tiny_canary_qwen(g));
  SessionPtr session = open_session(model.get(), 1, 1);
  auto& s = as_canary(session.get());
  ASSERT_EQ(s.kv.n_ctx, 2048);
  EXPECT_EQ(s.kv.k->type, GGML_TYPE_F32);
  const ggml_tensor* first = s.kv.k;
  const std::vector<float> audio = test_audio(kSecond);
  // The second run has to give the same text over a cache still holding the first run's keys and
  // values.
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(transcribe_run(session.get(), audio.data(), kSecond, nullptr), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_result_text(session.get()), " Guten Morgen");
  }
  EXPECT_EQ(s.kv.k, first);
  EXPECT_EQ(s.kv.n_ctx, 2048);
  // The prompt around 13 audio frames, then " Guten" and " Morgen" written by the two steps.
  const auto& m = s.canary();
  // The counter is that of the last run alone, not the sum of both. The end token is predicted but
  // never fed back, so it takes no position: only the two text tokens add to the prompt.
  EXPECT_EQ(s.kv.counters[0], static_cast<std::int32_t>(m.prompt_prefix.size() + 13 + m.prompt_suffix.size()) + 2);
  // 150 s of audio: 1875 audio frames, so prompt and reserve need more than 2048 positions and the
  // cache grows to the next power of two.
  const std::vector<float> longer = test_audio(kSecond * 150, 5);
  // The 1875 frames and the 256-token reserve already take 2131 positions before any prompt token
  // is counted, so 2048 cannot hold them and 4096 can.
  ASSERT_EQ(transcribe_run(session.get(), longer.data(), kSecond * 150, nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(s.kv.n_ctx, 4096);
  EXPECT_STREQ(transcribe_result_text(session.get()), " Guten Morgen");
  // A shorter run keeps the longer cache.
  const ggml_tensor* grown = s.kv.k;
  // Shrinking here would cost a reallocation on every change between long and short audio, so both
  // the tensor and its size must stay.
  ASSERT_EQ(transcribe_run(session.get(), audio.data(), kSecond, nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(s.kv.k, grown);
  EXPECT_EQ(s.kv.n_ctx, 4096);
}

// The session is opened before the variable is set and serves both rounds, so the switch has to be
// read at each run and not once at load.
TEST(CanaryQwenRun, PerfSwitchReportsTheStepGraphAndItsTimes) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_canary_qwen(rigged(test_canary_qwen::guten_morgen_rig())));
  SessionPtr session = open_session(model.get());
  const std::vector<float> audio = test_audio(kSecond / 2);
  for (const char* value : {"1", "0"}) {
    ScopedEnv env(std::map<std::string, std::string>{{"TRANSCRIBE_PERF_DEBUG", value}});
    LogCapture log;
    ASSERT_EQ(transcribe_run(session.get(), audio.data(), kSecond / 2, nullptr), TRANSCRIBE_OK);
    // The counts are exact: with the switch on, each line appears once per run and not once per
    // step; with it off, not at all.
    const int expected = value[0] == '1' ? 1 : 0;
    EXPECT_EQ(log.count_containing("[profile_decode] step graph: n_nodes="), expected) << value;
    EXPECT_EQ(log.count_containing("[profile_decode] prefill_compute="), expected) << value;
    // Two steps after the prefill's " Guten": " Morgen" and the end token.
    EXPECT_EQ(log.count_containing(" steps=2 use_flash=1"), expected) << value << "\n" << log.joined();
    EXPECT_EQ(log.count_containing("[profile_decode] per-step compute ms: mean="), expected) << value;
  }
}

// The self-repeating "hello" keeps the decoder going past its eighth step, which the gen8 dump
// needs; a rig that ended early would never write that file.
TEST(CanaryQwenRun, DumpsKeepTheResultAndNameTheirStages) {
  TempDir dumps;
  TempDir dir;
  Geometry g = rigged({{test_canary_qwen::kNewline, "hello"}, {"hello", "hello"}});
  // With three layers the first, middle and last blocks are the distinct indices 0, 1 and 2, so
  // the middle and last stage names can be told apart.
  g.enc_layers = 3;
  g.dec_layers = 3;
  // The dump state outlasts a single test. It is reset here so that the new directory is picked
  // up, and again after the run so that later tests do not inherit it.
  transcribe::detail::reset_dump_state_for_testing();
  {
    ScopedEnv env(std::map<std::string, std::string>{{"TRANSCRIBE_DUMP_DIR", dumps.path().string()}});
    ModelPtr model = load_ok(dir, make_tiny_canary_qwen(g));
    SessionPtr session = open_session(model.get());
    const std::vector<float> audio = test_audio(kSecond / 2);
    LogCapture log;
    ASSERT_EQ(transcribe_run(session.get(), audio.data(), kSecond / 2, nullptr), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    std::string expected;
    for (int i = 0; i < 256; ++i) expected += "hello";
    // Dumping must not disturb the computation: the text is the same 256 repetitions as in the
    // budget test.
    EXPECT_EQ(std::string(transcribe_result_text(session.get())), expected);
  }
  transcribe::detail::reset_dump_state_for_testing();
  for (const char* name :
       {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.block.0.out", "enc.block.1.out", "enc.block.2.out",
        "enc.final", "perception.proj.out", "dec.audio_injected", "dec.block.0.out", "dec.block.1.out",
        "dec.block.2.out", "dec.out_before_head", "dec.logits_raw.gen0", "dec.logits_raw.gen8"}) {
    EXPECT_TRUE(std::filesystem::exists(dumps.path() / (std::string(name) + ".f32"))) << name;
  }
  const std::pair<const char*, const char*> stages[] = {{"enc.block.1.out", "encoder.block_mid"},
                                                        {"enc.block.2.out", "encoder.block_last"},
                                                        {"dec.logits_raw.gen8", "decoder.logits.gen8"}};
  for (const auto& [name, stage] : stages) {
    // A missing sidecar needs no check of its own: the stream then reads as an empty string, the
    // stage is not found in it and the expectation fails.
    std::ifstream sidecar(dumps.path() / (std::string(name) + ".json"));
    const std::string json((std::istreambuf_iterator<char>(sidecar)), std::istreambuf_iterator<char>());
    EXPECT_NE(json.find(stage), std::string::npos) << name << ": " << json;
  }
}

// Compares the encoder output with exact float equality, without a tolerance, so splitting the
// work among threads must not change even the rounding.
TEST(CanaryQwenRun, OneAndFourThreadsGiveTheSameResult) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_canary_qwen(Geometry{}));
  const std::vector<float> audio = test_audio(kSecond);
  std::vector<std::vector<float>> encoded;
  std::vector<std::string> texts;
  LogCapture log;  // the random decoder runs into its budget
  for (const std::int32_t threads : {1, 4}) {
    SessionPtr session = open_session(model.get(), threads);
    // The status is left unchecked because the unrigged decoder may end in a truncation error;
    // what matters is that both runs leave the same output.
    transcribe_run(session.get(), audio.data(), kSecond, nullptr);
    encoded.push_back(as_canary(session.get()).enc_out);
    texts.emplace_back(transcribe_result_text(session.get()));
  }
  // Two empty vectors would compare equal, so without this a run that failed before the encoder
  // would pass.
  ASSERT_FALSE(encoded[0].empty());
  EXPECT_EQ(encoded[0], encoded[1]);
  EXPECT_EQ(texts[0], texts[1]);
}

}  // namespace
}  // namespace canary_qwen_test
