// The encoder with its projector and the decoder graphs against double-precision plain-loop
// definitions (the conformer's, and the causal language model's over a prompt with the audio rows
// in place of the placeholders), the equivalences of their paths (flash and soft-max, F16 and
// Q8_0 weights, prefill plus a step against a longer prefill), and the builders' refusals.
#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/blocks/causal_lm/tests/prompt_reference.h"
#include "speech-engine/blocks/conformer/tests/encoder_reference.h"
#include "speech-engine/families/canary_qwen/canary_qwen_decoder_graph.h"
#include "speech-engine/families/canary_qwen/canary_qwen_encoder_graph.h"
#include "speech-engine/families/canary_qwen/canary_qwen_run.h"
#include "speech-engine/families/canary_qwen/tests/canary_qwen_fixture.h"

#include "ggml-alloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>

namespace canary_qwen_test {
namespace {

using namespace transcribe::canary_qwen;
namespace ref = transcribe::conformer_test;
using test_canary_qwen::Geometry;
using test_canary_qwen::make_tiny_canary_qwen;
using test_canary_qwen::TinyCanaryQwen;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

// Runs the plain-loop conformer on the tiny model's own weights, looked up by tensor name, and
// then applies the projector as one linear step. The 128 is the mel bin count, the only one the
// loader accepts. The result holds one row of projector width per encoder frame, the layout that
// the session's enc_out is compared in.
std::vector<float> reference_encoder(const TinyCanaryQwen& m, const std::vector<float>& mel, std::int64_t n_frames) {
  const Geometry& g = m.geometry;
  const ref::EncoderRefShape shape{128, g.d_model, g.enc_heads, g.conv_kernel, g.enc_layers};
  const ref::Host x = ref::reference_conformer(m, shape, mel, n_frames);
  return ref::linear(ref::host_tensor(m, "enc.proj.weight"), m.at("enc.proj.bias").values, x).v;
}

// Fills the decoder parameters from the same geometry the tiny model was written with, so the
// reference and the loaded graphs agree on heads, rope base and norm epsilon. `prefix` is the row
// where the audio rows start replacing the placeholder tokens. `tokens` may run past the prompt:
// the decoder test appends a generated token to get the logits that one cached step must
// reproduce.
std::vector<float> reference_logits(const TinyCanaryQwen& m, const std::vector<std::int32_t>& tokens,
                                    const std::vector<float>& audio, std::int32_t prefix) {
  const Geometry& g = m.geometry;
  transcribe::causal_lm::HParams hp;
  hp.n_head = g.dec_heads;
  hp.n_head_kv = g.kv_heads;
  hp.head_dim = g.head_dim;
  hp.n_ctx_orig = g.max_positions;
  hp.rms_eps = 1e-6f;
  hp.rope_theta = g.rope_theta;
  return transcribe::causal_lm::testing::reference_prompt_logits(m, hp, g.dec_layers, g.hidden, tokens, audio, prefix);
}

// Carries the session's own mel beside the encoder output, so the reference encoder starts from
// exactly the features the graph saw and a front-end difference cannot show up as an encoder
// error.
struct Encoded {
  std::vector<float> out;
  std::vector<float> mel;
  std::int32_t frames = 0;
};

// Goes through the whole public run instead of building the encoder graph by hand, then reads the
// encoder output and mel the run leaves in the session. The status of the run is not looked at;
// callers judge the contents of enc_out.
Encoded encode(transcribe_model* model, const std::vector<float>& audio, bool flash) {
  SessionPtr session = open_session(model);
  auto& s = as_canary(session.get());
  // Has to be set before the run, which builds its encoder graph according to this flag.
  s.enc_flash = flash;
  LogCapture log;  // the random decoder runs into its budget
  transcribe_run(session.get(), audio.data(), static_cast<std::int32_t>(audio.size()), nullptr);
  // The vectors are copied out here because the session, and with it everything `s` refers to, is
  // destroyed on return. Frames follow from the mel size at 128 values per frame.
  return {s.enc_out, s.mel, static_cast<std::int32_t>(s.mel.size() / 128)};
}

// Each case writes and loads its own model in the given storage types, encodes the same audio, and
// holds the output to the reference computed from the tiny model's values. The tolerances widen
// with the loss in the path: 1e-3 for F32 with soft-max, 5e-3 for flash attention, 1e-2 for
// half-precision weights and 5e-2 for Q8_0.
TEST(CanaryQwenGraphs, EncoderAndProjectorMatchThePlainLoopDefinitionInEveryPath) {
  struct Case {
    const char* name;
    ggml_type matrix, conv;
    bool flash;
    std::int32_t layers;
    double abs_tol, rel_tol;
  };
  const Case cases[] = {
      {"f32 soft-max", GGML_TYPE_F32, GGML_TYPE_F32, false, 2, 1e-3, 1e-3},
      {"f32 one layer", GGML_TYPE_F32, GGML_TYPE_F32, false, 1, 1e-3, 1e-3},
      {"f32 flash", GGML_TYPE_F32, GGML_TYPE_F32, true, 2, 5e-3, 5e-3},
      {"f16 weights", GGML_TYPE_F16, GGML_TYPE_F16, false, 2, 1e-2, 1e-2},
      {"bf16 matrices", GGML_TYPE_BF16, GGML_TYPE_F32, false, 2, 1e-2, 1e-2},
      {"q8_0 matrices", GGML_TYPE_Q8_0, GGML_TYPE_F16, false, 2, 5e-2, 5e-2},
  };
  const std::vector<float> audio = test_audio(kSecond * 3 / 4);
  std::vector<float> f32_out;
  for (const Case& c : cases) {
    Geometry g;
    g.d_model = 32;  // whole Q8_0 blocks
    g.d_ff = 64;
    g.hidden = 32;
    g.intermediate = 32;
    // The loader insists that heads times head width equals the hidden width, so widening hidden
    // to 32 with 4 decoder heads needs a head width of 8.
    g.head_dim = 8;
    g.enc_layers = c.layers;
    g.matrix_type = c.matrix;
    g.conv_type = c.conv;
    const TinyCanaryQwen tiny = make_tiny_canary_qwen(g);
    TempDir dir;
    ModelPtr model = load_ok(dir, tiny);
    const Encoded e = encode(model.get(), audio, c.flash);
    const std::vector<float> expected = reference_encoder(tiny, e.mel, e.frames);
    ASSERT_EQ(e.out.size(), expected.size()) << c.name;
    // Subsampling by 8 rounds up: 40 mel frames give (40 + 7) / 8 = 5 encoder frames and 41 give
    // 6, each with 32 projected values.
    EXPECT_EQ(e.out.size(), static_cast<std::size_t>(32 * ((e.frames + 7) / 8))) << c.name;
    EXPECT_LE(worst_error(e.out, expected, c.abs_tol, c.rel_tol), 1.0) << c.name;
    // The one-layer case is left out because a shallower model encodes the audio differently. The
    // reference for the others is the first two-layer case, so the F32 soft-max entry has to stay
    // at the top of the table; it is compared with itself.
    if (c.layers == 2) {
      // Every stored type stays near the F32 model's encoding of the same audio.
      if (f32_out.empty()) f32_out = e.out;
      EXPECT_LE(worst_error(e.out, f32_out, 0.1, 0.1), 1.0) << c.name;
    }
  }
}

// The first encoding uses the default convolution path, and each later one runs with a single
// variable set. The model and audio stay the same and the paths differ only in how the convolution
// is computed, so the tolerance can be as tight as 1e-4.
TEST(CanaryQwenGraphs, DirectAndIm2colConvolutionsAgree) {
  const TinyCanaryQwen tiny = make_tiny_canary_qwen(Geometry{});
  TempDir dir;
  ModelPtr model = load_ok(dir, tiny);
  const std::vector<float> audio = test_audio(kSecond / 2);
  const Encoded direct = encode(model.get(), audio, false);
  for (const char* off : {"TRANSCRIBE_CONV_NO_DIRECT_PW", "TRANSCRIBE_CONV_NO_DIRECT_DW"}) {
    // Lives for one iteration only, so the two variables are never set together and a mismatch
    // names the path that caused it.
    transcribe::testing::ScopedEnv env(std::map<std::string, std::string>{{off, "1"}});
    const Encoded other = encode(model.get(), audio, false);
    ASSERT_EQ(other.out.size(), direct.out.size()) << off;
    EXPECT_LE(worst_error(other.out, direct.out, 1e-4, 1e-4), 1.0) << off;
  }
}

// One prefill (and optionally steps) built on the session's scheduler.
class DecoderRig {
 public:
  // No transcribe_run comes before the hand-built graphs, so the scheduler they are allocated on
  // has to be created here. The flash choice is stored in the session and passed to both builders,
  // which keeps prefill and step on the same attention path.
  DecoderRig(transcribe_model* model, bool flash) : session_(open_session(model)), s_(as_canary(session_.get())) {
    s_.dec_flash = flash;
    EXPECT_TRUE(ensure_sched(s_));
  }

