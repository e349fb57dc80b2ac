// Streams through the session: the extension record, commits and partial decodes, the final
// text against a whole-utterance run, stability, the counters, begin and reset, the refusals,
// aborts and the end of the position table.
#include "speech-engine/families/moonshine_streaming/tests/moonshine_streaming_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace moonshine_streaming_test {
namespace {

using test_moonshine_streaming::Geometry;
using test_moonshine_streaming::make_tiny_moonshine_streaming;
using test_moonshine_streaming::Vocab;
using transcribe::StreamUpdate;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

// Only the interval is changed. Tag and struct_size keep their defaults, which the accepted cases
// rely on.
StreamExt interval(std::int32_t ms) {
  StreamExt ext;
  ext.decode_interval_ms = ms;
  return ext;
}

// Feeds `audio` in pieces of `piece` samples; the status of the last feed.
transcribe_status feed_all(transcribe_session* session, const std::vector<float>& audio, std::size_t piece,
                           StreamUpdate* update = nullptr) {
  // Empty audio never enters the loop and answers OK. `piece` must be above zero, or the position
  // would not advance.
  transcribe_status status = TRANSCRIBE_OK;
  for (std::size_t at = 0; at < audio.size(); at += piece) {
    // The last piece may be shorter: 6400 samples in pieces of 333 are 19 full pieces and one of
    // 73.
    const std::size_t n = std::min(piece, audio.size() - at);
    status = session->stream_feed(audio.data() + at, static_cast<std::int32_t>(n), update);
    // Feeding ends at the first status other than OK, truncation included, and the rest of the
    // audio is not fed.
    if (status != TRANSCRIBE_OK) return status;
  }
  return status;
}

TEST(MoonshineStreamingStream, TheExtensionSetsTheDecodeInterval) {
  Geometry g;
  g.frame_len = 80;  // 320 samples, 20 ms, per encoder frame
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_moonshine_streaming(g));
  ASSERT_TRUE(model);
  struct Case {
    const char* name;
    StreamExt ext;
    bool given;
    transcribe_status status;
    std::int32_t frames;
  };
  // The next three records differ from a valid one in a single field, so each refusal has one
  // possible cause.
  StreamExt short_record = interval(0);
  short_record.struct_size = 20;
  StreamExt no_header = interval(0);
  no_header.struct_size = 8;
  StreamExt other_tag = interval(0);
  other_tag.tag = transcribe::ext_tag("WHRN");
  // At 20 ms per frame, 500 ms is 25 frames. 0 and 1 ms both come to one frame, the smallest
  // interval. A missing record and -1 give the same default, here 12 frames or 240 ms.
  const Case cases[] = {
      {"no record", {}, false, TRANSCRIBE_OK, 12},
      {"default asked for", interval(-1), true, TRANSCRIBE_OK, 12},
      {"every commit", interval(0), true, TRANSCRIBE_OK, 1},
      {"half a second", interval(500), true, TRANSCRIBE_OK, 25},
      {"one millisecond", interval(1), true, TRANSCRIBE_OK, 1},
      {"below -1", interval(-2), true, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
      {"struct_size 20", short_record, true, TRANSCRIBE_ERR_STRUCT_SIZE, 0},
      {"struct_size 8", no_header, true, TRANSCRIBE_ERR_STRUCT_SIZE, 0},
      {"another tag", other_tag, true, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
  };
  for (const Case& c : cases) {
    // A new session starts with zero in both fields checked below, so a refused begin that wrote
    // anything would show.
    SessionPtr session = open_session(model.get());
    StreamingSession& s = as_streaming(session.get());
    const StreamExt* ext = c.given ? &c.ext : nullptr;
    // The check must give the same answer as the begin that follows it, and it runs first, while
    // no stream is open.
    EXPECT_EQ(s.stream_check(default_run_params(), ext), c.status) << c.name;
    EXPECT_EQ(begin_stream(session.get(), ext), c.status) << c.name;
    EXPECT_EQ(s.decode_interval_frames, c.frames) << c.name;
    EXPECT_EQ(s.samples_per_frame, c.status == TRANSCRIBE_OK ? 320 : 0)
        << c.name << ": a refused begin changes nothing";
  }
}

TEST(MoonshineStreamingStream, StreamsRefuseWhatARunRefuses) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_moonshine_streaming(Geometry{}));
  ASSERT_TRUE(model);
  SessionPtr session = open_session(model.get());
  transcribe_run_params params = default_run_params();
  params.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  // The check and the begin both refuse with the status that a whole run gives for word
  // timestamps.
  EXPECT_EQ(session->stream_check(params, nullptr), TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS);
  EXPECT_EQ(session->stream_begin(params, nullptr), TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS);
}

