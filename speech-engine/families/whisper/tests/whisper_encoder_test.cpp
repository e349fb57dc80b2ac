// The encoder graph and the encoder pass against the plain-loop reference, for every accepted
// weight type, and the pass's bookkeeping (enc_out, scheduler, edge sizes).

#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/whisper/tests/reference_forward.h"
#include "speech-engine/families/whisper/tests/whisper_fixture.h"
#include "speech-engine/families/whisper/whisper_encoder_pass.h"
#include "speech-engine/families/whisper/whisper_graphs.h"

#include <gtest/gtest.h>

#include <cstring>

namespace whisper_test {
namespace {

using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

// Checks the encoder from a loaded model file to the values it leaves in the session. load_tiny()
// makes the weights, writes them to a file and loads it back; Loaded keeps both sides together, so
// the reference can compute from the weights the file was written from. A test then opens a
// session and sends random mel windows through encode() or run_encoder(), except the last one,
// which builds the graph alone and inspects its record. The session carries state from run to run:
// enc_out, the scheduler and the counters.
struct Loaded {
  test_whisper::TinyWhisper weights;
  ModelPtr model;
};

// Returns even when the load fails: the failure is recorded with EXPECT and the pointer is handed
// back as it came, so a test can check it before use.
Loaded load_tiny(const TempDir& dir, const test_whisper::Geometry& g) {
  Loaded loaded{test_whisper::make_tiny_whisper(g), nullptr};
  transcribe_status status = -1;
  loaded.model = load_model(write_gguf_model(dir, loaded.weights), status);
  EXPECT_EQ(status, TRANSCRIBE_OK);
  return loaded;
}

TEST(WhisperEncoder, MatchesTheReferenceForEveryWeightType) {
  struct Case {
    const char* name;
    ggml_type matrix;
    ggml_type conv;
    // A quantised row must be a whole number of blocks. Blocks of 32 fit the small width, while
    // the K types group 256 values, which is why those cases use width 256.
    std::int32_t d_model;
    std::int32_t heads;
    // Halved by the encoder: 24 frames give 12 positions, 12 give 6, and 32 give 16, which uses
    // the whole position table.
    std::int32_t n_frames;
    bool flash;
    double tolerance;
  };
  // Tolerances follow what the runtime does to activations: F16/BF16 weights round them, the
  // quantised types quantise them to 8 bits per block.
  const Case cases[] = {
      {"f32, soft-max attention", GGML_TYPE_F32, GGML_TYPE_F32, 32, 2, 24, false, 1e-5},
      {"f32, flash attention", GGML_TYPE_F32, GGML_TYPE_F32, 32, 2, 24, true, 1e-5},
      {"f32, full position table", GGML_TYPE_F32, GGML_TYPE_F32, 32, 2, 32, true, 1e-5},
      {"f16", GGML_TYPE_F16, GGML_TYPE_F16, 32, 2, 24, true, 2e-3},
      {"bf16", GGML_TYPE_BF16, GGML_TYPE_F16, 32, 2, 24, true, 1e-2},
      {"q4_0", GGML_TYPE_Q4_0, GGML_TYPE_F16, 32, 2, 24, true, 3e-2},
      {"q4_1", GGML_TYPE_Q4_1, GGML_TYPE_F16, 32, 2, 24, true, 3e-2},
      {"q5_0", GGML_TYPE_Q5_0, GGML_TYPE_F16, 32, 2, 24, true, 3e-2},
      {"q5_1", GGML_TYPE_Q5_1, GGML_TYPE_F16, 32, 2, 24, true, 3e-2},
      {"q8_0", GGML_TYPE_Q8_0, GGML_TYPE_F16, 32, 2, 24, true, 3e-2},
      {"q4_K", GGML_TYPE_Q4_K, GGML_TYPE_F16, 256, 4, 12, true, 3e-2},
      {"q5_K", GGML_TYPE_Q5_K, GGML_TYPE_F16, 256, 4, 12, true, 3e-2},
      {"q6_K", GGML_TYPE_Q6_K, GGML_TYPE_F16, 256, 4, 12, true, 3e-2},
  };
  for (const Case& c : cases) {
    TempDir dir;
    test_whisper::Geometry g;
    g.matrix_type = c.matrix;
    g.conv_type = c.conv;
    g.d_model = c.d_model;
    g.enc_heads = c.heads;
    g.dec_heads = c.heads;
    g.enc_layers = 2;
    Loaded loaded = load_tiny(dir, g);
    ASSERT_NE(loaded.model, nullptr) << c.name;
    SessionPtr session = open_session(loaded.model.get(), 2);
    auto& s = as_whisper(session.get());
    // The attention path is a session setting, not an argument of encode(), so it has to be chosen
    // before the pass.
    s.flash_enc = c.flash;
    const std::vector<float> mel = random_mel(c.n_frames, g.n_mels, 11);
    const std::vector<float> out = encode(s, mel, c.n_frames);
    ASSERT_EQ(s.n_enc_frames, c.n_frames / 2) << c.name;
    const std::vector<float> expected = reference_encoder(loaded.weights, mel, c.n_frames);
    const double error = relative_error(out, expected);
    EXPECT_LT(error, c.tolerance) << c.name;
  }
}

TEST(WhisperEncoder, OutputIsIdenticalForOneAndFourThreads) {
  TempDir dir;
  test_whisper::Geometry g;
  g.matrix_type = GGML_TYPE_Q8_0;
  g.enc_layers = 2;
  g.n_audio_ctx = 80;
  Loaded loaded = load_tiny(dir, g);
  ASSERT_NE(loaded.model, nullptr);
  const std::vector<float> mel = random_mel(160, g.n_mels, 5);
  SessionPtr one = open_session(loaded.model.get(), 1);
  SessionPtr four = open_session(loaded.model.get(), 4);
  const std::vector<float> a = encode(as_whisper(one.get()), mel, 160);
  const std::vector<float> b = encode(as_whisper(four.get()), mel, 160);
  ASSERT_EQ(a.size(), 80u * 32u);
  ASSERT_EQ(a.size(), b.size());
  // Bitwise comparison: rounding that depended on how threads share the work would fail here even
  // where a tolerance would let it pass.
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
}

TEST(WhisperEncoder, FrameCountsOutsideTheModelAreRefused) {
  TempDir dir;
  Loaded loaded = load_tiny(dir, test_whisper::Geometry{});
  SessionPtr session = open_session(loaded.model.get(), 1);
  auto& s = as_whisper(session.get());
  struct Case {
    // 31 is odd, 34 halves to 17 against the model's 16 positions, and 0 leaves no window at all.
    std::int32_t n_frames;
    std::string message;
  };
  const Case cases[] = {
      {31, "whisper encoder: n_mel_frames=31 must be even (stride-2 conv2 would produce fractional T_enc)"},
      {34, "whisper encoder: T_enc=17 exceeds max_source_positions=16"},
      {0, "whisper encoder: invalid arg (ctx="},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // The zero-frame case still gets one frame of data, so the pointer is valid and the frame
    // count is the only bad argument.
    const std::vector<float> mel = random_mel(c.n_frames > 0 ? c.n_frames : 1, 8, 1);
    // A sentinel that is no possible frame count: finding it unchanged afterwards shows that a
    // refused run leaves n_enc alone.
    std::int32_t n_enc = -1;
    EXPECT_EQ(
        transcribe::whisper::run_encoder(s, as_whisper(loaded.model.get()), mel.data(), 8, c.n_frames, false, n_enc),
        TRANSCRIBE_ERR_GGUF_LOAD)
        << c.n_frames;
    EXPECT_EQ(log.count_containing(c.message), 1) << c.n_frames << "\n" << log.joined();
    EXPECT_EQ(n_enc, -1) << c.n_frames;
  }
  // Features with another band count than the model's would be read past their end.
  LogCapture log;
  const std::vector<float> mel = random_mel(8, 4, 1);
  std::int32_t n_enc = -1;
  EXPECT_EQ(transcribe::whisper::run_encoder(s, as_whisper(loaded.model.get()), mel.data(), 4, 8, false, n_enc),
            TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.has(transcribe::TRANSCRIBE_LOG_ERROR, "whisper run: encoder input has 4 mel bins, model expects 8"));
}

TEST(WhisperEncoder, EncoderOutputIsKeptUntilItsSizeChanges) {
  TempDir dir;
  Loaded loaded = load_tiny(dir, test_whisper::Geometry{});
  SessionPtr session = open_session(loaded.model.get(), 1);
  auto& s = as_whisper(session.get());
  ASSERT_FALSE(encode(s, random_mel(20, 8, 1), 20).empty());
  ggml_tensor* first = s.enc_out;
  ggml_backend_sched_t sched = s.sched;
  EXPECT_EQ(s.enc_out_ne0, 32);
  EXPECT_EQ(s.enc_out_ne1, 10);
  ASSERT_FALSE(encode(s, random_mel(20, 8, 2), 20).empty());
  // Same size, same tensor: the second window overwrites the first in place, so a caller that
  // needs both must copy the first out.
  EXPECT_EQ(s.enc_out, first);
  EXPECT_EQ(s.sched, sched);
  const std::vector<float> mel = random_mel(12, 8, 3);
  const std::vector<float> out = encode(s, mel, 12);
  EXPECT_EQ(s.enc_out_ne1, 6);
  EXPECT_EQ(s.sched, sched);
  EXPECT_EQ(s.n_enc_frames, 6);
  // After the switch to 6 positions the values have to match too, so nothing of the larger window
  // may remain in the result.
  EXPECT_LT(relative_error(out, reference_encoder(loaded.weights, mel, 12)), 2e-2);
  // One build and one compute for each of the three windows; the graph is rebuilt even when the
  // size repeats.
  EXPECT_EQ(s.perf[transcribe::whisper::kPerfEncoderCompute].count, 3);
  EXPECT_EQ(s.perf[transcribe::whisper::kPerfEncoderBuild].count, 3);
}

TEST(WhisperEncoder, GraphRecordNamesItsStages) {
  TempDir dir;
  Loaded loaded = load_tiny(dir, test_whisper::Geometry{});
  auto& m = as_whisper(loaded.model.get());
  // The true is ggml's no_alloc: the 8 MiB hold only tensor and graph metadata, so the graph can
  // be inspected but not computed.
  ggml_init_params params{8u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(params);
  const auto g = transcribe::whisper::build_encoder(ctx, m.tensors, m.hparams, 20, true);
  ASSERT_NE(g.graph, nullptr);
  EXPECT_STREQ(ggml_get_name(g.mel_in), "enc.mel.in");
  EXPECT_TRUE(g.mel_in->flags & GGML_TENSOR_FLAG_INPUT);
  EXPECT_TRUE(g.out->flags & GGML_TENSOR_FLAG_OUTPUT);
  EXPECT_EQ(g.out, g.final);
  EXPECT_EQ(g.out->ne[0], 32);
  EXPECT_EQ(g.out->ne[1], 10);
  EXPECT_STREQ(ggml_get_name(g.pos_emb), "enc.pos_emb");
  EXPECT_EQ(g.pos_emb->ne[1], 10);
  ASSERT_EQ(g.block_outs.size(), 1u);
  EXPECT_STREQ(ggml_get_name(g.block_outs[0]), "enc.block.0.out");
  EXPECT_EQ(g.first_block_out, g.block_outs[0]);
  // A full window takes the position table itself and leaves the shared weight untouched.
  ggml_reset(ctx);
  // ggml_reset has emptied the context, so the tensors recorded in g must not be touched from here
  // on. 32 frames need all 16 rows of the table.
  const auto full = transcribe::whisper::build_encoder(ctx, m.tensors, m.hparams, 32, true);
  EXPECT_EQ(full.pos_emb, m.tensors.enc_pos_emb);
  EXPECT_STREQ(ggml_get_name(m.tensors.enc_pos_emb), "enc.pos_emb.weight");
  ggml_free(ctx);
}

}  // namespace
}  // namespace whisper_test
