// The encoder and decoder graphs against the plain-loop definitions: stem taps and encoder
// output, decoder logits by prefill and by steps, the fixed-shape step graph, head padding,
// weight types and thread counts.
#include "speech-engine/families/moonshine/tests/moonshine_fixture.h"
#include "speech-engine/families/moonshine/tests/moonshine_reference.h"

#include "speech-engine/blocks/moonshine/graph_context.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/families/moonshine/moonshine_graphs.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>

namespace moonshine_test {
namespace {

using test_moonshine::Geometry;
using test_moonshine::make_tiny_moonshine;
using test_moonshine::TinyMoonshine;
using test_moonshine::Vocab;
using transcribe::moonshine::KvCache;
using transcribe::moonshine::MoonshineModel;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

// Builds one graph in a fresh context, allocates it on the model's back ends and computes it.
class GraphRunner {
 public:
  // The backend list is copied because the scheduler takes a pointer to non-const; it keeps its
  // own copy of the handles, so the local vector may go. The null means default buffer types. The
  // runner uses the model's back ends, so the model must outlive it.
  explicit GraphRunner(const MoonshineModel& m) {
    std::vector<ggml_backend_t> backends = m.backends.backends;
    sched_ = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 16384, false, true);
  }
  ~GraphRunner() {
    ggml_backend_sched_free(sched_);
    if (ctx_ != nullptr) ggml_free(ctx_);
  }
  ggml_context* fresh_context() {
    // Frees the previous graph along with its tensors, so results must be read before the next
    // graph is built.
    if (ctx_ != nullptr) ggml_free(ctx_);
    // The last field is no_alloc: the 16 MiB hold only tensor and graph descriptions, and the
    // scheduler allocates the data.
    ctx_ = ggml_init(ggml_init_params{16u << 20, nullptr, true});
    return ctx_;
  }
  // Allocates, lets `feed` set the inputs, computes with `threads`.
  bool compute(ggml_cgraph* graph, const std::function<void()>& feed, int threads = 1) {
    // Drops the previous allocation, which the scheduler needs before it can allocate again. For a
    // graph that is computed repeatedly this means that its inputs must be fed on each call.
    ggml_backend_sched_reset(sched_);
    if (!ggml_backend_sched_alloc_graph(sched_, graph)) return false;
    // Inputs have no memory until the allocation above, so they cannot be set any earlier.
    feed();
    transcribe::transcribe_set_n_threads(sched_, threads);
    return ggml_backend_sched_graph_compute(sched_, graph) == GGML_STATUS_SUCCESS;
  }

