// The encoder and decoder graphs against their double-precision plain-loop definitions, the
// equivalences of their paths (flash and soft-max attention, F16 and Q8_0 weights, prefill plus
// a step against a longer prefill), and the host-side layout of chunks and positions.
#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/families/qwen3_asr/qwen3_asr_decoder_graph.h"
#include "speech-engine/families/qwen3_asr/qwen3_asr_encoder_graph.h"
#include "speech-engine/families/qwen3_asr/qwen3_asr_inputs.h"
#include "speech-engine/families/qwen3_asr/qwen3_asr_prompt.h"
#include "speech-engine/families/qwen3_asr/tests/qwen3_asr_fixture.h"
#include "speech-engine/families/qwen3_asr/tests/qwen3_asr_reference.h"

#include "ggml-alloc.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qwen3_asr_test {
namespace {

using namespace transcribe::qwen3_asr;
using test_qwen3_asr::Geometry;
using test_qwen3_asr::make_tiny_qwen3_asr;
using test_qwen3_asr::TinyQwen3Asr;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

TEST(Qwen3AsrLayout, ChunksAndTokensOfAnUtterance) {
  struct Case {
    const char* name;
    std::int32_t frames, window;
    QwenAsrChunkLayout expected;
  };
  // The expected values stand in the order of the fields compared below. A window of 50 gives
  // chunks of 100 frames, so 250 frames make three chunks, the last with 50. Halving three times
  // and rounding up turns 100 frames into 50, 25, 13 tokens and 50 frames into 25, 13, 7. Padded,
  // that is 3 * 13 = 39 tokens; the real ones are 13 + 13 + 7 = 33. A single frame still gives one
  // token.
  const Case cases[] = {
      {"no frames", 0, 50, {0, 100, 0, 0, 0, 0, 0, 0}},
      {"no window", 250, 0, {250, 0, 0, 0, 0, 0, 0, 0}},
      {"short last chunk", 250, 50, {250, 100, 3, 50, 13, 7, 39, 33}},
      {"one full chunk", 100, 50, {100, 100, 1, 100, 13, 13, 13, 13}},
      {"one frame", 1, 50, {1, 100, 1, 1, 13, 1, 13, 1}},
  };
  for (const Case& c : cases) {
    QwenAsrHParams h;
    h.enc_n_window = c.window;
    const QwenAsrChunkLayout l = chunk_layout(c.frames, h);
    const QwenAsrChunkLayout& e = c.expected;
    // Compared as whole lists, so a failure prints all the fields side by side.
    EXPECT_EQ(std::vector<std::int32_t>({l.n_frames, l.chunk_frames, l.n_chunks, l.last_chunk_frames,
                                         l.tokens_per_chunk, l.last_chunk_tokens, l.padded_tokens, l.n_audio_tokens}),
              std::vector<std::int32_t>({e.n_frames, e.chunk_frames, e.n_chunks, e.last_chunk_frames,
                                         e.tokens_per_chunk, e.last_chunk_tokens, e.padded_tokens, e.n_audio_tokens}))
        << c.name;
  }
}

TEST(Qwen3AsrLayout, PositionTableAndChunkedMel) {
  // Three rows of width 4, sines in the first half of a row and cosines in the second. Row 2
  // therefore starts at index 2 * 4 = 8.
  const std::vector<float> table = sinusoid_positions(4, 3, 10000.0);
  ASSERT_EQ(table.size(), 12u);
  // Row 2: sin(2), sin(2 / 10000), cos(2), cos(2 / 10000).
  EXPECT_FLOAT_EQ(table[8], std::sin(2.0f));
  EXPECT_NEAR(table[9], std::sin(2.0 / 10000.0), 1e-7);
  EXPECT_FLOAT_EQ(table[10], std::cos(2.0f));
  // An odd width cannot be split into equal sine and cosine halves; the table then comes back as
  // zeros of the full size, 5 * 2 = 10.
  EXPECT_EQ(sinusoid_positions(5, 2, 10000.0), std::vector<float>(10, 0.0f));

  QwenAsrHParams h;
  h.enc_n_window = 1;  // two frames per chunk
  h.enc_num_mel_bins = 2;
  const std::vector<float> mel{1, 2, 3, 10, 20, 30};  // two bins of three frames
  // The input holds all frames of one bin before the next bin; the output holds one chunk after
  // another, each with its bins in turn. Frames 0 and 1 give {1, 2} and {10, 20}. Frame 2 opens
  // the second chunk, where a zero fills the missing frame of each bin: {3, 0} and {30, 0}.
  EXPECT_EQ(chunked_mel(h, {MelView{&mel, 3}}, 2), (std::vector<float>{1, 2, 10, 20, 3, 0, 30, 0}));
  // Two chunks of two tokens, of which the first has one real token. The mask has a 2 by 2 block
  // per chunk, so index 1 is the first chunk's token 0 looking at its padding, which is blocked,
  // and index 7 is the last entry of the full second chunk, which is open.
  EXPECT_EQ(padded_encoder_mask(2, {1, 2})[0], 0.0f);
  EXPECT_TRUE(std::isinf(padded_encoder_mask(2, {1, 2})[1]));
  EXPECT_EQ(padded_encoder_mask(2, {1, 2})[7], 0.0f);
}

// Encoder output of one run through the C entry, and the session's mel.
struct Encoded {
  std::vector<float> out;
  std::vector<float> mel;
  std::int32_t frames = 0;
};

Encoded encode(transcribe_model* model, const std::vector<float>& audio, bool flash) {
  SessionPtr session = open_session(model);
  auto& s = as_qwen(session.get());
  s.enc_flash = flash;
  LogCapture log;  // the random decoder runs into its budget
  // The status is left unchecked because a run that uses up its budget reports truncation; the
  // encoder output is already in the session by then.
  transcribe_run(session.get(), audio.data(), static_cast<std::int32_t>(audio.size()), nullptr);
  // The mel goes along so that the reference can start from the very same features, which keeps
  // front-end differences out of the comparison. Its length divided by the number of bins gives
  // the frames.
  return {s.enc_out, s.mel, static_cast<std::int32_t>(s.mel.size() / as_qwen(model).hparams.fe_num_mels)};
}

TEST(Qwen3AsrGraphs, EncoderMatchesThePlainLoopDefinitionInEveryPath) {
  struct Case {
    const char* name;
    ggml_type matrix, conv;
    bool flash;
    double abs_tol, rel_tol;
  };
  // The tolerances widen as the stored weights or the attention path get less exact. The F32
  // soft-max case has to stay first, because its output becomes the yardstick for the later ones.
  const Case cases[] = {
      {"f32 soft-max", GGML_TYPE_F32, GGML_TYPE_F32, false, 1e-4, 1e-4},
      {"f32 flash", GGML_TYPE_F32, GGML_TYPE_F32, true, 2e-3, 2e-3},
      {"f16 weights", GGML_TYPE_F16, GGML_TYPE_F16, false, 5e-3, 5e-3},
      {"q8_0 weights", GGML_TYPE_Q8_0, GGML_TYPE_F16, false, 3e-2, 3e-2},
  };
  const std::vector<float> audio = test_audio(kSecond * 3 / 4);
  // Filled by the first case and kept from then on. That case is compared with itself, the others
  // with it.
  std::vector<float> f32_out;
  for (const Case& c : cases) {
    Geometry g;
    // Q8_0 packs 32 values to a block and a row must consist of whole blocks, so each width here
    // is a multiple of 32. All cases use these sizes, or their outputs could not be compared with
    // one another.
    g.d_model = 32;  // whole Q8_0 blocks
    g.ffn_dim = 64;
    g.hidden = 32;
    g.intermediate = 32;
    g.matrix_type = c.matrix;
    g.conv_type = c.conv;
    const TinyQwen3Asr tiny = make_tiny_qwen3_asr(g);
    TempDir dir;
    ModelPtr model = load_ok(dir, tiny);
    const Encoded e = encode(model.get(), audio, c.flash);
    const std::vector<float> expected = reference_encoder(tiny, e.mel, e.frames);
    ASSERT_EQ(e.out.size(), expected.size()) << c.name;
    EXPECT_LE(worst_error(e.out, expected, c.abs_tol, c.rel_tol), 1.0) << c.name;
    // Every stored type stays near the F32 model's encoding of the same audio.
    if (f32_out.empty()) f32_out = e.out;
    EXPECT_LE(worst_error(e.out, f32_out, 0.1, 0.1), 1.0) << c.name;
  }
}

// One prefill (and optionally one step) built on the session's scheduler.
class DecoderRig {
 public:
  DecoderRig(transcribe_model* model, bool flash) : session_(open_session(model)), s_(as_qwen(session_.get())) {
    // Both graph builders below are passed this flag, so it has to be settled before the first
    // graph is built.
    s_.dec_flash = flash;
    EXPECT_TRUE(ensure_sched(s_));
  }

