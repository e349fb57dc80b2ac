/*
 * Checks the convolution module's graph against a plain-loop reference. In the numeric tests a Rig
 * holds the graph and a LayerFixture supplies weights; pads, masks and cache have to be set on
 * both the engine's config and the fixture's conv reference, or the two sides compute different
 * things. The graph is then built, computed and read back, in that order. One test compares the
 * engine with itself instead, as two cached chunks against a single pass. The last two feed in bad
 * arguments and expect a null tensor with an error in the log.
 */
#include "speech-engine/blocks/conformer/encoder_blocks.h"

#include "speech-engine/blocks/conformer/tests/layer_fixture.h"
#include "speech-engine/core/testing/engine_test_support.h"

#include <gtest/gtest.h>

namespace transcribe::conformer_test {
namespace {

// Frame f of utterance n is 1 when f < lengths[n], otherwise 0. With t = 7 and lengths {7, 4}, the
// second utterance has ones in frames 0 to 3 and zeros in 4 to 6. A length above t is cut to t,
// and a length of 0 leaves the utterance fully masked.
Host binary_mask(const std::vector<int>& lengths, std::int64_t t) {
  Host m = Host::zeros({t, 1, static_cast<std::int64_t>(lengths.size()), 1});
  for (std::size_t n = 0; n < lengths.size(); ++n)
    for (std::int64_t f = 0; f < std::min<std::int64_t>(lengths[n], t); ++f)
      m.at(f, 0, static_cast<std::int64_t>(n)) = 1.0f;
  return m;
}

TEST(ConvModule, EveryPathMatchesTheLoopReference) {
  struct Case {
    const char* name;
    std::int64_t n;
    bool direct_pw, direct_dw, layer_norm;
    std::vector<int> lengths;  // conv pad mask when not empty
    int pad_left, pad_right;   // -1: symmetric default
    std::int64_t kernel;
    // Rows that stop before this field keep their biases, so only the two "no biases" rows spell
    // it out.
    bool biases = true;
  };
  const Case cases[] = {
      {"im2col pointwise and depthwise", 1, false, false, false, {}, -1, -1, 3},
      {"direct pointwise", 1, true, false, false, {}, -1, -1, 3},
      {"direct depthwise", 1, false, true, false, {}, -1, -1, 3},
      {"both direct", 1, true, true, false, {}, -1, -1, 5},
      {"layer norm", 1, false, false, true, {}, -1, -1, 3},
      // A batch takes the direct forms even when the switches ask for im2col.
      {"batch with im2col switches", 2, false, false, false, {}, -1, -1, 3},
      {"batch with pad mask", 2, true, true, true, {7, 4}, -1, -1, 3},
      {"causal pads without cache", 1, false, false, false, {}, 2, 0, 3},
      {"causal pads, batch", 2, true, false, false, {7, 5}, 4, 0, 5},
      // An even kernel pads one frame more on the right; batch norm without any bias.
      {"even kernel, no biases", 1, true, true, false, {}, 1, 2, 4, false},
      {"even kernel, masked batch, no biases", 2, true, true, false, {7, 4}, 1, 2, 4, false},
      {"even kernel, im2col", 1, false, false, false, {}, 1, 2, 4},
  };
  const std::int64_t d = 8, t = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rig and fixture are rebuilt for each case because the steps below change pads, biases and
    // mask in place; a shared fixture would carry one case's changes into the next.
    Rig rig;
    LayerFixture f(rig, {d, 2, 16, c.kernel}, 40, c.layer_norm);
    conformer::EncoderConfig cfg = f.config();
    cfg.direct_pointwise = c.direct_pw;
    cfg.direct_depthwise = c.direct_dw;
    cfg.conv_pad_left = c.pad_left;
    cfg.conv_pad_right = c.pad_right;
    // With -1 both sides keep their defaults. Explicit pads must add up to kernel - 1 to keep the
    // frame count: 1 + 2 for kernel 4, 4 + 0 for kernel 5.
    if (c.pad_left >= 0) {
      f.conv.left = c.pad_left;
      f.conv.right = c.pad_right;
    }
    if (!c.biases) {
      // A missing bias is a null pointer for the engine but an empty vector for the reference, so
      // both forms have to be cleared together.
      f.weights.conv_pw1_bias = f.weights.conv_dw_bias = f.weights.conv_pw2_bias = nullptr;
      f.conv.pw1_b.clear();
      f.conv.dw_b.clear();
      f.conv.pw2_b.clear();
    }
    if (!c.lengths.empty()) {
      // The engine's leaf is filled from the reference's own mask values, so the two sides cannot
      // disagree about which frames are padding.
      f.conv.pad_mask = binary_mask(c.lengths, t);
      cfg.conv_pad_mask = rig.leaf({t, 1, c.n}, f.conv.pad_mask->v);
    }
    const Host x({d, t, c.n, 1}, random_values(static_cast<std::size_t>(d * t * c.n), 41));
    ggml_tensor* out = conformer::conv_module(rig.ctx(), rig.leaf({d, t, c.n}, x.v), f.weights, cfg);
    // Fatal on purpose: the size checks below dereference out.
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(rig.compute({out}));
    EXPECT_EQ(out->ne[0], d);
    EXPECT_EQ(out->ne[1], t);
    EXPECT_EQ(out->ne[2], c.n);
    EXPECT_LE(worst_error(rig.read(out), conv_module(f.conv, x).v, 1e-4, 1e-4), 1.0);
  }
}

// Kernel 9 needs 8 frames of left context, more than the 5 frames in the chunk. The next cache
// therefore cannot come from the new chunk alone and has to keep part of the old one.
TEST(ConvModule, KernelNineWithCausalPadsTakesItsLeftContextFromTheCache) {
  const std::int64_t d = 8, t = 5, left = 8;
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "im2col");
    Rig rig;
    LayerFixture f(rig, {d, 2, 16, 9}, 50);
    conformer::EncoderConfig cfg = f.config();
    cfg.direct_pointwise = direct;
    cfg.direct_depthwise = direct;
    cfg.conv_pad_left = 8;
    cfg.conv_pad_right = 0;
    f.conv.left = 8;
    f.conv.right = 0;
    // Random context, not zeros, so a module that ignored its cache and padded with zeros would
    // miss the reference.
    f.conv.cache = Host({left, d, 1, 1}, random_values(static_cast<std::size_t>(left * d), 51));
    cfg.conv_cache = rig.leaf({left, d, 1}, f.conv.cache->v);
    // Starts as zeros, so the values read back further down must have been written by the graph.
    cfg.conv_cache_out = rig.leaf({left, d, 1}, std::vector<float>(static_cast<std::size_t>(left * d), 0.0f));
    // Only out is passed to compute, yet conv_cache_out is read afterwards; the cache write has to
    // enter the graph through this pointer.
    cfg.graph = rig.graph();
    const Host x({d, t, 1, 1}, random_values(static_cast<std::size_t>(d * t), 52));
    ggml_tensor* out = conformer::conv_module(rig.ctx(), rig.leaf({d, t}, x.v), f.weights, cfg);
    ASSERT_TRUE(rig.compute({out}));
    Host padded;
    const Host expected = conv_module(f.conv, x, &padded);
    EXPECT_LE(worst_error(rig.read(out), expected.v, 1e-4, 1e-4), 1.0);
    // The next cache is the last 8 frames of cache + gated chunk: 3 old frames, 5 new ones.
    const Host tail = [&] {
      Host h = Host::zeros({left, d, 1, 1});
      // The padded input is 8 + 5 = 13 frames long, so the copy starts at frame 13 - 8 = 5: frames
      // 5 to 7 are old cache and 8 to 12 are new.
      for (std::int64_t ch = 0; ch < d; ++ch)
        for (std::int64_t i = 0; i < left; ++i) h.at(i, ch) = padded.at(padded.ne[0] - left + i, ch);
      return h;
    }();
    const std::vector<float> written = rig.read(cfg.conv_cache_out);
    EXPECT_LE(worst_error(written, tail.v, 1e-5, 1e-5), 1.0);
    // The three kept frames are moved, not calculated, so they must match bit for bit: old frame 5
    // + i lands at i. Frames run fastest in memory, hence ch * left + i.
    for (std::int64_t ch = 0; ch < d; ++ch)
      for (std::int64_t i = 0; i < 3; ++i)
        EXPECT_EQ(written[static_cast<std::size_t>(ch * left + i)], f.conv.cache->at(5 + i, ch)) << ch << "," << i;
  }
}