 private:
  ggml_backend_sched_t sched_ = nullptr;
  ggml_context* ctx_ = nullptr;
};

// Copies a tensor to host memory. It must be F32 and contiguous, since the byte count is elements
// times sizeof(float).
std::vector<float> read(const ggml_tensor* t) {
  std::vector<float> v(static_cast<std::size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

// Host copies of the stem taps and the encoder output, which stay valid when the runner starts its
// next graph.
struct EncoderOut {
  std::vector<float> conv1, groupnorm, conv2, conv3, final;
  int pad_nodes = 0;
};

EncoderOut run_encoder(GraphRunner& runner, const MoonshineModel& m, const std::vector<float>& audio, bool flash,
                       int threads = 1) {
  EncoderOut out;
  auto g = transcribe::moonshine::build_encoder_graph(runner.fresh_context(), m.weights, m.hparams,
                                                      static_cast<std::int32_t>(audio.size()), flash);
  EXPECT_NE(g.graph, nullptr);
  if (g.graph == nullptr) return out;
  // The taps are intermediate results whose memory the allocator could reuse for later nodes.
  // Marking them as outputs keeps their values, and it has to happen before the allocation in
  // compute.
  for (ggml_tensor* tap : {g.tap_conv1, g.tap_groupnorm, g.tap_conv2, g.tap_conv3}) ggml_set_output(tap);
  // Counting pad operations shows whether head padding really took place, which the output values
  // alone would not tell.
  for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) {
    if (ggml_graph_node(g.graph, i)->op == GGML_OP_PAD) ++out.pad_nodes;
  }
  std::vector<std::int32_t> positions(static_cast<std::size_t>(g.T_enc));
  // Encoder positions are simply 0 to T_enc - 1.
  std::iota(positions.begin(), positions.end(), 0);
  EXPECT_TRUE(runner.compute(
      g.graph,
      [&] {
        ggml_backend_tensor_set(g.audio_in, audio.data(), 0, audio.size() * sizeof(float));
        ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, positions.size() * sizeof(std::int32_t));
      },
      threads));
  out.conv1 = read(g.tap_conv1);
  out.groupnorm = read(g.tap_groupnorm);
  out.conv2 = read(g.tap_conv2);
  out.conv3 = read(g.tap_conv3);
  out.final = read(g.out);
  return out;
}

// One variation of the default geometry, with the attention path, the allowed error and the number
// of pad nodes to expect.
struct EncoderCase {
  const char* name;
  std::function<void(Geometry&)> shape;
  bool flash;
  double tolerance;
  int pad_nodes;  // -1: some
};

// Compares each stage and not just the end, so a failure points to the first part of the encoder
// that departs from the reference.
TEST(MoonshineGraphs, EncoderMatchesThePlainLoopDefinition) {
  // The padding cases rest on heads of width 8: padding to a multiple of 8 adds nothing, while 12
  // adds 4 values and 16 adds 8. Reduced weight types get wider tolerances because rounding the
  // weights moves the results.
  const EncoderCase cases[] = {
      {"flash", [](Geometry&) {}, true, 1e-3, 0},
      {"soft-max", [](Geometry&) {}, false, 1e-3, 0},
      {"whole heads rotated", [](Geometry& g) { g.rotary_factor = 1.0f; }, true, 1e-3, 0},
      {"heads a multiple of the padding", [](Geometry& g) { g.pad_head_to = 8; }, true, 1e-3, 0},
      {"padded heads, flash", [](Geometry& g) { g.pad_head_to = 12; }, true, 1e-3, -1},
      {"padded heads, soft-max", [](Geometry& g) { g.pad_head_to = 16; }, false, 1e-3, -1},
      {"half-precision weights",
       [](Geometry& g) {
         g.matrix_type = GGML_TYPE_F16;
         g.conv_type = GGML_TYPE_F16;
       },
       true, 3e-2, 0},
      {"8-bit weights",
       [](Geometry& g) {
         // Q8_0 stores blocks of 32 values, so each matrix needs a row length that is a multiple
         // of 32. The default width of 16 would not fill one block.
         g.d_model = 32;
         g.enc_ffn = 64;
         g.dec_ffn = 32;
         g.matrix_type = GGML_TYPE_Q8_0;
       },
       true, 5e-2, 0},
  };
  const std::vector<float> audio = test_audio(1200);
  for (const EncoderCase& c : cases) {
    Geometry g;
    c.shape(g);
    const TinyMoonshine model = make_tiny_moonshine(g);
    TempDir dir;
    ModelPtr loaded = load_ok(dir, model);
    ASSERT_TRUE(loaded) << c.name;
    GraphRunner runner(as_moonshine(loaded.get()));
    const EncoderOut out = run_encoder(runner, as_moonshine(loaded.get()), audio, c.flash);
    const EncoderReference ref = reference_encoder(model, audio);
    // The error is measured in units of the tolerance, so 1.0 is the limit.
    EXPECT_LE(worst_error(out.conv1, ref.conv1.v, c.tolerance, c.tolerance), 1.0) << c.name;
    EXPECT_LE(worst_error(out.groupnorm, ref.groupnorm.v, c.tolerance, c.tolerance), 1.0) << c.name;
    EXPECT_LE(worst_error(out.conv2, ref.conv2.v, c.tolerance, c.tolerance), 1.0) << c.name;
    EXPECT_LE(worst_error(out.conv3, ref.conv3.v, c.tolerance, c.tolerance), 1.0) << c.name;
    EXPECT_LE(worst_error(out.final, ref.final.v, c.tolerance, c.tolerance), 1.0) << c.name;
    if (c.pad_nodes < 0) {
      EXPECT_GT(out.pad_nodes, 0) << c.name;
    } else {
      EXPECT_EQ(out.pad_nodes, c.pad_nodes) << c.name;
    }
  }
}

// Demands exact equality and no tolerance: splitting the work among threads must not change a
// single value.
TEST(MoonshineGraphs, OneAndFourThreadsGiveTheSameEncoderOutput) {
  TempDir dir;
  ModelPtr loaded = load_ok(dir, make_tiny_moonshine(Geometry{}));
  ASSERT_TRUE(loaded);
  GraphRunner runner(as_moonshine(loaded.get()));
  const std::vector<float> audio = test_audio(3000);
  // The result is a host copy, so it survives the second run, which frees the first graph.
  const std::vector<float> one = run_encoder(runner, as_moonshine(loaded.get()), audio, true, 1).final;
  const std::vector<float> four = run_encoder(runner, as_moonshine(loaded.get()), audio, true, 4).final;
  EXPECT_EQ(one, four);
}

TEST(MoonshineGraphs, StemLengthsAndShortInput) {
  transcribe::moonshine::MoonshineHParams h;
  h.conv_stem_kernel_sizes = {3, 3, 3};
  h.conv_stem_strides = {2, 2, 2};
  struct Case {
    std::int32_t samples;
    std::int32_t frames;
  };
  // Each stage gives (n - 3) / 2 + 1 frames, rounded down, and none below 3. So 16 goes to 7, 3,
  // 1; 17 to 8, 3, 1; 24 to 11, 5, 2; and 10 to 4, 1, where the last kernel no longer fits.
  for (const Case& c : {Case{16, 1}, Case{10, 0}, Case{2, 0}, Case{17, 1}, Case{24, 2}}) {
    EXPECT_EQ(transcribe::moonshine::encoder_frames(h, c.samples), c.frames) << c.samples;
  }
  TempDir dir;
  ModelPtr loaded = load_ok(dir, make_tiny_moonshine(Geometry{}));
  ASSERT_TRUE(loaded);
  const MoonshineModel& m = as_moonshine(loaded.get());
  // These graphs are only built and not computed, so a context for descriptions is enough.
  ggml_context* ctx = ggml_init(ggml_init_params{8u << 20, nullptr, true});
  LogCapture log;
  // Kernels 7, 3, 3 with strides 3, 2, 2: 18 samples give 4, then 1 frame, too few for the last kernel.
  EXPECT_EQ(transcribe::moonshine::build_encoder_graph(ctx, m.weights, m.hparams, 18, true).graph, nullptr);
  EXPECT_TRUE(log.has(3, "moonshine encoder: input too short (n_samples=18 produces T_enc<=0)")) << log.joined();
  // Zero samples are refused as an invalid argument, with another message than audio that is
  // merely too short.
  EXPECT_EQ(transcribe::moonshine::build_encoder_graph(ctx, m.weights, m.hparams, 0, true).graph, nullptr);
  EXPECT_EQ(log.count_containing("moonshine encoder: invalid arg"), 1);
  // 31 samples give 9, then 4, then 1 frame, so the builder accepts them.
  EXPECT_NE(transcribe::moonshine::build_encoder_graph(ctx, m.weights, m.hparams, 31, true).graph, nullptr);
  ggml_free(ctx);
}

// Fills the cross cache from the encoder output [D, T].
void fill_cross(GraphRunner& runner, const MoonshineModel& m, const KvCache& cache, const std::vector<float>& enc,
                std::int32_t T) {
  // The keys and values end up in the cache's tensors and not in the runner's context, so they
  // outlast this graph and serve the decoder graphs that follow.
  auto g = transcribe::moonshine::build_cross_kv_graph(runner.fresh_context(), m.weights, m.hparams, cache, T);
  ASSERT_NE(g.graph, nullptr);
  // A failed ASSERT leaves only this function, not the test that called it.
  ASSERT_TRUE(runner.compute(
      g.graph, [&] { ggml_backend_tensor_set(g.encoder_out, enc.data(), 0, enc.size() * sizeof(float)); }));
}

// Raw logits [V, n] of n tokens fed at n_past.
std::vector<float> decoder_logits(GraphRunner& runner, const MoonshineModel& m, const KvCache& cache,
                                  const std::vector<std::int32_t>& tokens, std::int32_t n_past, std::int32_t T,
                                  bool flash) {
  const std::int32_t n = static_cast<std::int32_t>(tokens.size());
  auto g = transcribe::moonshine::build_decoder_kv_graph(runner.fresh_context(), m.weights, m.hparams, cache, n, n_past,
                                                         T, true, flash);
  EXPECT_NE(g.graph, nullptr);
  if (g.graph == nullptr) return {};
  // A single token may look at all cached positions and at itself, so its graph has no mask input.
  EXPECT_EQ(g.causal_mask == nullptr, n == 1);
  std::vector<std::int32_t> positions(tokens.size());
  std::iota(positions.begin(), positions.end(), n_past);
  // The mask has one row of n_kv entries per new token. With n_past = 2 and n = 3, n_kv is 5, and
  // the rows open columns 0 to 2, 0 to 3 and 0 to 4. The large negative value closes the rest.
  const std::int64_t n_kv = n_past + n;
  std::vector<float> mask(static_cast<std::size_t>(n_kv * n), -1e9f);
  for (std::int64_t j = 0; j < n; ++j)
    for (std::int64_t k = 0; k <= n_past + j; ++k) mask[static_cast<std::size_t>(j * n_kv + k)] = 0.0f;
  EXPECT_TRUE(runner.compute(g.graph, [&] {
    ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, tokens.size() * sizeof(std::int32_t));
    ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, positions.size() * sizeof(std::int32_t));
    if (g.causal_mask != nullptr) ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
  }));
  return read(g.logits);
}

