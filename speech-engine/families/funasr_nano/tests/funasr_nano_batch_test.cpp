// Several utterances in one call: the batched road gives what single runs give, token for token;
// a too-long utterance keeps its status beside the others; truncated transcripts are kept on both
// roads; the one-by-one road serves single utterances and flash off; aborts and empty batches.
#include "speech-engine/families/funasr_nano/tests/funasr_nano_fixture.h"

#include <gtest/gtest.h>

#include <map>

namespace funasr_nano_test {
namespace {

using test_funasr_nano::Geometry;
using test_funasr_nano::make_tiny_funasr_nano;
using test_funasr_nano::TinyFunAsrNano;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

// What must agree between a batched and a single run; timings are left out because they differ
// from run to run. end_ms is the end of the first segment, or -1 when there is none.
struct Record {
  std::string text;
  transcribe_status status;
  bool valid;
  std::int64_t end_ms;
};

// Copies the fields out, so the result can still be compared after batch_records is cleared or
// refilled.
std::vector<Record> records(transcribe_session* session) {
  std::vector<Record> out;
  for (const auto& r : as_funasr(session).batch_records) {
    out.push_back({r.text, r.status, r.valid, r.segments.empty() ? -1 : r.segments[0].t1_ms});
  }
  return out;
}

// Each utterance through a single run on its own session.
std::vector<Record> single_runs(transcribe_model* model, const std::vector<std::vector<float>>& utterances,
                                const transcribe_run_params& params) {
  std::vector<Record> out;
  for (const std::vector<float>& u : utterances) {
    SessionPtr session = open_session(model);
    const transcribe_status status =
        transcribe_run(session.get(), u.empty() ? nullptr : u.data(), static_cast<std::int32_t>(u.size()), &params);
    const auto& s = as_funasr(session.get());
    // Truncated runs count as having a transcript. For other statuses the text is recorded as
    // empty and segments is not read, since indexing its first element needs at least one segment.
    const bool kept = status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
    out.push_back({kept ? s.text : std::string(), status, kept && s.valid, kept ? s.segments[0].t1_ms : -1});
  }
  return out;
}

void expect_same(const std::vector<Record>& a, const std::vector<Record>& b, const std::string& what) {
  // Stops the loop from indexing past the end of b. A fatal assertion in a helper returns only
  // from the helper, so the calling test carries on.
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].text, b[i].text) << what << " " << i;
    EXPECT_EQ(a[i].status, b[i].status) << what << " " << i;
    EXPECT_EQ(a[i].valid, b[i].valid) << what << " " << i;
    EXPECT_EQ(a[i].end_ms, b[i].end_ms) << what << " " << i;
  }
}

std::vector<std::vector<float>> three_utterances() {
  // 8000, 17234 and 31993 samples: no two the same length, so the batch has to handle uneven rows.
  return {test_audio(kSecond / 2, 3), test_audio(kSecond + 1234, 5), test_audio(2 * kSecond - 7, 7)};
}

TEST(FunAsrNanoBatch, BatchedRoadMatchesSingleRunsTokenForToken) {
  struct Case {
    const char* name;
    bool rig;
    const char* language;
    std::int32_t itn;
  };
  // The unrigged cases compare whatever transcript the tiny weights happen to give, with and
  // without a language; the rigged one follows a fixed token chain. The itn value differs in each
  // case.
  const Case cases[] = {{"random decoder", false, nullptr, 0},
                        {"random decoder, language and itn", false, "de", 2},
                        {"rigged", true, nullptr, 1}};
  for (const Case& c : cases) {
    const TinyFunAsrNano tiny = make_tiny_funasr_nano(c.rig ? rigged(test_funasr_nano::hello_rig()) : Geometry{});
    TempDir dir;
    ModelPtr model = load_ok(dir, tiny);
    transcribe_run_params params = default_run_params();
    params.language = c.language;
    params.itn = c.itn;
    const auto utterances = three_utterances();
    SessionPtr session = open_session(model.get());
    // OK is the status of the call as a whole; each utterance's own outcome is in its record and
    // is compared next.
    ASSERT_EQ(run_batch(session.get(), utterances, params), TRANSCRIBE_OK) << c.name;
    const std::vector<Record> batched = records(session.get());
    expect_same(batched, single_runs(model.get(), utterances, params), c.name);
    // Valid records share the batch's times equally.
    const auto& r = as_funasr(session.get()).batch_records;
    // The pairs differ in length, 8000 against 31993 samples here, so times measured per utterance
    // would hardly come out equal.
    EXPECT_EQ(r[0].decode_us, r[2].decode_us) << c.name;
    EXPECT_EQ(r[0].frontend_us, r[1].frontend_us) << c.name;
    // A second call of the same shape reuses the batched cache and gives the same again.
    as_funasr(session.get()).batch_records.clear();
    // The helper goes straight to the session and does not empty old records, which is why they
    // are cleared before this call.
    ASSERT_EQ(run_batch(session.get(), utterances, params), TRANSCRIBE_OK) << c.name;
    expect_same(records(session.get()), batched, std::string(c.name) + " again");
  }
}

