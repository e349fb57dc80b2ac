// Recognition of one clip: the rigged transcript and its segment, speculative decoding against
// step decoding, the draft counts of the run parameters, the clip limits, the cache sized for the
// drafts, the delay scale computed once, threads, element types and abort.
#include "speech-engine/families/voxtral_realtime/tests/voxtral_realtime_fixture.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_ada.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_clip.h"

#include "speech-engine/core/dump/tensor_dump.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace voxtral_realtime_test {
namespace {

using test_voxtral_realtime::Geometry;
using test_voxtral_realtime::make_tiny_voxtral_realtime;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;
using transcribe::voxtral_realtime::Session;

// The tokens of a run's transcript as the family decodes them, through the clip road directly.
struct Decoded {
  transcribe_status status = TRANSCRIBE_OK;
  std::string text;
};

// Calls run_clip with an explicit draft count instead of going through the run parameters. The
// transcript is returned in d.text, so callers can hold two results of the same session and
// compare them.
Decoded decode(transcribe_session* session, const std::vector<float>& pcm, std::int32_t drafts) {
  Session& s = as_realtime(session);
  Decoded d;
  d.status = transcribe::voxtral_realtime::run_clip(s, s.realtime(), pcm.data(), static_cast<std::int32_t>(pcm.size()),
                                                    s.realtime().hparams.default_delay_tokens, false, drafts, d.text);
  return d;
}

// The segment spans the whole clip: 16160 samples at 16 kHz are 1010 ms. Token and language
// results stay empty for this family, even after a successful run.
TEST(VoxtralRealtimeRun, RiggedClipReadsItsGreetingWithOneSegment) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_voxtral_realtime(rigged()));
  SessionPtr session = open_session(model.get());
  const std::vector<float> pcm = test_audio(kSecond + 160);
  ASSERT_EQ(run(session.get(), pcm, default_run_params()), TRANSCRIBE_OK);
  EXPECT_EQ(session->text, "Guten Morgen");
  EXPECT_TRUE(session->valid);
  EXPECT_TRUE(session->tokens.empty());
  EXPECT_TRUE(session->language.empty());
  ASSERT_EQ(session->segments.size(), 1u);
  EXPECT_EQ(session->segments[0].text, "Guten Morgen");
  EXPECT_EQ(session->segments[0].t0_ms, 0);
  EXPECT_EQ(session->segments[0].t1_ms, 1010);
  EXPECT_GT(session->encode_us, 0);
  // A one-sample clip ends at 0 ms.
  ASSERT_EQ(run(session.get(), std::vector<float>(1, 0.1f), default_run_params()), TRANSCRIBE_OK);
  EXPECT_EQ(session->segments.back().t1_ms, 0);
}

// The rig answers the padding token with the end token, so decoding stops at its first output. An
// empty transcript is still a valid result, not an error.
TEST(VoxtralRealtimeRun, FirstTokenEndOfStreamGivesAnEmptyTranscript) {
  Geometry g;
  g.rig = {{test_voxtral_realtime::kPad, test_voxtral_realtime::kEos}};
  // The end token is not a control token here, so keeping it would show its text.
  test_voxtral_realtime::TinyVoxtralRealtime tiny = make_tiny_voxtral_realtime(g);
  const std::int32_t eos = tiny.id(test_voxtral_realtime::kEos);
  tiny.tokenizer.types[static_cast<std::size_t>(eos)] = 1;
  TempDir dir;
  ModelPtr model = load_ok(dir, tiny);
  SessionPtr session = open_session(model.get());
  // Zero drafts takes the step road and one draft the speculative road; both have to stop at the
  // end token and leave it out of the text.
  for (const std::int32_t drafts : {0, 1}) {
    ASSERT_EQ(run(session.get(), test_audio(kSecond), with_drafts(drafts)), TRANSCRIBE_OK);
    EXPECT_EQ(session->text, "") << drafts;
    EXPECT_TRUE(session->valid) << drafts;
  }
}