// Cuts out the logits of token j. They lie one token after another, so with V rows token 2 covers
// 2 * V up to 3 * V.
std::vector<float> column(const std::vector<float>& values, std::int64_t rows, std::int64_t j) {
  return std::vector<float>(values.begin() + rows * j, values.begin() + rows * (j + 1));
}

TEST(MoonshineGraphs, DecoderPrefillAndStepsMatchThePlainLoopDefinition) {
  Geometry g;
  // Heads of 8 are padded to 12, so the cached decoder is tested with padding as well.
  g.pad_head_to = 12;
  const TinyMoonshine model = make_tiny_moonshine(g);
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  const MoonshineModel& m = as_moonshine(loaded.get());
  GraphRunner runner(m);
  const std::vector<float> audio = test_audio(1500);
  const EncoderReference enc = reference_encoder(model, audio);
  const std::int32_t T = static_cast<std::int32_t>(enc.final.ne[1]);
  // The expected logits are for exactly this sequence, so the tests below feed these tokens and
  // not the decoder's own predictions. An error at one position then does not change the input of
  // the next.
  const std::vector<std::int32_t> tokens{Vocab::start, Vocab::he, 11, Vocab::world, 9};
  const Host expected = reference_decoder(model, enc.final, tokens);
  const std::int64_t V = g.vocab_size;

  for (const bool flash : {true, false}) {
    KvCache cache;
    // A new cache for each attention path, so the second pass cannot succeed on what the first one
    // stored. It has 8 positions for the 5 tokens.
    ASSERT_TRUE(transcribe::moonshine::kv_init(cache, m.primary_backend, 8, T, g.d_model, g.dec_layers, GGML_TYPE_F32));
    // Must come before any decoder graph, because cross attention reads the encoder's keys and
    // values from the cache.
    fill_cross(runner, m, cache, enc.final.v, T);
    // The whole sequence at once, then the same positions again one token at a time, and as a
    // prefill of two followed by single steps: every form sees the same cache contents.
    const std::vector<float> prefill = decoder_logits(runner, m, cache, tokens, 0, T, flash);
    EXPECT_LE(worst_error(prefill, expected.v, 2e-3, 2e-3), 1.0) << "flash " << flash;
    // Step p runs with n_past = p and so sees only positions 0 to p. What the prefill left in
    // later positions lies outside its window.
    for (std::int32_t p = 0; p < static_cast<std::int32_t>(tokens.size()); ++p) {
      const std::vector<float> step =
          decoder_logits(runner, m, cache, {tokens[static_cast<std::size_t>(p)]}, p, T, flash);
      EXPECT_LE(worst_error(step, column(expected.v, V, p), 2e-3, 2e-3), 1.0) << "flash " << flash << " step " << p;
    }
    const std::vector<float> head = decoder_logits(runner, m, cache, {tokens[0], tokens[1]}, 0, T, flash);
    // The last three tokens go in together at n_past = 2, which tests a causal mask that also
    // covers cached positions. The result is compared with the reference from 2 * V on.
    const std::vector<float> tail = decoder_logits(runner, m, cache, {tokens[2], tokens[3], tokens[4]}, 2, T, flash);
    EXPECT_LE(worst_error(tail, std::vector<float>(expected.v.begin() + 2 * V, expected.v.end()), 2e-3, 2e-3), 1.0);
    EXPECT_EQ(head.size(), static_cast<std::size_t>(2 * V));
  }
}

