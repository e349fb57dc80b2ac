// Several utterances in one call: the batched road gives what single runs give, token for token;
// truncated utterances keep their text on both roads; the one-by-one road serves single
// utterances, flash off and dumps; per-utterance refusals leave their status; call-level refusals
// and aborts write no record on the batched road.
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

// What one utterance left behind, in a form in which both roads can be compared. An end_ms of -1
// means there was no segment, which keeps that case apart from a segment ending at 0.
struct Record {
  std::string text;
  transcribe_status status;
  bool valid;
  std::int64_t end_ms;
};

// Batch records pile up on a session over successive run_batch calls, so a caller that reuses a
// session must clear them first to see the last call alone.
std::vector<Record> records(transcribe_session* session) {
  std::vector<Record> out;
  for (const auto& r : as_voxtral(session).batch_records) {
    out.push_back({r.text, r.status, r.valid, r.segments.empty() ? -1 : r.segments[0].t1_ms});
  }
  return out;
}

// Each utterance through a single run on its own session.
std::vector<Record> single_runs(transcribe_model* model, const std::vector<std::vector<float>>& utterances,
                                const transcribe_run_params& params) {
  std::vector<Record> out;
  for (const std::vector<float>& u : utterances) {
    // A fresh session for each utterance, so no cache or result carries over from the one before.
    SessionPtr session = open_session(model);
    const transcribe_status status =
        transcribe_run(session.get(), u.empty() ? nullptr : u.data(), static_cast<std::int32_t>(u.size()), &params);
    const auto& s = as_voxtral(session.get());
    // Text counts only for a finished or truncated run. After any other status the record holds an
    // empty string, whatever the session still contains.
    out.push_back({status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED ? s.text : std::string(),
                   status, s.valid, s.segments.empty() ? -1 : s.segments[0].t1_ms});
  }
  return out;
}

void expect_same(const std::vector<Record>& a, const std::vector<Record>& b, const char* what) {
  // The sizes must agree before the loop indexes both vectors. A failed ASSERT leaves this helper
  // only, not the test that called it.
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].text, b[i].text) << what << " " << i;
    EXPECT_EQ(a[i].status, b[i].status) << what << " " << i;
    EXPECT_EQ(a[i].valid, b[i].valid) << what << " " << i;
    EXPECT_EQ(a[i].end_ms, b[i].end_ms) << what << " " << i;
  }
}

// Utterances of one, two and three windows.
std::vector<std::vector<float>> three_utterances(const TinyVoxtral& tiny) {
  // With a window of c samples, c / 2 fills half of one window, c + c / 3 reaches into a second,
  // and 3 * c - 7 ends seven samples short of filling the third. The utterances thus differ in
  // window count, and each ends in a partly filled window.
  const std::int32_t c = tiny.window_samples();
  return {test_audio(c / 2, 3), test_audio(c + c / 3, 5), test_audio(3 * c - 7, 7)};
}

// The random decoder checks agreement on arbitrary tokens, while the two rigged cases have known
// text for transcription and for translation.
TEST(VoxtralBatch, BatchedRoadMatchesSingleRunsTokenForToken) {
  struct Case {
    const char* name;
    bool rig;
    transcribe_run_params params;
  };
  const Case cases[] = {{"random decoder", false, default_run_params()},
                        {"rigged transcription", true, default_run_params()},
                        {"rigged translation", true, translation("fr")}};
  for (const Case& c : cases) {
    const TinyVoxtral tiny = make_tiny_voxtral(c.rig ? rigged(test_voxtral::greeting_rig()) : Geometry{});
    TempDir dir;
    ModelPtr model = load_ok(dir, tiny);
    const auto utterances = three_utterances(tiny);
    LogCapture log;  // the random decoder runs into its budget
    SessionPtr batched = open_session(model.get());
    ASSERT_EQ(run_batch(batched.get(), utterances, c.params), TRANSCRIBE_OK) << c.name;
    // The batched cache is how these tests tell the roads apart: its tensor is set after a batched
    // call and stays null after a one-by-one call.
    EXPECT_NE(as_voxtral(batched.get()).kv_batched.k, nullptr) << c.name << ": the batched road was taken";
    EXPECT_TRUE(as_voxtral(batched.get()).text.empty()) << c.name << ": the session's own result stays untouched";
    const std::vector<Record> fast = records(batched.get());
    expect_same(fast, single_runs(model.get(), utterances, c.params), c.name);
    // Two roads that both produced nothing would compare equal, so the text must also be
    // non-empty.
    for (const Record& r : fast) EXPECT_FALSE(r.text.empty()) << c.name;
    // Only the rigged models have a text known beforehand. Utterance 1 is the one that crosses a
    // window boundary.
    if (c.rig) {
      EXPECT_EQ(fast[1].text, c.params.task == TRANSCRIBE_TASK_TRANSLATE ? "Good morning" : "Guten Morgen");
    }
  }
}

