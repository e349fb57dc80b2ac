// The CTC collapse and the result it writes, on scripted log-probability rows: repeats merge
// unless a blank (id 0) separates them, the language comes from a first control tag only, and
// control tokens stay out of the text unless the caller keeps them.
#include "speech-engine/families/sensevoice/tests/sensevoice_fixture.h"

#include <gtest/gtest.h>

namespace sensevoice_test {
namespace {

using test_sensevoice::Geometry;
using test_sensevoice::make_tiny_sensevoice;
using test_sensevoice::TinySenseVoice;
using transcribe::testing::TempDir;

// One row per frame; the frame's id scores 0, every other id -10 (or `tie` scores 0 too).
std::vector<float> rows(const std::vector<std::int32_t>& best, std::int32_t vocab, std::int32_t tie_frame = -1,
                        std::int32_t tie = -1) {
  // The rows lie one after another, so id k of frame f is at f * vocab + k. For example, best =
  // {2, 0} with vocab = 3 gives -10, -10, 0, 0, -10, -10.
  std::vector<float> out(best.size() * static_cast<std::size_t>(vocab), -10.0f);
  for (std::size_t f = 0; f < best.size(); ++f) {
    out[f * static_cast<std::size_t>(vocab) + static_cast<std::size_t>(best[f])] = 0.0f;
    // The default tie_frame of -1 equals no frame index, so the default tie of -1 is never used as
    // an offset.
    if (static_cast<std::int32_t>(f) == tie_frame) out[f * static_cast<std::size_t>(vocab) + tie] = 0.0f;
  }
  return out;
}

// Holds a loaded tiny model and one session, and feeds scripted rows straight to the CTC decoder
// without running the encoder. Members are destroyed in reverse order, so the session goes before
// its model and the model before the directory its file was written to.
struct Decoder {
  TempDir dir;
  TinySenseVoice tiny = make_tiny_sensevoice(Geometry{});
  ModelPtr model;
  SessionPtr session;

  explicit Decoder(const test_sensevoice::GgufKeys* keys = nullptr) {
    transcribe_status status = TRANSCRIBE_OK;
    model = load(dir, tiny, status, keys);
    // A failed load leaves session null, which is why the tests assert on d.session before they
    // decode.
    if (model) session = open_session(model.get());
  }
  std::int32_t id(const std::string& text) const { return tiny.id(text); }
  std::int32_t vocab() const { return static_cast<std::int32_t>(tiny.tokenizer.tokens.size()); }

