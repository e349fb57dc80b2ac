// Running medasr sessions: greedy CTC decoding over scripted logits, the text and token record a
// decode writes, the single run's refusals and warning, and the batched run against one run per
// utterance (padded batches, a missing utterance, a too-short one, aborts).
#include "speech-engine/families/medasr/tests/medasr_fixture.h"

#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/run/run_path.h"
#include "speech-engine/families/medasr/medasr_ctc.h"
#include "speech-engine/families/medasr/medasr_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace medasr_test {
namespace {

using test_medasr::Geometry;
using test_medasr::make_tiny_medasr;
using test_medasr::TinyMedAsr;
using test_medasr::Vocab;
using transcribe::testing::LogCapture;
using transcribe::testing::ScopedEnv;
using transcribe::testing::TempDir;

// Values in one logits row, so frame t starts at t * 13; the run tests below also use it to turn
// logits sizes into frame counts.
constexpr std::int32_t kVocab = 13;

// One row per frame whose best class is the scripted one; ties put two classes level.
std::vector<float> scripted_logits(const std::vector<std::int32_t>& best, std::int32_t tie_with = -1) {
  // With every other class at -2.0, the scripted one wins its frame by a wide margin, so the
  // expected ids do not hang on rounding.
  std::vector<float> rows(best.size() * kVocab, -2.0f);
  for (std::size_t t = 0; t < best.size(); ++t) {
    rows[t * kVocab + static_cast<std::size_t>(best[t])] = 3.0f;
    // The second peak goes into every frame, blank ones included. In the tie case frame 2 holds
    // blank and 4 level at 3.0, and the expected frames {0, 3} need blank to win there, so blank
    // has to be a lower id than 4.
    if (tie_with >= 0) rows[t * kVocab + static_cast<std::size_t>(tie_with)] = 3.0f;
  }
  return rows;
}

// Each case pairs the decoded ids with the frame at which each one began. In the reserved-id case
// 5 5 blank 5 gives a 5 at frames 0 and 3, and 7 7 2 7 gives a 7 at frames 4 and 7: the 2 is
// dropped, yet it ends the run of 7s just as a blank would.
TEST(MedAsrCtc, GreedyDecodingOfScriptedLogits) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> best;
    std::vector<std::int32_t> ids;
    std::vector<std::int32_t> frames;
    std::int32_t tie_with = -1;
  };
  constexpr std::int32_t blank = Vocab::blank;
  const Case cases[] = {
      {"blanks dropped", {blank, 4, blank, 6, blank}, {4, 6}, {1, 3}},
      {"repeats collapse", {4, 4, 4, 5, 5}, {4, 5}, {0, 3}},
      {"blank between repeats keeps both", {4, blank, 4}, {4, 4}, {0, 2}},
      {"all blank", {blank, blank, blank}, {}, {}},
      {"reserved ids never emitted but separate repeats", {5, 5, blank, 5, 7, 7, 2, 7}, {5, 5, 7, 7}, {0, 3, 4, 7}},
      {"a run of a reserved id", {1, 1, 3, 2}, {}, {}},
      {"ties go to the lower id", {9, 9, blank, 9}, {4, 4}, {0, 3}, 4},
  };
  for (const Case& c : cases) {
    const std::vector<float> logits = scripted_logits(c.best, c.tie_with);
    // The outputs start with a stale 99, so a decoder that appended without clearing would fail,
    // even in the cases that expect nothing.
    std::vector<std::int32_t> ids = {99}, frames = {99};
    transcribe::medasr::ctc_greedy_decode(logits.data(), kVocab, static_cast<std::int32_t>(c.best.size()), blank, ids,
                                          frames);
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(frames, c.frames) << c.name;
  }
}

// Members are destroyed in reverse order: the session goes before the model it was opened on, and
// the model before the directory its file was loaded from. Keep the declarations in this order.
struct Loaded {
  TempDir dir;
  ModelPtr model;
  SessionPtr session;
};

// Uses EXPECT because a gtest ASSERT cannot return from a function that has a result. A failed
// load therefore still returns an object, with a null session, and each caller has to ASSERT on
// the session before using it.
std::unique_ptr<Loaded> open(const Geometry& g, const test_medasr::GgufKeys* keys = nullptr) {
  auto l = std::make_unique<Loaded>();
  transcribe_status status = TRANSCRIBE_OK;
  l->model = load(l->dir, make_tiny_medasr(g), status, keys);
  EXPECT_EQ(status, TRANSCRIBE_OK);
  if (l->model) l->session = open_session(l->model.get());
  return l;
}