TEST(MoonshineStreamingStream, FeedAndFinishBeforeBeginAndBadSamplesAreRefused) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_moonshine_streaming(Geometry{}));
  ASSERT_TRUE(model);
  SessionPtr session = open_session(model.get());
  StreamingSession& s = as_streaming(session.get());
  const std::vector<float> audio = test_audio(1600);
  StreamUpdate update;
  // 77 is a marker that no refused call may overwrite.
  update.n_updates = 77;
  EXPECT_EQ(s.stream_feed(audio.data(), 1600, &update), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s.stream_finish(&update), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(update.n_updates, 77) << "nothing written";
  ASSERT_EQ(begin_stream(session.get()), TRANSCRIBE_OK);
  // A null pointer is refused only together with a positive count, and a negative count is refused
  // even with a good pointer. The stream is open by now, so these refusals come from the
  // arguments.
  EXPECT_EQ(s.stream_feed(nullptr, 10, &update), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s.stream_feed(audio.data(), -1, &update), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // A refused feed must change neither the buffer nor the clock, or the fed time would drift away
  // from the audio held.
  EXPECT_TRUE(s.pcm.empty());
  EXPECT_EQ(s.stream_audio_fed_us, 0);
  EXPECT_EQ(s.stream_feed(nullptr, 0, &update), TRANSCRIBE_OK) << "no samples need no pointer";
}

TEST(MoonshineStreamingStream, BufferingCommitsNothingUntilTheLookaheadIsCovered) {
  // Windows (4, 2) and (3, 1): lookahead 1 frame, left context 5 frames; 160 samples per frame.
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_moonshine_streaming(rigged({Vocab::he})));
  ASSERT_TRUE(model);
  SessionPtr session = open_session(model.get());
  StreamingSession& s = as_streaming(session.get());
  ASSERT_EQ(begin_stream(session.get()), TRANSCRIBE_OK);
  // The reaches of the two layers add up. The sums fit windows that count the frame itself: 1 + 0
  // ahead, and 3 + 2 back.
  EXPECT_EQ(s.lookahead_frames, 1);
  EXPECT_EQ(s.left_context_frames, 5);
  const std::vector<float> audio = test_audio(320 * 4);
  StreamUpdate update;
  // 319 samples hold one whole frame, but that frame still waits for the one after it. They last
  // 19.9 ms, which is reported as 19.
  ASSERT_EQ(s.stream_feed(audio.data(), 319, &update), TRANSCRIBE_OK);
  EXPECT_EQ(s.n_committed, 0);
  EXPECT_EQ(update.audio_fed_ms, 19);
  EXPECT_EQ(update.audio_processed_ms, 0);
  EXPECT_EQ(update.audio_pending_ms, 19);
  EXPECT_FALSE(update.changed);
  // One more sample completes the second frame: 320 / 160 = 2 frames heard, less 1 of lookahead,
  // leaves 1 committed. That is 160 samples or 10 ms processed.
  ASSERT_EQ(s.stream_feed(audio.data() + 319, 1, &update), TRANSCRIBE_OK);
  EXPECT_EQ(s.n_committed, 1) << "two frames heard, one held back";
  EXPECT_EQ(update.audio_processed_ms, 10);
  // No new audio changes nothing.
  const std::int32_t updates = s.stream_n_updates;
  ASSERT_EQ(s.stream_feed(audio.data(), 0, &update), TRANSCRIBE_OK);
  EXPECT_EQ(s.n_committed, 1);
  EXPECT_FALSE(update.changed);
  EXPECT_EQ(update.n_updates, updates);
}

