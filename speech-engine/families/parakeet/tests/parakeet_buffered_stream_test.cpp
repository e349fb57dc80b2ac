// The buffered stream: windows of left context, chunk and look-ahead encoded one by one, against
// the offline run of the same audio; the last look-ahead decoded at finish; audio kept to one
// window however long the stream runs.
#include "speech-engine/core/model/extension.h"
#include "speech-engine/core/unicode/utf8_joiner.h"
#include "speech-engine/families/parakeet/parakeet_stream_config.h"
#include "speech-engine/families/parakeet/tests/parakeet_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace parakeet_test {
namespace {

using test_parakeet::Geometry;
using test_parakeet::make_tiny_parakeet;
using test_parakeet::RigStep;
using test_parakeet::Vocab;
using transcribe::StreamUpdate;
using transcribe::parakeet::EmittedToken;
using transcribe::parakeet::ParakeetSession;
using transcribe::parakeet::transcribe_parakeet_buffered_ext;
using transcribe::parakeet::transcribe_parakeet_stream_ext;
using transcribe::testing::LogCapture;
using transcribe::testing::ScopedEnv;
using transcribe::testing::TempDir;

// Samples per encoder frame of the tiny models.
constexpr std::int32_t kSpf = 1280;

// Keeps only id and frame, so two runs compare with one exact equality, whatever the other fields
// of a token, such as its confidence or text, hold.
std::vector<std::pair<std::int32_t, std::int32_t>> ids_and_frames(const std::vector<EmittedToken>& tokens) {
  std::vector<std::pair<std::int32_t, std::int32_t>> out;
  for (const EmittedToken& t : tokens) out.emplace_back(t.id, t.frame);
  return out;
}

// Runs one whole stream on an open session and stops at the first status that is not OK, in which
// case the stream is left unfinished. Tests call it again and again on one session, so
// stream_begin has to clear what the stream before left behind. A piece of 0 would never advance
// the loop.
transcribe_status buffered_stream(ParakeetSession& s, const std::vector<float>& audio, std::size_t piece,
                                  const void* ext = nullptr) {
  if (transcribe_status status = s.stream_begin(default_run_params(), ext); status != TRANSCRIBE_OK) return status;
  for (std::size_t at = 0; at < audio.size(); at += piece) {
    // The last piece is whatever remains: 16000 samples in pieces of 777 give twenty full pieces,
    // 15540 samples, and one of 460.
    const std::int32_t n = static_cast<std::int32_t>(std::min(piece, audio.size() - at));
    if (transcribe_status status = s.stream_feed(audio.data() + at, n, nullptr); status != TRANSCRIBE_OK) {
      return status;
    }
  }
  return s.stream_finish(nullptr);
}

// With the rigged head the three tokens come from the script and not from the audio, so a test
// knows the text, "hello world", in advance.
Geometry rigged_buffered() {
  Geometry g = test_parakeet::buffered_geometry();
  g.rigged = true;
  g.script = {RigStep{Vocab::he}, RigStep{Vocab::llo}, RigStep{Vocab::world}};
  return g;
}

// This model is not rigged: its random head emits whatever the encoder output leads to, so tokens
// react to differences in windowing, caching or threads. Tests here therefore compare one run with
// another and not with fixed text.
class BufferedStream : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = load_ok(dir_, make_tiny_parakeet(test_parakeet::buffered_geometry()));
    // A fatal failure in SetUp keeps the test body from running, so tests may use model_ without
    // checking it again.
    ASSERT_NE(model_, nullptr);
  }
  SessionPtr session(std::int32_t n_threads = 1) { return open_session(model_.get(), n_threads); }

  // Members are destroyed in reverse order, so the model goes before the directory it was loaded
  // from. Sessions are opened on the raw model pointer and are locals of the test bodies, which
  // end before the fixture does.
  TempDir dir_;
  ModelPtr model_;
};