TEST(VoxtralBatch, TruncatedUtterancesKeepTheirTextOnBothRoads) {
  const std::string hello = "hello";
  // The rig leads from the transcribe token to "hello" and from "hello" back to itself, so the
  // decoder never reaches an end token and stops only when its budget is spent.
  const TinyVoxtral tiny = make_tiny_voxtral(rigged({{test_voxtral::kTranscribe, hello}, {hello, hello}}));
  TempDir dir;
  ModelPtr model = load_ok(dir, tiny);
  const std::vector<std::vector<float>> utterances{test_audio(kSecond / 4, 3), test_audio(kSecond / 2, 5)};
  std::string expected;
  // One "hello" for each of the 448 tokens of the generation budget, 2240 characters in all.
  for (int i = 0; i < 448; ++i) expected += hello;
  // With dec_flash on, the call can take the batched road; with it off, the utterances run one by
  // one. The expectations are the same for both.
  for (const bool flash : {true, false}) {
    SessionPtr session = open_session(model.get());
    as_voxtral(session.get()).dec_flash = flash;
    LogCapture log;
    // Truncation does not fail the call: it returns OK, and the truncated status stands in each
    // record and in the session's flag.
    ASSERT_EQ(run_batch(session.get(), utterances, default_run_params()), TRANSCRIBE_OK);
    EXPECT_TRUE(as_voxtral(session.get()).truncated) << flash;
    for (const Record& r : records(session.get())) {
      EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << flash;
      EXPECT_EQ(r.text, expected) << flash;
      EXPECT_TRUE(r.valid) << flash;
    }
  }
}

TEST(VoxtralBatch, EmptyAndTooLongUtterancesLeaveTheirStatus) {
  // 448 + 5 prompt tokens leave room for 19 audio tokens: four windows fit, five do not.
  Geometry g = rigged(test_voxtral::greeting_rig());
  // A window yields four audio tokens. Four windows need 16 + 5 + 448 = 469 positions and fit into
  // 472; five need 20 + 5 + 448 = 473 and are refused.
  g.max_positions = 472;
  const TinyVoxtral tiny = make_tiny_voxtral(g);
  TempDir dir;
  ModelPtr model = load_ok(dir, tiny);
  const std::int32_t c = tiny.window_samples();
  // The empty utterance stands between two good ones, so the test also shows that a refusal
  // neither stops the batch nor shifts the records after it.
  const std::vector<std::vector<float>> fits_empty_fits{test_audio(c), {}, test_audio(4 * c)};
  const std::vector<std::vector<float>> too_long{test_audio(5 * c), test_audio(6 * c)};
  for (const bool flash : {true, false}) {
    SessionPtr session = open_session(model.get());
    as_voxtral(session.get()).dec_flash = flash;
    LogCapture log;
    ASSERT_EQ(run_batch(session.get(), fits_empty_fits, default_run_params()), TRANSCRIBE_OK);
    std::vector<Record> got = records(session.get());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].status, TRANSCRIBE_OK) << flash;
    EXPECT_EQ(got[0].text, "Guten Morgen") << flash;
    EXPECT_EQ(got[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT) << flash;
    EXPECT_FALSE(got[1].valid) << flash;
    EXPECT_EQ(got[2].status, TRANSCRIBE_OK) << flash;
    // Each window covers 160 ms here, so four full windows end at 640 ms.
    EXPECT_EQ(got[2].end_ms, 4 * 160) << flash;
    // Without this the two records of the next call would follow the three already there, and the
    // size check would see five.
    as_voxtral(session.get()).batch_records.clear();
    // The call still returns OK when every utterance in it is refused; the refusals show only in
    // the records.
    ASSERT_EQ(run_batch(session.get(), too_long, default_run_params()), TRANSCRIBE_OK);
    got = records(session.get());
    ASSERT_EQ(got.size(), 2u);
    for (const Record& r : got) {
      EXPECT_EQ(r.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG) << flash;
      EXPECT_TRUE(r.text.empty()) << flash;
    }
    // Utterances are counted from 0 in the message, so this is the one of six windows: 6 * 4 = 24
    // audio tokens, and 24 + 5 + 448 = 477. The wording is checked for the batched road alone.
    if (flash) {
      EXPECT_TRUE(log.has(3,
                          "voxtral run_batch: utterance 1 input too long \xE2\x80\x94 24 audio tokens + 5 prompt "
                          "exceed the 472-token context (need 477 incl. generation reserve). Shorten the audio (see "
                          "transcribe_capabilities.max_audio_ms) or split it into segments."))
          << log.joined();
    }
  }
}