// Scripted logits go straight to decode_and_emit, so the encoder plays no part. A token at frame t
// spans 40 * t to 40 * t + 40 ms: with a blank at frame 2, the token at frame 3 gets 120 to 160.
TEST(MedAsrRun, DecodeWritesTextAndFortyMillisecondTokens) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> best;
    std::string text;
    std::vector<std::pair<std::int64_t, std::int64_t>> times;
  };
  // Thirteen blanks fill frames 0 to 12, which puts the single token at frame 13: 13 * 40 = 520
  // ms.
  std::vector<std::int32_t> late(13, Vocab::blank);
  late.push_back(Vocab::world);
  const Case cases[] = {
      {"one leading space removed",
       {Vocab::he, Vocab::llo, Vocab::blank, Vocab::world},
       "hello world",
       {{0, 40}, {40, 80}, {120, 160}}},
      {"two leading spaces keep one", {Vocab::double_space, Vocab::b}, " b", {{0, 40}, {40, 80}}},
      {"a token at frame 13", late, "world", {{520, 560}}},
      {"nothing but blanks", {Vocab::blank, Vocab::blank}, "", {}},
  };
  auto l = open(Geometry{});
  ASSERT_TRUE(l->session);
  // All cases share this session, so each decode must replace the text and tokens of the one
  // before. The all-blank case comes last and would show leftovers from "world".
  auto& s = as_medasr(l->session.get());
  for (const Case& c : cases) {
    const std::vector<float> logits = scripted_logits(c.best);
    ASSERT_EQ(transcribe::medasr::decode_and_emit(s, as_medasr(l->model.get()), logits.data(),
                                                  static_cast<std::int32_t>(c.best.size()), kVocab),
              TRANSCRIBE_OK);
    EXPECT_EQ(s.text, c.text) << c.name;
    EXPECT_TRUE(s.valid) << c.name;
    EXPECT_EQ(s.timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN) << c.name;
    // Stops the test on a size mismatch, since the loop below indexes tokens by the expected
    // count.
    ASSERT_EQ(s.tokens.size(), c.times.size()) << c.name;
    for (std::size_t i = 0; i < c.times.size(); ++i) {
      EXPECT_EQ(s.tokens[i].t0_ms, c.times[i].first) << c.name << " " << i;
      EXPECT_EQ(s.tokens[i].t1_ms, c.times[i].second) << c.name << " " << i;
      // Tokens belong to no word (-1) and carry a probability of 0, so callers get times per token
      // but neither word grouping nor confidence.
      EXPECT_EQ(s.tokens[i].word, -1) << c.name;
      EXPECT_EQ(s.tokens[i].p, 0.0f) << c.name;
    }
  }
  EXPECT_EQ(s.tokens.empty() ? std::string() : s.tokens.back().text, "");
}

// The frame length is the hop in milliseconds times the subsampling. A hop of 160 at 16000 Hz is
// 10 ms, and two layers of stride 2 make that 40; a hop of 320 doubles it to 80.
TEST(MedAsrRun, TokenTimesFollowTheFileHop) {
  transcribe::medasr::MedAsrHParams h;
  h.sample_rate = 16000;
  h.sub_stride = 2;
  h.sub_n_layers = 2;
  struct Case {
    std::int32_t hop;
    std::int64_t ms;
  };
  // 40 for the standard hop; a file without a usable hop keeps the standard 40.
  for (const Case c : {Case{160, 40}, Case{320, 80}, Case{0, 40}}) {
    h.hop_length = c.hop;
    EXPECT_EQ(transcribe::medasr::token_frame_ms(h), c.ms) << c.hop;
  }
}

