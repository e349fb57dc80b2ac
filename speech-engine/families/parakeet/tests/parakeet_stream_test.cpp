// The cache-aware stream against the offline run of the same audio, its chunking, caches and
// trimming, and the rules every stream operation keeps: begin first, finish ends, reset drops.
#include "speech-engine/core/model/extension.h"
#include "speech-engine/families/parakeet/parakeet_stream_config.h"
#include "speech-engine/families/parakeet/tests/parakeet_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace parakeet_test {
namespace {

using test_parakeet::Geometry;
using test_parakeet::GgufKeys;
using test_parakeet::make_tiny_parakeet;
using test_parakeet::TinyParakeet;
using transcribe::StreamUpdate;
using transcribe::parakeet::EmittedToken;
using transcribe::parakeet::ParakeetSession;
using transcribe::parakeet::transcribe_parakeet_stream_ext;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

// Samples per log-mel frame, 10 ms at 16 kHz. The tests do their own arithmetic with this and the
// next constant, so both must agree with the tiny model's parameters.
constexpr std::int32_t kHop = 160;
constexpr std::int32_t kSubsampling = 8;  // log-mel frames per encoder frame

// A token together with the encoder frame it came from. Comparing both means that the right text
// at the wrong time still fails.
struct Emission {
  std::int32_t id;
  std::int32_t frame;
  bool operator==(const Emission&) const = default;
};

std::vector<Emission> emissions(const std::vector<EmittedToken>& tokens) {
  std::vector<Emission> out;
  for (const EmittedToken& t : tokens) out.push_back({t.id, t.frame});
  return out;
}

// Writes a sequence as "7@3 9@5 ", token before frame, for the failure messages.
std::string describe(const std::vector<Emission>& e) {
  std::string text;
  for (const Emission& x : e) text += std::to_string(x.id) + "@" + std::to_string(x.frame) + " ";
  return text;
}

// The cache-aware geometry trained for right context `right` (the pair first in its menu).
Geometry with_right_context(std::int32_t right) {
  Geometry g = test_parakeet::cache_aware_geometry();
  g.att_right = right;
  // The wanted pair goes in front, with the geometry's own left context. Menu entries with the
  // same right context are left out below, so no right context appears twice.
  std::vector<std::pair<std::int32_t, std::int32_t>> menu{{g.att_left, right}};
  for (const auto& pair : g.att_choices) {
    if (pair.second != right) menu.push_back(pair);
  }
  g.att_choices = menu;
  return g;
}

// Loads a model whose default right context is `right` and runs it offline, the reference for a
// stream that picks the same context through its record. This relies on make_tiny_parakeet giving
// the same weights whatever the right context is.
std::vector<Emission> offline_emissions(const TempDir& dir, std::int32_t right, const std::vector<float>& audio) {
  const ModelPtr model = load_ok(dir, make_tiny_parakeet(with_right_context(right)));
  SessionPtr session = open_session(model.get());
  // EXPECT and not ASSERT, since gtest's fatal assertions can only be used in functions that
  // return void.
  EXPECT_EQ(transcribe_run(session.get(), audio.data(), static_cast<std::int32_t>(audio.size()), nullptr),
            TRANSCRIBE_OK);
  return emissions(as_parakeet(session.get()).emitted);
}

// Begin (with a PKST record when `right` >= 0), feed in pieces of `piece` samples, finish.
transcribe_status stream_all(ParakeetSession& s, const std::vector<float>& audio, std::int32_t piece,
                             std::int32_t right, StreamUpdate* last = nullptr) {
  // Size and tag keep their defaults. The record is passed on only for right >= 0; a negative
  // value sends null, which leaves the choice to the model.
  transcribe_parakeet_stream_ext ext;
  ext.att_context_right = right;
  if (transcribe_status status = s.stream_begin(default_run_params(), right >= 0 ? &ext : nullptr);
      status != TRANSCRIBE_OK) {
    return status;
  }
  for (std::size_t at = 0; at < audio.size(); at += static_cast<std::size_t>(piece)) {
    // The last piece is cut to what remains: 20800 samples in pieces of 4801 make four full pieces
    // and one of 1596.
    const std::int32_t n = static_cast<std::int32_t>(std::min<std::size_t>(piece, audio.size() - at));
    if (transcribe_status status = s.stream_feed(audio.data() + at, n, nullptr); status != TRANSCRIBE_OK) {
      return status;
    }
  }
  // Only the update of the finish reaches the caller; the feeds pass null.
  return s.stream_finish(last);
}

// Gives each test its own cache-aware model, whose menu offers the right contexts 3, 1 and 0 with
// 3 as the default. Sessions opened through session() share that model, so a test can set a stream
// beside an offline run or a second session.
class CacheAwareStream : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = load_ok(dir_, make_tiny_parakeet(test_parakeet::cache_aware_geometry()));
    ASSERT_NE(model_, nullptr);
  }
  SessionPtr session(std::int32_t n_threads = 1) { return open_session(model_.get(), n_threads); }

  // Declared before model_, so the directory outlives the model: members are destroyed in reverse
  // order.
  TempDir dir_;
  ModelPtr model_;
};