TEST(VoxtralBatch, OneByOneServesSingleUtterancesFlashOffAndDumps) {
  const TinyVoxtral tiny = make_tiny_voxtral(rigged(test_voxtral::greeting_rig()));
  TempDir dir;
  ModelPtr model = load_ok(dir, tiny);
  const auto utterances = three_utterances(tiny);
  // Checks the signs of the one-by-one road: no batched cache, the session's own result filled in,
  // and one record for each utterance. The batched road leaves the session's own text empty.
  const auto expect_one_by_one = [&](transcribe_session* session, std::size_t n, const char* what) {
    const auto& s = as_voxtral(session);
    EXPECT_EQ(s.kv_batched.k, nullptr) << what;
    // The one-by-one road leaves the last utterance's result in the session.
    EXPECT_EQ(s.text, "Guten Morgen") << what;
    const std::vector<Record> got = records(session);
    ASSERT_EQ(got.size(), n) << what;
    for (const Record& r : got) EXPECT_EQ(r.text, "Guten Morgen") << what;
  };
  {
    SessionPtr session = open_session(model.get());
    // Flash attention is on here, so the count of one is what keeps this call off the batched
    // road.
    ASSERT_EQ(run_batch(session.get(), {utterances[0]}, default_run_params()), TRANSCRIBE_OK);
    expect_one_by_one(session.get(), 1, "one utterance");
  }
  {
    // Must be set before open_session, because the new session is expected to start with both
    // flash flags off.
    ScopedEnv env(std::map<std::string, std::string>{{"TRANSCRIBE_NO_FLASH", "1"}});
    SessionPtr session = open_session(model.get());
    EXPECT_FALSE(as_voxtral(session.get()).enc_flash);
    EXPECT_FALSE(as_voxtral(session.get()).dec_flash);
    ASSERT_EQ(run_batch(session.get(), utterances, default_run_params()), TRANSCRIBE_OK);
    expect_one_by_one(session.get(), 3, "no flash");
  }
  {
    SessionPtr session = open_session(model.get());
    // Switching off the encoder's flag is enough; dec_flash is left as the session opened with it.
    as_voxtral(session.get()).enc_flash = false;
    ASSERT_EQ(run_batch(session.get(), utterances, default_run_params()), TRANSCRIBE_OK);
    expect_one_by_one(session.get(), 3, "soft-max encoder");
  }
  {
    TempDir dumps;
    ScopedEnv env({{"TRANSCRIBE_DUMP_DIR", dumps.path().string()}});
    // Called after the variable is set and before the session opens, so that dump state from
    // earlier work in this process does not hide the new folder.
    transcribe::detail::reset_dump_state_for_testing();
    SessionPtr session = open_session(model.get());
    ASSERT_EQ(run_batch(session.get(), utterances, default_run_params()), TRANSCRIBE_OK);
    expect_one_by_one(session.get(), 3, "dumping");
    // Shows that dumping really was on; otherwise the road check above would say nothing about
    // dumps.
    EXPECT_TRUE(std::filesystem::exists(dumps.path() / "proj.out.f32"));
    // Later tests in this process must not inherit a dump folder that disappears with this block.
    transcribe::detail::reset_dump_state_for_testing();
  }
}

