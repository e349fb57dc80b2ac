// Several utterances in one call: the batched road gives what the one-by-one road gives, token
// for token; truncated utterances keep their text on both roads; the one-by-one road serves
// single utterances, flash off and dumps; per-utterance refusals leave their status; call-level
// refusals write no record.
#include "speech-engine/families/qwen3_asr/tests/qwen3_asr_fixture.h"

#include "speech-engine/core/dump/tensor_dump.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qwen3_asr_test {
namespace {

using test_qwen3_asr::Geometry;
using test_qwen3_asr::make_tiny_qwen3_asr;
using transcribe::testing::LogCapture;
using transcribe::testing::ScopedEnv;
using transcribe::testing::TempDir;

// The lengths differ on purpose: 8000, 16000 and 4000 samples, with the longest in the middle. The
// prompts of a batch are then unequal, and a record that changed places would show in its end
// time, 500, 1000 or 250 ms, even where a rigged decoder gives every utterance the same text.
std::vector<std::vector<float>> three_utterances() {
  return {test_audio(kSecond / 2, 3), test_audio(kSecond, 5), test_audio(kSecond / 4, 7)};
}

// Two of different lengths, for the decodes that run to the 256-token budget.
std::vector<std::vector<float>> two_utterances() { return {test_audio(kSecond / 2, 3), test_audio(kSecond, 5)}; }

// The part of a batch record on which both roads must agree. It holds values of its own, so it can
// be compared after the session that produced it is closed.
struct Record {
  std::string text;
  std::string language;
  transcribe_status status;
  bool valid;
  std::int64_t end_ms;
};

// Reads the family session's batch_records directly, in their stored order, and copies what the
// tests compare. It gives whatever has piled up in the session, not just the last call's records.
std::vector<Record> records(transcribe_session* session) {
  std::vector<Record> out;
  for (const auto& r : as_qwen(session).batch_records) {
    // A record without segments gets -1, which no real end time can equal, so a missing segment is
    // told apart from one that ends at 0 ms.
    out.push_back({r.text, r.language, r.status, r.valid, r.segments.empty() ? -1 : r.segments[0].t1_ms});
  }
  return out;
}

void expect_same(const std::vector<Record>& a, const std::vector<Record>& b, const char* what) {
  // The loop indexes b by a's size, so unequal sizes have to stop here. ASSERT_EQ leaves this
  // function alone; the calling test goes on and must check sizes itself before it indexes.
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].text, b[i].text) << what << " " << i;
    EXPECT_EQ(a[i].language, b[i].language) << what << " " << i;
    EXPECT_EQ(a[i].status, b[i].status) << what << " " << i;
    EXPECT_EQ(a[i].valid, b[i].valid) << what << " " << i;
    EXPECT_EQ(a[i].end_ms, b[i].end_ms) << what << " " << i;
  }
}

// The records of the batched road and of the one-by-one road (flash off in the decoder).
std::pair<std::vector<Record>, std::vector<Record>> both_roads(transcribe_model* model,
                                                               const std::vector<std::vector<float>>& utterances,
                                                               const transcribe_run_params& params) {
  // Each road gets its own session, so neither the caches nor the records of the first run can
  // reach the second. Both calls must return TRANSCRIBE_OK even when single utterances are
  // refused, because such refusals show up in the records.
  SessionPtr batched = open_session(model);
  EXPECT_EQ(run_batch(batched.get(), utterances, params), TRANSCRIBE_OK);
  SessionPtr single = open_session(model);
  // Set before the call, because run_batch chooses its road from the session: without flash
  // attention in the decoder it takes the utterances one by one.
  as_qwen(single.get()).dec_flash = false;
  EXPECT_EQ(run_batch(single.get(), utterances, params), TRANSCRIBE_OK);
  return {records(batched.get()), records(single.get())};
}

TEST(Qwen3AsrBatch, BatchedRoadMatchesOneByOneTokenForToken) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_qwen3_asr(Geometry{}));
  LogCapture log;  // the random decoder may run into its budget
  const auto [fast, slow] = both_roads(model.get(), two_utterances(), default_run_params());
  expect_same(fast, slow, "random decoder");
  // Two empty texts would also compare equal, so the agreement above counts for something only if
  // text was decoded.
  for (const Record& r : fast) EXPECT_FALSE(r.text.empty());
}

TEST(Qwen3AsrBatch, TruncatedUtterancesKeepTheirTextOnBothRoads) {
  TempDir dir;
  // The rig is a loop with no way to the end token: newline leads to "hello", "hello" to the
  // marker, and the marker back to "hello". Every utterance therefore runs until its budget is
  // spent.
  ModelPtr model = load_ok(dir, make_tiny_qwen3_asr(rigged({{test_qwen3_asr::kNewline, "hello"},
                                                            {"hello", test_qwen3_asr::kAsrText},
                                                            {test_qwen3_asr::kAsrText, "hello"}})));
  LogCapture log;
  const auto [fast, slow] = both_roads(model.get(), two_utterances(), default_run_params());
  expect_same(fast, slow, "truncated");
  for (const Record& r : fast) {
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    // The budget of 256 tokens makes 128 pairs of "hello" and marker. The first pair only
    // introduces the text, so 254 tokens, or 127 pairs, remain. At 15 characters a pair that is
    // 1905 characters.
    EXPECT_EQ(r.text.size(), 127u * std::string("hello<asr_text>").size());
  }
}