  transcribe::sensevoice::SenseVoiceSession& decode(const std::vector<float>& log_probs, std::int32_t n_frames,
                                                    const transcribe_run_params* params, const char* language,
                                                    std::int32_t n_samples = kOneSecond) {
    auto& s = as_sensevoice(session.get());
    // The session is reused from case to case, so the old result must be cleared or it would show
    // through where the decoder writes nothing. The returned reference is to that same session,
    // and the next decode changes what it shows.
    s.clear_result();
    EXPECT_EQ(transcribe::sensevoice::ctc_decode_result(s, as_sensevoice(model.get()), params, log_probs.data(),
                                                        n_frames, vocab(), language, n_samples),
              TRANSCRIBE_OK);
    return s;
  }
};

TEST(SenseVoiceDecode, ScriptedRowsGiveTheirTokensTextAndLanguage) {
  Decoder d;
  ASSERT_TRUE(d.session);
  const std::int32_t en = d.id("<|en|>"), yue = d.id("<|yue|>"), nospeech = d.id("<|nospeech|>"),
                     neutral = d.id("<|NEUTRAL|>"), speech = d.id("<|Speech|>"), woitn = d.id("<|woitn|>"),
                     hello = d.id(" hello"), world = d.id(" world");
  transcribe_run_params keep = default_run_params();
  // This option keeps control tokens in the text. The case table stores a pointer to keep, so keep
  // has to outlive the loop.
  keep.family_option = 1;
  struct Case {
    const char* name;
    std::vector<std::int32_t> frames;
    const transcribe_run_params* params;
    const char* language;
    std::vector<std::int32_t> ids;
    std::string text;
    std::string result_language;
    std::int32_t tie_frame = -1, tie = -1;
  };
  // A null, "auto" or empty language lets the first tag set the result language, while an explicit
  // one leaves the result field empty, even when it equals the tag. In the blank case the frames
  // hello, 0, hello, 0, 0 give two hello tokens, where hello, hello would give one. In the tie
  // cases frame 1 scores 0 at two ids: hello wins over world as the lower id, and id 0 wins over
  // hello, so that frame yields no token and only en and world remain.
  const Case cases[] = {
      {"repeats merge",
       {en, neutral, speech, woitn, hello, hello, world, world},
       nullptr,
       nullptr,
       {en, neutral, speech, woitn, hello, world},
       "hello world",
       "en"},
      {"a blank separates repeats",
       {en, neutral, speech, woitn, hello, 0, hello, 0, 0},
       nullptr,
       "auto",
       {en, neutral, speech, woitn, hello, hello},
       "hello hello",
       "en"},
      {"leading blanks", {0, 0, yue, hello}, nullptr, "", {yue, hello}, "hello", "yue"},
      {"special tokens kept in the text",
       {en, neutral, speech, woitn, hello},
       &keep,
       nullptr,
       {en, neutral, speech, woitn, hello},
       "<|en|><|NEUTRAL|><|Speech|><|woitn|> hello",
       "en"},
      {"an explicit language is not replaced", {en, hello}, nullptr, "en", {en, hello}, "hello", ""},
      {"another explicit language", {en, hello}, nullptr, "zh", {en, hello}, "hello", ""},
      {"no speech is no language",
       {nospeech, neutral, world},
       nullptr,
       nullptr,
       {nospeech, neutral, world},
       "world",
       ""},
      {"a first tag that is no language", {neutral, en, hello}, nullptr, nullptr, {neutral, en, hello}, "hello", ""},
      {"a first token that is no tag", {hello, en}, nullptr, nullptr, {hello, en}, "hello", ""},
      {"ties go to the lower id", {en, world}, nullptr, nullptr, {en, hello}, "hello", "en", 1, hello},
      {"a tie with the blank is a blank", {en, hello, world}, nullptr, nullptr, {en, world}, "world", "en", 1, 0},
  };
  for (const Case& c : cases) {
    const std::vector<float> lp = rows(c.frames, d.vocab(), c.tie_frame, c.tie);
    const auto& s = d.decode(lp, static_cast<std::int32_t>(c.frames.size()), c.params, c.language);
    std::vector<std::int32_t> ids;
    for (const auto& token : s.tokens) ids.push_back(token.id);
    // The ids are stored twice, in the token records and in token_ids, and both lists must match
    // the collapsed sequence, control tokens included, even where the text leaves them out.
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(s.token_ids, c.ids) << c.name;
    EXPECT_EQ(s.text, c.text) << c.name;
    EXPECT_EQ(s.language, c.result_language) << c.name;
    EXPECT_TRUE(s.valid) << c.name;
    EXPECT_EQ(s.timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE) << c.name;
    ASSERT_EQ(s.segments.size(), 1u) << c.name;
    EXPECT_EQ(s.segments[0].text, c.text) << c.name;
    EXPECT_EQ(s.segments[0].t0_ms, 0) << c.name;
    // The end comes from the sample count and not from the number of rows: every case passes one
    // second of audio, whatever its frame count.
    EXPECT_EQ(s.segments[0].t1_ms, 1000) << c.name;
    EXPECT_EQ(s.segments[0].n_tokens, static_cast<std::int32_t>(c.ids.size())) << c.name;
    EXPECT_EQ(s.segments[0].token_begin, 0) << c.name;
    for (const auto& token : s.tokens) {
      // A token's own text is the decoding of its id alone, so control tokens have text here
      // although the joined text may skip them.
      EXPECT_EQ(token.text, as_sensevoice(d.model.get()).tokenizer_.decode(&token.id, 1)) << c.name;
      // Without timestamps the times and the probability stay 0 and the word index stays -1.
      EXPECT_EQ(token.t0_ms, 0) << c.name;
      EXPECT_EQ(token.t1_ms, 0) << c.name;
      EXPECT_EQ(token.p, 0.0f) << c.name;
      EXPECT_EQ(token.word, -1) << c.name;
    }
  }
}

TEST(SenseVoiceDecode, AllBlankLeavesTheClearedResult) {
  Decoder d;
  ASSERT_TRUE(d.session);
  // Five blank frames collapse to no token at all. The decoder still returns TRANSCRIBE_OK but
  // must not add an empty segment or mark the result valid.
  const auto& s = d.decode(rows({0, 0, 0, 0, 0}, d.vocab()), 5, nullptr, nullptr);
  EXPECT_FALSE(s.valid);
  EXPECT_TRUE(s.text.empty());
  EXPECT_TRUE(s.tokens.empty());
  EXPECT_TRUE(s.segments.empty());
  EXPECT_TRUE(s.token_ids.empty());
}

TEST(SenseVoiceDecode, SegmentEndRoundsTheAudioLength) {
  Decoder d;
  ASSERT_TRUE(d.session);
  struct Case {
    std::int32_t samples;
    std::int64_t end_ms;
  };
  // With 16 samples to a millisecond, 16001 is 1000.06 ms and rounds down to 1000, while 16008 is
  // 1000.5 and 8 is 0.5, and these halves round up to 1001 and 1. Plain integer division would
  // give 1000 and 0 for the last two.
  for (const Case c : {Case{16001, 1000}, Case{16008, 1001}, Case{8, 1}, Case{480000, 30000}}) {
    const auto& s = d.decode(rows({d.id(" hello")}, d.vocab()), 1, nullptr, nullptr, c.samples);
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].t1_ms, c.end_ms) << c.samples;
  }
}

TEST(SenseVoiceDecode, ATagTokenOfNormalTypeSetsNoLanguage) {
  const TinySenseVoice tiny = make_tiny_sensevoice(Geometry{});
  test_sensevoice::GgufKeys keys = test_sensevoice::sensevoice_gguf_keys(tiny);
  std::vector<std::int32_t> types = tiny.tokenizer.types;
  // Only the type of this token changes; its spelling still looks like a language tag. The test
  // thus shows that the stored type, not the text, decides what counts as a control token.
  types[static_cast<std::size_t>(tiny.id("<|en|>"))] = 1;
  keys.set("tokenizer.ggml.token_type", types);
  // Decoder builds its own tiny model from the same default Geometry, so the ids looked up through
  // d match the keys prepared here.
  Decoder d(&keys);
  ASSERT_TRUE(d.session);
  const auto& s = d.decode(rows({d.id("<|en|>"), d.id(" hello")}, d.vocab()), 2, nullptr, nullptr);
  EXPECT_EQ(s.language, "");
  EXPECT_EQ(s.text, "<|en|> hello") << "a normal token stays in the text";
}

}  // namespace
}  // namespace sensevoice_test