  // Logits after the prompt; the cache holds its keys and values afterwards.
  std::vector<float> prefill(const transcribe::causal_lm::AudioPrompt& prompt, const std::vector<float>& audio) {
    const CanaryQwenModel& m = s_.canary();
    EXPECT_EQ(transcribe::transcribe_reset_graph_ctx(&s_, 32), TRANSCRIBE_OK);
    const auto t = static_cast<std::int32_t>(prompt.tokens.size());
    // The builder wires the graph to the session's cache, which is how a later step sees the
    // prompt. The prefix, audio and suffix lengths must add up to `t`, or the builder refuses.
    const CanaryQwenDecoderGraph g = build_decoder_graph(s_.graph_ctx, m.weights, m.hparams, s_.kv, t, prompt.n_audio,
                                                         prompt.prefix_len, prompt.suffix_len, s_.dec_flash, true);
    EXPECT_NE(g.graph, nullptr);
    // Without audio the graph has no audio input at all, so the upload further down has to be
    // skipped instead of writing zero bytes.
    EXPECT_EQ(g.audio_in == nullptr, prompt.n_audio == 0);
    // The scheduler still holds the previous graph's allocation, so it is reset before the new
    // graph is allocated. Inputs can be written only after allocation, since before it the tensors
    // have no memory behind them.
    ggml_backend_sched_reset(s_.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(s_.sched, g.graph));
    ggml_backend_tensor_set(g.input_ids, prompt.tokens.data(), 0, prompt.tokens.size() * sizeof(std::int32_t));
    // The byte count comes from the tensor, not from the vector, so `audio` must hold at least
    // n_audio times hidden floats.
    if (g.audio_in != nullptr) ggml_backend_tensor_set(g.audio_in, audio.data(), 0, ggml_nbytes(g.audio_in));
    std::vector<std::int32_t> positions(static_cast<std::size_t>(t));
    // Positions count from 0 across prefix, audio and suffix alike, which is why the step that
    // follows starts at the prompt length.
    std::iota(positions.begin(), positions.end(), 0);
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(std::int32_t));
    const std::vector<ggml_fp16_t> mask = transcribe::causal_lm::causal_mask_f16(t);
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    EXPECT_EQ(ggml_backend_sched_graph_compute(s_.sched, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> logits(static_cast<std::size_t>(m.hparams.dec_vocab_size));
    // Reads a single row of vocabulary size, the scores for the token that follows the prompt.
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    return logits;
  }

  // The argmax after feeding `token` at `position`.
  std::int32_t step(std::int32_t token, std::int32_t position) {
    // Relies on a prefill by the same rig, whose keys and values in the session's cache are the
    // only trace of the prompt. `position` is the number of positions already cached.
    const CanaryQwenModel& m = s_.canary();
    EXPECT_EQ(transcribe::transcribe_reset_graph_ctx(&s_, 16), TRANSCRIBE_OK);
    // The 1024 cache positions the step can see must match config.n_kv below and may not exceed
    // the cache's 2048.
    const CanaryQwenStepGraph g = build_step_graph(s_.graph_ctx, m.weights, m.hparams, s_.kv, 1024, s_.dec_flash);
    EXPECT_NE(g.graph, nullptr);
    ggml_backend_sched_reset(s_.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(s_.sched, g.graph));
    transcribe::causal_lm::StepGraphIO io{g.input_id, g.position, g.kv_idx, g.mask, g.argmax, g.graph};
    transcribe::causal_lm::GreedyConfig config;
    config.start_position = position;
    config.n_kv = 1024;
    // No token has the id -1, so the decode cannot stop early on an end token.
    config.eos_id = -1;
    // The budget counts the seed token already in `tokens`, so 2 allows exactly one step and
    // tokens.back() is the token that step chose.
    config.budget = 2;
    std::vector<std::int32_t> tokens{token};
    EXPECT_EQ(transcribe::causal_lm::greedy_decode(s_, s_.sched, io, config, s_.kv, tokens, nullptr), TRANSCRIBE_OK);
    return tokens.back();
  }

 private:
  // Declared before s_, which is a reference into this session; members are initialised in
  // declaration order.
  SessionPtr session_;
  CanaryQwenSession& s_;
};

// Compares two things with the reference: the prefill's logits, within a tolerance, and the token
// picked by one cached step, exactly. The cases cover audio in the middle of the prompt, no audio,
// audio from the very first row, and the stored weight types.
TEST(CanaryQwenGraphs, PrefillWithSplicedAudioAndAStepMatchTheReferenceDecoder) {
  struct Case {
    const char* name;
    ggml_type matrix;
    std::int32_t n_audio;
    bool no_prefix;
    double tol;
  };
  const Case cases[] = {
      {"five frames", GGML_TYPE_F32, 5, false, 2e-3},     {"no audio", GGML_TYPE_F32, 0, false, 2e-3},
      {"no prefix", GGML_TYPE_F32, 3, true, 2e-3},        {"f16 weights", GGML_TYPE_F16, 5, false, 3e-2},
      {"q8_0 weights", GGML_TYPE_Q8_0, 5, false, 1.2e-1},  // activations are quantised too
  };
  for (const Case& c : cases) {
    Geometry g;
    g.d_model = 32;  // whole Q8_0 blocks
    g.d_ff = 64;
    g.hidden = 32;
    g.intermediate = 32;
    g.head_dim = 8;
    g.matrix_type = c.matrix;
    g.embedding_type = c.matrix;
    const TinyCanaryQwen tiny = make_tiny_canary_qwen(g);
    TempDir dir;
    ModelPtr model = load_ok(dir, tiny);
    const CanaryQwenModel& m = as_canary(model.get());
    transcribe::causal_lm::AudioPrompt prompt = build_prompt(m, c.n_audio);
    if (c.no_prefix) {
      // Erasing needs the old prefix length, so it is zeroed only afterwards. The audio rows then
      // start at row 0 and the suffix is untouched.
      prompt.tokens.erase(prompt.tokens.begin(), prompt.tokens.begin() + prompt.prefix_len);
      prompt.prefix_len = 0;
    }
    ASSERT_EQ(prompt.tokens.size(), static_cast<std::size_t>(prompt.prefix_len + c.n_audio + prompt.suffix_len));
    // Arbitrary values take the place of projector output, one row of 32 (the hidden width) per
    // frame: 5 frames need 160 values, and 0 frames give an empty vector.
    const std::vector<float> audio = test_audio(c.n_audio * 32, 11);
    const std::vector<float> expected = reference_logits(tiny, prompt.tokens, audio, prompt.prefix_len);
    // Taken from the reference and not from the graph's logits, so the step check does not depend
    // on the prefill having picked the right token.
    const std::int32_t first =
        transcribe::causal_lm::host_argmax(expected.data(), static_cast<std::int64_t>(expected.size()));
    std::vector<std::int32_t> longer = prompt.tokens;
    longer.push_back(first);
    // Recomputes everything with the extra token at the end. The prefix length and audio rows are
    // unchanged, because the new token comes after the suffix.
    const std::vector<float> after = reference_logits(tiny, longer, audio, prompt.prefix_len);
    const std::int32_t second =
        transcribe::causal_lm::host_argmax(after.data(), static_cast<std::int64_t>(after.size()));
    // Each attention path gets its own rig, and so its own session and cache.
    for (const bool flash : {false, true}) {
      DecoderRig rig(model.get(), flash);
      const std::vector<float> logits = rig.prefill(prompt, audio);
      // Flash attention accumulates in half precision.
      const double tol = flash ? std::max(c.tol, 5e-3) : c.tol;
      EXPECT_LE(worst_error(logits, expected, tol, tol), 1.0) << c.name << " flash " << flash;
      // A prefill and a step give what the longer prefill gives.
      EXPECT_EQ(rig.step(first, static_cast<std::int32_t>(prompt.tokens.size())), second)
          << c.name << " flash " << flash;
    }
  }
}

// Checks the token layout the decoder builder depends on, with the expected list built from the
// model's stored prefix and suffix. With 0 frames the suffix follows the prefix directly, and the
// three reported lengths still describe the list.
TEST(CanaryQwenGraphs, PromptIsPrefixOneLocatorPerFrameThenSuffix) {
  const TinyCanaryQwen tiny = make_tiny_canary_qwen(Geometry{});
  TempDir dir;
  ModelPtr model = load_ok(dir, tiny);
  const CanaryQwenModel& m = as_canary(model.get());
  const std::int32_t locator = tiny.id(test_canary_qwen::kAudioLocator);
  for (const std::int32_t frames : {0, 1, 4}) {
    const transcribe::causal_lm::AudioPrompt p = build_prompt(m, frames);
    std::vector<std::int32_t> expected = m.prompt_prefix;
    expected.insert(expected.end(), static_cast<std::size_t>(frames), locator);
    expected.insert(expected.end(), m.prompt_suffix.begin(), m.prompt_suffix.end());
    EXPECT_EQ(p.tokens, expected) << frames;
    EXPECT_EQ(p.prefix_len, static_cast<std::int32_t>(m.prompt_prefix.size())) << frames;
    EXPECT_EQ(p.n_audio, frames) << frames;
    EXPECT_EQ(p.suffix_len, static_cast<std::int32_t>(m.prompt_suffix.size())) << frames;
  }
}

TEST(CanaryQwenGraphs, RelativePositionTableRunsFromTheLastOffsetDown) {
  std::vector<float> table, freq;
  // A width of 4 and 3 frames give 2 * 3 - 1 = 5 rows, one for each offset from 2 down to -2. Each
  // row holds two sin and cos pairs, the second at 1/100 of the first's frequency.
  rel_pos_table(table, freq, 4, 3);
  ASSERT_EQ(table.size(), 4u * 5u);
  // Row 0 is position 2, row 4 position -2: sin, cos of p and of p / 100.
  EXPECT_FLOAT_EQ(table[0], std::sin(2.0f));
  EXPECT_FLOAT_EQ(table[1], std::cos(2.0f));
  EXPECT_NEAR(table[2], std::sin(0.02), 1e-6);
  EXPECT_FLOAT_EQ(table[16], std::sin(-2.0f));
  EXPECT_FLOAT_EQ(table[8 + 1], 1.0f);  // row 2: position 0
}

// Each call breaks one precondition, and the builder must return a null graph and log the reason.
// The session is opened but never run, which is enough for its cache to exist with 2048 positions.
TEST(CanaryQwenGraphs, BuildersRefuseInconsistentArguments) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_canary_qwen(Geometry{}));
  SessionPtr session = open_session(model.get());
  auto& s = as_canary(session.get());
  const CanaryQwenModel& m = s.canary();
  ASSERT_EQ(transcribe::transcribe_reset_graph_ctx(&s, 32), TRANSCRIBE_OK);
  // A default-constructed cache that was never allocated, for the case in which the builder must
  // notice this itself.
  transcribe::causal_lm::KvCache empty;
  struct Case {
    const char* name;
    std::function<ggml_cgraph*()> build;
    const char* message;
  };
  // The numbers are chosen so that the intended check is the one that fires. 9 + 5 + 5 = 19 misses
  // the prompt of 20, while 2034 + 9 + 6 = 2049 adds up and breaks only the cache limit. The
  // batched builders refuse without flash attention, and they refuse a count of 2 on this
  // session's cache even with it.
  const Case cases[] = {
      {"prompt parts",
       [&] { return build_decoder_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 20, 5, 9, 5, true, true).graph; },
       "canary_qwen decoder: prefix_len(9) + T_audio(5) + suffix_len(5) != T_prompt(20)"},
      {"negative audio",
       [&] { return build_decoder_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 20, -1, 9, 11, true, true).graph; },
       "canary_qwen decoder: invalid arg (T_prompt=20, T_audio=-1)"},
      {"prompt past the cache",
       [&] { return build_decoder_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 2049, 2034, 9, 6, true, true).graph; },
       "canary_qwen decoder: T_prompt=2049 exceeds kv_cache.n_ctx=2048"},
      {"no cache",
       [&] { return build_decoder_graph(s.graph_ctx, m.weights, m.hparams, empty, 20, 5, 9, 6, true, true).graph; },
       "canary_qwen decoder: kv_cache not initialized"},
      {"step past the cache",
       [&] { return build_step_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 4096, true).graph; },
       "canary_qwen step: max_n_kv=4096 exceeds kv_cache.n_ctx=2048"},
      {"step without positions",
       [&] { return build_step_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 0, true).graph; },
       "canary_qwen step: invalid arg (max_n_kv=0)"},
      {"batched step without flash",
       [&] { return build_step_batched_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 1024, 1, false).graph; },
       "canary_qwen step(batched): invalid arg"},
      {"batched prefill without flash",
       [&] { return build_prefill_batched_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 20, 5, 1, false).graph; },
       "canary_qwen prefill(batched): invalid arg"},
      {"batched prefill of another count",
       [&] { return build_prefill_batched_graph(s.graph_ctx, m.weights, m.hparams, s.kv, 20, 5, 2, true).graph; },
       "canary_qwen prefill(batched): invalid arg"},
      {"encoder without frames",
       [&] { return build_encoder_graph(s.graph_ctx, m.weights, m.hparams, 0, 42, false, "CPU").graph; }, nullptr},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so a message logged by an earlier one cannot satisfy this
    // check.
    LogCapture log;
    EXPECT_EQ(c.build(), nullptr) << c.name;
    if (c.message != nullptr) {
      EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
    } else {
      // Only the start of this message is compared, because the context value printed after it
      // changes between runs.
      EXPECT_EQ(log.count_containing("canary_qwen encoder: invalid arg (ctx="), 1) << c.name << "\n" << log.joined();
    }
  }
}