TEST(MoonshineStreamingStream, AnyPieceSizeGivesTheWholeUtteranceText) {
  // A random decoder: its text depends on every committed frame.
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_moonshine_streaming(Geometry{}));
  ASSERT_TRUE(model);
  const std::vector<float> audio = test_audio(160 * 40);  // whole encoder frames, as a stream commits them
  SessionPtr whole = open_session(model.get());
  transcribe_status status = TRANSCRIBE_OK;
  const std::string expected = run_text(whole.get(), audio, status);
  ASSERT_FALSE(expected.empty());

  std::vector<std::vector<float>> rows;
  // The sizes cover a single feed, exact frames, pieces that straddle frame borders, pieces of
  // several frames, and many feeds per frame. The single feed comes first because rows[0] is the
  // reference below.
  for (const std::size_t piece :
       {audio.size(), std::size_t{160}, std::size_t{333}, std::size_t{1000}, std::size_t{7}}) {
    SessionPtr session = open_session(model.get());
    StreamingSession& s = as_streaming(session.get());
    // 30 ms is three frames, so partial decodes run between feeds and must leave the final text
    // untouched.
    const StreamExt ext = interval(30);
    ASSERT_EQ(begin_stream(session.get(), &ext), TRANSCRIBE_OK);
    ASSERT_EQ(feed_all(session.get(), audio, piece), TRANSCRIBE_OK) << piece;
    StreamUpdate update;
    ASSERT_EQ(s.stream_finish(&update), TRANSCRIBE_OK) << piece;
    EXPECT_EQ(s.text, expected) << piece;
    // The feeds alone can commit at most 39 of the 40 frames, as one is held back for lookahead.
    // Finish commits the last.
    EXPECT_EQ(s.n_committed, 40) << piece;
    EXPECT_EQ(update.audio_pending_ms, 0);
    EXPECT_EQ(update.audio_processed_ms, update.audio_fed_ms);
    // The bound follows the piece size and not the stream length: for pieces of 7 it is 1600 + 7 +
    // 160 = 1767 samples out of 6400 fed.
    EXPECT_LE(s.pcm.size(), static_cast<std::size_t>(160 * (4 + 5 + 1) + piece + 160)) << "trimmed as it goes";
    rows.push_back(s.host_cross_k[1]);
  }
  for (std::size_t i = 1; i < rows.size(); ++i) {
    // The frames were computed in groups of different sizes, so rounding may differ slightly. The
    // values are compared within a tolerance and not bit for bit.
    EXPECT_LE(worst_error(rows[i], rows[0], 1e-4, 1e-4), 1.0) << "committed frames of piece set " << i;
  }
}

TEST(MoonshineStreamingStream, PartialDecodesFollowTheIntervalAndCountChanges) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_moonshine_streaming(rigged({Vocab::he, Vocab::llo})));
  ASSERT_TRUE(model);
  SessionPtr session = open_session(model.get());
  StreamingSession& s = as_streaming(session.get());
  const StreamExt ext = interval(0);
  ASSERT_EQ(begin_stream(session.get(), &ext), TRANSCRIBE_OK);
  const std::vector<float> audio = test_audio(160 * 6);
  StreamUpdate update;
  // Two frames are heard and one is committed, which is enough for a decode at interval 0.
  ASSERT_EQ(s.stream_feed(audio.data(), 320, &update), TRANSCRIBE_OK);
  EXPECT_TRUE(update.changed) << "the first partial text";
  EXPECT_EQ(update.n_updates, 1);
  EXPECT_EQ(s.text, "hello");
  EXPECT_EQ(s.n_decoded, s.n_committed);
  // Two more frames are committed and decoded, but the rigged text stays "hello". Updates count
  // changes of text, not decodes.
  ASSERT_EQ(s.stream_feed(audio.data() + 320, 320, &update), TRANSCRIBE_OK);
  EXPECT_FALSE(update.changed) << "the same text counts no update";
  EXPECT_EQ(update.n_updates, 1);
  // Unlike a feed, finish raises the count and reports a change even when the text is the same.
  ASSERT_EQ(s.stream_finish(&update), TRANSCRIBE_OK);
  EXPECT_EQ(update.n_updates, 2) << "finish always counts one";
  EXPECT_TRUE(update.changed);
  ASSERT_EQ(s.stream_finish(&update), TRANSCRIBE_OK);
  EXPECT_EQ(update.n_updates, 3) << "and again";
  EXPECT_EQ(s.stream_n_segments, 1);
  // After finish both tokens count as settled, whatever the agreement depth had allowed before.
  EXPECT_EQ(s.stream_n_tokens, 2);
  EXPECT_TRUE(s.history.empty());
}