TEST(VoxtralRealtimeRun, SpeculativeDecodingGivesTheTokensOfStepDecoding) {
  // Random decoders, several seeds, so transcripts run the whole clip and repeat tokens (drafts
  // get accepted) or end early.
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    Geometry g;
    g.seed = seed;
    TempDir dir;
    ModelPtr model = load_ok(dir, make_tiny_voxtral_realtime(g));
    SessionPtr session = open_session(model.get());
    const std::vector<float> pcm = test_audio(2 * kSecond, seed);
    // Step decoding yields one token per pass and serves as the baseline for the speculative runs
    // below.
    const Decoded step = decode(session.get(), pcm, 0);
    ASSERT_EQ(step.status, TRANSCRIBE_OK) << seed;
    // Guards the comparison: two empty transcripts would be equal too and would show nothing.
    EXPECT_GT(step.text.size(), 10u) << "the decoder runs well past the prompt";
    // One is the count used by default and eight is the upper limit, as the draft count cases
    // below show.
    for (const std::int32_t drafts : {1, 8}) {
      const Decoded spec = decode(session.get(), pcm, drafts);
      ASSERT_EQ(spec.status, TRANSCRIBE_OK) << seed << " " << drafts;
      EXPECT_EQ(spec.text, step.text) << seed << " drafts " << drafts;
    }
  }
}

// Zero is kept and turns drafting off, a negative option becomes 1, and values above 8 are cut to
// 8. The option counts only if the declared record size reaches 60 bytes: at 60 the option 3 is
// used, while at 59 the option 5 is ignored and the default of 1 applies.
TEST(VoxtralRealtimeRun, DraftCountOfTheRunParameters) {
  struct Case {
    const char* name;
    std::uint64_t struct_size;
    std::int32_t option;
    std::int32_t drafts;
  };
  const Case cases[] = {{"zero steps", 64, 0, 0},        {"engine default", 64, -1, 1}, {"any negative", 64, -7, 1},
                        {"twenty", 64, 20, 8},           {"three", 60, 3, 3},           {"short record", 56, 0, 1},
                        {"short record, five", 59, 5, 1}};
  for (const Case& c : cases) {
    transcribe_run_params params = default_run_params();
    // Only the declared size shrinks. The record in memory stays complete, so a short case can
    // still carry an option that must be ignored.
    params.struct_size = c.struct_size;
    params.family_option = c.option;
    EXPECT_EQ(transcribe::voxtral_realtime::draft_count(params), c.drafts) << c.name;
  }
}

// Drafts are written to the cache ahead of the accepted tokens, so a clip that fits when decoded
// step by step may need a larger cache with drafts.
TEST(VoxtralRealtimeRun, ClipEndingNearTheCacheBoundaryGrowsTheCacheForTheDrafts) {
  // 2045 audio tokens: step decoding needs 2046 positions, eight drafts write up to row 2052.
  Geometry g;
  g.seed = 5;
  // One layer on each side keeps this long clip cheap; the cache length under test depends on
  // positions, not on the number of layers.
  g.dec_layers = 1;
  g.enc_layers = 1;
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_voxtral_realtime(g));
  SessionPtr session = open_session(model.get());
  Session& s = as_realtime(session.get());
  const std::int32_t spt = 640;
  // The clip itself is 2000 tokens of 640 samples, or 80 seconds. The 45 tokens subtracted are
  // padding the family adds: 32 on the left, 2 for the delay and 11 more.
  const std::vector<float> pcm = test_audio((2045 - 32 - 2 - 11) * spt, 5);
  const Decoded step = decode(session.get(), pcm, 0);
  ASSERT_EQ(step.status, TRANSCRIBE_OK);
  // Each audio token holds 16 values. Without drafts there is no spare row behind the clip's
  // tokens, so the count is exact.
  ASSERT_EQ(s.audio.size(), 2045u * 16u) << "the clip's audio token count";
  // Step decoding goes first, so this size is read before any draft has been decoded in the
  // session. Its 2046 positions fit in 2048.
  EXPECT_EQ(s.kv.n_ctx, 2048);
  for (const std::int32_t drafts : {1, 8}) {
    const Decoded spec = decode(session.get(), pcm, drafts);
    ASSERT_EQ(spec.status, TRANSCRIBE_OK) << drafts;
    EXPECT_EQ(spec.text, step.text) << drafts;
    // One draft needs 2046 positions and still fits; eight need 2053, which passes 2048 and forces
    // the growth.
    EXPECT_GE(s.kv.n_ctx, 2045 + drafts) << drafts;
  }
  // The cache went from 2048 straight to 4096, not to the 2053 rows that were needed.
  EXPECT_EQ(s.kv.n_ctx, 4096);
}