// The graph is built once with the full window and computed for each token; only its inputs
// change. The position, the cache row and the mask do the work that n_past and a growing window do
// in the other decoder graph.
TEST(MoonshineGraphs, FixedShapeStepGraphPredictsTheReferenceTokens) {
  const TinyMoonshine model = make_tiny_moonshine(Geometry{});
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  const MoonshineModel& m = as_moonshine(loaded.get());
  GraphRunner runner(m);
  const EncoderReference enc = reference_encoder(model, test_audio(1500));
  const std::int32_t T = static_cast<std::int32_t>(enc.final.ne[1]);
  const std::vector<std::int32_t> tokens{Vocab::start, Vocab::he, 11, Vocab::world};
  const Host expected = reference_decoder(model, enc.final, tokens);
  constexpr std::int32_t kWindow = 8;
  for (const bool flash : {true, false}) {
    KvCache cache;
    // The 16 and 2 are the width and the decoder layer count of the default geometry and have to
    // change with it.
    ASSERT_TRUE(transcribe::moonshine::kv_init(cache, m.primary_backend, kWindow, T, 16, 2, GGML_TYPE_F16));
    fill_cross(runner, m, cache, enc.final.v, T);
    auto g =
        transcribe::moonshine::build_step_graph(runner.fresh_context(), m.weights, m.hparams, cache, kWindow, T, flash);
    ASSERT_NE(g.graph, nullptr);
    // All 8 slots start closed with minus infinity, in half precision as the mask input expects.
    // The mask is kept between steps and each one opens its own slot, so at p = 2 slots 0 to 2 are
    // visible and the unwritten ones stay hidden.
    std::vector<ggml_fp16_t> mask(kWindow, ggml_fp32_to_fp16(-INFINITY));
    for (std::int32_t p = 0; p < static_cast<std::int32_t>(tokens.size()); ++p) {
      mask[static_cast<std::size_t>(p)] = ggml_fp32_to_fp16(0.0f);
      // The cache row is a 64-bit index while the position is 32-bit, hence the separate variable.
      const std::int64_t row = p;
      ASSERT_TRUE(runner.compute(g.graph, [&] {
        ggml_backend_tensor_set(g.token_ids, &tokens[static_cast<std::size_t>(p)], 0, sizeof(std::int32_t));
        ggml_backend_tensor_set(g.pos_ids, &p, 0, sizeof(std::int32_t));
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(std::int64_t));
        ggml_backend_tensor_set(g.self_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
      }));
      // Not a possible token id, so a result that was not written cannot pass for a prediction.
      std::int32_t predicted = -1;
      ggml_backend_tensor_get(g.argmax, &predicted, 0, sizeof(std::int32_t));
      EXPECT_EQ(predicted, reference_argmax(expected, p)) << "flash " << flash << " position " << p;
    }
  }
}