TEST(MoonshineStreamingStream, StableTokensFollowTheAgreementDepth) {
  struct Case {
    std::int64_t depth;
    std::vector<std::int32_t> stable;  // after each partial decode
  };
  // A depth of n settles the tokens at the n-th equal decode in a row: with 2 the counts are 0, 2,
  // 2, 2. Depth 0 behaves like 3, giving 0, 0, 2, 2.
  const Case cases[] = {{0, {0, 0, 2, 2}}, {1, {2, 2, 2, 2}}, {2, {0, 2, 2, 2}}, {4, {0, 0, 0, 2}}};
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_moonshine_streaming(rigged({Vocab::he, Vocab::llo})));
  ASSERT_TRUE(model);
  const std::vector<float> audio = test_audio(160 * 5);
  for (const Case& c : cases) {
    SessionPtr session = open_session(model.get());
    StreamingSession& s = as_streaming(session.get());
    // The depth is set before begin, which must not put it back to a default.
    s.stream_value = c.depth;
    const StreamExt ext = interval(0);
    ASSERT_EQ(begin_stream(session.get(), &ext), TRANSCRIBE_OK);
    EXPECT_EQ(s.stream_value, c.depth) << "begin keeps the caller's depth";
    std::vector<std::int32_t> stable;
    // Two frames commit the first (the lookahead holds one back); then one more per feed.
    ASSERT_EQ(s.stream_feed(audio.data(), 320, nullptr), TRANSCRIBE_OK);
    stable.push_back(s.stream_n_tokens);
    // The first feed took frames 0 and 1, so the loop starts at frame 2, sample 320, and ends at
    // sample 800. Finish is left out because it would settle the tokens by itself.
    for (int i = 2; i < 5; ++i) {
      ASSERT_EQ(s.stream_feed(audio.data() + 160 * i, 160, nullptr), TRANSCRIBE_OK);
      stable.push_back(s.stream_n_tokens);
    }
    EXPECT_EQ(stable, c.stable) << c.depth;
  }
}

TEST(MoonshineStreamingStream, ShortStreamsFinishWithoutText) {
  Geometry g = rigged({Vocab::he});
  g.frame_len = 80;
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_moonshine_streaming(g));
  ASSERT_TRUE(model);
  SessionPtr session = open_session(model.get());
  StreamingSession& s = as_streaming(session.get());
  // Nothing fed at all.
  ASSERT_EQ(begin_stream(session.get()), TRANSCRIBE_OK);
  StreamUpdate update;
  // A finish without audio is no error. It still counts one update but produces no result.
  EXPECT_EQ(s.stream_finish(&update), TRANSCRIBE_OK);
  EXPECT_EQ(update.n_updates, 1);
  EXPECT_FALSE(s.valid);
  // 100 samples: padded to 160, still less than one 320-sample frame.
  ASSERT_EQ(begin_stream(session.get()), TRANSCRIBE_OK);
  const std::vector<float> audio = test_audio(100);
  ASSERT_EQ(s.stream_feed(audio.data(), 100, &update), TRANSCRIBE_OK);
  // 100 samples at 16 per millisecond are 6.25 ms, reported as 6.
  EXPECT_EQ(update.audio_pending_ms, 6);
  EXPECT_EQ(s.stream_finish(&update), TRANSCRIBE_OK);
  // An input frame is 80 samples, so 100 are filled up to two of them. An encoder frame takes
  // four, so nothing can be committed.
  EXPECT_EQ(s.pcm.size(), 160u);
  EXPECT_EQ(s.n_committed, 0);
  // The count is 1 again and not 2, because the second begin started it from zero.
  EXPECT_EQ(update.n_updates, 1);
  // Nothing is left pending after finish, even though this audio never became a frame.
  EXPECT_EQ(update.audio_pending_ms, 0);
  EXPECT_FALSE(s.valid);
  EXPECT_FALSE(update.changed);
}