  // Logits after the prompt; the cache holds its keys and values afterwards.
  std::vector<float> prefill(const std::vector<std::int32_t>& prompt, const std::vector<float>& audio,
                             std::int32_t t_enc) {
    const QwenAsrModel& m = s_.qwen();
    EXPECT_EQ(transcribe::transcribe_reset_graph_ctx(&s_, 16), TRANSCRIBE_OK);
    const auto t = static_cast<std::int32_t>(prompt.size());
    // The suffix length is what remains of the prompt after prefix and audio, so the three parts
    // add up to the prompt length, as the builder demands.
    const QwenAsrDecoderGraph g =
        build_decoder_graph(s_.graph_ctx, m.weights, m.hparams, s_.kv, t, t_enc, kPromptPrefix,
                            t - kPromptPrefix - t_enc, s_.dec_flash, true, 0, 1);
    EXPECT_NE(g.graph, nullptr);
    // The scheduler must forget the previous graph before it places a new one. Inputs can be
    // written only after the allocation, since the tensors have no memory before that.
    ggml_backend_sched_reset(s_.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(s_.sched, g.graph));
    set_prefill_inputs(g, prompt, audio);
    EXPECT_EQ(ggml_backend_sched_graph_compute(s_.sched, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> logits(static_cast<std::size_t>(m.hparams.vocab_size));
    // Copies through the backend, which also works where the tensor is not in host memory. One row
    // of vocab_size floats is read: the scores for the token after the prompt.
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    return logits;
  }

  // The argmax after feeding `token` at `position`.
  std::int32_t step(std::int32_t token, std::int32_t position) {
    // Needs a prefill before it. The graph context is reset and the prefill's graph is gone, but
    // the cache in s_.kv is separate and still holds the prompt's keys and values.
    const QwenAsrModel& m = s_.qwen();
    EXPECT_EQ(transcribe::transcribe_reset_graph_ctx(&s_, 8), TRANSCRIBE_OK);
    const QwenAsrStepGraph g = build_step_graph(s_.graph_ctx, m.weights, m.hparams, s_.kv, 1024, s_.dec_flash);
    EXPECT_NE(g.graph, nullptr);
    ggml_backend_sched_reset(s_.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(s_.sched, g.graph));
    transcribe::causal_lm::StepGraphIO io{g.input_id, g.position, g.kv_idx, g.mask, g.argmax, g.graph};
    transcribe::causal_lm::GreedyConfig config;
    // The position is the first free one in the cache: after a prompt of n tokens it is n. The
    // n_kv below must equal the width the step graph was built with, 1024.
    config.start_position = position;
    config.n_kv = 1024;
    // No token has the id -1, so an end token cannot cut the step short.
    config.eos_id = -1;
    // The token list already holds the one token fed in, so a budget of 2 leaves room for exactly
    // one new token, which is then the last in the list.
    config.budget = 2;
    std::vector<std::int32_t> tokens{token};
    EXPECT_EQ(transcribe::causal_lm::greedy_decode(s_, s_.sched, io, config, s_.kv, tokens, nullptr), TRANSCRIBE_OK);
    return tokens.back();
  }

 private:
  // The order of these two members matters: s_ refers to the object session_ owns, so session_
  // must be initialised first.
  SessionPtr session_;
  QwenAsrSession& s_;
};

TEST(Qwen3AsrGraphs, PrefillAndStepMatchTheReferenceDecoder) {
  const TinyQwen3Asr tiny = make_tiny_qwen3_asr(Geometry{});
  TempDir dir;
  ModelPtr model = load_ok(dir, tiny);
  const QwenAsrModel& m = as_qwen(model.get());
  const std::int32_t t_enc = 5;
  // Stands in for encoder output, 5 rows of the decoder's width, so the decoder is tested without
  // the encoder. The same values go to the reference and to the graph.
  const std::vector<float> audio = test_audio(t_enc * m.hparams.dec_hidden_size, 11);
  std::vector<std::int32_t> prompt;
  std::vector<std::int64_t> positions;
  build_prompt(m.hparams, m.chat, t_enc, nullptr, prompt, positions);
  const std::vector<float> expected = reference_logits(tiny, prompt, audio, kPromptPrefix);
  // The token fed to the step comes from the reference, so both flash settings and the longer
  // reference prompt continue with the same token.
  const std::int32_t first =
      transcribe::causal_lm::host_argmax(expected.data(), static_cast<std::int64_t>(expected.size()));
  std::vector<std::int32_t> longer = prompt;
  longer.push_back(first);
  const std::vector<float> after = reference_logits(tiny, longer, audio, kPromptPrefix);
  const std::int32_t second = transcribe::causal_lm::host_argmax(after.data(), static_cast<std::int64_t>(after.size()));
  for (const bool flash : {false, true}) {
    // A new rig for each setting brings a new session, so the second pass cannot read keys and
    // values left by the first.
    DecoderRig rig(model.get(), flash);
    const std::vector<float> logits = rig.prefill(prompt, audio, t_enc);
    EXPECT_LE(worst_error(logits, expected, 2e-3, 2e-3), 1.0) << flash;
    // A prefill and a step give what the longer prefill gives.
    EXPECT_EQ(rig.step(first, static_cast<std::int32_t>(prompt.size())), second) << flash;
  }
}

TEST(Qwen3AsrGraphs, BuildersRefuseInconsistentArguments) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_qwen3_asr(Geometry{}));
  SessionPtr session = open_session(model.get());
  auto& s = as_qwen(session.get());
  const QwenAsrModel& m = s.qwen();
  ASSERT_EQ(transcribe::transcribe_reset_graph_ctx(&s, 16), TRANSCRIBE_OK);
  transcribe::causal_lm::KvCache empty;
  struct Case {
    const char* name;
    std::function<ggml_cgraph*()> build;
    const char* message;
  };
  // Each argument set is meant to break one rule only. With no audio the parts still add up (9 + 0
  // + 11 = 20), and in the case past the cache they do too (9 + 2034 + 6 = 2049), so the message
  // shows which check answered. The session's own cache has 2048 positions and serves one
  // utterance, which is why a step over 4096 and a prefill for two are refused.
  const Case cases[] = {
      {"prompt parts",
       [&] {
         return build_decoder_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 20, 5, 9, 5, true, true, 0, 1).graph;
       },
       "qwen3_asr decoder: prefix_len(9) + T_enc(5) + suffix_len(5) != T_prompt(20)"},
      {"no audio",
       [&] {
         return build_decoder_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 20, 0, 9, 11, true, true, 0, 1).graph;
       },
       "qwen3_asr decoder: invalid arg (T_prompt=20, T_enc=0)"},
      {"prompt past the cache",
       [&] {
         return build_decoder_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 2049, 2034, 9, 6, true, true, 0, 1).graph;
       },
       "qwen3_asr decoder: T_prompt=2049 exceeds kv_cache.n_ctx=2048"},
      {"no cache",
       [&] {
         return build_decoder_graph(s.graph_ctx, m.weights, m.hparams, empty, 20, 5, 9, 6, true, true, 0, 1).graph;
       },
       "qwen3_asr decoder: kv_cache not initialized"},
      {"step past the cache",
       [&] { return build_step_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 4096, true).graph; },
       "qwen3_asr step: max_n_kv=4096 exceeds kv_cache.n_ctx=2048"},
      {"batched step without flash",
       [&] { return build_step_graph_batched(s.graph_ctx, m.weights, m.hparams, s.kv, 1024, 1, false).graph; },
       "qwen3_asr step(batched): requires use_flash"},
      {"batched prefill of another count",
       [&] { return build_prefill_graph_batched(s.graph_ctx, m.weights, m.hparams, s.kv, 20, 5, 2, true).graph; },
       "qwen3_asr prefill(batched): kv_cache mismatch"},
      {"encoder without chunks",
       [&] { return build_encoder_graph(s.graph_ctx, m.weights, m.hparams, QwenAsrChunkLayout{}, false).graph; },
       nullptr},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so a message logged for an earlier one cannot satisfy the
    // check.
    LogCapture log;
    EXPECT_EQ(c.build(), nullptr) << c.name;
    // The encoder case has no full message; for it just the start of the text is looked for, and
    // it must be logged once.
    if (c.message != nullptr) {
      EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
    } else {
      EXPECT_EQ(log.count_containing("qwen3_asr encoder: invalid arg"), 1) << c.name;
    }
  }
}

}  // namespace
}  // namespace qwen3_asr_test
