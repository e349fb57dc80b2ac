// One utterance through the family: the end token first, the 448-token budget, the context refusal at the prompt
// allowance, the window count of short and boundary-length audio, the abort points, thread counts and the cache kept
// across runs.
#include "speech-engine/families/voxtral/tests/voxtral_fixture.h"

#include "speech-engine/core/dump/tensor_dump.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace voxtral_test {
namespace {

using test_voxtral::Geometry;
using test_voxtral::make_tiny_voxtral;
using test_voxtral::TinyVoxtral;
using transcribe::testing::LogCapture;
using transcribe::testing::ScopedEnv;
using transcribe::testing::TempDir;

// The rig makes the end token follow the transcribe token, so nothing is decoded. An empty
// transcript is still a success, has one segment and does not count as truncated.
TEST(VoxtralRun, EndTokenFirstGivesAnEmptyTranscript) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_voxtral(rigged({{test_voxtral::kTranscribe, test_voxtral::kEos}})));
  SessionPtr session = open_session(model.get());
  const std::vector<float> audio = test_audio(kSecond / 2);
  const transcribe_run_params params = default_run_params();
  ASSERT_EQ(transcribe_run(session.get(), audio.data(), kSecond / 2, &params), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_result_text(session.get()), "");
  EXPECT_EQ(transcribe_result_n_segments(session.get()), 1);
  EXPECT_FALSE(as_voxtral(session.get()).truncated);
}

// Here hello follows itself, so the end token is never chosen and only the budget can stop the
// loop. The run reports an error status, yet the text decoded so far stays readable.
TEST(VoxtralRun, BudgetStopsAtFourHundredFortyEightTokensAndKeepsTheText) {
  TempDir dir;
  const std::string hello = "hello";
  ModelPtr model = load_ok(dir, make_tiny_voxtral(rigged({{test_voxtral::kTranscribe, hello}, {hello, hello}})));
  SessionPtr session = open_session(model.get());
  const std::vector<float> audio = test_audio(kSecond / 2);
  const transcribe_run_params params = default_run_params();
  LogCapture log;
  ASSERT_EQ(transcribe_run(session.get(), audio.data(), kSecond / 2, &params), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  // The budget counts the first token after the prompt too, so exactly 448 copies are expected,
  // not 447 or 449.
  std::string expected;
  for (int i = 0; i < 448; ++i) expected += hello;
  EXPECT_EQ(transcribe_result_text(session.get()), expected);
  EXPECT_TRUE(as_voxtral(session.get()).truncated);
  EXPECT_TRUE(log.has(2,
                      "voxtral run: output truncated at 448 tokens \xE2\x80\x94 decode reached the generation budget "
                      "before end-of-stream; the transcript may be incomplete."))
      << log.joined();
}

TEST(VoxtralRun, PromptAndReserveMustFitTheContext) {
  // Half a second is four windows of four audio tokens: 16 + 5 prompt tokens, 469 with the
  // reserve. The 464-token allowance of max_audio_ms leaves room for 16 prompt tokens only.
  struct Case {
    const char* name;
    std::int32_t max_positions;
    // With 0 the model's max_positions alone sets the limit.
    std::int32_t n_ctx;
    transcribe_status status;
  };
  // The smaller of the two limits counts: 2048 with a session limit of 468 is refused, while 469
  // with a session limit of 4096 still passes, because 16 + 5 + 448 = 469 fits exactly.
  const Case cases[] = {
      {"context of 469", 469, 0, TRANSCRIBE_OK},
      {"context of 468", 468, 0, TRANSCRIBE_ERR_AUDIO_TOO_LONG},
      {"session context below the model's", 2048, 468, TRANSCRIBE_ERR_AUDIO_TOO_LONG},
      {"session context above the model's", 469, 4096, TRANSCRIBE_OK},
  };
  for (const Case& c : cases) {
    // Ending at once matters for the accepted cases: a decoder that ran to its budget would return
    // the truncation status instead of OK.
    Geometry g = rigged({{test_voxtral::kTranscribe, test_voxtral::kEos}});
    g.max_positions = c.max_positions;
    TempDir dir;
    ModelPtr model = load_ok(dir, make_tiny_voxtral(g));
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_ctx = c.n_ctx;
    transcribe_session* raw = nullptr;
    ASSERT_EQ(transcribe_session_init(model.get(), &sp, &raw), TRANSCRIBE_OK) << c.name;
    SessionPtr session(raw);
    const std::vector<float> audio = test_audio(kSecond / 2);
    const transcribe_run_params params = default_run_params();
    LogCapture log;
    EXPECT_EQ(transcribe_run(session.get(), audio.data(), kSecond / 2, &params), c.status) << c.name;
    if (c.status == TRANSCRIBE_ERR_AUDIO_TOO_LONG) {
      // Both refused cases end up with a limit of 468, so one expected message serves for them.
      EXPECT_TRUE(log.has(3,
                          "voxtral run: input too long \xE2\x80\x94 16 audio tokens + 5 prompt exceed the 468-token "
                          "context (need 469 incl. generation reserve). Shorten the audio (see "
                          "transcribe_capabilities.max_audio_ms) or split it into segments."))
          << c.name << "\n"
          << log.joined();
    }
  }
  // max_audio_ms at 469 positions: (16 frames x 160 x 1000 / 16000) x (469 - 464) / 4 tokens.
  Geometry g;
  // The result is 200 ms, less than the half second accepted above at the same 469 positions. The
  // advertised figure reserves 16 prompt tokens, while the run counts the 5 it really has, so
  // max_audio_ms is the more cautious of the two.
  g.max_positions = 469;
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_voxtral(g));
  EXPECT_EQ(as_voxtral(model.get()).capabilities.max_audio_ms, 160 * 5 / 4);
}

