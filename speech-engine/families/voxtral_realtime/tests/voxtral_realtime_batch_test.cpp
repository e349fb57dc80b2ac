// Batches: the batched road gives each clip what a run of it alone gives, clips of very different
// lengths end on their own, invalid and too-long clips keep their status, and the one-by-one road
// serves a single clip, the soft-max decoder and dumping.
#include "speech-engine/families/voxtral_realtime/tests/voxtral_realtime_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace voxtral_realtime_test {
namespace {

using test_voxtral_realtime::Geometry;
using test_voxtral_realtime::make_tiny_voxtral_realtime;
using transcribe::testing::LogCapture;
using transcribe::testing::ScopedEnv;
using transcribe::testing::TempDir;

// Gives the reference texts in clip order, each decoded with a draft count of 0. The checks are
// EXPECT because a fatal gtest assertion cannot be used in a function that returns a value.
std::vector<std::string> one_by_one(transcribe_session* session, const std::vector<std::vector<float>>& clips) {
  std::vector<std::string> texts;
  for (const std::vector<float>& c : clips) {
    EXPECT_EQ(run(session, c, with_drafts(0)), TRANSCRIBE_OK);
    texts.push_back(session->text);
  }
  return texts;
}

// The models here are seeded and not rigged, so the expected text comes from the runs alone and
// not from a fixed string. Lengths of 1, 0.25 and 3 seconds make the clips of one batch end at
// different times.
TEST(VoxtralRealtimeBatch, BatchedClipsEqualTheirRunsAlone) {
  for (const std::uint32_t seed : {1u, 4u}) {
    Geometry g;
    g.seed = seed;
    TempDir dir;
    ModelPtr model = load_ok(dir, make_tiny_voxtral_realtime(g));
    SessionPtr session = open_session(model.get());
    const std::vector<std::vector<float>> clips{test_audio(kSecond, seed), test_audio(kSecond / 4, seed + 1),
                                                test_audio(3 * kSecond, seed + 2)};
    const std::vector<std::string> alone = one_by_one(session.get(), clips);
    // The fixture's run_batch goes straight to the session's slot and clears nothing itself, so
    // the records are emptied by hand before each batch.
    session->batch_records.clear();
    ASSERT_EQ(run_batch(session.get(), clips, default_run_params()), TRANSCRIBE_OK) << seed;
    // Fatal, because the loop below indexes the records by clip number.
    ASSERT_EQ(session->batch_records.size(), clips.size());
    for (std::size_t i = 0; i < clips.size(); ++i) {
      const auto& r = session->batch_records[i];
      EXPECT_EQ(r.status, TRANSCRIBE_OK) << seed << " " << i;
      EXPECT_TRUE(r.valid);
      EXPECT_EQ(r.text, alone[i]) << seed << " clip " << i;
      ASSERT_EQ(r.segments.size(), 1u);
      // The end time follows the clip's own length and not the longest in the batch: 16000, 4000
      // and 48000 samples give 1000, 250 and 3000 ms.
      EXPECT_EQ(r.segments[0].t1_ms, static_cast<std::int64_t>(clips[i].size()) * 1000 / 16000);
    }
    // The batched road with the soft-max encoder gives the same.
    as_realtime(session.get()).enc_flash = false;
    session->batch_records.clear();
    ASSERT_EQ(run_batch(session.get(), clips, default_run_params()), TRANSCRIBE_OK) << seed;
    ASSERT_EQ(session->batch_records.size(), clips.size());
    for (std::size_t i = 0; i < clips.size(); ++i) {
      EXPECT_EQ(session->batch_records[i].text, alone[i]) << seed << " soft-max clip " << i;
    }
  }
}

// One bad clip must not fail its neighbours: the batch call itself returns OK, and each clip's
// outcome is found in its record, at the clip's own index.
TEST(VoxtralRealtimeBatch, InvalidAndTooLongClipsKeepTheirStatus) {
  const Geometry g = rigged();
  test_voxtral_realtime::TinyVoxtralRealtime tiny = make_tiny_voxtral_realtime(g);
  test_voxtral_realtime::GgufKeys keys = test_voxtral_realtime::voxtral_realtime_gguf_keys(tiny);
  keys.set("stt.voxtral_realtime.decoder.max_position_embeddings", 100u);  // about two seconds
  TempDir dir;
  ModelPtr model = load_ok(dir, tiny, &keys);
  SessionPtr session = open_session(model.get());
  LogCapture log;
  // The empty clip reaches the session as a null pointer with a count of 0. The third clip, at 3
  // seconds, is the one that exceeds the lowered position limit.
  ASSERT_EQ(run_batch(session.get(), {test_audio(kSecond), {}, test_audio(3 * kSecond)}, default_run_params()),
            TRANSCRIBE_OK);
  ASSERT_EQ(session->batch_records.size(), 3u);
  EXPECT_EQ(session->batch_records[0].status, TRANSCRIBE_OK);
  EXPECT_EQ(session->batch_records[0].text, "Guten Morgen");
  EXPECT_EQ(session->batch_records[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_FALSE(session->batch_records[1].valid);
  EXPECT_EQ(session->batch_records[2].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  // The message names the clip by its zero-based index, and a count of exactly 1 also rules out a
  // repeated message.
  EXPECT_EQ(log.count_containing("voxtral_realtime run_batch: utterance 2 input too long"), 1) << log.joined();
  // The only decoded clip keeps its whole times.
  EXPECT_EQ(session->batch_records[0].decode_us > 0, true);
}

TEST(VoxtralRealtimeBatch, OneClipAndTheSoftMaxDecoderRunClipByClip) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_voxtral_realtime(rigged()));
  {
    SessionPtr session = open_session(model.get());
    ASSERT_EQ(run_batch(session.get(), {test_audio(kSecond)}, default_run_params()), TRANSCRIBE_OK);
    ASSERT_EQ(session->batch_records.size(), 1u);
    EXPECT_EQ(session->batch_records[0].text, "Guten Morgen");
    EXPECT_EQ(session->batch_records[0].segments.size(), 1u);
  }
  // The variable has to be set before the second session is opened: the model is already loaded,
  // and the check below expects the new session to have picked the setting up.
  ScopedEnv env(std::map<std::string, std::string>{{"TRANSCRIBE_NO_FLASH", "1"}});
  SessionPtr session = open_session(model.get());
  EXPECT_FALSE(as_realtime(session.get()).dec_flash);
  // With the empty clip in the middle, the test also shows that the loop goes on after a failure
  // and that the last clip keeps index 2.
  ASSERT_EQ(run_batch(session.get(), {test_audio(kSecond), {}, test_audio(kSecond / 2)}, default_run_params()),
            TRANSCRIBE_OK);
  ASSERT_EQ(session->batch_records.size(), 3u);
  EXPECT_EQ(session->batch_records[0].text, "Guten Morgen");
  EXPECT_EQ(session->batch_records[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(session->batch_records[2].text, "Guten Morgen");
  // Segments carried over from the first clip would make this count 2.
  EXPECT_EQ(session->batch_records[2].segments.size(), 1u) << "each record holds its own clip's segment";
}

}  // namespace
}  // namespace voxtral_realtime_test
