// Recognition through the session: the rigged transcript and its segment, word timestamps, the
// generation budget, the context limit, batches against one-by-one runs and thread counts.
#include "speech-engine/families/granite/granite_run.h"
#include "speech-engine/core/testing/engine_test_support.h"
#include "speech-engine/families/granite/tests/granite_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace granite_test {
namespace {

using test_granite::TinyGranite;

// Members are destroyed in reverse order: the session goes before the model it was made from, and
// the model before the directory it was loaded from. Keep this order.
struct Rigged {
  transcribe::testing::TempDir dir;
  ModelPtr model;
  SessionPtr session;
};

// Fills r instead of returning it, since gtest's ASSERT macros work only in functions that return
// void.
void open(Rigged& r, const test_granite::Geometry& g, std::int32_t threads = 1, std::int32_t n_ctx = 0) {
  r.model = load_ok(r.dir, test_granite::make_tiny_granite(g));
  ASSERT_TRUE(r.model);
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  params.n_threads = threads;
  params.n_ctx = n_ctx;
  transcribe_session* raw = nullptr;
  ASSERT_EQ(transcribe_session_init(r.model.get(), &params, &raw), TRANSCRIBE_OK);
  // The raw pointer gets its owner only once the init call has succeeded.
  r.session.reset(raw);
}

// Without timestamps the text keeps the leading space of its first token and a single segment
// spans the whole audio, here 0 to 1000 ms for one second of samples.
TEST(GraniteRun, RiggedTranscriptWithOneSegment) {
  Rigged r;
  open(r, rigged(test_granite::hello_rig()));
  const std::vector<float> pcm = test_audio(kSecond);
  const transcribe_run_params params = default_run_params();
  ASSERT_EQ(transcribe_run(r.session.get(), pcm.data(), kSecond, &params), TRANSCRIBE_OK);
  EXPECT_EQ(std::string(transcribe_result_text(r.session.get())), " hello world");
  const transcribe_session& s = *r.session;
  ASSERT_EQ(s.segments.size(), 1u);
  EXPECT_EQ(s.segments[0].t0_ms, 0);
  EXPECT_EQ(s.segments[0].t1_ms, 1000);
  EXPECT_EQ(s.timestamp_kind, 0);
  EXPECT_FALSE(s.truncated);
  // 100 frames give 50 encoder frames, nine windows of six, three tokens each.
  EXPECT_EQ(as_granite(r.session.get()).n_audio, 27);
}

// The rig makes the decoder emit tagged text, so this covers the path from generated tokens
// through the word split: tags of 45 and 82 become 450 and 820 ms, and the result text holds no
// tags.
TEST(GraniteRun, WordTimestampsAreOrderedAndInsideTheAudio) {
  Rigged r;
  open(r, rigged(test_granite::timestamp_rig()));
  const std::vector<float> pcm = test_audio(kSecond);
  transcribe_run_params params = default_run_params();
  params.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  ASSERT_EQ(transcribe_run(r.session.get(), pcm.data(), kSecond, &params), TRANSCRIBE_OK);
  const transcribe_session& s = *r.session;
  EXPECT_EQ(s.text, "hello world");
  EXPECT_EQ(s.timestamp_kind, 3);
  ASSERT_EQ(s.words.size(), 2u);
  EXPECT_EQ(s.words[0].t1_ms, 450);
  EXPECT_EQ(s.words[1].t0_ms, 450);
  EXPECT_EQ(s.words[1].t1_ms, 820);
  // Carries the end of the previous word, so that overlapping words fail as well as words out of
  // order.
  std::int64_t previous = 0;
  for (const auto& w : s.words) {
    EXPECT_LE(previous, w.t0_ms);
    EXPECT_LE(w.t0_ms, w.t1_ms);
    EXPECT_LE(w.t1_ms, 1000);
    previous = w.t1_ms;
  }
}

TEST(GraniteRun, EndOfTextFirstGivesEmptyText) {
  Rigged r;
  // The chat prompt ends with the end-of-role token. Answering it with end-of-text stops
  // generation at the first step, which is a success: the text is empty, yet one segment still
  // covers the 500 ms of audio.
  open(r, rigged({{test_granite::kEndOfRole, test_granite::kEndOfText}}));
  const std::vector<float> pcm = test_audio(kSecond / 2);
  const transcribe_run_params params = default_run_params();
  ASSERT_EQ(transcribe_run(r.session.get(), pcm.data(), kSecond / 2, &params), TRANSCRIBE_OK);
  EXPECT_EQ(r.session->text, "");
  ASSERT_EQ(r.session->segments.size(), 1u);
  EXPECT_EQ(r.session->segments[0].t1_ms, 500);
}

// A rig that never reaches end-of-text runs into the token budget. The call reports an error, but
// the text generated so far must stay in the session.
TEST(GraniteRun, BudgetUsedUpReturnsTruncatedWithTheTokens) {
  Rigged r;
  open(r, rigged(test_granite::endless_rig()));
  const std::vector<float> pcm = test_audio(kSecond / 2);
  transcribe::testing::LogCapture log;
  const transcribe_run_params params = default_run_params();
  EXPECT_EQ(transcribe_run(r.session.get(), pcm.data(), kSecond / 2, &params), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_TRUE(r.session->truncated);
  std::string want;
  // Each repeat is two tokens, so 128 repeats make up the 256 tokens named in the log message.
  for (int i = 0; i < 128; ++i) want += " hello world";
  EXPECT_EQ(r.session->text, want);
  EXPECT_EQ(log.count_containing("granite run: output truncated at 256 tokens"), 1);
}

// The same rig and audio succeed with the default n_ctx, so the limit of 300 is what causes the
// refusal. The message points the caller to the capability that tells how much audio fits.
TEST(GraniteRun, PromptBeyondTheContextIsRefusedBeforeTheCache) {
  Rigged r;
  open(r, rigged(test_granite::hello_rig()), 1, 300);
  const std::vector<float> pcm = test_audio(kSecond);
  transcribe::testing::LogCapture log;
  const transcribe_run_params params = default_run_params();
  EXPECT_EQ(transcribe_run(r.session.get(), pcm.data(), kSecond, &params), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_EQ(log.count_containing("transcribe_capabilities.max_audio_ms"), 1);
  // The null key tensor shows that the length check came before the cache was allocated.
  EXPECT_EQ(as_granite(r.session.get()).kv.k, nullptr);
}

TEST(GraniteRun, TooShortAudioFailsInTheFeatures) {
  Rigged r;
  open(r, rigged(test_granite::hello_rig()));
  const std::vector<float> pcm = test_audio(200);
  transcribe::testing::LogCapture log;
  const transcribe_run_params params = default_run_params();
  EXPECT_EQ(transcribe_run(r.session.get(), pcm.data(), 200, &params), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // The log line proves that the refusal comes from the feature step and not from an earlier check
  // with the same status.
  EXPECT_EQ(log.count_containing("granite run: mel/stack failed"), 1);
}

// The single-run values fit a prompt plus 256 tokens, rounded up to a multiple of 256: 200 + 256 =
// 456 gives 512, and 257 + 256 = 513 gives 768. The batch length takes the full need as its first
// argument, grows in coarser steps (1156 to 2048, 300 to 1024) and is capped by the second
// argument, as 1500 shows.
TEST(GraniteRun, CacheSizing) {
  EXPECT_EQ(transcribe::granite::run_cache_length(200), 512);
  EXPECT_EQ(transcribe::granite::run_cache_length(257), 768);
  EXPECT_EQ(transcribe::granite::batch_cache_length(900 + 256, 4096), 2048);
  EXPECT_EQ(transcribe::granite::batch_cache_length(900 + 256, 1500), 1500);
  EXPECT_EQ(transcribe::granite::batch_cache_length(300, 4096), 1024);
}

// A random decoder (no rig) so every token depends on the audio.
test_granite::Geometry random_geometry() {
  // The fixed seed gives every model built from this geometry the same weights, which lets results
  // from separate loads be compared.
  test_granite::Geometry g;
  g.seed = 5;
  return g;
}

TEST(GraniteRun, OneAndFourThreadsGiveTheSameTokens) {
  std::string texts[2];
  for (int i = 0; i < 2; ++i) {
    Rigged r;
    open(r, random_geometry(), i == 0 ? 1 : 4);
    const std::vector<float> pcm = test_audio(kSecond);
    const transcribe_run_params params = default_run_params();
    const transcribe_status status = transcribe_run(r.session.get(), pcm.data(), kSecond, &params);
    // Random weights may never choose end-of-text, so running out of budget is as good an outcome
    // as a normal end; the text is there in both cases.
    ASSERT_TRUE(status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    texts[i] = r.session->text;
  }
  // Two empty texts would be equal too and prove nothing.
  EXPECT_FALSE(texts[0].empty());
  EXPECT_EQ(texts[0], texts[1]);
}

// The utterances differ in length and one is empty, so the batch has to handle uneven inputs and
// still keep each result at its own index.
TEST(GraniteBatch, BatchedEqualsOneByOne) {
  Rigged r;
  open(r, random_geometry());
  const std::vector<std::vector<float>> utterances{
      test_audio(kSecond, 3), test_audio(kSecond / 2, 9), {}, test_audio(kSecond * 3 / 4, 4)};
  transcribe_run_params params = default_run_params();
  std::vector<std::string> single;
  std::vector<transcribe_status> single_status;
  for (const auto& u : utterances) {
    // An empty utterance is not run on its own. Its expected record is entered by hand, which
    // keeps the lists aligned with the batch.
    if (u.empty()) {
      single.emplace_back();
      single_status.push_back(TRANSCRIBE_ERR_INVALID_ARGUMENT);
      continue;
    }
    // One session serves all the runs, so the previous result and its truncated flag are reset
    // before each.
    r.session->clear_result();
    r.session->truncated = false;
    const transcribe_status status =
        transcribe_run(r.session.get(), u.data(), static_cast<std::int32_t>(u.size()), &params);
    single_status.push_back(status);
    single.push_back(r.session->text);
  }
  // Cleared so that the size check below counts only the records of this batch.
  r.session->batch_records.clear();
  ASSERT_EQ(run_batch(r.session.get(), utterances, params), TRANSCRIBE_OK);
  ASSERT_EQ(r.session->batch_records.size(), utterances.size());
  for (std::size_t i = 0; i < utterances.size(); ++i) {
    // Statuses are compared as well as texts: an utterance that is truncated alone must also be
    // truncated in the batch.
    EXPECT_EQ(r.session->batch_records[i].status, single_status[i]) << i;
    EXPECT_EQ(r.session->batch_records[i].text, single[i]) << i;
  }
}

// Failures belong to the records. The batch call itself still returns OK, even with nothing to
// recognise.
TEST(GraniteBatch, EveryUtteranceEmptyGivesFailureRecords) {
  Rigged r;
  open(r, rigged(test_granite::hello_rig()));
  const std::vector<std::vector<float>> utterances{{}, {}};
  ASSERT_EQ(run_batch(r.session.get(), utterances, default_run_params()), TRANSCRIBE_OK);
  ASSERT_EQ(r.session->batch_records.size(), 2u);
  for (const auto& record : r.session->batch_records) EXPECT_EQ(record.status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// Runs the same batch with dec_flash off and on, each time in a new session, and expects the same
// words and texts from both.
TEST(GraniteBatch, SequentialWithoutFlashMatchesBatched) {
  const std::vector<std::vector<float>> utterances{test_audio(kSecond, 3), test_audio(kSecond / 2, 9)};
  std::vector<std::string> texts[2];
  for (int flash = 0; flash < 2; ++flash) {
    Rigged r;
    open(r, rigged(test_granite::timestamp_rig()));
    as_granite(r.session.get()).dec_flash = flash != 0;
    transcribe_run_params params = default_run_params();
    params.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    ASSERT_EQ(run_batch(r.session.get(), utterances, params), TRANSCRIBE_OK);
    for (const auto& record : r.session->batch_records) {
      texts[flash].push_back(record.text);
      EXPECT_EQ(record.timestamp_kind, 3);
      ASSERT_EQ(record.words.size(), 2u);
    }
  }
  EXPECT_EQ(texts[0], texts[1]);
  // The fixed texts rule out two runs that agree on a wrong result.
  EXPECT_EQ(texts[0], (std::vector<std::string>{"hello world", "hello world"}));
}

}  // namespace
}  // namespace granite_test