// Ten frames in one pass must equal 6 frames followed by 4, where the second chunk sees the end of
// the first only through the cache.
TEST(ConvModule, TwoChunksWithTheCacheEqualOneWholePass) {
  const std::int64_t d = 8, t = 10, first = 6, left = 2;
  const Host x({d, t, 1, 1}, random_values(static_cast<std::size_t>(d * t), 61));
  auto causal = [](LayerFixture& f) {
    conformer::EncoderConfig cfg = f.config();
    cfg.conv_pad_left = 2;
    cfg.conv_pad_right = 0;
    return cfg;
  };
  std::vector<float> whole;
  {
    Rig rig;
    // The same arguments are used for the fixture in both halves of the test; the comparison
    // depends on them yielding the same weights.
    LayerFixture f(rig, {}, 60);
    ggml_tensor* out = conformer::conv_module(rig.ctx(), rig.leaf({d, t}, x.v), f.weights, causal(f));
    ASSERT_TRUE(rig.compute({out}));
    whole = rig.read(out);
  }
  // The first chunk has no past, so its cache is zeros, standing in for the zero padding in front
  // of the whole pass.
  std::vector<float> cache(static_cast<std::size_t>(left * d), 0.0f);
  std::vector<float> streamed;
  for (const auto& [start, count] : {std::pair<std::int64_t, std::int64_t>{0, first}, {first, t - first}}) {
    Rig rig;
    LayerFixture f(rig, {}, 60);
    conformer::EncoderConfig cfg = causal(f);
    cfg.conv_cache = rig.leaf({left, d, 1}, cache);
    cfg.conv_cache_out = rig.leaf({left, d, 1}, cache);
    cfg.graph = rig.graph();
    ggml_tensor* out =
        conformer::conv_module(rig.ctx(), rig.leaf({d, count}, frames(x, start, count).v), f.weights, cfg);
    ASSERT_TRUE(rig.compute({out}));
    const std::vector<float> part = rig.read(out);
    // Each frame's d values lie together, so appending the second part continues the first in time
    // order.
    streamed.insert(streamed.end(), part.begin(), part.end());
    // Carried into the next iteration's conv_cache; it has to be read here, while this iteration's
    // rig still exists.
    cache = rig.read(cfg.conv_cache_out);
  }
  EXPECT_LE(worst_error(streamed, whole, 1e-5, 1e-5), 1.0);
}