TEST(VoxtralRealtimeRun, ClipLimitsAndRefusals) {
  TempDir dir;
  test_voxtral_realtime::TinyVoxtralRealtime tiny = make_tiny_voxtral_realtime(rigged());
  {
    // A clip of one token is framed into 46 audio tokens (47 positions), one of two tokens into 47.
    test_voxtral_realtime::GgufKeys keys = test_voxtral_realtime::voxtral_realtime_gguf_keys(tiny);
    // The cap is set so that the limit falls between two clips one sample apart: 640 samples are
    // one token and need 47 positions, while 641 round up to two tokens and need 48.
    keys.set("stt.voxtral_realtime.decoder.max_position_embeddings", 47u);
    ModelPtr model = load_ok(dir, tiny, &keys);
    SessionPtr session = open_session(model.get());
    EXPECT_EQ(run(session.get(), std::vector<float>(640, 0.1f), default_run_params()), TRANSCRIBE_OK);
    EXPECT_EQ(as_realtime(session.get()).audio.size(), 46u * 16u + 1u * 16u) << "46 tokens and one draft row";
    LogCapture log;
    EXPECT_EQ(run(session.get(), std::vector<float>(641, 0.1f), default_run_params()), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.has(3,
                        "voxtral_realtime run: clip needs 48 positions > model max 47 (dec_max_position, ~2.9 h). "
                        "See transcribe_capabilities.max_audio_ms."))
        << log.joined();
    // The same session has just finished a good run, so a refusal must not leave that earlier
    // result marked as valid.
    EXPECT_FALSE(session->valid);
  }
  {
    // The longest delay a file may name still leaves audio tokens past the prompt.
    test_voxtral_realtime::GgufKeys keys = test_voxtral_realtime::voxtral_realtime_gguf_keys(tiny);
    keys.set("stt.voxtral_realtime.time.default_num_delay_tokens", 30u);
    ModelPtr model = load_ok(dir, tiny, &keys);
    SessionPtr session = open_session(model.get());
    ASSERT_EQ(run(session.get(), std::vector<float>(1, 0.1f), default_run_params()), TRANSCRIBE_OK);
    EXPECT_EQ(session->text, "Guten Morgen");
    // Shows that the delay came from the file's key, since the tiny model's own default is 2.
    EXPECT_EQ(as_realtime(session.get()).ada_delay, 30);
  }
  ModelPtr model = load_ok(dir, tiny);
  SessionPtr session = open_session(model.get());
  // A null pointer with a positive count and a good pointer with a zero count are both refused.
  // These checks come before the abort callback is set, so an abort cannot be what stops them.
  EXPECT_EQ(session->run(nullptr, 10, default_run_params()), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  const std::vector<float> pcm = test_audio(100);
  EXPECT_EQ(session->run(pcm.data(), 0, default_run_params()), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // The callback asks for an abort the first time it is polled, so the run has to end with the
  // abort status and mark the session.
  session->abort_callback = [](void*) { return true; };
  EXPECT_EQ(run(session.get(), pcm, default_run_params()), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(session->aborted);
}

TEST(VoxtralRealtimeRun, DelayScaleIsComputedOncePerDelay) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_voxtral_realtime(Geometry{}));
  SessionPtr session = open_session(model.get());
  Session& s = as_realtime(session.get());
  // The value -1 means that no scale has been computed yet.
  EXPECT_EQ(s.ada_delay, -1);
  ASSERT_EQ(run(session.get(), test_audio(kSecond), default_run_params()), TRANSCRIBE_OK);
  EXPECT_EQ(s.ada_delay, 2);
  // The second run uses other audio but the same delay. Comparing tensor pointers rather than
  // values shows that the scale was reused and not computed again with an equal result.
  ggml_tensor* first = s.ada_scale;
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(run(session.get(), test_audio(kSecond, 9), default_run_params()), TRANSCRIBE_OK);
  EXPECT_EQ(s.ada_scale, first) << "the same delay keeps its tensor";
  // A new delay must replace the remembered one; otherwise later runs would go on using the scale
  // of delay 2.
  ASSERT_EQ(transcribe::voxtral_realtime::compute_ada_scales(s, s.realtime(), 5), TRANSCRIBE_OK);
  EXPECT_EQ(s.ada_delay, 5);
}

TEST(VoxtralRealtimeRun, OneAndFourThreadsAgreeAndStoredTypesKeepTheTranscript) {
  const std::vector<float> pcm = test_audio(kSecond);
  std::string one;
  {
    TempDir dir;
    ModelPtr model = load_ok(dir, make_tiny_voxtral_realtime(Geometry{}));
    SessionPtr a = open_session(model.get(), 1);
    SessionPtr b = open_session(model.get(), 4);
    ASSERT_EQ(run(a.get(), pcm, default_run_params()), TRANSCRIBE_OK);
    ASSERT_EQ(run(b.get(), pcm, default_run_params()), TRANSCRIBE_OK);
    EXPECT_EQ(a->text, b->text);
    // The audio tokens are compared exactly, with no tolerance, so the thread count may not change
    // even the rounding.
    EXPECT_EQ(as_realtime(a.get()).audio, as_realtime(b.get()).audio);
  }
  for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    // The rigged geometry has a known transcript, so each stored type is checked against a fixed
    // text instead of against another run.
    Geometry g = rigged();
    g.matrix_type = type;
    // The convolution kernels stay in half precision for both types: their rows hold 3 values, and
    // a Q8_0 row must be a multiple of 32.
    g.conv_type = GGML_TYPE_F16;
    g.embedding_type = type;
    g.hidden = 32;  // whole Q8_0 blocks
    g.intermediate = 32;
    g.d_model = 32;
    g.enc_head_dim = 16;
    g.ffn_dim = 64;
    TempDir dir;
    ModelPtr model = load_ok(dir, make_tiny_voxtral_realtime(g));
    SessionPtr session = open_session(model.get(), 2, type == GGML_TYPE_F16 ? 1 : 0);
    ASSERT_EQ(run(session.get(), pcm, default_run_params()), TRANSCRIBE_OK) << type;
    EXPECT_EQ(session->text, "Guten Morgen") << type;
  }
}