TEST(MoonshineGraphs, BuildersRefuseWindowsBeyondTheCache) {
  TempDir dir;
  ModelPtr loaded = load_ok(dir, make_tiny_moonshine(Geometry{}));
  ASSERT_TRUE(loaded);
  const MoonshineModel& m = as_moonshine(loaded.get());
  KvCache cache;
  // Room for 4 decoder positions and 3 encoder frames, small enough that the windows below exceed
  // it by one.
  ASSERT_TRUE(transcribe::moonshine::kv_init(cache, m.primary_backend, 4, 3, 16, 2, GGML_TYPE_F32));
  ggml_context* ctx = ggml_init(ggml_init_params{8u << 20, nullptr, true});
  LogCapture log;
  EXPECT_EQ(transcribe::moonshine::build_step_graph(ctx, m.weights, m.hparams, cache, 5, 3, true).graph, nullptr);
  EXPECT_TRUE(log.has(3, "moonshine step: max_n_kv=5 exceeds kv_cache.n_ctx=4")) << log.joined();
  // Three tokens after two cached ones need 5 positions, one more than the cache has.
  EXPECT_EQ(transcribe::moonshine::build_decoder_kv_graph(ctx, m.weights, m.hparams, cache, 3, 2, 3, true, true).graph,
            nullptr);
  EXPECT_TRUE(log.has(3, "moonshine decoder_kv: n_kv=5 exceeds n_ctx=4")) << log.joined();
  // The window of 4 fits here, so what is refused is the missing flash path and not the size.
  EXPECT_EQ(transcribe::moonshine::build_step_graph_batched(ctx, m.weights, m.hparams, cache, 4, 3, 1, false).graph,
            nullptr);
  EXPECT_TRUE(log.has(3, "moonshine step(batched): requires flash path"));
  // Zero encoder frames leave nothing to store in the cross cache.
  EXPECT_EQ(transcribe::moonshine::build_cross_kv_graph(ctx, m.weights, m.hparams, cache, 0).graph, nullptr);
  EXPECT_EQ(log.count_containing("moonshine cross_kv: invalid arg"), 1);
  ggml_free(ctx);
}

}  // namespace
}  // namespace moonshine_test