// How the audio is cut into feeds must not show in the result. The offline run is made once for
// each right context, and each case that resolves to that context is compared with it by token and
// frame.
TEST_F(CacheAwareStream, GivesTheOfflineTokensForEveryFeedSizeAndRightContext) {
  const std::vector<float> audio = speech_like_audio(20800);
  struct Case {
    std::int32_t right;  // -1: no record, the model's own 3
    std::int32_t piece;
  };
  // The pieces range from one hop to the whole audio in a single feed. Sizes such as 4801, one
  // sample more than 30 hops, keep the feeds from lining up with mel frames.
  const Case cases[] = {{-1, 160}, {-1, 2000}, {-1, 20800}, {3, 4801}, {1, 160}, {1, 3333}, {0, 1000}, {0, 20800}};
  for (const std::int32_t right : {3, 1, 0}) {
    const std::vector<Emission> offline = offline_emissions(dir_, right, audio);
    // Two empty sequences would be equal, so without a token here the comparisons below would
    // prove nothing.
    ASSERT_FALSE(offline.empty()) << "the random head should emit on this audio";
    for (const Case& c : cases) {
      // A case without a record belongs to the model's default of 3 and is compared with that
      // offline run.
      if ((c.right < 0 ? 3 : c.right) != right) continue;
      SCOPED_TRACE("right " + std::to_string(c.right) + ", pieces of " + std::to_string(c.piece));
      SessionPtr s = session();
      ParakeetSession& p = as_parakeet(s.get());
      ASSERT_EQ(stream_all(p, audio, c.piece, c.right), TRANSCRIBE_OK);
      EXPECT_EQ(emissions(p.emitted), offline) << describe(emissions(p.emitted)) << "vs " << describe(offline);
      // Makes sure that later chunks ran too, and with them the carried caches, and not just a
      // first chunk.
      EXPECT_GT(p.chunk_counter, 2);
    }
  }
}

// Begin, feed in pieces of `piece` samples and finish, keeping the encoder frames every chunk
// decoded. Each piece must run at most one chunk, so that every chunk's output is seen.
std::vector<float> streamed_encoder_frames(ParakeetSession& s, const std::vector<float>& audio, std::int32_t piece) {
  std::vector<float> frames;
  const std::int32_t d = s.parakeet().hparams.d_model;
  std::int32_t chunks = 0;
  std::int32_t decoded = 0;
  // The newest chunk's output stands at the start of enc_host, and the growth of
  // stream_frame_offset tells how many frames of it are new. Nothing is added when the chunk
  // counter has not moved. It has to run after each feed and once more after the finish, which may
  // decode a last chunk.
  const auto keep_new_frames = [&] {
    EXPECT_LE(s.chunk_counter, chunks + 1) << "a piece ran more than one chunk";
    if (s.chunk_counter == chunks + 1) {
      const std::int32_t n = s.stream_frame_offset - decoded;
      frames.insert(frames.end(), s.enc_host.begin(), s.enc_host.begin() + static_cast<std::ptrdiff_t>(n) * d);
    }
    chunks = s.chunk_counter;
    decoded = s.stream_frame_offset;
  };
  EXPECT_EQ(s.stream_begin(default_run_params(), nullptr), TRANSCRIBE_OK);
  for (std::size_t at = 0; at < audio.size(); at += static_cast<std::size_t>(piece)) {
    const std::int32_t n = static_cast<std::int32_t>(std::min<std::size_t>(piece, audio.size() - at));
    EXPECT_EQ(s.stream_feed(audio.data() + at, n, nullptr), TRANSCRIBE_OK);
    keep_new_frames();
  }
  EXPECT_EQ(s.stream_finish(nullptr), TRANSCRIBE_OK);
  keep_new_frames();
  return frames;
}