TEST(Qwen3AsrBatch, HintAndDetectedLanguageOnBothRoads) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_qwen3_asr(rigged(test_qwen3_asr::german_rig())));
  struct Case {
    const char* language;
    const char* detected;
  };
  // The same audio and rig run twice, first with the language left open and then with it given as
  // a hint. The text must not depend on which was used; only the record's language may differ.
  for (const Case& c : {Case{nullptr, "de"}, Case{"de", ""}}) {
    transcribe_run_params params = default_run_params();
    params.language = c.language;
    const auto [fast, slow] = both_roads(model.get(), three_utterances(), params);
    expect_same(fast, slow, c.detected);
    for (const Record& r : fast) {
      EXPECT_EQ(r.text, " Guten Morgen");
      EXPECT_EQ(r.language, c.detected);
      EXPECT_EQ(r.status, TRANSCRIBE_OK);
    }
    // The end time follows from each utterance's own length, not from the longest in the batch:
    // 16000 samples at 16000 per second are 1000 ms, and the 4000 samples of the last one are 250
    // ms.
    EXPECT_EQ(fast[1].end_ms, 1000);
    EXPECT_EQ(fast[2].end_ms, 250);
  }
}

TEST(Qwen3AsrBatch, EmptyAndTooLongUtterancesLeaveTheirStatus) {
  Geometry g = rigged(test_qwen3_asr::german_rig());
  g.max_positions = 290;  // 256 + prompt: room for up to 19 audio tokens
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_qwen3_asr(g));
  // One utterance for each outcome: no samples, one that fits, and one that does not. The last
  // needs 26 audio and 15 prompt tokens plus the 256-token budget, 297 in all against a context of
  // 290.
  const std::vector<std::vector<float>> utterances{{}, test_audio(kSecond / 2), test_audio(2 * kSecond)};
  LogCapture log;
  const auto [fast, slow] = both_roads(model.get(), utterances, default_run_params());
  expect_same(fast, slow, "mixed");
  ASSERT_EQ(fast.size(), 3u);
  EXPECT_EQ(fast[0].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_FALSE(fast[0].valid);
  // The middle utterance is the only one left to decode, yet its result must stay at index 1,
  // between the two refused ones.
  EXPECT_EQ(fast[1].text, " Guten Morgen");
  EXPECT_EQ(fast[2].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(log.has(3,
                      "qwen3_asr run_batch: utterance 2 input too long \xE2\x80\x94 26 audio + 15 prompt tokens exceed "
                      "the 290-token context. See transcribe_capabilities.max_audio_ms."))
      << log.joined();
}

TEST(Qwen3AsrBatch, EveryUtteranceTooLongGivesOneRecordEach) {
  Geometry g = rigged(test_qwen3_asr::german_rig());
  // With 256 tokens for the output and 15 for the prompt, 280 positions leave room for 9 audio
  // tokens. One second of audio needs more, so nothing is left to decode.
  g.max_positions = 280;
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_qwen3_asr(g));
  SessionPtr session = open_session(model.get());
  LogCapture log;
  // The call itself succeeds though no utterance could run; the refusals are reported per record.
  ASSERT_EQ(run_batch(session.get(), {test_audio(kSecond), test_audio(kSecond)}, default_run_params()), TRANSCRIBE_OK);
  const auto got = records(session.get());
  ASSERT_EQ(got.size(), 2u);
  for (const Record& r : got) {
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(r.text.empty());
  }
}