// Lets the first call pass and asks for a stop from the second on. `user` points to the caller's
// counter, which must outlive the run and start at 0.
bool stop_on_second_call(void* user) {
  int& calls = *static_cast<int*>(user);
  return ++calls >= 2;
}

TEST(VoxtralBatch, CallLevelRefusalsAndAbortsWriteNoBatchedRecord) {
  const TinyVoxtral tiny = make_tiny_voxtral(rigged(test_voxtral::greeting_rig()));
  TempDir dir;
  ModelPtr model = load_ok(dir, tiny);
  const auto utterances = three_utterances(tiny);
  SessionPtr session = open_session(model.get());
  // Calls the slot directly, without the fixture's parameter checks, so the refusals here and
  // below come from the slot itself: first null arrays, then valid arrays with a count of 0.
  EXPECT_EQ(session->run_batch(nullptr, nullptr, 2, default_run_params()), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  const float* pcm[] = {utterances[0].data()};
  const std::int32_t counts[] = {static_cast<std::int32_t>(utterances[0].size())};
  EXPECT_EQ(session->run_batch(pcm, counts, 0, default_run_params()), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // The engine's own checks come first: word timestamps are refused before the slot.
  transcribe_run_params words = default_run_params();
  words.timestamps = 3;
  EXPECT_EQ(run_batch(session.get(), utterances, words), TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS);
  EXPECT_TRUE(as_voxtral(session.get()).batch_records.empty());
  for (const bool flash : {true, false}) {
    SessionPtr s = open_session(model.get());
    auto& v = as_voxtral(s.get());
    v.dec_flash = flash;
    // A new counter for each road; a shared one would already stand at 2 or more and stop the
    // second road at its first call.
    int calls = 0;
    v.abort_callback = &stop_on_second_call;
    v.abort_user_data = &calls;
    EXPECT_EQ(run_batch(s.get(), utterances, default_run_params()), TRANSCRIBE_ERR_ABORTED) << flash;
    EXPECT_TRUE(v.aborted) << flash;
    // The one-by-one road keeps the record made before the stop; the batched one writes none.
    EXPECT_EQ(v.batch_records.size(), flash ? 0u : 1u) << flash;
  }
}

// The cache is reused while the number of utterances stays the same and takes a new size when that
// number changes.
TEST(VoxtralBatch, BatchedCacheIsKeptForTheSameShape) {
  const TinyVoxtral tiny = make_tiny_voxtral(rigged(test_voxtral::greeting_rig()));
  TempDir dir;
  ModelPtr model = load_ok(dir, tiny);
  SessionPtr session = open_session(model.get());
  auto& s = as_voxtral(session.get());
  const auto utterances = three_utterances(tiny);
  ASSERT_EQ(run_batch(session.get(), utterances, default_run_params()), TRANSCRIBE_OK);
  // Kept only to compare addresses: an unchanged pointer after the second call means that the
  // cache was not built again.
  const ggml_tensor* first = s.kv_batched.k;
  EXPECT_EQ(s.kv_batched_n, 3);
  EXPECT_EQ(s.kv_batched_ctx, 1024);
  ASSERT_EQ(run_batch(session.get(), utterances, default_run_params()), TRANSCRIBE_OK);
  EXPECT_EQ(s.kv_batched.k, first);
  // Two utterances instead of three change the shape, so the recorded count must drop to 2.
  ASSERT_EQ(run_batch(session.get(), {utterances[0], utterances[1]}, default_run_params()), TRANSCRIBE_OK);
  EXPECT_EQ(s.kv_batched_n, 2);
  // The records of all three calls remain: 3 + 3 + 2 = 8.
  EXPECT_EQ(s.batch_records.size(), 8u);
}

}  // namespace
}  // namespace voxtral_test