TEST(ParakeetBufferedText, EqualsTheOfflineTextWhereverTheStreamIsCut) {
  TempDir dir;
  const ModelPtr model = load_ok(dir, make_tiny_parakeet(rigged_buffered()));
  const std::vector<float> audio = speech_like_audio(16000);
  SessionPtr offline = open_session(model.get());
  ASSERT_EQ(transcribe_run(offline.get(), audio.data(), 16000, nullptr), TRANSCRIBE_OK);
  const std::string expected = as_parakeet(offline.get()).text;
  // Pinning the offline text first keeps the comparisons below from passing on two texts that are
  // equally empty or equally wrong.
  ASSERT_EQ(expected, "hello world");
  SessionPtr s = open_session(model.get());
  ParakeetSession& p = as_parakeet(s.get());
  // The sizes cover the whole audio at once, exactly one encoder frame, a length that never lines
  // up with frames, and pieces far shorter than a frame. All four streams share one session.
  for (const std::size_t piece : {std::size_t{16000}, std::size_t{1280}, std::size_t{777}, std::size_t{100}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    ASSERT_EQ(buffered_stream(p, audio, piece), TRANSCRIBE_OK);
    EXPECT_EQ(p.text, expected);
    EXPECT_TRUE(p.valid);
    // One token for each script step. A stream that kept the tokens of the pass before would show
    // six on the second pass.
    EXPECT_EQ(p.tokens.size(), 3u);
    EXPECT_TRUE(p.words.empty());
    EXPECT_TRUE(p.segments.empty());
  }
}

// Byte pieces that spell one character over two tokens, and a last one that is cut off.
TEST(ParakeetBufferedText, ByteFallbackPiecesGiveUtf8AndAStreamHoldsACutCharacterBack) {
  // The test borrows ids that the vocabulary already has and replaces their pieces, so the size of
  // the vocabulary and the shape of the head do not change. C3 A9 is the UTF-8 form of one
  // character, U+00E9, while E4 opens a three-byte character that the script never completes.
  constexpr std::int32_t kC3 = Vocab::triple_space;
  constexpr std::int32_t kA9 = Vocab::blank - 1;
  constexpr std::int32_t kE4 = Vocab::double_space;
  Geometry g = test_parakeet::buffered_geometry();
  g.rigged = true;
  g.script = {RigStep{Vocab::a}, RigStep{kC3}, RigStep{kA9}, RigStep{Vocab::b}, RigStep{kE4}};
  test_parakeet::TinyParakeet tiny = make_tiny_parakeet(g);
  tiny.vocab[kC3] = "<0xC3>";
  tiny.vocab[kA9] = "<0xA9>";
  tiny.vocab[kE4] = "<0xE4>";
  TempDir dir;
  const ModelPtr model = load_ok(dir, tiny);
  const std::vector<float> audio = speech_like_audio(16000);
  const std::string cut = "\xEF\xBF\xBD";  // U+FFFD

  SessionPtr offline = open_session(model.get());
  ASSERT_EQ(transcribe_run(offline.get(), audio.data(), 16000, nullptr), TRANSCRIBE_OK);
  // The literal is split because a hex escape takes every hex digit that follows: "\xA9b" written
  // in one piece would be read as a single escape.
  EXPECT_EQ(std::string(transcribe_result_text(offline.get())),
            "a\xC3\xA9"
            "b" +
                cut);
  std::vector<std::string> token_texts;
  for (std::int32_t i = 0; i < transcribe_result_n_tokens(offline.get()); ++i) {
    transcribe_item item;
    transcribe_item_init(&item);
    ASSERT_EQ(transcribe_result_get_token(offline.get(), i, &item), TRANSCRIBE_OK);
    token_texts.emplace_back(item.text);
  }
  // A token that only opens a character has empty text, and the token that completes it carries
  // the whole character. The lone E4 has nothing after it, so its token becomes the replacement
  // character. Joined, the pieces give the result text except for the leading space.
  EXPECT_EQ(token_texts, (std::vector<std::string>{" a", "", "\xC3\xA9", "b", cut}));

  // While the stream runs, a character cut at the end is left out, never shown broken.
  auto well_formed = [](const std::string& text) {
    // Text counts as well formed when it leaves the joiner unchanged. The call to finish flushes
    // bytes still held, so a character cut at the very end takes part in the comparison too.
    transcribe::unicode::Utf8Joiner joiner;
    std::string checked = joiner.push(text);
    checked += joiner.finish();
    return checked == text;
  };
  SessionPtr s = open_session(model.get());
  ParakeetSession& p = as_parakeet(s.get());
  ASSERT_EQ(p.stream_begin(default_run_params(), nullptr), TRANSCRIBE_OK);
  std::vector<std::string> shown;
  // 16000 is a multiple of 400, so the fixed count makes forty full pieces and never reads past
  // the end.
  for (std::size_t at = 0; at < audio.size(); at += 400) {
    ASSERT_EQ(p.stream_feed(audio.data() + at, 400, nullptr), TRANSCRIBE_OK);
    if (shown.empty() || shown.back() != p.text) shown.push_back(p.text);
  }
  // Each text shown must be a prefix of the final text without its replacement character. An early
  // U+FFFD fails this as surely as a lone C3 byte would; an empty text passes.
  for (const std::string& text : shown) {
    EXPECT_TRUE(well_formed(text)) << text;
    EXPECT_TRUE(std::string("a\xC3\xA9"
                            "b")
                    .starts_with(text))
        << text;
  }
  ASSERT_EQ(p.stream_finish(nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(p.text,
            "a\xC3\xA9"
            "b" +
                cut);
  // Only finish settles that no more bytes will come, so the last token gets its replacement text
  // there and not during a feed.
  EXPECT_EQ(p.tokens.back().text, cut);
}

TEST_F(BufferedStream, TokensDoNotDependOnHowTheAudioIsFed) {
  const std::vector<float> audio = speech_like_audio(38400, 4);
  SessionPtr s = session();
  ParakeetSession& p = as_parakeet(s.get());
  ASSERT_EQ(buffered_stream(p, audio, audio.size()), TRANSCRIBE_OK);
  const auto expected = ids_and_frames(p.emitted);
  ASSERT_FALSE(expected.empty()) << "the random head should emit on this audio";
  // 38400 samples are 30 encoder frames. The pieces are one frame, a length that drifts against
  // the frame grid, and nearly four frames at a time.
  for (const std::size_t piece : {std::size_t{1280}, std::size_t{999}, std::size_t{5000}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    ASSERT_EQ(buffered_stream(p, audio, piece), TRANSCRIBE_OK);
    EXPECT_EQ(ids_and_frames(p.emitted), expected);
  }
  // The thread count is fixed when a session is opened, so four threads need a session of their
  // own. Ids and frames must still match exactly, with no tolerance.
  SessionPtr four = session(4);
  ASSERT_EQ(buffered_stream(as_parakeet(four.get()), audio, 2345), TRANSCRIBE_OK);
  EXPECT_EQ(ids_and_frames(as_parakeet(four.get()).emitted), expected);
}

TEST_F(BufferedStream, EveryEncoderFrameOfTheStreamIsDecodedOnce) {
  // Lengths whose last window holds only the previous look-ahead, and ones with a remainder.
  for (const std::int32_t n : {16 * kSpf, 16 * kSpf + 500, 13 * kSpf + 1279, 3 * kSpf}) {
    SCOPED_TRACE("samples " + std::to_string(n));
    const std::vector<float> audio = speech_like_audio(n, 6);
    SessionPtr offline = session();
    ASSERT_EQ(transcribe_run(offline.get(), audio.data(), n, nullptr), TRANSCRIBE_OK);
    // enc_host is a flat array with d_model floats for each frame, so the division gives the
    // offline frame count.
    const std::int64_t offline_frames = static_cast<std::int64_t>(as_parakeet(offline.get()).enc_host.size()) /
                                        as_parakeet(offline.get()).parakeet().hparams.d_model;
    SessionPtr s = session();
    ParakeetSession& p = as_parakeet(s.get());
    ASSERT_EQ(p.stream_begin(default_run_params(), nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(p.stream_feed(audio.data(), n, nullptr), TRANSCRIBE_OK);
    // Taken after all audio is fed but before finish: the look-ahead of the last window is still
    // undecoded here, and finish has to move the offset on.
    const std::int32_t before_finish = p.stream_frame_offset;
    ASSERT_EQ(p.stream_finish(nullptr), TRANSCRIBE_OK);
    EXPECT_GT(p.stream_frame_offset, before_finish) << "the last look-ahead was never decoded";
    if (n % kSpf == 0) {
      EXPECT_EQ(p.stream_frame_offset, offline_frames);
    } else {
      // The last window's partial frame is counted by its own subsampling, which may give one more.
      EXPECT_GE(p.stream_frame_offset, offline_frames);
      EXPECT_LE(p.stream_frame_offset, offline_frames + 1);
    }
  }
}

TEST_F(BufferedStream, PendingAudioStaysOneWindowLong) {
  SessionPtr s = session();
  ParakeetSession& p = as_parakeet(s.get());
  ASSERT_EQ(p.stream_begin(default_run_params(), nullptr), TRANSCRIBE_OK);
  // Besides one window of left context, chunk and look-ahead, the bound leaves room for one more
  // chunk. It is checked after each feed, so the length reached inside a call is not seen.
  const std::size_t bound = static_cast<std::size_t>(p.left_samples + 2 * p.chunk_samples + p.right_samples);
  const std::vector<float> piece = speech_like_audio(1600, 8);
  std::size_t largest = 0;
  for (int i = 0; i < 200; ++i) {  // 20 s
    ASSERT_EQ(p.stream_feed(piece.data(), 1600, nullptr), TRANSCRIBE_OK);
    largest = std::max(largest, p.audio.size());
  }
  EXPECT_LE(largest, bound);
  // Samples dropped and samples still held must add up to the 320000 fed, so trimming neither
  // loses nor double counts audio.
  EXPECT_EQ(p.samples_dropped + static_cast<std::int64_t>(p.audio.size()), 200 * 1600);
  ASSERT_EQ(p.stream_finish(nullptr), TRANSCRIBE_OK);
}

TEST(ParakeetBufferedUpdates, ProcessedTimeMovesOnlyWithNewTokens) {
  TempDir dir;
  const ModelPtr model = load_ok(dir, make_tiny_parakeet(rigged_buffered()));
  SessionPtr s = open_session(model.get());
  ParakeetSession& p = as_parakeet(s.get());
  ASSERT_EQ(p.stream_begin(default_run_params(), nullptr), TRANSCRIBE_OK);
  // No left context exists yet at the start, so the first window needs only a chunk and its
  // look-ahead. The test stops one sample short of that, where no window may run, then feeds the
  // single missing sample.
  const std::int64_t first = p.chunk_samples + p.right_samples;
  const std::vector<float> audio = speech_like_audio(static_cast<std::int32_t>(first + 2 * p.chunk_samples));
  StreamUpdate update;
  ASSERT_EQ(p.stream_feed(audio.data(), static_cast<std::int32_t>(first - 1), &update), TRANSCRIBE_OK);
  EXPECT_FALSE(update.changed);
  EXPECT_EQ(p.window_counter, 0);
  ASSERT_EQ(p.stream_feed(audio.data() + first - 1, 1, &update), TRANSCRIBE_OK);
  EXPECT_TRUE(update.changed);
  EXPECT_EQ(p.window_counter, 1);
  // At 16 kHz a millisecond is 16 samples.
  EXPECT_EQ(update.audio_processed_ms, first / 16);
  EXPECT_EQ(update.n_updates, 1);
  // The script is spent: later windows run but add nothing, and the processed time stays.
  ASSERT_EQ(p.stream_feed(audio.data() + first, static_cast<std::int32_t>(2 * p.chunk_samples), &update),
            TRANSCRIBE_OK);
  EXPECT_EQ(p.window_counter, 3);
  EXPECT_FALSE(update.changed);
  EXPECT_EQ(update.audio_processed_ms, first / 16);
  EXPECT_EQ(update.audio_pending_ms, update.audio_fed_ms - update.audio_processed_ms);
  ASSERT_EQ(p.stream_finish(&update), TRANSCRIBE_OK);
  // Finish reports a change even though the text gains nothing, and it closes the pending time
  // that the spent script left open.
  EXPECT_TRUE(update.changed);
  EXPECT_EQ(update.audio_pending_ms, 0);
  EXPECT_EQ(p.text, "hello world");
}

TEST_F(BufferedStream, WithoutFlashAttentionPaddingFramesStayFinite) {
  const std::vector<float> audio = speech_like_audio(16 * kSpf + 300, 12);
  SessionPtr flash = session();
  ASSERT_EQ(buffered_stream(as_parakeet(flash.get()), audio, 3000), TRANSCRIBE_OK);
  // The variable is set after the first stream has ended and before the second session opens, so
  // the two runs differ only in it.
  ScopedEnv env;
  env.set("TRANSCRIBE_NO_FLASH", "1");
  SessionPtr plain = session();
  ParakeetSession& p = as_parakeet(plain.get());
  ASSERT_EQ(buffered_stream(p, audio, 3000), TRANSCRIBE_OK);
  // A softmax over a row with every position masked gives NaN, which would spread through the
  // encoder output; the 300 extra samples leave a partial frame, so padding is present.
  EXPECT_TRUE(std::all_of(p.enc_host.begin(), p.enc_host.end(), [](float v) { return std::isfinite(v); }));
  EXPECT_EQ(ids_and_frames(p.emitted), ids_and_frames(as_parakeet(flash.get()).emitted));
}

TEST_F(BufferedStream, RecordsAreCheckedAgainstTheMenus) {
  struct Case {
    const char* name;
    std::int32_t left_ms;
    std::int32_t chunk_ms;
    std::int32_t right_ms;
    transcribe_status status;
  };
  // A value of -1 picks the default. A frame is 80 ms, so 100 ms is no whole number of frames,
  // while 240 ms is three whole frames and is refused only because the menu lacks it. Zero is
  // allowed as look-ahead but not as chunk.
  const Case cases[] = {
      {"defaults", -1, -1, -1, TRANSCRIBE_OK},
      {"listed values", 160, 80, 0, TRANSCRIBE_OK},
      {"no whole frame", -1, -1, 100, TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"left missing", 240, -1, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"chunk of 0", -1, 0, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT},
  };
  SessionPtr s = session();
  ParakeetSession& p = as_parakeet(s.get());
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transcribe_parakeet_buffered_ext ext;
    ext.left_ms = c.left_ms;
    ext.chunk_ms = c.chunk_ms;
    ext.right_ms = c.right_ms;
    // The check and the start must agree on every record. The second case also starts a stream
    // while the first is still open, since nothing here calls finish.
    EXPECT_EQ(p.stream_check(default_run_params(), &ext), c.status);
    EXPECT_EQ(p.stream_begin(default_run_params(), &ext), c.status);
  }
  // A record of another kind is an invalid argument, while the right kind with an unaccepted
  // struct_size has a status of its own.
  transcribe_parakeet_stream_ext other;
  EXPECT_EQ(p.stream_check(default_run_params(), &other), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  transcribe_parakeet_buffered_ext small;
  small.struct_size = 24;
  EXPECT_EQ(p.stream_check(default_run_params(), &small), TRANSCRIBE_ERR_STRUCT_SIZE);
}

}  // namespace
}  // namespace parakeet_test
