// Streams: the VRST record's delays and intervals, refusals before a stream is begun, feeding
// under one interval, streams over several feed sizes against the offline road, begin after a
// reset against a fresh session, the chunked encoder against the whole-clip encoder across a
// cache compaction, and the position cap.
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_stream.h"
#include "speech-engine/families/voxtral_realtime/tests/voxtral_realtime_fixture.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_clip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace voxtral_realtime_test {
namespace {

namespace vr = transcribe::voxtral_realtime;
using test_voxtral_realtime::Geometry;
using test_voxtral_realtime::make_tiny_voxtral_realtime;
using transcribe::StreamUpdate;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;
using Ext = vr::transcribe_voxtral_realtime_stream_ext;

// Sets just the two settings; the size and tag keep the record's own defaults. A value of -1 asks
// for the default delay or interval.
Ext ext(std::int32_t delay, std::int32_t interval = -1) {
  Ext e;
  e.delay_tokens = delay;
  e.interval_ms = interval;
  return e;
}

// Feeds `pcm` in pieces of `piece` samples, then finishes; the final text.
std::string stream_text(transcribe_session* session, const std::vector<float>& pcm, std::size_t piece,
                        const Ext* record) {
  // Begins without a reset, so the helper may be called again on a session whose last stream has
  // finished.
  const transcribe_run_params params = default_run_params();
  EXPECT_EQ(begin_stream(session, params, record), TRANSCRIBE_OK);
  for (std::size_t at = 0; at < pcm.size(); at += piece) {
    // The last piece is whatever remains: 32321 samples in pieces of 8000 make four full feeds and
    // one of 321.
    const std::size_t n = std::min(piece, pcm.size() - at);
    StreamUpdate update;
    EXPECT_EQ(session->stream_feed(pcm.data() + at, static_cast<std::int32_t>(n), &update), TRANSCRIBE_OK);
  }
  StreamUpdate done;
  EXPECT_EQ(session->stream_finish(&done), TRANSCRIBE_OK);
  // The finish has to report a change, because it decodes the audio still waiting together with
  // the closing padding.
  EXPECT_TRUE(done.changed);
  return session->text;
}

std::string offline_text(transcribe_session* session, const std::vector<float>& pcm, std::int32_t delay) {
  vr::Session& s = as_realtime(session);
  std::string text;
  // Zero drafts selects plain step decoding. The delay is passed explicitly, so it can be matched
  // to that of the stream being compared.
  EXPECT_EQ(vr::run_clip(s, s.realtime(), pcm.data(), static_cast<std::int32_t>(pcm.size()), delay, false, 0, text),
            TRANSCRIBE_OK);
  return text;
}

// Accepted delays are -1, 1 to 15 and 30; 0, -2, 16 and 20 are refused. An interval may be 0 or -1
// but not -2, and a record one byte short of 24 gets a status of its own.
TEST(VoxtralRealtimeStream, ExtensionDelaysIntervalsAndSizes) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_voxtral_realtime(rigged()));
  SessionPtr session = open_session(model.get());
  const transcribe_run_params params = default_run_params();
  struct Case {
    const char* name;
    Ext record;
    std::uint64_t size;
    transcribe_status status;
  };
  std::vector<Case> cases = {{"delay 16", ext(16), 24, TRANSCRIBE_ERR_INVALID_ARGUMENT},
                             {"delay 20", ext(20), 24, TRANSCRIBE_ERR_INVALID_ARGUMENT},
                             {"delay -2", ext(-2), 24, TRANSCRIBE_ERR_INVALID_ARGUMENT},
                             {"delay 0", ext(0), 24, TRANSCRIBE_ERR_INVALID_ARGUMENT},
                             {"delay 30", ext(30), 24, TRANSCRIBE_OK},
                             {"delay -1", ext(-1), 24, TRANSCRIBE_OK},
                             {"interval -2", ext(4, -2), 24, TRANSCRIBE_ERR_INVALID_ARGUMENT},
                             {"interval 0", ext(4, 0), 24, TRANSCRIBE_OK},
                             {"23 bytes", ext(4), 23, TRANSCRIBE_ERR_STRUCT_SIZE}};
  for (std::int32_t d = 1; d <= 15; ++d) cases.push_back({"delays 1 to 15", ext(d), 24, TRANSCRIBE_OK});
  for (Case& c : cases) {
    c.record.struct_size = c.size;
    // The check and the begin must agree on each record, so a caller can rely on stream_check
    // before starting. Begins follow one another here without a reset between them.
    EXPECT_EQ(session->stream_check(params, &c.record), c.status) << c.name;
    EXPECT_EQ(begin_stream(session.get(), params, &c.record), c.status) << c.name;
  }
  Ext other = ext(4);
  // The rest of the record is acceptable, so the foreign tag alone causes the refusal.
  other.tag = 0x5453534D;  // "MSST"
  EXPECT_EQ(session->stream_check(params, &other), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // The same tag is accepted for streams and refused for runs: acceptance depends on the context
  // as well as on the tag.
  EXPECT_TRUE(model->accepts_ext(transcribe::TRANSCRIBE_EXT_CONTEXT_STREAM, transcribe::ext_tag("VRST")));
  EXPECT_FALSE(model->accepts_ext(transcribe::TRANSCRIBE_EXT_CONTEXT_RUN, transcribe::ext_tag("VRST")));
  // No record: the model's delay and a second between processing steps.
  ASSERT_EQ(begin_stream(session.get(), params, nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(as_realtime(session.get()).stream.delay, 2);
  EXPECT_EQ(as_realtime(session.get()).stream.interval_ms, 1000);
  const Ext seven = ext(7, 250);
  ASSERT_EQ(begin_stream(session.get(), params, &seven), TRANSCRIBE_OK);
  EXPECT_EQ(as_realtime(session.get()).stream.delay, 7);
  EXPECT_EQ(as_realtime(session.get()).stream.interval_ms, 250);
  // Beginning the stream already computes the scale for its delay, before any audio arrives.
  EXPECT_EQ(as_realtime(session.get()).ada_delay, 7);
}

TEST(VoxtralRealtimeStream, FeedingOrFinishingWithoutABegunStreamIsRefused) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_voxtral_realtime(rigged()));
  SessionPtr session = open_session(model.get());
  const std::vector<float> pcm = test_audio(kSecond);
  StreamUpdate update;
  // Nothing has been begun yet, so both calls are refused. The same pair is repeated after a
  // reset, which must return the session to this state.
  EXPECT_EQ(session->stream_feed(pcm.data(), kSecond, &update), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(session->stream_finish(&update), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  ASSERT_EQ(begin_stream(session.get(), default_run_params(), nullptr), TRANSCRIBE_OK);
  ASSERT_EQ(session->stream_reset(), TRANSCRIBE_OK);
  EXPECT_EQ(session->stream_feed(pcm.data(), kSecond, &update), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(session->stream_finish(&update), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // The refused calls must not leave a result behind.
  EXPECT_FALSE(session->valid);
  // A begun stream may be finished without being fed: the padding alone is decoded.
  ASSERT_EQ(begin_stream(session.get(), default_run_params(), nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(session->stream_finish(&update), TRANSCRIBE_OK);
  EXPECT_TRUE(session->valid);
  // The rigged decoder speaks its greeting whatever the audio holds, so even a stream without
  // samples gives the full text.
  EXPECT_EQ(session->text, "Guten Morgen");
}

TEST(VoxtralRealtimeStream, FeedsUnderOneIntervalProcessNothing) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_voxtral_realtime(rigged()));
  SessionPtr session = open_session(model.get());
  // At 16 kHz an interval of 500 ms is 8000 samples, which is two of the quarter-second feeds
  // below.
  const Ext half = ext(2, 500);
  ASSERT_EQ(begin_stream(session.get(), default_run_params(), &half), TRANSCRIBE_OK);
  const std::vector<float> pcm = test_audio(3 * kSecond);
  StreamUpdate update;
  ASSERT_EQ(session->stream_feed(pcm.data(), kSecond / 4, &update), TRANSCRIBE_OK);
  EXPECT_FALSE(update.changed);
  // The fed time moves with each call even when nothing is processed: 4000 samples are 250 ms.
  EXPECT_EQ(update.audio_fed_ms, 250);
  EXPECT_FALSE(session->valid) << "nothing processed, nothing written";
  ASSERT_EQ(session->stream_feed(pcm.data() + kSecond / 4, kSecond / 4, &update), TRANSCRIBE_OK);
  EXPECT_TRUE(session->valid) << "half a second is one interval";
  // Both quarters were taken up by the same processing step, including the one that had been
  // waiting.
  EXPECT_EQ(update.audio_pending_ms, 0);
  // The first token needs 35 audio tokens, 32 of them from the left padding: at 40 ms a token
  // half a second gives them, so the greeting has begun.
  EXPECT_EQ(session->text, "Guten Morgen");
  {
    // The finish reports the stage times when asked to.
    transcribe::testing::ScopedEnv env(
        std::map<std::string, std::string>{{"TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING", "1"}});
    LogCapture log;
    // The variable is set before the finish and stays set until the block ends, so the finish is
    // the call that reports the times.
    ASSERT_EQ(session->stream_finish(&update), TRANSCRIBE_OK);
    EXPECT_EQ(log.count_containing("[stream-timing] mel="), 1) << log.joined();
    EXPECT_EQ(log.count_containing("[stream-mem] retained PCM="), 1) << log.joined();
    for (const auto& line : log.lines()) EXPECT_EQ(line.level, 4) << line.text;
  }
  // An abort before a feed stops it.
  session->abort_callback = [](void*) { return true; };
  // The stream has already been finished here, and the feed still reports the abort.
  EXPECT_EQ(session->stream_feed(pcm.data(), kSecond, &update), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(session->aborted);
}

TEST(VoxtralRealtimeStream, StreamsOverSeveralFeedSizesEqualTheOfflineRoad) {
  for (const std::uint32_t seed : {1u, 6u}) {
    Geometry g;
    g.seed = seed;
    g.dec_window = 512;  // the whole stream lies inside the decoder window
    TempDir dir;
    ModelPtr model = load_ok(dir, make_tiny_voxtral_realtime(g));
    SessionPtr session = open_session(model.get());
    // The 321 extra samples make the length 50.5 tokens of 640, so the final partial token is
    // covered too.
    const std::vector<float> pcm = test_audio(2 * kSecond + 321, seed);
    const std::string offline = offline_text(session.get(), pcm, 2);
    EXPECT_GT(offline.size(), 10u);
    // A delay of -1 takes the model's 2, which matches the offline call above. Interval 0 removes
    // the wait between processing steps.
    const Ext every_feed = ext(-1, 0);
    // The sizes cover a feed shorter than one 640-sample token, one that lines up with no frame or
    // token, half a second, and the whole clip at once.
    for (const std::size_t piece : {std::size_t{480}, std::size_t{1111}, std::size_t{8000}, pcm.size()}) {
      EXPECT_EQ(stream_text(session.get(), pcm, piece, &every_feed), offline) << seed << " pieces of " << piece;
    }
    // With no record the interval is one second, so feeds of 3000 samples pile up until the sixth
    // brings the total to 18000. Grouping feeds this way must not change the text.
    EXPECT_EQ(stream_text(session.get(), pcm, 3000, nullptr), offline) << seed << " default interval";
    const Ext delayed = ext(5, 0);
    // The offline run needs the same delay of 5, because the delay changes both the padding and
    // the decoder's norm scale.
    EXPECT_EQ(stream_text(session.get(), pcm, 2000, &delayed), offline_text(session.get(), pcm, 5)) << seed;
  }
}

TEST(VoxtralRealtimeStream, BeginAfterResetEqualsAFreshSession) {
  Geometry g;
  g.dec_window = 512;
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_voxtral_realtime(g));
  const std::vector<float> first = test_audio(kSecond, 11);
  // The second clip differs from the first in length and content, so anything left over from the
  // first stream could show in the comparison.
  const std::vector<float> second = test_audio(kSecond + 800, 12);
  const Ext every_feed = ext(-1, 0);
  SessionPtr used = open_session(model.get());
  stream_text(used.get(), first, 1000, &every_feed);
  ASSERT_EQ(used->stream_reset(), TRANSCRIBE_OK);
  // The reset session runs the second clip before the fresh one is opened, and its text and
  // segments are kept for the comparison.
  const std::string again = stream_text(used.get(), second, 1000, &every_feed);
  const std::vector<transcribe::transcribe_segment> again_segments = used->segments;
  SessionPtr fresh = open_session(model.get());
  EXPECT_EQ(stream_text(fresh.get(), second, 1000, &every_feed), again);
  ASSERT_EQ(fresh->segments.size(), 1u);
  ASSERT_EQ(again_segments.size(), 1u);
  EXPECT_EQ(again_segments[0].t1_ms, fresh->segments[0].t1_ms);
  // Equal text could hide a different token count, so the number of audio tokens produced is
  // compared as well.
  EXPECT_EQ(as_realtime(used.get()).stream.produced, as_realtime(fresh.get()).stream.produced);
}

TEST(VoxtralRealtimeStream, ChunkedEncoderMatchesTheWholeClipAcrossACompaction) {
  // About 2200 encoder frames pass the 1536-slot cache, so it compacts. A position cap of 40
  // stops the decoder early, so the stream keeps every audio token from position 40 on; they
  // must equal the whole-clip encoder's (same weights, no cap).
  Geometry g;
  g.enc_layers = 1;
  g.dec_layers = 1;
  g.seed = 8;
  const test_voxtral_realtime::TinyVoxtralRealtime tiny = make_tiny_voxtral_realtime(g);
  test_voxtral_realtime::GgufKeys capped = test_voxtral_realtime::voxtral_realtime_gguf_keys(tiny);
  // The cap is the one difference between the two models; both are written from the same tiny
  // weights.
  capped.set("stt.voxtral_realtime.decoder.max_position_embeddings", 40u);
  TempDir dir_a;
  TempDir dir_b;
  ModelPtr whole = load_ok(dir_a, tiny);
  ModelPtr stopped = load_ok(dir_b, tiny, &capped);
  // The clip's 1055 tokens and 45 of padding make 1100 audio tokens. At two encoder frames per
  // token that is 2200 frames, well past the 1536 slots.
  const std::vector<float> pcm = test_audio(1055 * 640, 13);
  SessionPtr offline_session = open_session(whole.get(), 2, 1);
  // Step decoding matters here: a draft would add a spare row to the audio and break the size
  // comparison below.
  offline_text(offline_session.get(), pcm, 2);
  const std::vector<float> offline = as_realtime(offline_session.get()).audio;

  SessionPtr session = open_session(stopped.get(), 2, 1);
  vr::Session& s = as_realtime(session.get());
  LogCapture log;
  const Ext every_feed = ext(-1, 0);
  stream_text(session.get(), pcm, 40000, &every_feed);
  // Without a compaction the rest of the test would pass and prove nothing about it, so this is
  // checked first.
  EXPECT_GT(s.stream.enc_base, 0) << "the encoder cache compacted";
  // The encoder goes on to the end of the clip although the decoder has stopped: it still produces
  // 1100 tokens of 16 values.
  EXPECT_EQ(s.stream.produced * 16, static_cast<std::int64_t>(offline.size()));
  EXPECT_EQ(s.stream.dec_pos, 40);
  // An ASSERT, because the slice below is right only if the first held token is number 40.
  ASSERT_EQ(s.stream.first_held, 40);
  // Skips the 40 tokens the decoder used up, which the stream no longer holds, and leaves 1060
  // tokens to compare.
  const std::vector<float> tail(offline.begin() + 40 * 16, offline.end());
  // Chunked and whole-clip passes sum in different groupings, so a small tolerance is allowed
  // instead of exact equality.
  EXPECT_LE(worst_error(s.stream.held, tail, 1e-3, 1e-3), 1.0);
  EXPECT_TRUE(session->truncated);
  // Feeds of 40000 samples make 17 calls, most of them after the cap is reached, yet the warning
  // may appear only once.
  EXPECT_EQ(log.count_containing("voxtral_realtime: output truncated at the 40-token context cap"), 1) << log.joined();
}

TEST(VoxtralRealtimeStream, FedTimeCountsEverySampleThoughOldAudioIsDropped) {
  // Ten seconds in pieces of odd sizes: the stream drops the audio behind its mel window as it
  // goes, and the fed time must still count every sample received.
  Geometry g;
  g.enc_layers = 1;
  g.dec_layers = 1;
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_voxtral_realtime(g));
  SessionPtr session = open_session(model.get());
  vr::Session& s = as_realtime(session.get());
  const std::vector<float> pcm = test_audio(10 * kSecond, 4);
  // Neither size is a whole number of milliseconds. A feed of 1111 samples lasts 69.4 ms, so
  // adding up rounded feeds would give 144 x 69 + 1 = 9937 ms instead of 10000.
  for (const std::size_t piece : {std::size_t{1111}, std::size_t{4999}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    // The second round reuses the session without a reset, so the fed time has to start again from
    // zero; otherwise it would end at 20000 ms.
    ASSERT_EQ(begin_stream(session.get(), default_run_params(), nullptr), TRANSCRIBE_OK);
    StreamUpdate update;
    std::vector<std::int64_t> fed_ms;
    for (std::size_t at = 0; at < pcm.size(); at += piece) {
      const std::size_t n = std::min(piece, pcm.size() - at);
      ASSERT_EQ(session->stream_feed(pcm.data() + at, static_cast<std::int32_t>(n), &update), TRANSCRIBE_OK);
      fed_ms.push_back(update.audio_fed_ms);
    }
    EXPECT_GT(s.stream.first_retained, 0) << "the stream dropped audio, so the case shows something";
    // Dropping old audio must not make the reported time step back between two feeds.
    EXPECT_TRUE(std::is_sorted(fed_ms.begin(), fed_ms.end()));
    // This total is kept in microseconds: 160000 samples at 16 kHz are 10 seconds.
    EXPECT_EQ(s.stream_audio_fed_us, 10000000);
    EXPECT_EQ(update.audio_fed_ms, 10000);
    ASSERT_EQ(session->stream_finish(&update), TRANSCRIBE_OK);
    // The finish adds padding for the decoder, but that padding must not count as audio received.
    EXPECT_EQ(update.audio_fed_ms, 10000);
    // After the finish nothing is pending, so the processed time has caught up with the fed time.
    EXPECT_EQ(update.audio_processed_ms, 10000);
  }
}

}  // namespace
}  // namespace voxtral_realtime_test