TEST(FunAsrNanoBatch, TruncatedUtterancesKeepTheirTextOnBothRoads) {
  const std::string hello = test_funasr_nano::piece(" hello");
  const std::string world = test_funasr_nano::piece(" world");
  TempDir dir;
  // The rig is a loop: newline leads to hello, hello to world, and world back to hello. No step
  // leads to an end token, so decoding runs until the output limit cuts it.
  ModelPtr model = load_ok(
      dir, make_tiny_funasr_nano(rigged({{test_funasr_nano::kNewline, hello}, {hello, world}, {world, hello}})));
  const auto utterances = three_utterances();
  const transcribe_run_params params = default_run_params();
  SessionPtr batched = open_session(model.get());
  ASSERT_EQ(run_batch(batched.get(), utterances, params), TRANSCRIBE_OK);
  for (const Record& r : records(batched.get())) {
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    // " hello world" is 12 characters and two tokens, so 128 repeats mean 1536 characters from 256
    // generated tokens.
    EXPECT_EQ(r.text.size(), std::string(" hello world").size() * 128);
  }
  // The session's own flag is set as well, although the call itself returned OK.
  EXPECT_TRUE(as_funasr(batched.get()).truncated);
  // Set only after the batched session has run, and in force until the test ends, so it affects
  // just the session opened below.
  transcribe::testing::ScopedEnv env(std::map<std::string, std::string>{{"TRANSCRIBE_NO_FLASH", "1"}});
  SessionPtr one_by_one = open_session(model.get());
  ASSERT_EQ(run_batch(one_by_one.get(), utterances, params), TRANSCRIBE_OK);
  // A cut transcript is still the transcript, so the one-by-one road keeps it too.
  for (const Record& r : records(one_by_one.get())) {
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(r.text.size(), std::string(" hello world").size() * 128);
  }
}

TEST(FunAsrNanoBatch, TooLongAndEmptyUtterancesKeepTheirStatus) {
  TempDir dir;
  const TinyFunAsrNano tiny = make_tiny_funasr_nano(rigged(test_funasr_nano::hello_rig()));
  ModelPtr model = load_ok(dir, tiny);
  // A context that a short utterance fits and three seconds do not.
  const std::int32_t context = prompt_length(model.get(), kSecond) + 256 + 1;
  // The session is opened through the C entry because this test needs its own n_ctx, which the
  // open_session calls elsewhere do not pass.
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 1;
  // The one-second prompt plus 256 output tokens plus one. The first utterance fits exactly, while
  // three seconds of audio make a longer prompt that must be turned away.
  sp.n_ctx = context;
  transcribe_session* raw = nullptr;
  ASSERT_EQ(transcribe_session_init(model.get(), &sp, &raw), TRANSCRIBE_OK);
  // Ownership passes to the smart pointer at once, so an assertion that returns early further down
  // still frees the session.
  SessionPtr session(raw);
  const transcribe_run_params params = default_run_params();
  LogCapture log;
  // Utterances that fail on their own do not fail the call: it returns OK and leaves one record
  // per input, in input order.
  ASSERT_EQ(run_batch(session.get(), {test_audio(kSecond), test_audio(3 * kSecond), {}}, params), TRANSCRIBE_OK);
  const std::vector<Record> r = records(session.get());
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].text, " hello world");
  EXPECT_EQ(r[0].status, TRANSCRIBE_OK);
  EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_EQ(r[1].text, "");
  EXPECT_FALSE(r[1].valid);
  EXPECT_EQ(r[2].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // The index in the message counts from zero, so this is the three-second utterance, and it must
  // be reported exactly once.
  EXPECT_EQ(log.count_containing("funasr_nano run_batch: utterance 1 input too long"), 1) << log.joined();

  // No valid utterance: one record each, no decoder graph.
  as_funasr(session.get()).batch_records.clear();
  // 100 samples are about 6 ms at 16000 per second: not empty, yet expected to get the same status
  // as an empty utterance.
  ASSERT_EQ(run_batch(session.get(), {test_audio(3 * kSecond), test_audio(100)}, params), TRANSCRIBE_OK);
  const std::vector<Record> none = records(session.get());
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_EQ(none[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

bool abort_now(void*) { return true; }

TEST(FunAsrNanoBatch, AbortWritesNoRecordOnTheBatchedRoad) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_funasr_nano(rigged(test_funasr_nano::hello_rig())));
  SessionPtr session = open_session(model.get());
  // The callback is put directly on the session and says yes at the first poll, so the run stops
  // at its earliest check.
  as_funasr(session.get()).abort_callback = &abort_now;
  // Unlike an unusable utterance, an abort is the status of the whole call, and no partial records
  // may remain.
  EXPECT_EQ(run_batch(session.get(), three_utterances(), default_run_params()), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(as_funasr(session.get()).batch_records.empty());
  EXPECT_TRUE(as_funasr(session.get()).aborted);
}

TEST(FunAsrNanoBatch, OneUtteranceAndFlashOffRunOneByOne) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_funasr_nano(Geometry{}));
  const transcribe_run_params params = default_run_params();
  const auto utterances = three_utterances();
  // Taken before TRANSCRIBE_NO_FLASH is set, so both comparisons below are against runs in the
  // default mode.
  const std::vector<Record> singles = single_runs(model.get(), utterances, params);
  {
    SessionPtr session = open_session(model.get());
    ASSERT_EQ(run_batch(session.get(), {utterances[1]}, params), TRANSCRIBE_OK);
    expect_same(records(session.get()), {singles[1]}, "one utterance");
  }
  transcribe::testing::ScopedEnv env(std::map<std::string, std::string>{{"TRANSCRIBE_NO_FLASH", "1"}});
  SessionPtr session = open_session(model.get());
  // Confirms the variable took effect when the session was opened; otherwise the match below could
  // pass with flash still on.
  EXPECT_FALSE(as_funasr(session.get()).dec_flash);
  ASSERT_EQ(run_batch(session.get(), utterances, params), TRANSCRIBE_OK);
  // The soft-max form agrees with the flash form token for token on this model.
  expect_same(records(session.get()), singles, "flash off");
}

}  // namespace
}  // namespace funasr_nano_test
