// Several utterances in one call: the batched road gives what one run per utterance gives, token
// for token (and, rigged, what the one-by-one road with soft-max attention gives); truncated utterances keep their text
// on both roads; per-utterance refusals leave their status; call-level refusals write no record; the one-by-one road
// serves single utterances and flash off.
#include "speech-engine/families/canary_qwen/tests/canary_qwen_fixture.h"

#include <gtest/gtest.h>

namespace canary_qwen_test {
namespace {

using test_canary_qwen::Geometry;
using test_canary_qwen::make_tiny_canary_qwen;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

// What the roads are compared on. end_ms is the end of the first segment, or -1 when the utterance
// produced no segment, so a refused utterance cannot pass for one that ends at 0.
struct Record {
  std::string text;
  transcribe_status status;
  bool valid;
  std::int64_t end_ms;
};

// Copies every record the session holds, not just those of the latest call: batch_records grows
// from call to call. A road that wants only its own results therefore needs a fresh session.
std::vector<Record> records(transcribe_session* session) {
  std::vector<Record> out;
  for (const auto& r : as_canary(session).batch_records) {
    out.push_back({r.text, r.status, r.valid, r.segments.empty() ? -1 : r.segments[0].t1_ms});
  }
  return out;
}

// The size check must be fatal, since the loop indexes b by the length of a. It leaves only this
// helper, though, so callers that index the records afterwards assert the size again themselves.
void expect_same(const std::vector<Record>& a, const std::vector<Record>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].text, b[i].text) << what << " " << i;
    EXPECT_EQ(a[i].status, b[i].status) << what << " " << i;
    EXPECT_EQ(a[i].valid, b[i].valid) << what << " " << i;
    EXPECT_EQ(a[i].end_ms, b[i].end_ms) << what << " " << i;
  }
}

// The records of the batched road, of the one-by-one road (flash off in the decoder) and of one
// transcribe_run per utterance on the batched road's attention path.
struct Roads {
  std::vector<Record> batched, one_by_one, runs;
};

// Each road gets its own session, and each single run too, so no cache or record carries over from
// one to another. The batch calls must return TRANSCRIBE_OK even when some utterances are refused
// or truncated; those outcomes show up only in the records.
Roads all_roads(transcribe_model* model, const std::vector<std::vector<float>>& utterances) {
  Roads roads;
  SessionPtr batched = open_session(model);
  EXPECT_EQ(run_batch(batched.get(), utterances, default_run_params()), TRANSCRIBE_OK);
  roads.batched = records(batched.get());
  SessionPtr single = open_session(model);
  // With flash attention off, a batch of several utterances is served one by one, which is how
  // this road is selected.
  as_canary(single.get()).dec_flash = false;
  EXPECT_EQ(run_batch(single.get(), utterances, default_run_params()), TRANSCRIBE_OK);
  roads.one_by_one = records(single.get());
  for (const std::vector<float>& u : utterances) {
    SessionPtr session = open_session(model);
    // The status is kept rather than expected to be OK: a truncated utterance reports its error
    // here and still leaves text and a segment to compare.
    const transcribe_status status =
        transcribe_run(session.get(), u.empty() ? nullptr : u.data(), static_cast<std::int32_t>(u.size()), nullptr);
    const auto& s = as_canary(session.get());
    roads.runs.push_back({s.text, status, s.valid, s.segments.empty() ? -1 : s.segments[0].t1_ms});
  }
  return roads;
}