// Each case breaks one thing in an otherwise valid setup, so the single log line must name exactly
// that problem.
TEST(ConvModule, RefusedArgumentsGiveOneErrorLineAndNoTensor) {
  struct Case {
    const char* name;
    void (*spoil)(conformer::LayerWeights&, conformer::EncoderConfig&);
    const char* message;
  };
  const Case cases[] = {
      {"kernel differs from weight", [](conformer::LayerWeights&, conformer::EncoderConfig& c) { c.conv_kernel = 5; },
       "conformer conv_module: conv kernel 5 differs from the depthwise weight's width 3"},
      {"pads do not fit the kernel",
       [](conformer::LayerWeights&, conformer::EncoderConfig& c) {
         // Kernel 3 has room for 2 pad frames in total, and 2 + 1 = 3 is one too many.
         c.conv_pad_left = 2;
         c.conv_pad_right = 1;
       },
       "conformer conv_module: conv pads 2 + 1 do not fit kernel 3"},
      {"missing depthwise weight",
       [](conformer::LayerWeights& w, conformer::EncoderConfig&) { w.conv_dw_weight = nullptr; },
       "conformer conv_module: missing weight slot 23 (conv.depthwise.weight)"},
      {"layer norm asked, none given",
       [](conformer::LayerWeights&, conformer::EncoderConfig& c) { c.conv_norm_kind = conformer::kConvNormLayerNorm; },
       "conformer conv_module: missing weight slot 29 (conv layer-norm weight)"},
      {"width differs from d_model", [](conformer::LayerWeights&, conformer::EncoderConfig& c) { c.d_model = 4; },
       "conformer conv_module: input width 8 differs from d_model 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transcribe::testing::LogCapture log;
    Rig rig;
    LayerFixture f(rig, {}, 1);
    conformer::EncoderConfig cfg = f.config();
    // A copy, so a case can null a weight pointer without touching the fixture's own set.
    conformer::LayerWeights w = f.weights;
    c.spoil(w, cfg);
    EXPECT_EQ(conformer::conv_module(rig.ctx(), rig.leaf({8, 4}, random_values(32, 1)), w, cfg), nullptr);
    // Fatal, because the checks below index the first line.
    ASSERT_EQ(log.lines().size(), 1u) << log.joined();
    EXPECT_EQ(log.lines()[0].level, TRANSCRIBE_LOG_ERROR);
    EXPECT_EQ(log.lines()[0].text, c.message);
  }
}

TEST(ConvModule, CacheOfTheWrongShapeIsRefused) {
  transcribe::testing::LogCapture log;
  Rig rig;
  LayerFixture f(rig, {}, 1);
  conformer::EncoderConfig cfg = f.config();
  cfg.conv_pad_left = 2;
  cfg.conv_pad_right = 0;
  // Three cached frames against a left pad of 2; the 8 channels are right, so the frame count
  // alone causes the refusal.
  cfg.conv_cache = rig.leaf({3, 8, 1}, std::vector<float>(24, 0.0f));
  EXPECT_EQ(conformer::conv_module(rig.ctx(), rig.leaf({8, 4}, random_values(32, 1)), f.weights, cfg), nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "conformer conv_module: conv cache is not [2, 8, 1]")) << log.joined();
}

}  // namespace
}  // namespace transcribe::conformer_test