TEST(MoonshineStreamingStream, BeginClearsAndResetThenBeginEqualsAFreshSession) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_moonshine_streaming(Geometry{}));
  ASSERT_TRUE(model);
  const std::vector<float> first = test_audio(160 * 30);
  const std::vector<float> second = test_audio(160 * 22, 11);
  const StreamExt ext = interval(60);

  // The fresh session sets the expected values. It must get the same audio, interval and piece
  // size as the used one, or the exact comparisons at the end would not hold.
  SessionPtr fresh = open_session(model.get());
  StreamingSession& f = as_streaming(fresh.get());
  ASSERT_EQ(begin_stream(fresh.get(), &ext), TRANSCRIBE_OK);
  ASSERT_EQ(feed_all(fresh.get(), second, 500), TRANSCRIBE_OK);
  StreamUpdate expected;
  ASSERT_EQ(f.stream_finish(&expected), TRANSCRIBE_OK);

  SessionPtr used = open_session(model.get());
  StreamingSession& u = as_streaming(used.get());
  ASSERT_EQ(begin_stream(used.get(), &ext), TRANSCRIBE_OK);
  ASSERT_EQ(feed_all(used.get(), first, 700), TRANSCRIBE_OK);
  // The update record is optional; finish accepts null.
  ASSERT_EQ(u.stream_finish(nullptr), TRANSCRIBE_OK);
  // Reset drops the audio and the committed frames but leaves the last result readable. That
  // result goes only with the next begin.
  ASSERT_EQ(u.stream_reset(), TRANSCRIBE_OK);
  EXPECT_TRUE(u.pcm.empty());
  EXPECT_EQ(u.n_committed, 0);
  EXPECT_TRUE(u.host_cross_k[0].empty());
  // Only the contents of the per-layer lists are cleared. The outer list keeps its two entries, so
  // code that indexes by layer still works after a reset.
  EXPECT_EQ(u.host_cross_k.size(), 2u) << "the per-layer lists stay";
  EXPECT_TRUE(u.valid) << "reset keeps the result";
  ASSERT_EQ(begin_stream(used.get(), &ext), TRANSCRIBE_OK);
  EXPECT_FALSE(u.valid) << "begin clears the previous stream's result";
  EXPECT_EQ(u.stream_n_updates, 0);
  EXPECT_EQ(u.stream_audio_fed_us, 0);
  ASSERT_EQ(feed_all(used.get(), second, 500), TRANSCRIBE_OK);
  StreamUpdate got;
  ASSERT_EQ(u.stream_finish(&got), TRANSCRIBE_OK);
  EXPECT_EQ(u.text, f.text);
  EXPECT_EQ(got.n_updates, expected.n_updates);
  EXPECT_EQ(got.audio_fed_ms, expected.audio_fed_ms);
  EXPECT_EQ(u.stream_n_tokens, f.stream_n_tokens);
  // Equality is exact here because both sessions computed the same frames in the same groups.
  EXPECT_EQ(u.host_cross_v[1], f.host_cross_v[1]);
}

bool abort_every_feed(void*) { return true; }

TEST(MoonshineStreamingStream, AnAbortedFeedAddsNothing) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_moonshine_streaming(rigged({Vocab::he})));
  ASSERT_TRUE(model);
  SessionPtr session = open_session(model.get());
  StreamingSession& s = as_streaming(session.get());
  ASSERT_EQ(begin_stream(session.get()), TRANSCRIBE_OK);
  // The callback is set after begin, so it can stop only the feed.
  s.abort_callback = &abort_every_feed;
  const std::vector<float> audio = test_audio(1600);
  // 1600 samples are ten frames, enough to commit nine, so the feed has work to do and asks the
  // callback.
  EXPECT_EQ(s.stream_feed(audio.data(), 1600, nullptr), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(s.aborted);
  // The samples of an aborted feed are taken out again and its time is not counted, so buffer and
  // clock still agree.
  EXPECT_TRUE(s.pcm.empty());
  EXPECT_EQ(s.stream_audio_fed_us, 0);
}