TEST(VoxtralRealtimeRun, DumpsEveryStageAndKeepsTheTranscript) {
  Geometry g;
  g.seed = 2;
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_voxtral_realtime(g));
  const std::vector<float> pcm = test_audio(kSecond, 4);
  std::string undumped;
  {
    // The baseline is taken before the dump directory is set, and its session is closed before the
    // dumping one opens.
    SessionPtr session = open_session(model.get());
    ASSERT_EQ(run(session.get(), pcm, default_run_params()), TRANSCRIBE_OK);
    undumped = session->text;
  }
  TempDir dumps;
  {
    transcribe::testing::ScopedEnv env(
        std::map<std::string, std::string>{{"TRANSCRIBE_DUMP_DIR", dumps.path().string()}});
    // The dump state is reset once the variable is in place, so that the directory just set takes
    // effect.
    transcribe::detail::reset_dump_state_for_testing();
    SessionPtr session = open_session(model.get());
    // Eight drafts: the teacher-forced pass still takes exactly the clip's audio tokens.
    ASSERT_EQ(run(session.get(), pcm, with_drafts(8)), TRANSCRIBE_OK);
    // The baseline used the default of one draft and this run used eight, so the check covers both
    // dumping and the draft count.
    EXPECT_EQ(session->text, undumped);
    for (const char* name : {"enc.mel.in", "enc.embedder.out", "enc.block.0.out", "enc.block.1.out", "enc.out",
                             "proj.out", "dec.token_emb", "dec.audio_injected", "dec.block.0.out", "dec.block.1.out",
                             "dec.out_before_head", "dec.logits_raw", "dec.logits_raw.gen8"}) {
      EXPECT_TRUE(std::filesystem::exists(dumps.path() / (std::string(name) + ".f32"))) << name;
    }
    // Dumping sends a batch clip by clip, and keeps a stream's audio tokens whole.
    ASSERT_EQ(run_batch(session.get(), {pcm, test_audio(kSecond / 2, 5)}, default_run_params()), TRANSCRIBE_OK);
    ASSERT_EQ(session->batch_records.size(), 2u);
    EXPECT_EQ(session->batch_records[0].text, undumped);
    // The clip run above has already written this file. Without removing it, the check after the
    // stream would pass even if the stream wrote nothing.
    std::filesystem::remove(dumps.path() / "proj.out.f32");
    ASSERT_EQ(begin_stream(session.get(), default_run_params(), nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(session->stream_feed(pcm.data(), kSecond, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(session->stream_finish(nullptr), TRANSCRIBE_OK);
    const Session& s = as_realtime(session.get());
    // The held values cover each token produced since the start, 16 values apiece, so none was
    // dropped while dumping.
    EXPECT_EQ(static_cast<std::int64_t>(s.stream.held.size()), s.stream.produced * 16);
    for (const char* name : {"proj.out", "stream.logits_raw", "stream.logits_raw.gen8"}) {
      EXPECT_TRUE(std::filesystem::exists(dumps.path() / (std::string(name) + ".f32"))) << name;
    }
  }
  // By now the scoped variable is gone, so this reset keeps the dump directory from carrying over
  // into later tests.
  transcribe::detail::reset_dump_state_for_testing();
}

TEST(VoxtralRealtimeRun, HalfAndEightBitWeightsEncodeCloseToSinglePrecision) {
  const std::vector<float> pcm = test_audio(kSecond / 2, 6);
  // Builds the same model with the same audio for each type, so differences in the result come
  // from the precision of the stored weights.
  const auto encode = [&](ggml_type type) {
    Geometry g;
    g.hidden = 32;  // whole Q8_0 blocks
    g.intermediate = 32;
    g.d_model = 32;
    g.enc_head_dim = 16;
    g.ffn_dim = 64;
    g.matrix_type = type;
    // Q8_0 needs rows of whole 32-value blocks, which the 3-wide kernels cannot give, so they go
    // down to half precision at most.
    g.conv_type = type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    g.embedding_type = type;
    TempDir dir;
    ModelPtr model = load_ok(dir, make_tiny_voxtral_realtime(g));
    SessionPtr session = open_session(model.get(), 2, 1);
    // EXPECT is used because the lambda returns a value, and the ASSERT macros compile only in
    // functions returning void.
    EXPECT_EQ(run(session.get(), pcm, default_run_params()), TRANSCRIBE_OK) << type;
    return as_realtime(session.get()).audio;
  };
  const std::vector<float> f32 = encode(GGML_TYPE_F32);
  // A result of up to 1.0 means within tolerance. The eight-bit limit is wider, 5e-2 against 2e-2,
  // because its rounding steps are coarser.
  EXPECT_LE(worst_error(encode(GGML_TYPE_F16), f32, 2e-2, 2e-2), 1.0);
  EXPECT_LE(worst_error(encode(GGML_TYPE_Q8_0), f32, 5e-2, 5e-2), 1.0);
}

}  // namespace
}  // namespace voxtral_realtime_test