TEST(MedAsrRun, RiggedHeadTranscribesAndShortAudioIsRefused) {
  Geometry g;
  // The rigged head makes one class win in every frame, so the 23 frames collapse into a single
  // token whatever the audio holds.
  g.ctc_winner = Vocab::world;
  auto l = open(g);
  ASSERT_TRUE(l->session);
  const std::vector<float> audio = test_audio(kOneSecond);
  ASSERT_EQ(transcribe_run(l->session.get(), audio.data(), kOneSecond, nullptr), TRANSCRIBE_OK);
  const auto& s = as_medasr(l->session.get());
  EXPECT_EQ(s.text, "world");
  ASSERT_EQ(s.tokens.size(), 1u);
  // The token keeps its U+2581 word marker, while the text above has neither the marker nor a
  // leading space.
  EXPECT_EQ(s.tokens[0].text, "\xE2\x96\x81world");
  EXPECT_GT(s.encode_us, 0);
  // 16000 samples give (16000 - 400) / 160 + 1 = 98 feature frames, and each convolution maps n to
  // (n - 3) / 2 + 1, rounded down: 98 to 48 to 23.
  EXPECT_NE(s.last_logits, nullptr);
  // One second: 98 feature frames, 48 after the first convolution, 23 encoder frames.
  EXPECT_EQ(s.logits.size(), static_cast<std::size_t>(23 * kVocab));

  struct Refusal {
    const char* name;
    const float* pcm;
    std::int32_t n;
    transcribe_status status;
  };
  // Refused arguments leave the previous result; refused audio leaves none.
  const Refusal refusals[] = {
      {"no samples", audio.data(), 0, TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"null samples", nullptr, 400, TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"fewer samples than one window", audio.data(), 399, TRANSCRIBE_ERR_GGUF_LOAD},
      {"frames but no encoder frame", audio.data(), 400 + 5 * 160, TRANSCRIBE_ERR_GGUF_LOAD},
  };
  // The order of the table matters. The two invalid-argument rows must come first, while "world"
  // from the successful run is still there to be kept; the third row wipes it. The last row has 6
  // feature frames, which become 2 after the first convolution, too few for the second.
  for (const Refusal& r : refusals) {
    EXPECT_EQ(transcribe_run(l->session.get(), r.pcm, r.n, nullptr), r.status) << r.name;
    const bool kept = r.status == TRANSCRIBE_ERR_INVALID_ARGUMENT;
    EXPECT_EQ(std::string(transcribe_result_text(l->session.get())), kept ? "world" : "") << r.name;
    EXPECT_EQ(transcribe_result_n_tokens(l->session.get()), kept ? 1 : 0) << r.name;
  }
  // The family's own argument checks, behind the run path's.
  const transcribe_run_params params = default_run_params();
  // Calling run on the session skips transcribe_run, so these two lines reach the checks inside
  // the family's own code.
  EXPECT_EQ(l->session->run(nullptr, 400, params), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(l->session->run(audio.data(), 0, params), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  auto& session = as_medasr(l->session.get());
  // Set last because the callback stays on the session and would abort every later run too.
  session.abort_callback = [](void*) { return true; };
  EXPECT_EQ(transcribe_run(l->session.get(), audio.data(), kOneSecond, nullptr), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(session.aborted);
}

TEST(MedAsrRun, AudioBeyondTheRotaryRangeWarnsAndStillTranscribes) {
  Geometry g;
  g.ctc_winner = Vocab::he;
  const TinyMedAsr model = make_tiny_medasr(g);
  test_medasr::GgufKeys keys = test_medasr::medasr_gguf_keys(model);
  // 250 positions at 40 ms per encoder frame give the 10000 ms limit checked below.
  keys.set("stt.medasr.encoder.max_pos_emb", std::uint32_t{250});
  auto l = open(g, &keys);
  ASSERT_TRUE(l->session);
  EXPECT_EQ(as_medasr(l->model.get()).capabilities.max_audio_ms, 10000);
  // 1203 feature frames: 601 after the first convolution, 300 encoder frames.
  const std::int32_t n = 400 + 1202 * 160;
  const std::vector<float> audio = test_audio(n);
  LogCapture log;
  ASSERT_EQ(transcribe_run(l->session.get(), audio.data(), n, nullptr), TRANSCRIBE_OK);
  EXPECT_TRUE(log.has(2,
                      "medasr run: audio is 12.0 s (300 encoder frames), beyond the 250-frame RoPE range this model "
                      "was trained on; transcription may be degraded past this point. See "
                      "transcribe_capabilities.max_audio_ms."))
      << log.joined();
  // The warning must come once per run and with nothing else logged beside it.
  EXPECT_EQ(log.lines().size(), 1u) << log.joined();
  EXPECT_EQ(std::string(transcribe_result_text(l->session.get())), "he");
}

// run_batch has no C entry; it starts with the checks transcribe_run applies.
transcribe_status run_batch(transcribe_session* session, const std::vector<const float*>& pcm,
                            const std::vector<std::int32_t>& counts,
                            transcribe_run_params params = default_run_params()) {
  // A refusal returns before the records are cleared, so an earlier batch's records would survive
  // it. The count passed on is pcm.size(), so counts must be at least as long; entries of pcm may
  // be null.
  if (transcribe_status status = transcribe::transcribe_validate_run_params(session, params); status != TRANSCRIBE_OK) {
    return status;
  }
  session->batch_records.clear();
  return session->run_batch(pcm.data(), counts.data(), static_cast<std::int32_t>(pcm.size()), params);
}

// Copies of what one run left on the session, needed because the next run on that session
// overwrites it.
struct Single {
  transcribe_status status;
  std::string text;
  std::vector<std::int32_t> ids;
  std::vector<float> logits;
};

// Copies the session's state whatever the status, so the caller has to check status before
// trusting the rest.
Single run_one(transcribe_session* session, const std::vector<float>& audio) {
  Single r;
  r.status = transcribe_run(session, audio.data(), static_cast<std::int32_t>(audio.size()), nullptr);
  const auto& s = as_medasr(session);
  r.text = s.text;
  for (const auto& t : s.tokens) r.ids.push_back(t.id);
  r.logits = s.logits;
  return r;
}

// The three lengths give 12, 23 and 7 encoder frames, so the first and last utterances are shorter
// than the middle one and only correct handling of padding can make them match their single runs.
TEST(MedAsrRun, PaddedBatchEqualsOneRunPerUtterance) {
  Geometry g;
  g.seed = 21;
  auto l = open(g);
  ASSERT_TRUE(l->session);
  const std::vector<std::vector<float>> audio = {test_audio(9000, 1), test_audio(16000, 2), test_audio(5200, 3)};
  std::vector<Single> singles;
  for (const auto& a : audio) singles.push_back(run_one(l->session.get(), a));
  SessionPtr batch_session = open_session(l->model.get(), 2);
  ASSERT_EQ(run_batch(batch_session.get(), {audio[0].data(), audio[1].data(), audio[2].data()}, {9000, 16000, 5200}),
            TRANSCRIBE_OK);
  const auto& s = as_medasr(batch_session.get());
  ASSERT_EQ(s.batch_records.size(), 3u);
  // Frames per utterance in the padded logits, taken from their size: 3 utterances of 13 classes
  // use 39 values per frame, so 897 values mean 23 frames.
  const std::size_t t2 = s.logits.size() / (3 * kVocab);
  for (std::size_t b = 0; b < 3; ++b) {
    SCOPED_TRACE(b);
    ASSERT_EQ(singles[b].status, TRANSCRIBE_OK);
    const auto& record = s.batch_records[b];
    EXPECT_EQ(record.status, TRANSCRIBE_OK);
    EXPECT_TRUE(record.valid);
    EXPECT_EQ(record.text, singles[b].text);
    std::vector<std::int32_t> ids;
    for (const auto& t : record.tokens) ids.push_back(t.id);
    EXPECT_EQ(ids, singles[b].ids);
    // The utterance's own frames of the padded logits match its single run.
    const std::vector<float> slice(
        s.logits.begin() + static_cast<std::ptrdiff_t>(b * t2 * kVocab),
        s.logits.begin() + static_cast<std::ptrdiff_t>(b * t2 * kVocab + singles[b].logits.size()));
    // Logits are compared within a tolerance, whereas the text and ids above must be identical.
    EXPECT_LE(worst_error(slice, singles[b].logits, 1e-4, 1e-4), 1.0);
    EXPECT_GT(record.encode_us, 0);
  }
  EXPECT_FALSE(singles[0].ids.empty()) << "a random head emits something, so the comparison means something";
}

// One bad utterance must not fail the batch: the call returns OK, and each record, in input order,
// holds its own status. The 1000-sample utterance yields 4 feature frames, then 1, and so no
// encoder frame.
TEST(MedAsrRun, BatchWithAMissingOrTooShortUtteranceRunsOneByOne) {
  Geometry g;
  g.ctc_winner = Vocab::a;
  auto l = open(g);
  ASSERT_TRUE(l->session);
  const std::vector<float> audio = test_audio(8000);
  struct Case {
    const char* name;
    std::vector<const float*> pcm;
    std::vector<std::int32_t> counts;
    std::vector<transcribe_status> statuses;
  };
  const Case cases[] = {
      {"second has no samples",
       {audio.data(), audio.data(), audio.data()},
       {8000, 0, 6000},
       {TRANSCRIBE_OK, TRANSCRIBE_ERR_INVALID_ARGUMENT, TRANSCRIBE_OK}},
      {"second is a null pointer",
       {audio.data(), nullptr},
       {8000, 8000},
       {TRANSCRIBE_OK, TRANSCRIBE_ERR_INVALID_ARGUMENT}},
      {"second leaves no encoder frame",
       {audio.data(), audio.data()},
       {8000, 1000},
       {TRANSCRIBE_OK, TRANSCRIBE_ERR_GGUF_LOAD}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run_batch(l->session.get(), c.pcm, c.counts), TRANSCRIBE_OK);
    const auto& s = as_medasr(l->session.get());
    ASSERT_EQ(s.batch_records.size(), c.statuses.size());
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      EXPECT_EQ(s.batch_records[i].status, c.statuses[i]) << i;
      // A failed utterance must have empty text and not the "a" of the utterance decoded before
      // it.
      EXPECT_EQ(s.batch_records[i].text, c.statuses[i] == TRANSCRIBE_OK ? "a" : "") << i;
      EXPECT_EQ(s.batch_records[i].valid, c.statuses[i] == TRANSCRIBE_OK) << i;
    }
  }
}

TEST(MedAsrRun, BatchRefusalsAndAborts) {
  Geometry g;
  g.ctc_winner = Vocab::b;
  auto l = open(g);
  ASSERT_TRUE(l->session);
  const std::vector<float> audio = test_audio(8000);
  transcribe_run_params bad = default_run_params();
  // The shared validation rejects this value before the session's run_batch is reached, hence the
  // empty records below.
  bad.pnc = 5;
  EXPECT_EQ(run_batch(l->session.get(), {audio.data()}, {8000}, bad), TRANSCRIBE_ERR_INVALID_ARGUMENT)
      << "refused as transcribe_run refuses it";
  EXPECT_TRUE(as_medasr(l->session.get()).batch_records.empty());
  // This call and the zero-count one below go to the session directly, so its own argument checks
  // have to refuse them.
  EXPECT_EQ(l->session->run_batch(nullptr, nullptr, 1, default_run_params()), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  const float* pcm[1] = {audio.data()};
  const std::int32_t counts[1] = {8000};
  EXPECT_EQ(l->session->run_batch(pcm, counts, 0, default_run_params()), TRANSCRIBE_ERR_INVALID_ARGUMENT);

  auto& s = as_medasr(l->session.get());
  s.abort_callback = [](void*) { return true; };
  for (const std::int32_t second : {8000, 0}) {  // the batched road and the one-by-one road
    SCOPED_TRACE(second);
    // Cleared by hand so that the second pass cannot succeed on the flag left by the first.
    s.aborted = false;
    EXPECT_EQ(run_batch(l->session.get(), {audio.data(), audio.data()}, {8000, second}), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(s.aborted);
    // Unlike a bad utterance, which is recorded as failed, an abort leaves no records at all, on
    // either road.
    EXPECT_TRUE(s.batch_records.empty());
  }
}

TEST(MedAsrRun, DumpsKeepTheNamedTensorsOfBothRuns) {
  TempDir dumps;
  // Reset on both sides of the runs: here so that dumping starts from the new directory, and again
  // after the inner scope has ended the environment override, so that later tests do not inherit
  // it.
  transcribe::detail::reset_dump_state_for_testing();
  {
    ScopedEnv env({{"TRANSCRIBE_DUMP_DIR", dumps.path().string()}});
    auto l = open(Geometry{});
    ASSERT_TRUE(l->session);
    const std::vector<float> audio = test_audio(8000);
    ASSERT_EQ(transcribe_run(l->session.get(), audio.data(), 8000, nullptr), TRANSCRIBE_OK);
    // Two utterances are needed for the files ending in .b0 and .b1; the plain dec.enc_out comes
    // without an utterance suffix.
    ASSERT_EQ(run_batch(l->session.get(), {audio.data(), audio.data()}, {8000, 6000}), TRANSCRIBE_OK);
  }
  transcribe::detail::reset_dump_state_for_testing();
  const char* names[] = {"mel.in",
                         "enc.subsampling.out",
                         "enc.block.0.post_ff1",
                         "enc.block.0.post_attn",
                         "enc.block.0.post_conv",
                         "enc.block.0.post_ff2",
                         "enc.block.0.out",
                         "enc.block.1.out",
                         "enc.out_norm.out",
                         "enc.ctc_logits",
                         "dec.enc_out",
                         "dec.enc_out.b0",
                         "dec.enc_out.b1"};
  for (const char* name : names) {
    EXPECT_TRUE(std::filesystem::exists(dumps.path() / (std::string(name) + ".f32"))) << name;
  }
}

}  // namespace
}  // namespace medasr_test