TEST(MoonshineStreamingStream, TenMinutesStayInsideThePositionTable) {
  // 64 positions of 10 ms: the table covers 640 ms of a ten-minute stream.
  Geometry g = rigged({Vocab::he, Vocab::world});
  g.max_positions = 64;
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_moonshine_streaming(g));
  ASSERT_TRUE(model);
  SessionPtr session = open_session(model.get());
  StreamingSession& s = as_streaming(session.get());
  ASSERT_EQ(begin_stream(session.get()), TRANSCRIBE_OK);
  LogCapture log;
  // One second is 100 frames, so the first feed alone goes past the 64 positions.
  const std::vector<float> second = test_audio(16000);
  StreamUpdate update;
  std::vector<transcribe_status> statuses;
  std::size_t largest_buffer = 0;
  for (int i = 0; i < 600; ++i) {
    statuses.push_back(s.stream_feed(second.data(), 16000, &update));
    largest_buffer = std::max(largest_buffer, s.pcm.size());
    // The limit is checked after every feed, since a single commit beyond 64 would read past the
    // position table.
    ASSERT_LE(s.n_committed, 64);
  }
  EXPECT_EQ(statuses.front(), TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << "the first second already passes the table";
  // Truncation is reported by all 600 feeds, not just by the one that crossed the end.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), TRANSCRIBE_ERR_OUTPUT_TRUNCATED), 600);
  // The bound is one feed plus the stretch the table covers: 16000 + 10240 = 26240 samples,
  // against 9600000 fed.
  EXPECT_LE(largest_buffer, 16000u + 160u * 64u) << "audio past the table is not kept";
  // The clock goes on counting audio that is dropped.
  EXPECT_EQ(update.audio_fed_ms, 600000);
  EXPECT_EQ(s.stream_finish(&update), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(s.text, "he world") << "the frames the table covers are transcribed";
  EXPECT_TRUE(s.truncated);
  // The first layer holds exactly 64 frames of 16 values, so the table is used to its end and not
  // beyond.
  EXPECT_EQ(s.host_cross_k[0].size(), 64u * 16u);
  // The warning is logged once for the whole stream, although the status is repeated.
  EXPECT_EQ(log.count_containing("audio beyond the adapter's 64 positions"), 1) << log.joined();
}

TEST(MoonshineStreamingStream, FedTimeCountsSamplesWhateverThePieceSizes) {
  // Ten minutes at 16 kHz, every feed the same short stretch of audio; a sample is 62.5 us, so a
  // time summed piece by piece in whole microseconds would fall behind with every odd piece.
  // The table holds 64 frames: all but the first second passes it and costs little.
  Geometry g = rigged({Vocab::he});
  g.max_positions = 64;
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_moonshine_streaming(g));
  ASSERT_TRUE(model);
  constexpr std::int64_t kTenMinutes = std::int64_t{16000} * 600;
  // 16000 and 160 samples are whole microseconds, 161 and 7 are not. A piece of 7 lasts 437.5 us;
  // cutting off the half in each of about 1.37 million feeds would lose some 0.69 s.
  for (const std::int32_t piece : {16000, 160, 161, 7}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    SessionPtr session = open_session(model.get());
    StreamingSession& s = as_streaming(session.get());
    ASSERT_EQ(begin_stream(session.get()), TRANSCRIBE_OK);
    const std::vector<float> stretch = test_audio(piece);
    StreamUpdate update;
    for (std::int64_t fed = 0; fed < kTenMinutes; fed += piece) {
      // The last piece is cut so that the total is exactly 9600000 samples: 53 are left for pieces
      // of 161, and 4 for pieces of 7.
      const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(piece, kTenMinutes - fed));
      const transcribe_status status = s.stream_feed(stretch.data(), n, &update);
      // Small pieces answer OK until the table is full and truncated from then on, so both are
      // accepted.
      ASSERT_TRUE(status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << "at sample " << fed;
    }
    EXPECT_EQ(s.stream_audio_fed_us, 600000000);
    EXPECT_EQ(update.audio_fed_ms, 600000);
    EXPECT_EQ(s.stream_finish(&update), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(update.audio_fed_ms, 600000);
    // After finish the processed time equals the fed time, including the audio past the table that
    // was not transcribed.
    EXPECT_EQ(update.audio_processed_ms, 600000);
  }
}

}  // namespace
}  // namespace moonshine_streaming_test