// Compares the encoder output itself as well as the tokens, because a small shift of the chunks
// could leave the tokens of a random head unchanged.
TEST(CacheAwareStreamDefaults, WithoutTheFirstSamplingKeyTheStreamEqualsTheOfflineRun) {
  // The file leaves the first chunk's sampling frames to the family, which must line the chunks
  // up with the offline graph's chunks of R + 1 encoder frames, for every right context R the
  // file offers.
  const std::vector<float> audio = speech_like_audio(32000);
  for (const auto& [left, right] : test_parakeet::cache_aware_geometry().att_choices) {
    SCOPED_TRACE("right context " + std::to_string(right));
    TempDir dir;
    Geometry g = with_right_context(right);
    // Zero is how the geometry leaves the key unset, the case this test is about; the right
    // context still comes from the menu entry.
    g.sampling_frames_first = 0;
    const ModelPtr model = load_ok(dir, make_tiny_parakeet(g));
    ASSERT_NE(model, nullptr);
    SessionPtr offline = open_session(model.get());
    ASSERT_EQ(transcribe_run(offline.get(), audio.data(), 32000, nullptr), TRANSCRIBE_OK);
    const ParakeetSession& o = as_parakeet(offline.get());
    ASSERT_FALSE(o.emitted.empty()) << "the random head should emit on this audio";
    // Pieces no longer than a later chunk's new frames, so every chunk's output is seen, and one
    // piece holding all the audio, where only the tokens are compared.
    for (const std::int32_t piece : {160, 1000, 3333, 4801}) {
      // A later chunk takes (R + 1) x 8 x 160 new samples: 1280 for R 0, 2560 for R 1 and 5120 for
      // R 3. So R 0 and R 1 run with pieces of 160 and 1000, and R 3 with all four sizes.
      if (piece > (right + 1) * kSubsampling * kHop) continue;
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      SessionPtr s = open_session(model.get());
      ParakeetSession& p = as_parakeet(s.get());
      const std::vector<float> frames = streamed_encoder_frames(p, audio, piece);
      // Fatal, because the next check compares the two outputs value by value and needs equal
      // lengths. It also shows that the stream neither lost nor repeated an encoder frame.
      ASSERT_EQ(frames.size(), o.enc_host.size());
      // Other graph shapes sum in another order; a chunk off by one mel frame is off by far more.
      EXPECT_LE(worst_error(frames, o.enc_host, 3e-4, 1e-3), 1.0);
      EXPECT_EQ(emissions(p.emitted), emissions(o.emitted))
          << describe(emissions(p.emitted)) << "vs " << describe(emissions(o.emitted));
    }
    SessionPtr whole = open_session(model.get());
    ParakeetSession& w = as_parakeet(whole.get());
    // One feed runs several chunks here, so the output of the earlier ones cannot be collected.
    // The frame count and the tokens stand in for it.
    ASSERT_EQ(stream_all(w, audio, 32000, -1), TRANSCRIBE_OK);
    EXPECT_EQ(w.stream_frame_offset, static_cast<std::int64_t>(o.enc_host.size()) / g.d_model);
    EXPECT_EQ(emissions(w.emitted), emissions(o.emitted));
  }
}