// The taps name the blocks whose outputs can be inspected. With a single layer only block 0 is
// tapped and the other two are null; with three layers the middle tap is block 1 and the last is
// block 2.
TEST(CanaryQwenGraphs, EncoderTapsFollowTheLayerCount) {
  for (const std::int32_t layers : {1, 2, 3}) {
    Geometry g;
    g.enc_layers = layers;
    TempDir dir;
    ModelPtr model = load_ok(dir, make_tiny_canary_qwen(g));
    SessionPtr session = open_session(model.get());
    auto& s = as_canary(session.get());
    ASSERT_EQ(transcribe::transcribe_reset_graph_ctx(&s, 32), TRANSCRIBE_OK);
    const CanaryQwenEncoderGraph e =
        build_encoder_graph(s.graph_ctx, s.canary().weights, s.canary().hparams, 40, 42, false, "CPU");
    ASSERT_NE(e.graph, nullptr) << layers;
    EXPECT_STREQ(ggml_get_name(e.block0), "enc.block.0.out") << layers;
    EXPECT_EQ(e.block_mid != nullptr, layers > 1) << layers;
    EXPECT_EQ(e.block_last != nullptr, layers > 1) << layers;
    if (layers == 3) {
      EXPECT_STREQ(ggml_get_name(e.block_mid), "enc.block.1.out");
      EXPECT_STREQ(ggml_get_name(e.block_last), "enc.block.2.out");
    }
    // Five encoder frames can lie at most 4 apart in either direction, which makes 9 relative
    // positions.
    EXPECT_EQ(e.pos_in->ne[1], 2 * 5 - 1) << layers;  // 40 frames -> 5 encoder frames
    // The first dimension here is time, whereas in the projected output it is the width of 16.
    EXPECT_EQ(e.final->ne[0], 5) << layers;
    EXPECT_EQ(e.output->ne[0], 16) << layers;
  }
}

}  // namespace
}  // namespace canary_qwen_test