TEST(Qwen3AsrBatch, CallLevelRefusalsWriteNoRecord) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_qwen3_asr(rigged(test_qwen3_asr::german_rig())));
  SessionPtr session = open_session(model.get());
  LogCapture log;
  transcribe_run_params params = default_run_params();
  params.language = "xx";
  // Called on the session directly, past the fixture's parameter check, so the slot's own checks
  // answer. Both the arrays and the language are bad here, and the status shows that the arrays
  // are looked at first.
  EXPECT_EQ(session->run_batch(nullptr, nullptr, 2, params), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  const auto utterances = three_utterances();
  // These pointers refer to the samples held by `utterances`, which has to stay alive and
  // unchanged until the call returns.
  std::vector<const float*> pcm{utterances[0].data(), utterances[1].data()};
  std::vector<std::int32_t> counts{static_cast<std::int32_t>(utterances[0].size()),
                                   static_cast<std::int32_t>(utterances[1].size())};
  EXPECT_EQ(session->run_batch(pcm.data(), counts.data(), 2, params), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
  EXPECT_TRUE(as_qwen(session.get()).batch_records.empty());
  // The engine's own checks come first: word timestamps are refused before the slot.
  transcribe_run_params words = default_run_params();
  words.timestamps = 3;
  EXPECT_EQ(run_batch(session.get(), utterances, words), TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS);
  EXPECT_TRUE(as_qwen(session.get()).batch_records.empty());
}

// An abort callback that lets the first poll pass and asks for a stop from the second one on.
// `user` must point to an int that lives as long as the run.
bool stop_on_second_call(void* user) {
  int& calls = *static_cast<int*>(user);
  return ++calls >= 2;
}

TEST(Qwen3AsrBatch, AbortStopsBothRoads) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_qwen3_asr(rigged(test_qwen3_asr::german_rig())));
  for (const bool flash : {true, false}) {
    SessionPtr session = open_session(model.get());
    auto& s = as_qwen(session.get());
    s.dec_flash = flash;
    // A fresh count for each road. Carried over from the first pass, it would stop the second road
    // at its first poll, before any record was made.
    int calls = 0;
    s.abort_callback = &stop_on_second_call;
    s.abort_user_data = &calls;
    EXPECT_EQ(run_batch(session.get(), three_utterances(), default_run_params()), TRANSCRIBE_ERR_ABORTED) << flash;
    EXPECT_TRUE(s.aborted);
    // The one-by-one road keeps the record made before the stop; the batched one writes none.
    EXPECT_EQ(s.batch_records.size(), flash ? 0u : 1u);
  }
}

TEST(Qwen3AsrBatch, BatchedCacheIsKeptForTheSameShape) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_qwen3_asr(rigged(test_qwen3_asr::german_rig())));
  SessionPtr session = open_session(model.get());
  auto& s = as_qwen(session.get());
  ASSERT_EQ(run_batch(session.get(), three_utterances(), default_run_params()), TRANSCRIBE_OK);
  // The address of the key tensor stands for the cache: the second call has the same count and
  // context size, so it must find this tensor still in place.
  const ggml_tensor* first = s.kv_batched.k;
  EXPECT_EQ(s.kv_batched_n, 3);
  EXPECT_EQ(s.kv_batched_ctx, 1024);
  ASSERT_EQ(run_batch(session.get(), three_utterances(), default_run_params()), TRANSCRIBE_OK);
  EXPECT_EQ(s.kv_batched.k, first);
  ASSERT_EQ(run_batch(session.get(), {test_audio(kSecond), test_audio(kSecond)}, default_run_params()), TRANSCRIBE_OK);
  EXPECT_EQ(s.kv_batched_n, 2);
  // Three, three and two: calls add to the session's records and do not clear the earlier ones.
  EXPECT_EQ(s.batch_records.size(), 8u);
}

TEST(Qwen3AsrBatch, OneUtteranceGoesOneByOne) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_qwen3_asr(rigged(test_qwen3_asr::german_rig())));
  SessionPtr session = open_session(model.get());
  ASSERT_EQ(run_batch(session.get(), {test_audio(kSecond)}, default_run_params()), TRANSCRIBE_OK);
  // A null key tensor shows that the batched cache was never made, so the single utterance did not
  // take the batched road.
  EXPECT_EQ(as_qwen(session.get()).kv_batched.k, nullptr);
  ASSERT_EQ(records(session.get()).size(), 1u);
  EXPECT_EQ(records(session.get())[0].text, " Guten Morgen");
}

TEST(Qwen3AsrBatch, DumpingSendsTheBatchOneByOne) {
  TempDir dir;
  TempDir dumps;
  ModelPtr model = load_ok(dir, make_tiny_qwen3_asr(rigged(test_qwen3_asr::german_rig())));
  ScopedEnv env({{"TRANSCRIBE_DUMP_DIR", dumps.path().string()}});
  // Must follow the setting of the variable, so that dump state left by an earlier test does not
  // decide this one. The reset at the end does the same for the tests that come after.
  transcribe::detail::reset_dump_state_for_testing();
  SessionPtr session = open_session(model.get());
  ASSERT_EQ(run_batch(session.get(), three_utterances(), default_run_params()), TRANSCRIBE_OK);
  EXPECT_EQ(as_qwen(session.get()).kv_batched.k, nullptr);
  // One encoder and one decoder file prove that dumping was really on, which makes it the reason
  // for the missing batched cache above.
  EXPECT_TRUE(std::filesystem::exists(dumps.path() / "enc.proj.out.f32"));
  EXPECT_TRUE(std::filesystem::exists(dumps.path() / "dec.logits_raw.f32"));
  transcribe::detail::reset_dump_state_for_testing();
}

}  // namespace
}  // namespace qwen3_asr_test