// The window count rounds up: one sample already fills a window, c samples still fit in one, and c
// + 1 need two. The size of the session's audio rows reveals the count, at 4 tokens per window and
// 16 values per token, so two windows give 128 values.
TEST(VoxtralRun, AudioIsCutIntoWholeWindows) {
  TempDir dir;
  const TinyVoxtral tiny = make_tiny_voxtral(rigged({{test_voxtral::kTranscribe, test_voxtral::kEos}}));
  ModelPtr model = load_ok(dir, tiny);
  SessionPtr session = open_session(model.get());
  const std::int32_t c = tiny.window_samples();
  struct Case {
    std::int32_t samples;
    std::size_t windows;
  };
  // One session serves all sizes, so the rows of an earlier run must not add to those of a later
  // one.
  for (const Case& k : {Case{1, 1}, Case{c - 1, 1}, Case{c, 1}, Case{c + 1, 2}, Case{3 * c, 3}}) {
    const std::vector<float> audio = test_audio(k.samples);
    const transcribe_run_params params = default_run_params();
    ASSERT_EQ(transcribe_run(session.get(), audio.data(), k.samples, &params), TRANSCRIBE_OK) << k.samples;
    const std::size_t tokens_per_window = 4;
    EXPECT_EQ(as_voxtral(session.get()).audio.size(), k.windows * tokens_per_window * 16) << k.samples;
  }
}

// Lets the given number of calls pass and aborts on the next: with 0 the first call takes the
// counter to -1 and returns true, with 2 the third does. Later calls keep returning true.
bool abort_after(void* user_data) {
  int* calls = static_cast<int*>(user_data);
  return --*calls < 0;
}

// Two windows give each abort point its own call number. The text must be empty in all cases, even
// after 40 allowed calls, when some tokens have already been decoded.
TEST(VoxtralRun, AbortStopsAtEntryBetweenWindowsAndBetweenSteps) {
  TempDir dir;
  const TinyVoxtral tiny = make_tiny_voxtral(Geometry{});  // random: decodes to its budget
  ModelPtr model = load_ok(dir, tiny);
  const std::vector<float> audio = test_audio(2 * tiny.window_samples());
  // Calls before the abort: entry (0), first window (1), second window (2), first step (3) and
  // a later step.
  for (const int allowed : {0, 1, 2, 3, 40}) {
    // A fresh session per case keeps the aborted flag and any earlier result from carrying over.
    SessionPtr session = open_session(model.get());
    int calls = allowed;
    as_voxtral(session.get()).abort_callback = &abort_after;
    as_voxtral(session.get()).abort_user_data = &calls;
    const transcribe_run_params params = default_run_params();
    LogCapture log;
    EXPECT_EQ(transcribe_run(session.get(), audio.data(), static_cast<std::int32_t>(audio.size()), &params),
              TRANSCRIBE_ERR_ABORTED)
        << allowed;
    EXPECT_TRUE(as_voxtral(session.get()).aborted) << allowed;
    EXPECT_STREQ(transcribe_result_text(session.get()), "") << allowed;
  }
}