TEST_F(CacheAwareStream, AttentionInputCachesServeLikeKeyValueCaches) {
  // Without key and value caches (as while tensors are dumped) the layers carry their attention
  // inputs instead and re-project them every chunk.
  const std::vector<float> audio = speech_like_audio(20800);
  SessionPtr s = session();
  ParakeetSession& p = as_parakeet(s.get());
  ASSERT_EQ(p.stream_begin(default_run_params(), nullptr), TRANSCRIBE_OK);
  // Emptied after stream_begin and before the first feed, so that not one chunk of this stream has
  // run on key and value caches. Clearing them later would mix the two kinds of cache within a
  // stream.
  p.last_k.clear();
  p.last_v.clear();
  for (std::size_t at = 0; at < audio.size(); at += 1600) {
    ASSERT_EQ(p.stream_feed(audio.data() + at,
                            static_cast<std::int32_t>(std::min<std::size_t>(1600, audio.size() - at)), nullptr),
              TRANSCRIBE_OK);
  }
  ASSERT_EQ(p.stream_finish(nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(emissions(p.emitted), offline_emissions(dir_, 3, audio));
}

// 3000 samples are not quite 19 hops, too few for a first chunk at right context 3. The feed takes
// them without decoding, and the finish turns them into one shorter chunk that must match the
// offline run.
TEST_F(CacheAwareStream, AShortStreamIsOneFirstChunkAtFinish) {
  const std::vector<float> audio = speech_like_audio(3000);
  SessionPtr s = session();
  ParakeetSession& p = as_parakeet(s.get());
  ASSERT_EQ(p.stream_begin(default_run_params(), nullptr), TRANSCRIBE_OK);
  StreamUpdate update;
  ASSERT_EQ(p.stream_feed(audio.data(), 3000, &update), TRANSCRIBE_OK);
  EXPECT_FALSE(update.changed);
  EXPECT_EQ(p.chunk_counter, 0);
  ASSERT_EQ(p.stream_finish(&update), TRANSCRIBE_OK);
  EXPECT_EQ(p.chunk_counter, 1);
  EXPECT_EQ(emissions(p.emitted), offline_emissions(dir_, 3, audio));
  // After the finish no audio is left waiting, even though the last hop is only partly filled.
  EXPECT_EQ(update.audio_pending_ms, 0);
  EXPECT_EQ(update.audio_processed_ms, update.audio_fed_ms);
}

// An error in the end padding would show as one encoder frame too many or too few, so the frame
// count is checked apart from the tokens.
TEST_F(CacheAwareStream, TheLastChunkEndsWhereTheOfflineRunEnds) {
  // Lengths whose last chunk holds a partial subsampling window, and a whole second.
  for (const std::int32_t n : {32000, 20800, 25000, 16160, 3000}) {
    SCOPED_TRACE("samples " + std::to_string(n));
    const std::vector<float> audio = speech_like_audio(n);
    SessionPtr offline = session();
    ASSERT_EQ(transcribe_run(offline.get(), audio.data(), n, nullptr), TRANSCRIBE_OK);
    const ParakeetSession& o = as_parakeet(offline.get());
    const std::int64_t offline_frames = static_cast<std::int64_t>(o.enc_host.size()) / o.parakeet().hparams.d_model;
    SessionPtr s = session();
    ParakeetSession& p = as_parakeet(s.get());
    ASSERT_EQ(stream_all(p, audio, 4000, -1), TRANSCRIBE_OK);
    EXPECT_EQ(p.stream_frame_offset, offline_frames);
    EXPECT_EQ(emissions(p.emitted), emissions(o.emitted))
        << describe(emissions(p.emitted)) << "vs " << describe(emissions(o.emitted));
    // Rounded down: 3000 samples end at 187 ms. An encoder frame covers 80 ms, so the third would
    // run from 160 to 240 ms, and a token on it has to be cut at the end of the audio.
    const std::int64_t end_ms = static_cast<std::int64_t>(n) * 1000 / 16000;
    for (const auto& token : p.tokens) {
      EXPECT_LE(token.t0_ms, end_ms);
      EXPECT_LE(token.t1_ms, end_ms);
    }
  }
}

// Finds the exact sample at which the first chunk becomes ready. One sample less must leave the
// stream waiting, and that one sample must start the chunk.
TEST_F(CacheAwareStream, OneChunkNeedsItsFramesPlusTheEndPaddingGuard) {
  SessionPtr s = session();
  ParakeetSession& p = as_parakeet(s.get());
  ASSERT_EQ(p.stream_begin(default_run_params(), nullptr), TRANSCRIBE_OK);
  // Half of 512 samples rounded up to whole hops: (256 + 159) / 160 = 2 frames. Mel frames this
  // close to the end are computed partly from padding and would change once more audio came, so a
  // chunk has to wait for them.
  const std::int32_t guard = (512 / 2 + kHop - 1) / kHop;
  const std::int32_t frames = p.geometry.first_new + guard;
  // The longest audio that still gives one frame fewer, and one sample more.
  std::int32_t short_n = 0;
  // Tries each length over three hops around the expected border and asks the model's own front
  // end how many mel frames it gives. The lengths rise, so the last one that falls short is the
  // longest.
  for (std::int32_t n = (frames - 2) * kHop; n < (frames + 1) * kHop; ++n) {
    std::vector<float> mel;
    std::int32_t bins = 0;
    std::int32_t count = 0;
    const std::vector<float> probe = speech_like_audio(n);
    ASSERT_EQ(p.parakeet().frontend->compute(probe.data(), probe.size(), mel, bins, count, 1), 0);
    if (count < frames) short_n = n;
  }
  const std::vector<float> audio = speech_like_audio(short_n + 1);
  ASSERT_EQ(p.stream_feed(audio.data(), short_n, nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(p.chunk_counter, 0);
  ASSERT_EQ(p.stream_feed(audio.data() + short_n, 1, nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(p.chunk_counter, 1);
  // The guard frames are waited for but not consumed; they belong to the next chunk.
  EXPECT_EQ(p.frames_consumed, p.geometry.first_new);
}

// The first part watches a long stream with the default context, the second a stream with
// one-frame chunks on the same session. The cache length must climb to the left context of 4 and
// stay there, and old samples must leave the buffer.
TEST_F(CacheAwareStream, CacheFillStopsAtTheLeftContextAndAudioIsTrimmed) {
  SessionPtr s = session();
  ParakeetSession& p = as_parakeet(s.get());
  ASSERT_EQ(p.stream_begin(default_run_params(), nullptr), TRANSCRIBE_OK);
  const std::vector<float> audio = speech_like_audio(64000, 9);
  std::vector<std::int32_t> lengths;
  std::size_t largest_buffer = 0;
  StreamUpdate update;
  // 64000 is 25 x 2560, so the fixed piece size never reads past the end of the audio.
  for (std::size_t at = 0; at < audio.size(); at += 2560) {
    ASSERT_EQ(p.stream_feed(audio.data() + at, 2560, &update), TRANSCRIBE_OK);
    // Notes the cache length only when it changes, which turns the whole stream into a short list
    // of stages.
    if (lengths.empty() || lengths.back() != p.channel_len) lengths.push_back(p.channel_len);
    if (at > 16000) largest_buffer = std::max(largest_buffer, p.audio.size());
  }
  // Chunks of 4 encoder frames fill the cache of 4 at once; chunks of one frame, below, show it
  // growing.
  EXPECT_EQ(lengths, (std::vector<std::int32_t>{0, 4}));
  // The bound is one piece, the frames of a later chunk and 4 frames to spare. Without trimming
  // the buffer would reach 64,000 samples.
  EXPECT_LE(largest_buffer, 2560u + static_cast<std::size_t>(p.geometry.later_total + 4) * kHop);
  EXPECT_EQ(update.audio_fed_ms, 4000);
  // A mel frame is 160 samples or 10 ms, so processed time follows the frames consumed. What has
  // been fed beyond that is pending.
  EXPECT_EQ(update.audio_processed_ms, p.frames_consumed * 10);
  EXPECT_EQ(update.audio_pending_ms, update.audio_fed_ms - update.audio_processed_ms);

  transcribe_parakeet_stream_ext ext;
  ext.att_context_right = 0;  // chunks of one frame: 1, 2, 3, 4, 4, ...
  // The first stream was never finished; a new begin replaces it, and the cache length starts from
  // 0 again.
  ASSERT_EQ(p.stream_begin(default_run_params(), &ext), TRANSCRIBE_OK);
  lengths.clear();
  // Half a hop at a time, so that no feed can run two chunks and skip a stage. The 50 hops are
  // enough for more than four chunks of 8 mel frames, which shows that the length stops at 4.
  for (std::size_t at = 0; at < 8000; at += 80) {
    ASSERT_EQ(p.stream_feed(audio.data() + at, 80, nullptr), TRANSCRIBE_OK);
    if (lengths.empty() || lengths.back() != p.channel_len) lengths.push_back(p.channel_len);
  }
  EXPECT_EQ(lengths, (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
}

TEST_F(CacheAwareStream, FedTimeCountsSamplesWhateverThePieceSizes) {
  // Two seconds in pieces of 333 samples, each 20.8125 ms: a time summed piece by piece in whole
  // microseconds would come to 1,999 ms.
  const std::vector<float> audio = speech_like_audio(32000);
  std::vector<std::pair<std::int64_t, std::int64_t>> whole_times;
  // 32000 is 96 x 333 + 32 and 198 x 161 + 122, so both small sizes end on a shorter piece.
  for (const std::int32_t piece : {32000, 333, 161}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    SessionPtr s = session();
    ParakeetSession& p = as_parakeet(s.get());
    StreamUpdate update;
    ASSERT_EQ(stream_all(p, audio, piece, -1, &update), TRANSCRIBE_OK);
    EXPECT_EQ(update.audio_fed_ms, 2000);
    EXPECT_EQ(p.stream_audio_fed_us, 2000000);
    ASSERT_FALSE(p.tokens.empty());
    std::vector<std::pair<std::int64_t, std::int64_t>> times;
    for (const auto& token : p.tokens) times.emplace_back(token.t0_ms, token.t1_ms);
    // The first size feeds all the audio at once, and its token times become the reference for the
    // other two.
    if (whole_times.empty()) whole_times = times;
    EXPECT_EQ(times, whole_times) << "the last tokens end where the audio ends";
  }
}

TEST_F(CacheAwareStream, FeedsShorterThanAHopChangeNothing) {
  SessionPtr s = session();
  ParakeetSession& p = as_parakeet(s.get());
  ASSERT_EQ(p.stream_begin(default_run_params(), nullptr), TRANSCRIBE_OK);
  const std::vector<float> audio = speech_like_audio(100);
  StreamUpdate update;
  // Set to true beforehand, so the check fails if the feed leaves the field untouched.
  update.changed = true;
  ASSERT_EQ(p.stream_feed(audio.data(), 100, &update), TRANSCRIBE_OK);
  EXPECT_FALSE(update.changed);
  EXPECT_EQ(update.n_updates, 0);
  EXPECT_EQ(update.audio_fed_ms, 6);  // 100 samples at 16 kHz
  ASSERT_EQ(p.stream_feed(nullptr, 0, &update), TRANSCRIBE_OK);
  EXPECT_FALSE(update.changed);
}

// An empty stream is no error. The finish returns OK and counts as one update, while valid stays
// false and nothing is reported as changed.
TEST_F(CacheAwareStream, FinishWithoutAudioPublishesAnInvalidResult) {
  SessionPtr s = session();
  ParakeetSession& p = as_parakeet(s.get());
  ASSERT_EQ(p.stream_begin(default_run_params(), nullptr), TRANSCRIBE_OK);
  StreamUpdate update;
  update.changed = true;
  ASSERT_EQ(p.stream_finish(&update), TRANSCRIBE_OK);
  EXPECT_FALSE(update.changed);
  EXPECT_FALSE(p.valid);
  EXPECT_EQ(update.n_updates, 1);
}

// The reused session first streams other audio with right context 1, so it holds chunk sizes,
// caches and text that differ from what the next stream needs. Begin has to replace all of it, and
// the missing record has to mean the model's default again and not the 1 used last.
TEST_F(CacheAwareStream, ASecondStreamEqualsAFreshSessionAndDropsTheOldText) {
  const std::vector<float> audio = speech_like_audio(12000, 5);
  SessionPtr fresh = session();
  ParakeetSession& f = as_parakeet(fresh.get());
  StreamUpdate fresh_update;
  ASSERT_EQ(stream_all(f, audio, 1600, -1, &fresh_update), TRANSCRIBE_OK);
  ASSERT_TRUE(f.valid);
  ASSERT_FALSE(f.text.empty());

  SessionPtr reused = session();
  ParakeetSession& r = as_parakeet(reused.get());
  const std::vector<float> other = speech_like_audio(9000, 11);
  ASSERT_EQ(stream_all(r, other, 700, 1), TRANSCRIBE_OK);
  StreamUpdate update;
  ASSERT_EQ(stream_all(r, audio, 1600, -1, &update), TRANSCRIBE_OK);
  EXPECT_EQ(emissions(r.emitted), emissions(f.emitted));
  EXPECT_EQ(r.text, f.text);
  // Equal counts show that updates are numbered from the start of each stream and not over the
  // life of the session.
  EXPECT_EQ(update.n_updates, fresh_update.n_updates);
  EXPECT_EQ(update.audio_fed_ms, fresh_update.audio_fed_ms);

  // A silent stream after a spoken one reports nothing of the old text.
  ASSERT_EQ(r.stream_begin(default_run_params(), nullptr), TRANSCRIBE_OK);
  // The old text is gone as soon as the stream begins, before any audio or finish.
  EXPECT_TRUE(r.text.empty());
  ASSERT_EQ(r.stream_finish(&update), TRANSCRIBE_OK);
  EXPECT_FALSE(r.valid);
  EXPECT_TRUE(r.tokens.empty());
}

TEST_F(CacheAwareStream, OneAndFourThreadsAgree) {
  const std::vector<float> audio = speech_like_audio(16000, 7);
  SessionPtr one = session(1);
  SessionPtr four = session(4);
  ASSERT_EQ(stream_all(as_parakeet(one.get()), audio, 1234, -1), TRANSCRIBE_OK);
  ASSERT_EQ(stream_all(as_parakeet(four.get()), audio, 1234, -1), TRANSCRIBE_OK);
  EXPECT_EQ(emissions(as_parakeet(one.get()).emitted), emissions(as_parakeet(four.get()).emitted));
  // Compared value for value without a tolerance: the number of threads must not alter even the
  // rounding of the encoder output.
  EXPECT_EQ(as_parakeet(one.get()).enc_host, as_parakeet(four.get()).enc_host);
}

// Walks one session through its states: no stream, open, reset, open again, finished. Feed and
// finish are refused outside an open stream, and an offline run is refused inside one.
TEST_F(CacheAwareStream, OperationsNeedAnOpenStream) {
  SessionPtr s = session();
  ParakeetSession& p = as_parakeet(s.get());
  const std::vector<float> audio = speech_like_audio(4000);
  StreamUpdate update;
  EXPECT_EQ(p.stream_feed(audio.data(), 4000, &update), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(p.stream_finish(&update), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // The refused calls must leave no trace: no samples are kept and no time is counted.
  EXPECT_TRUE(p.audio.empty());
  EXPECT_EQ(p.stream_audio_fed_us, 0);

  ASSERT_EQ(p.stream_begin(default_run_params(), nullptr), TRANSCRIBE_OK);
  // A run would reuse the scheduler and caches under the stream.
  EXPECT_EQ(transcribe_run(s.get(), audio.data(), 4000, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  ASSERT_EQ(p.stream_feed(audio.data(), 4000, &update), TRANSCRIBE_OK);
  EXPECT_EQ(p.stream_reset(), TRANSCRIBE_OK);
  EXPECT_TRUE(p.audio.empty());
  // Read after the reset, so the test does not fix what a reset leaves in the counter, only that
  // the refused calls below do not move it.
  const std::int64_t fed = p.stream_audio_fed_us;
  EXPECT_EQ(p.stream_feed(audio.data(), 4000, &update), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(p.stream_finish(&update), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(p.stream_audio_fed_us, fed);

  ASSERT_EQ(p.stream_begin(default_run_params(), nullptr), TRANSCRIBE_OK);
  // Even a finish without audio closes the stream, which the two calls after it depend on.
  ASSERT_EQ(p.stream_finish(&update), TRANSCRIBE_OK);
  // Finish ends the stream: the session runs offline again, and a further finish is refused.
  EXPECT_EQ(p.stream_finish(&update), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_run(s.get(), audio.data(), 4000, nullptr), TRANSCRIBE_OK);
}

// A begin that fails must not touch the stream that is already open. The buffer size is noted
// first and compared after all the refusals, and a last feed shows that the stream still works.
TEST_F(CacheAwareStream, BeginRefusesBadParametersAndKeepsTheOpenStream) {
  SessionPtr s = session();
  ParakeetSession& p = as_parakeet(s.get());
  const std::vector<float> audio = speech_like_audio(8000);
  ASSERT_EQ(p.stream_begin(default_run_params(), nullptr), TRANSCRIBE_OK);
  ASSERT_EQ(p.stream_feed(audio.data(), 8000, nullptr), TRANSCRIBE_OK);
  const std::size_t held = p.audio.size();
  LogCapture log;
  transcribe_run_params bad = default_run_params();
  bad.task = 5;
  EXPECT_EQ(p.stream_begin(bad, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  transcribe_parakeet_stream_ext ext;
  ext.att_context_right = 2;
  // The check alone gives the same refusal as the begin, and both log it, hence the count of 2
  // below.
  EXPECT_EQ(p.stream_check(default_run_params(), &ext), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(p.stream_begin(default_run_params(), &ext), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(log.count_containing("not in model's training menu; available: 3 1 0 "), 2);
  // The right context is still the refused 2, so getting the size error shows that the record's
  // size is judged before its contents.
  ext.struct_size = 20;
  EXPECT_EQ(p.stream_check(default_run_params(), &ext), TRANSCRIBE_ERR_STRUCT_SIZE);
  EXPECT_EQ(p.audio.size(), held);
  EXPECT_EQ(p.stream_feed(audio.data(), 100, nullptr), TRANSCRIBE_OK);
}

// The two refusals come at different times. The default geometry is turned away by the check and
// the begin alike, while a model with cache-aware chunks but a "tdt" head opens a stream and fails
// when its first chunk is to be decoded.
TEST(ParakeetStreamModes, StyleAndHeadDecideWhetherAModelStreams) {
  TempDir dir;
  {
    const ModelPtr regular = load_ok(dir, make_tiny_parakeet(Geometry{}));
    SessionPtr s = open_session(regular.get());
    EXPECT_EQ(as_parakeet(s.get()).stream_check(default_run_params(), nullptr), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(as_parakeet(s.get()).stream_begin(default_run_params(), nullptr), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
  }
  Geometry tdt = test_parakeet::cache_aware_geometry();
  tdt.head = "tdt";
  const ModelPtr model = load_ok(dir, make_tiny_parakeet(tdt));
  SessionPtr s = open_session(model.get());
  ParakeetSession& p = as_parakeet(s.get());
  ASSERT_EQ(p.stream_begin(default_run_params(), nullptr), TRANSCRIBE_OK);
  const std::vector<float> audio = speech_like_audio(8000);
  LogCapture log;
  // 8000 samples are 50 hops, enough for a first chunk, so the decoder is reached within this
  // feed.
  EXPECT_EQ(p.stream_feed(audio.data(), 8000, nullptr), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(log.count_containing("streaming decode requires an RNN-T head"), 1);
  // The failed chunk consumed nothing.
  EXPECT_EQ(p.frames_consumed, 0);
  EXPECT_EQ(p.stream_frame_offset, 0);
}

TEST(ParakeetStreamModes, APromptedStreamSelectsItsLanguageAtBegin) {
  TempDir dir;
  Geometry g = test_parakeet::cache_aware_geometry();
  g.num_prompts = 2;
  const ModelPtr model = load_ok(dir, make_tiny_parakeet(g));
  const std::vector<float> audio = speech_like_audio(8000);
  SessionPtr s = open_session(model.get());
  ParakeetSession& p = as_parakeet(s.get());
  transcribe_run_params params = default_run_params();
  // Held in a buffer that the test can overwrite while the stream is open. The replacement below
  // has the same length, so a stream that had kept only the pointer would see the changed text.
  std::string language = "hi-IN";
  params.language = language.c_str();
  ASSERT_EQ(p.stream_begin(params, nullptr), TRANSCRIBE_OK);
  // The stream keeps its own copy of the language.
  language = "xx-XX";
  ASSERT_EQ(p.stream_feed(audio.data(), 8000, nullptr), TRANSCRIBE_OK);
  ASSERT_EQ(p.stream_finish(nullptr), TRANSCRIBE_OK);
  const std::vector<float> hindi = p.enc_host;

  SessionPtr offline = open_session(model.get());
  params.language = "hi-IN";
  ASSERT_EQ(transcribe_run(offline.get(), audio.data(), 8000, &params), TRANSCRIBE_OK);
  // Agreement with an offline run in hi-IN shows that the stream used the language given at the
  // begin and not the text written over it.
  EXPECT_EQ(emissions(p.emitted), emissions(as_parakeet(offline.get()).emitted));

  params.language = "fr-FR";
  LogCapture log;
  ASSERT_EQ(p.stream_begin(params, nullptr), TRANSCRIBE_OK);
  // An unknown language passes the begin and is refused here, once there is enough audio for a
  // chunk. Callers must therefore expect this status from a feed as well.
  EXPECT_EQ(p.stream_feed(audio.data(), 8000, nullptr), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
  EXPECT_EQ(log.count_containing("parakeet stream: language \"fr-FR\" not in prompt dictionary"), 1);
}

}  // namespace
}  // namespace parakeet_test
