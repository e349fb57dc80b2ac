// Recognition through the engine's run entry: the rigged road, silence, audio too short, too few
// audio embeddings, the context limit, the captured layers and the result's segment.
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/testing/engine_test_support.h"
#include "speech-engine/families/granite_nar/tests/granite_nar_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace granite_nar_test {
namespace {

using test_granite_nar::Geometry;

// Starts from the library's default parameters and changes only n_ctx, so a case differs from a
// default session in nothing but its limit. The failed-status check is non-fatal, so on an error
// the caller gets whatever raw holds, which starts as null. The returned SessionPtr takes over the
// raw handle.
SessionPtr session_with_context(transcribe_model* model, std::int32_t n_ctx) {
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  params.n_ctx = n_ctx;
  transcribe_session* raw = nullptr;
  EXPECT_EQ(transcribe_session_init(model, &params, &raw), TRANSCRIBE_OK);
  return SessionPtr(raw);
}

// The rigged weights fix the outcome, so the text, the segment and the buffer sizes can all be
// compared exactly.
TEST(GraniteNarRun, TheDecoderCorrectsTheCtcHypothesis) {
  transcribe::testing::TempDir dir;
  ModelPtr model = load_ok(dir, test_granite_nar::make_tiny_granite_nar(test_granite_nar::hello_world_rig()));
  ASSERT_TRUE(model);
  SessionPtr session = open_session(model.get());
  // One sample more than a second: 16001 samples are 1000.06 ms, so the segment end checked below
  // shows that the fraction is dropped.
  const std::vector<float> pcm = test_audio(kSecond + 1);
  ASSERT_EQ(run(session.get(), pcm), TRANSCRIBE_OK);
  const auto& s = as_nar(session.get());
  EXPECT_EQ(session->text, " world");
  EXPECT_TRUE(session->valid);
  EXPECT_EQ(session->timestamp_kind, 0);
  EXPECT_TRUE(session->tokens.empty());
  EXPECT_TRUE(session->language.empty());
  // Fatal on purpose, because the next lines index segments[0].
  ASSERT_EQ(session->segments.size(), 1u);
  EXPECT_EQ(session->segments[0].text, " world");
  EXPECT_EQ(session->segments[0].t0_ms, 0);
  EXPECT_EQ(session->segments[0].t1_ms, 1000);  // 16001 samples end at 1000 ms
  // 100 mel frames -> T = 50 encoder frames -> min(9 windows x 3, 50 / 2) embeddings.
  EXPECT_EQ(s.n_frames, 50);
  EXPECT_EQ(s.n_audio, 25);
  // The buffers are flat: 25 embeddings of 16 floats make 400, and 50 encoder frames of 32 floats
  // make 1600.
  EXPECT_EQ(s.audio_embeds.size(), 25u * 16u);
  EXPECT_EQ(s.enc_out.size(), 50u * 32u);
  EXPECT_GT(s.encode_us, 0);
  // The same session again gives the same text.
  ASSERT_EQ(run(session.get(), pcm), TRANSCRIBE_OK);
  // A second run replaces the first result; if text were appended, this would read " world world".
  EXPECT_EQ(session->text, " world");
}

// An empty hypothesis is a success, not an error: the run is valid and still yields one segment,
// with empty text, that spans the audio. Here 8000 samples end at 500 ms.
TEST(GraniteNarRun, SilenceGivesAnEmptyTranscript) {
  Geometry g = test_granite_nar::hello_world_rig();
  g.hearing = test_granite_nar::Hearing::silence;
  transcribe::testing::TempDir dir;
  ModelPtr model = load_ok(dir, test_granite_nar::make_tiny_granite_nar(g));
  ASSERT_TRUE(model);
  SessionPtr session = open_session(model.get());
  ASSERT_EQ(run(session.get(), test_audio(kSecond / 2)), TRANSCRIBE_OK);
  EXPECT_EQ(session->text, "");
  EXPECT_TRUE(session->valid);
  ASSERT_EQ(session->segments.size(), 1u);
  EXPECT_EQ(session->segments[0].t1_ms, 500);
  // No decode time is recorded when there is no text to correct.
  EXPECT_EQ(as_nar(session.get()).decode_us, 0);
}

// All three runs share one session, so the last one shows that a failed run leaves nothing behind
// that blocks a good one.
TEST(GraniteNarRun, AudioTooShortAndTooFewEmbeddings) {
  transcribe::testing::TempDir dir;
  ModelPtr model = load_ok(dir, test_granite_nar::make_tiny_granite_nar(test_granite_nar::hello_world_rig()));
  ASSERT_TRUE(model);
  SessionPtr session = open_session(model.get());
  {
    // One mel frame: nothing to stack.
    transcribe::testing::LogCapture log;
    EXPECT_EQ(run(session.get(), test_audio(100)), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // The match stops at the opening bracket, so the detail printed after it can change without
    // breaking the test.
    EXPECT_GE(log.count_containing("granite_nar run: mel/stack failed ("), 1) << log.joined();
    EXPECT_FALSE(session->valid);
  }
  {
    // Three mel frames: T = 1, below the downsample rate, while the hypothesis is not empty.
    transcribe::testing::LogCapture log;
    EXPECT_EQ(run(session.get(), test_audio(320)), TRANSCRIBE_ERR_GGUF_LOAD);
    // One encoder frame divided by the downsample rate of 2 gives 0 embeddings, while the
    // hypothesis still fills 8 text slots. This is why the failure comes from the decoder and not
    // from the mel stage as above.
    EXPECT_TRUE(log.has(3, "granite_nar decoder: invalid (n_audio=0, n_text=8)")) << log.joined();
    // The frame count is already set, so the encoder stage was reached before the run failed.
    EXPECT_EQ(as_nar(session.get()).n_frames, 1);
    EXPECT_FALSE(session->valid);
  }
  // The session still runs afterwards.
  ASSERT_EQ(run(session.get(), test_audio(kSecond)), TRANSCRIBE_OK);
  EXPECT_EQ(session->text, " world");
}

TEST(GraniteNarRun, TheContextLimitCountsAudioAndTextSlots) {
  transcribe::testing::TempDir dir;
  ModelPtr model = load_ok(dir, test_granite_nar::make_tiny_granite_nar(test_granite_nar::hello_world_rig()));
  ASSERT_TRUE(model);
  const std::vector<float> pcm = test_audio(kSecond);
  // 25 audio embeddings and 8 text slots need 33 positions.
  struct Case {
    std::int32_t n_ctx;
    transcribe_status want;
  };
  // 32 is one position short and 33 fits exactly, so the limit is inclusive. 0 means no session
  // limit, and a very large value must not cause a failure either.
  for (const Case c : {Case{32, TRANSCRIBE_ERR_AUDIO_TOO_LONG}, Case{33, TRANSCRIBE_OK}, Case{0, TRANSCRIBE_OK},
                       Case{100000, TRANSCRIBE_OK}}) {
    transcribe::testing::LogCapture log;
    // The limit is fixed when a session is created, so each case opens its own session on the
    // shared model.
    SessionPtr session = session_with_context(model.get(), c.n_ctx);
    EXPECT_EQ(run(session.get(), pcm), c.want) << c.n_ctx;
    if (c.want == TRANSCRIBE_ERR_AUDIO_TOO_LONG) {
      // The escaped bytes are the UTF-8 form of a long dash. The counts in the text are the 25 + 8
      // = 33 positions that do not fit in 32.
      EXPECT_TRUE(log.has(3,
                          "granite_nar run: input too long \xE2\x80\x94 25 audio + 8 text tokens exceed the 32-token "
                          "context. Shorten audio or see transcribe_capabilities.max_audio_ms."))
          << log.joined();
      EXPECT_EQ(session->text, "");
    }
  }
  // The model's own limit applies without a session limit.
  test_granite_nar::TinyGraniteNar small = test_granite_nar::make_tiny_granite_nar(test_granite_nar::hello_world_rig());
  test_granite_nar::GgufKeys keys = test_granite_nar::granite_nar_gguf_keys(small);
  // Only this key changes; the tensors and the other keys stay those of the rigged model, so the
  // same audio again needs 33 positions against a limit of 32.
  keys.set("stt.granite_nar.text.max_position_embeddings", std::uint32_t{32});
  transcribe::testing::TempDir other;
  ModelPtr limited = load_ok(other, small, &keys);
  ASSERT_TRUE(limited);
  // With so few positions the model reports 0 as its longest audio, in the field that the error
  // message points to.
  EXPECT_EQ(limited->capabilities.max_audio_ms, 0);
  SessionPtr session = open_session(limited.get());
  transcribe::testing::LogCapture log;
  EXPECT_EQ(run(session.get(), pcm), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
}

TEST(GraniteNarRun, CapturesFollowTheirEntries) {
  // Entries 0 and 1 both capture block 0; -1 and the layer count both capture the last block.
  std::vector<std::vector<float>> captured;
  // The tiny encoder has three blocks, so 3 names the same output as -1. Both rounds use the
  // default seed, and only the indices differ.
  for (const std::vector<std::int32_t>& indices : {std::vector<std::int32_t>{0, -1}, std::vector<std::int32_t>{1, 3}}) {
    Geometry g;
    g.layer_indices = indices;
    transcribe::testing::TempDir dir;
    ModelPtr model = load_ok(dir, test_granite_nar::make_tiny_granite_nar(g));
    ASSERT_TRUE(model);
    SessionPtr session = open_session(model.get());
    const transcribe_status status = run(session.get(), test_audio(kSecond / 2));
    // These weights are not rigged, so the hypothesis length is not fixed and the context limit
    // may be hit. That check needs the embedding count and so comes after the encoder, whose
    // output is what matters here.
    EXPECT_TRUE(status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_AUDIO_TOO_LONG) << status;
    // Copied out because the session and model are destroyed at the end of each round.
    captured.push_back(as_nar(session.get()).enc_out);
  }
  EXPECT_EQ(captured[0], captured[1]);
  // An entry past the layers captures nothing: the run fails with the builder's message.
  Geometry g;
  g.layer_indices = {5, -1};
  transcribe::testing::TempDir dir;
  ModelPtr model = load_ok(dir, test_granite_nar::make_tiny_granite_nar(g));
  ASSERT_TRUE(model);
  SessionPtr session = open_session(model.get());
  transcribe::testing::LogCapture log;
  // Loading accepts the bad index; it is the run that reports it.
  EXPECT_EQ(run(session.get(), test_audio(kSecond / 2)), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.has(3, "granite_nar encoder: missing capture for layer index 5")) << log.joined();
}

TEST(GraniteNarRun, OneAndFourThreadsGiveTheSameResult) {
  transcribe::testing::TempDir dir;
  Geometry g;
  g.seed = 7;
  ModelPtr model = load_ok(dir, test_granite_nar::make_tiny_granite_nar(g));
  ASSERT_TRUE(model);
  const std::vector<float> pcm = test_audio(kSecond);
  std::vector<std::string> texts;
  std::vector<std::vector<float>> embeddings;
  for (const std::int32_t threads : {1, 4}) {
    SessionPtr session = open_session(model.get(), threads);
    // Fatal on purpose: the comparisons below index both entries.
    ASSERT_EQ(run(session.get(), pcm), TRANSCRIBE_OK);
    texts.push_back(session->text);
    embeddings.push_back(as_nar(session.get()).audio_embeds);
  }
  EXPECT_EQ(texts[0], texts[1]);
  // Exact float equality, with no tolerance: the thread count must not change even the last bit.
  EXPECT_EQ(embeddings[0], embeddings[1]);
}

}  // namespace
}  // namespace granite_nar_test

namespace granite_nar_test {
namespace {

TEST(GraniteNarRun, DumpsEveryStageWithoutChangingTheText) {
  transcribe::testing::TempDir dir;
  Geometry g;
  g.seed = 6;
  ModelPtr model = load_ok(dir, test_granite_nar::make_tiny_granite_nar(g));
  ASSERT_TRUE(model);
  const std::vector<float> pcm = test_audio(kSecond);
  // The reference text comes from a run made before the dump directory is set.
  std::string undumped;
  {
    SessionPtr session = open_session(model.get());
    ASSERT_EQ(run(session.get(), pcm), TRANSCRIBE_OK);
    undumped = session->text;
  }
  transcribe::testing::TempDir dumps;
  // Declared after dumps, so it is destroyed first and the variable is restored before the
  // directory object goes.
  transcribe::testing::ScopedEnv env(
      std::map<std::string, std::string>{{"TRANSCRIBE_DUMP_DIR", dumps.path().string()}});
  // The first run may have left dump state from when the variable was unset, so it is cleared
  // before the next session opens.
  transcribe::detail::reset_dump_state_for_testing();
  SessionPtr session = open_session(model.get());
  ASSERT_EQ(run(session.get(), pcm), TRANSCRIBE_OK);
  EXPECT_EQ(session->text, undumped);
  // Block 0 is checked at its inner steps as well as its output, the other two blocks only at
  // their output. Each name becomes a file, such as enc.mel.in.f32.
  for (const char* name :
       {"enc.mel.in", "enc.input_linear.out", "enc.block.0.post_ff1", "enc.block.0.post_attn", "enc.block.0.post_conv",
        "enc.block.0.post_ff2", "enc.block.0.out", "enc.block.1.out", "enc.block.2.out", "enc.ctc_logits",
        "proj.qformer.out", "proj.out", "dec.flat_embeds", "dec.text_logits"}) {
    EXPECT_TRUE(std::filesystem::exists(dumps.path() / (std::string(name) + ".f32"))) << name;
  }
  // Keeps later tests in the same process from inheriting this test's dump state.
  transcribe::detail::reset_dump_state_for_testing();
}

}  // namespace
}  // namespace granite_nar_test