// Audio rows are compared for exact equality, not within a tolerance, so the thread count may not
// change even the rounding. The status is left open because the random decoder may or may not meet
// the end token, but a repeat must give the same one.
TEST(VoxtralRun, OneAndFourThreadsGiveTheSameTokensAndTheCacheIsKept) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_voxtral(Geometry{}));
  const std::vector<float> audio = test_audio(kSecond);
  std::vector<std::string> texts;
  std::vector<float> audio_rows;
  for (const std::int32_t threads : {1, 4}) {
    SessionPtr session = open_session(model.get(), threads);
    const transcribe_run_params params = default_run_params();
    LogCapture log;
    const transcribe_status status = transcribe_run(session.get(), audio.data(), kSecond, &params);
    EXPECT_TRUE(status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << status;
    texts.push_back(transcribe_result_text(session.get()));
    auto& s = as_voxtral(session.get());
    // The first round stores the single-threaded rows, the second compares its own with them.
    if (audio_rows.empty()) {
      audio_rows = s.audio;
    } else {
      EXPECT_EQ(s.audio, audio_rows);
    }
    // The session's first cache covers the run; a second run keeps it.
    EXPECT_EQ(s.kv.n_ctx, 4096);
    ASSERT_EQ(transcribe_run(session.get(), audio.data(), kSecond, &params), status);
    EXPECT_EQ(s.kv.n_ctx, 4096);
    EXPECT_EQ(transcribe_result_text(session.get()), texts.back());
  }
  EXPECT_EQ(texts[0], texts[1]);
  // Without this, two empty transcripts would pass as equal.
  EXPECT_FALSE(texts[0].empty());
}

// The stage files must appear in both cases. The file for the eighth step is checked both ways:
// present for the long decode, absent when the rig stops after two tokens.
TEST(VoxtralRun, DumpsNameTheStagesAndTheEighthStepOnlyWhenReached) {
  struct Case {
    const char* name;
    bool rig;  // the rig ends after two tokens; the random decoder runs to its budget
    bool gen8;
  };
  for (const Case& c : {Case{"short decode", true, false}, Case{"long decode", false, true}}) {
    TempDir dir;
    TempDir dumps;
    ModelPtr model = load_ok(dir, make_tiny_voxtral(c.rig ? rigged(test_voxtral::greeting_rig()) : Geometry{}));
    // The directory has to be in the environment before the reset, so that the run picks it up
    // instead of dump state left by an earlier test.
    ScopedEnv env({{"TRANSCRIBE_DUMP_DIR", dumps.path().string()}});
    transcribe::detail::reset_dump_state_for_testing();
    SessionPtr session = open_session(model.get());
    const std::vector<float> audio = test_audio(kSecond / 2);
    const transcribe_run_params params = default_run_params();
    LogCapture log;
    const transcribe_status status = transcribe_run(session.get(), audio.data(), kSecond / 2, &params);
    EXPECT_TRUE(status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << c.name;
    for (const char* name :
         {"enc.mel.in", "enc.block.0.out", "enc.block.1.out", "enc.out", "proj.out", "dec.token_emb",
          "dec.audio_injected", "dec.block.0.out", "dec.block.1.out", "dec.out_before_head", "dec.logits_raw"}) {
      EXPECT_TRUE(std::filesystem::exists(dumps.path() / (std::string(name) + ".f32"))) << c.name << " " << name;
    }
    EXPECT_EQ(std::filesystem::exists(dumps.path() / "dec.logits_raw.gen8.f32"), c.gen8) << c.name;
    if (c.rig) {
      EXPECT_STREQ(transcribe_result_text(session.get()), "Guten Morgen");
    }
    // Resets again so the next case or test does not keep writing to this directory, which goes
    // away with the scope.
    transcribe::detail::reset_dump_state_for_testing();
  }
}

}  // namespace
}  // namespace voxtral_test