TEST(CanaryQwenBatch, BatchedRoadMatchesOneByOneTokenForToken) {
  struct Case {
    const char* name;
    Geometry geometry;
  };
  Geometry random;  // runs into the budget: 256 tokens each, status 18 with the text kept
  const Case cases[] = {{"rigged", rigged(test_canary_qwen::guten_morgen_rig())}, {"random decoder", random}};
  const std::vector<std::vector<float>> utterances{test_audio(kSecond / 2, 3), test_audio(kSecond, 5),
                                                   test_audio(kSecond / 4, 7)};
  for (const Case& c : cases) {
    TempDir dir;
    ModelPtr model = load_ok(dir, make_tiny_canary_qwen(c.geometry));
    LogCapture log;
    const Roads roads = all_roads(model.get(), utterances);
    const std::vector<Record>& batched = roads.batched;
    expect_same(batched, roads.runs, c.name);
    // Only the rigged model is held to the same tokens across both kinds of attention. The two may
    // round differently, and in a random decoder a tiny difference can change which token wins,
    // after which the texts diverge.
    if (!c.geometry.rig.empty()) expect_same(batched, roads.one_by_one, c.name);
    ASSERT_EQ(batched.size(), 3u) << c.name;
    // The second utterance is one second long, and its segment ends at 1000 ms even when the
    // random decoder stops at the budget: the end comes from the audio, not from the number of
    // tokens.
    EXPECT_EQ(batched[1].end_ms, 1000) << c.name;
    if (c.geometry.rig.empty()) {
      EXPECT_EQ(batched[0].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << c.name;
      EXPECT_FALSE(batched[0].text.empty()) << c.name;
    } else {
      for (const Record& r : batched) EXPECT_EQ(r.text, " Guten Morgen") << c.name;
    }
  }
}

// One good, one empty and one overlong utterance share a call. The good one must still be
// transcribed, and the other two keep their places in the records, so index 1 and index 2 still
// match the input.
TEST(CanaryQwenBatch, EmptyAndTooLongUtterancesLeaveTheirStatus) {
  Geometry g = rigged(test_canary_qwen::guten_morgen_rig());
  g.max_positions = 400;  // room for the prompt, the reserve and about 100 audio frames
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_canary_qwen(g));
  const std::vector<std::vector<float>> utterances{test_audio(kSecond / 2, 3), {}, test_audio(kSecond * 12, 5)};
  LogCapture log;
  const Roads roads = all_roads(model.get(), utterances);
  const std::vector<Record>& batched = roads.batched;
  expect_same(batched, roads.one_by_one, "both batch roads");
  ASSERT_EQ(batched.size(), 3u);
  EXPECT_EQ(batched[0].text, " Guten Morgen");
  EXPECT_EQ(batched[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_FALSE(batched[1].valid);
  EXPECT_EQ(batched[2].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  // The capture spans both batch roads and the single runs, yet the message with the zero-based
  // utterance index must appear exactly once.
  EXPECT_EQ(log.count_containing("canary_qwen run_batch: utterance 2 input too long"), 1) << log.joined();
}

bool abort_batch(void*) { return true; }

// Each call is refused for a different reason: an unsupported option, missing arrays, an abort.
// The final check covers all three, because the session is shared and its records would add up.
TEST(CanaryQwenBatch, CallLevelRefusalsWriteNoRecord) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_canary_qwen(rigged(test_canary_qwen::guten_morgen_rig())));
  SessionPtr session = open_session(model.get());
  auto& s = as_canary(session.get());
  const std::vector<float> audio = test_audio(kSecond / 2);
  transcribe_run_params words = default_run_params();
  words.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  EXPECT_EQ(run_batch(session.get(), {audio, audio}, words), TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS);
  // Called on the session directly, since the fixture's helper builds its own arrays and could not
  // pass null ones with a count of 2.
  EXPECT_EQ(s.run_batch(nullptr, nullptr, 2, default_run_params()), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // Installed last because it stays on the session and would affect any call made after it.
  s.abort_callback = &abort_batch;
  EXPECT_EQ(run_batch(session.get(), {audio, audio}, default_run_params()), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(s.batch_records.empty());
}

TEST(CanaryQwenBatch, BatchedCacheIsKeptForTheSameShapeAndOneUtteranceGoesOneByOne) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_canary_qwen(rigged(test_canary_qwen::guten_morgen_rig())));
  SessionPtr session = open_session(model.get());
  auto& s = as_canary(session.get());
  const std::vector<float> audio = test_audio(kSecond / 2);
  ASSERT_EQ(run_batch(session.get(), {audio}, default_run_params()), TRANSCRIBE_OK);
  EXPECT_EQ(s.kv_batched.k, nullptr);  // one utterance: the single road
  ASSERT_EQ(run_batch(session.get(), {audio, audio}, default_run_params()), TRANSCRIBE_OK);
  const ggml_tensor* cache = s.kv_batched.k;
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(s.kv_batched_n_utt, 2);
  // Half a second of audio needs less than the smallest cache size, so the context is kKvFloor,
  // 1024.
  EXPECT_EQ(s.kv_batched_n_ctx, 1024);
  ASSERT_EQ(run_batch(session.get(), {audio, audio}, default_run_params()), TRANSCRIBE_OK);
  EXPECT_EQ(s.kv_batched.k, cache);
  // The three calls add 1, 2 and 2 records to the same session, 5 in all.
  ASSERT_EQ(s.batch_records.size(), 5u);
  for (const auto& r : s.batch_records) EXPECT_EQ(r.text, " Guten Morgen");
}

}  // namespace
}  // namespace canary_qwen_test
