/*
 * Builds small conformer blocks, runs them and compares the output either with a loop-written
 * reference or with another run of the same block on differently arranged input. A Rig holds the
 * graph and its input leaves, and a LayerFixture supplies the weights from a seed, so runs that
 * must agree use the same seed. Inputs are seeded random values, the positional table included,
 * since the block only projects it. The remaining tests cover refused arguments, the copying of
 * family weights and a block on a fake device.
 */
#include "speech-engine/blocks/conformer/encoder_blocks.h"

#include "speech-engine/blocks/conformer/conv_switches.h"
#include "speech-engine/blocks/conformer/tests/layer_fixture.h"
#include "speech-engine/core/testing/engine_test_support.h"

#include "ggml-compat/fake-devices/fake_devices.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace transcribe::conformer_test {
namespace {

// Added to a score before the soft-max, it gives that key a weight of exactly 0.
constexpr float kBlockNegInf = -std::numeric_limits<float>::infinity();
// The width must match the fixture's d_model. The expected messages below spell out 8, and literal
// counts such as 16, 24 and 40 values are multiples of it.
constexpr std::int64_t kD = 8;

// Unused dimensions must be given as 1, because the number of values is the product of all four.
Host random_host(std::array<std::int64_t, 4> ne, std::uint32_t seed) {
  return Host(ne, random_values(static_cast<std::size_t>(ne[0] * ne[1] * ne[2] * ne[3]), seed));
}

TEST(ConformerBlock, MatchesTheLoopReference) {
  struct Case {
    const char* name;
    bool flash;
    bool conv_layer_norm;
    std::int64_t n;
    ggml_type matrices;
    // The flash cases get a looser bound because rel_pos_mhsa casts the scaled position scores to
    // F16 to pass them as the mask.
    double tolerance;
  };
  const Case cases[] = {
      {"soft-max, batch norm", false, false, 1, GGML_TYPE_F32, 2e-4},
      {"flash, batch norm", true, false, 1, GGML_TYPE_F32, 5e-3},
      {"soft-max, layer norm, batch", false, true, 2, GGML_TYPE_F32, 2e-4},
      {"flash, layer norm, batch", true, true, 2, GGML_TYPE_F32, 5e-3},
      // F16 matrices take F16 activations in the products.
      {"soft-max, F16 matrices", false, false, 1, GGML_TYPE_F16, 2e-2},
  };
  // Six frames need 2 x 6 - 1 = 11 position rows, one for each offset from 5 to -5.
  const std::int64_t t = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    LayerFixture f(rig, {}, 70, c.conv_layer_norm, c.matrices);
    conformer::EncoderConfig cfg = f.config();
    cfg.flash = c.flash;
    // Set for every case, so that the cases differ only in the fields of the table.
    cfg.direct_pointwise = 1;
    const Host x = random_host({kD, t, c.n, 1}, 71);
    const Host pos = random_host({kD, 2 * t - 1, 1, 1}, 72);
    ggml_tensor* out = conformer::block(rig.ctx(), rig.leaf({kD, t, c.n}, x.v), rig.leaf({kD, 2 * t - 1}, pos.v),
                                        f.weights, cfg, nullptr);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(rig.compute({out}));
    EXPECT_LE(worst_error(rig.read(out), block_reference(f, x, pos).v, c.tolerance, c.tolerance), 1.0);
  }
}

TEST(ConformerBlock, TapsSeeEveryStageInOrder) {
  struct Seen {
    std::vector<std::string> names;
    std::vector<ggml_tensor*> tensors;
  } seen;
  conformer::Taps taps;
  taps.user = &seen;
  // The callback reaches its state through the user pointer alone, so `seen` must outlive the call
  // to block.
  taps.callback = [](void* user, const char* name, ggml_tensor* t) {
    auto* s = static_cast<Seen*>(user);
    s->names.emplace_back(name);
    s->tensors.push_back(t);
  };
  Rig rig;
  LayerFixture f(rig, {}, 80);
  const Host x = random_host({kD, 4, 1, 1}, 81);
  const Host pos = random_host({kD, 7, 1, 1}, 82);
  ggml_tensor* out =
      conformer::block(rig.ctx(), rig.leaf({kD, 4}, x.v), rig.leaf({kD, 7}, pos.v), f.weights, f.config(), &taps);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(seen.names, (std::vector<std::string>{"after_ff1", "after_attn", "after_conv", "after_ff2", "out"}));
  ASSERT_EQ(seen.tensors.size(), 5u);
  // The last tap must be the returned tensor itself, not a copy of it.
  EXPECT_EQ(seen.tensors.back(), out);
  // The first tap is an inner node of the graph; it is requested next to the output so that its
  // values can be read after the run.
  ASSERT_TRUE(rig.compute({out, seen.tensors[0]}));
  EXPECT_LE(worst_error(rig.read(seen.tensors[0]), ffn_half_step(x, f.ff1).v, 1e-4, 1e-4), 1.0);
}

// Utterances of 7 and 5 frames padded to 7: every real frame comes out as in a run of its own.
TEST(ConformerBlock, PaddedBatchAgreesWithSingleRuns) {
  const std::int64_t t = 7;
  const std::vector<int> lengths = {7, 5};
  // Frames 5 and 6 of the second utterance hold random values instead of zeros, so a leak from the
  // padding would change the real frames.
  const Host x = random_host({kD, t, 2, 1}, 91);
  const Host pos = random_host({kD, 2 * t - 1, 1, 1}, 92);
  for (const bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "flash" : "soft-max");
    std::vector<float> batched;
    {
      Rig rig;
      LayerFixture f(rig, {}, 90);
      conformer::EncoderConfig cfg = f.config();
      cfg.flash = flash;
      std::vector<float> key_mask(static_cast<std::size_t>(t * 2), 0.0f);
      std::vector<float> frame_mask(static_cast<std::size_t>(t * 2), 1.0f);
      // The second utterance starts at entry 7, so its padding frames 5 and 6 are entries 12 and
      // 13 of both masks.
      for (std::int64_t j = lengths[1]; j < t; ++j) {
        key_mask[static_cast<std::size_t>(t + j)] = kBlockNegInf;
        frame_mask[static_cast<std::size_t>(t + j)] = 0.0f;
      }
      // The shape [T, 1, 1, N] broadcasts over queries and heads, so a padded frame is hidden as a
      // key from each query of its own utterance only.
      cfg.mask_b = rig.leaf({t, 1, 1, 2}, key_mask);
      // The key mask acts on the attention scores only; the convolution mixes neighbouring frames
      // too and therefore needs a mask of its own.
      cfg.conv_pad_mask = rig.leaf({t, 1, 2}, frame_mask);
      ggml_tensor* out = conformer::block(rig.ctx(), rig.leaf({kD, t, 2}, x.v), rig.leaf({kD, 2 * t - 1}, pos.v),
                                          f.weights, cfg, nullptr);
      ASSERT_TRUE(rig.compute({out}));
      batched = rig.read(out);
    }
    // For the second utterance, 5 frames need 9 position rows, taken from row 2 of the 13: row 2
    // has offset 6 - 2 = 4, the first offset of a 5-frame run.
    for (std::int64_t u = 0; u < 2; ++u) {
      const std::int64_t len = lengths[static_cast<std::size_t>(u)];
      Host one = Host::zeros({kD, len, 1, 1});
      for (std::int64_t f0 = 0; f0 < len; ++f0)
        for (std::int64_t i = 0; i < kD; ++i) one.at(i, f0) = x.at(i, f0, u);
      // The centre 2 len - 1 positions carry the same relative offsets.
      const Host one_pos = frames(pos, t - len, 2 * len - 1);
      Rig rig;
      // The seed is that of the batched run, so both use the same weights.
      LayerFixture f(rig, {}, 90);
      conformer::EncoderConfig cfg = f.config();
      cfg.flash = flash;
      ggml_tensor* out = conformer::block(rig.ctx(), rig.leaf({kD, len}, one.v), rig.leaf({kD, 2 * len - 1}, one_pos.v),
                                          f.weights, cfg, nullptr);
      ASSERT_TRUE(rig.compute({out}));
      const std::vector<float> single = rig.read(out);
      // Utterance 1 starts at 7 x 8 = 56 and its real frames end at (7 + 5) x 8 = 96. The output
      // at padding frames is not compared.
      const std::vector<float> part(batched.begin() + u * t * kD, batched.begin() + (u * t + len) * kD);
      EXPECT_LE(worst_error(part, single, 5e-3, 5e-3), 1.0) << "utterance " << u;
    }
  }
}

// Six frames in chunks of three, each chunk attending over itself and the L frames before it,
// against one pass whose chunk mask shows each query the same keys.
class StreamingBlock : public ::testing::TestWithParam<bool> {};

// The whole pass is computed first. Then the chunks run in order, each in a graph of its own, and
// the caches one chunk writes are read back and given to the next. The parameter adds key and
// value caches; the input cache is set in both variants.
TEST_P(StreamingBlock, TwoChunksWithCachesEqualOneWholePass) {
  const bool kv_caches = GetParam();
  // A cache as long as the chunk, and one shorter (its next cache is the chunk's tail).
  for (const std::int64_t l : {std::int64_t{3}, std::int64_t{2}}) {
    SCOPED_TRACE("cache of " + std::to_string(l));
    const std::int64_t t = 6, chunk = 3, conv_left = 2;
    const Host x = random_host({kD, t, 1, 1}, 101);
    const Host pos = random_host({kD, 2 * t - 1, 1, 1}, 102);
    // Without right padding no frame looks ahead; otherwise the last frame of a chunk would need
    // the next chunk, and the two ways of running could not agree.
    auto causal = [](const LayerFixture& f) {
      conformer::EncoderConfig cfg = f.config();
      cfg.conv_pad_left = 2;
      cfg.conv_pad_right = 0;
      return cfg;
    };
    std::vector<float> whole;
    {
      Rig rig;
      LayerFixture f(rig, {}, 100);
      conformer::EncoderConfig cfg = causal(f);
      // rel_pos_mhsa adds mask_a only for this kind, which also turns off its limited window.
      cfg.attention_kind = conformer::kAttentionChunked;
      // One row per query, keys fastest. With l = 2, query 4 lies in the chunk of frames 3 to 5
      // and sees keys 1 to 5, so key 0 is masked.
      std::vector<float> mask(static_cast<std::size_t>(t * t), 0.0f);
      for (std::int64_t i = 0; i < t; ++i)
        for (std::int64_t j = 0; j < t; ++j)
          if (j > (i / chunk) * chunk + chunk - 1 || j < (i / chunk) * chunk - l)
            mask[static_cast<std::size_t>(i * t + j)] = kBlockNegInf;
      cfg.mask_a = rig.leaf({t, t}, mask);
      ggml_tensor* out = conformer::block(rig.ctx(), rig.leaf({kD, t}, x.v), rig.leaf({kD, 2 * t - 1}, pos.v),
                                          f.weights, cfg, nullptr);
      ASSERT_TRUE(rig.compute({out}));
      whole = rig.read(out);
    }
    // A chunk's call is rectangular: 3 queries over l + 3 keys need positions of offsets -(l + 2) ... 2.
    const Host chunk_pos = frames(pos, t - chunk - l, chunk + (l + chunk) - 1);
    // All caches start as zeros. In the first chunk the attention caches are masked out, while the
    // convolution cache is not: its zeros stand for the left padding of the whole pass.
    std::vector<float> input_cache(static_cast<std::size_t>(kD * l), 0.0f), k_cache = input_cache,
                                                                            v_cache = input_cache;
    std::vector<float> conv_cache(static_cast<std::size_t>(conv_left * kD), 0.0f);
    std::vector<float> streamed;
    for (std::int64_t c = 0; c < t / chunk; ++c) {
      Rig rig;
      LayerFixture f(rig, {}, 100);
      conformer::EncoderConfig cfg = causal(f);
      // Only `out` is handed to compute, and it does not depend on the cache writes, so they have
      // to enter the graph through this handle.
      cfg.graph = rig.graph();
      cfg.attn_input_cache = rig.leaf({kD, l, 1}, input_cache);
      cfg.attn_input_cache_out = rig.leaf({kD, l, 1}, input_cache);
      if (kv_caches) {
        cfg.k_cache = rig.leaf({kD, l, 1}, k_cache);
        cfg.v_cache = rig.leaf({kD, l, 1}, v_cache);
        cfg.k_cache_out = rig.leaf({kD, l, 1}, k_cache);
        cfg.v_cache_out = rig.leaf({kD, l, 1}, v_cache);
      }
      cfg.conv_cache = rig.leaf({conv_left, kD, 1}, conv_cache);
      cfg.conv_cache_out = rig.leaf({conv_left, kD, 1}, conv_cache);
      // The first chunk has no earlier frames: its cache frames are hidden.
      std::vector<float> key_mask(static_cast<std::size_t>(l + chunk), 0.0f);
      // Cached keys come before the chunk's own, so the first l entries are theirs. The second
      // chunk needs no mask: l is at most 3, so the three frames already run fill the cache.
      if (c == 0) std::fill(key_mask.begin(), key_mask.begin() + l, kBlockNegInf);
      cfg.mask_b = rig.leaf({l + chunk, 1, 1, 1}, key_mask);
      // For query i and key j the relative shift reads position row 2 - i + j here. With l = 2 the
      // same pair lies at row 3 - i + j in the whole pass, which is why the slice of positions
      // starts at row 1.
      ggml_tensor* out = conformer::block(rig.ctx(), rig.leaf({kD, chunk}, frames(x, c * chunk, chunk).v),
                                          rig.leaf({kD, chunk_pos.ne[1]}, chunk_pos.v), f.weights, cfg, nullptr);
      ASSERT_NE(out, nullptr);
      ASSERT_TRUE(rig.compute({out}));
      const std::vector<float> part = rig.read(out);
      streamed.insert(streamed.end(), part.begin(), part.end());
      // The rig ends with this iteration, so the next caches are copied to host vectors now and
      // uploaded again for the next chunk.
      input_cache = rig.read(cfg.attn_input_cache_out);
      conv_cache = rig.read(cfg.conv_cache_out);
      if (kv_caches) {
        k_cache = rig.read(cfg.k_cache_out);
        v_cache = rig.read(cfg.v_cache_out);
      }
    }
    EXPECT_LE(worst_error(streamed, whole, 1e-4, 1e-4), 1.0);
  }
}

// false runs with the input cache alone, true adds the key and value caches; the lambda turns the
// flag into the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(CacheKinds, StreamingBlock, ::testing::Values(false, true), [](const auto& info) {
  return info.param ? std::string("KeyValueCaches") : std::string("InputCache");
});

TEST(ConformerBlock, InputCacheOfFourAndChunkOfTwoAttendsOverSixAndKeepsTheLastFour) {
  const std::int64_t l = 4, t = 2;
  const Host cache = random_host({kD, l, 1, 1}, 111);
  const Host x = random_host({kD, t, 1, 1}, 112);
  // Two queries over 4 + 2 = 6 keys need 2 + 6 - 1 = 7 positions.
  const Host pos = random_host({kD, t + (l + t) - 1, 1, 1}, 113);
  // Written to a separate target, and back into the cache itself, which is read first.
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "separate target");
    Rig rig;
    LayerFixture f(rig, {}, 110);
    conformer::EncoderConfig cfg = f.config();
    cfg.graph = rig.graph();
    cfg.attn_input_cache = rig.leaf({kD, l, 1}, cache.v);
    // In place, source and target are one tensor, so a write that ran before the attention had
    // read the cache would change the output compared below.
    cfg.attn_input_cache_out = in_place
                                   ? cfg.attn_input_cache
                                   : rig.leaf({kD, l, 1}, std::vector<float>(static_cast<std::size_t>(kD * l), 0.0f));
    ggml_tensor* out =
        conformer::block(rig.ctx(), rig.leaf({kD, t}, x.v), rig.leaf({kD, pos.ne[1]}, pos.v), f.weights, cfg, nullptr);
    ASSERT_TRUE(rig.compute({out}));
    // Receives the reference's normalized frames: the cache must keep the attention's input after
    // its norm, not the raw x.
    Host normed;
    BlockAttentionInputs streaming;
    streaming.kv_prefix = &cache;
    EXPECT_LE(worst_error(rig.read(out), block_reference(f, x, pos, streaming, &normed).v, 2e-4, 2e-4), 1.0);
    const std::vector<float> next = rig.read(cfg.attn_input_cache_out);
    // The next cache drops the two oldest of four frames. Its first 16 values are old frames 2 and
    // 3, which are only moved and so must match exactly; the last 16 are newly computed and get a
    // tolerance.
    const std::vector<float> kept(next.begin(), next.begin() + 2 * kD);
    const std::vector<float> old(cache.v.begin() + 2 * kD, cache.v.end());
    EXPECT_EQ(kept, old);
    EXPECT_LE(worst_error(std::vector<float>(next.begin() + 2 * kD, next.end()), normed.v, 1e-5, 1e-5), 1.0);
  }
}

TEST(ConformerBlock, FailedAttentionFailsTheBlockWithAnEngineError) {
  transcribe::testing::LogCapture log;
  Rig rig;
  LayerFixture f(rig, {}, 120);
  conformer::EncoderConfig cfg = f.config();
  cfg.attn_input_cache = rig.leaf({kD, 4, 1}, std::vector<float>(static_cast<std::size_t>(kD * 4), 0.0f));
  // Two queries over six keys need seven positions; three are given.
  ::testing::internal::CaptureStderr();
  ggml_tensor* out = conformer::block(rig.ctx(), rig.leaf({kD, 2}, random_values(16, 1)),
                                      rig.leaf({kD, 3}, random_values(24, 2)), f.weights, cfg, nullptr);
  // The length message goes straight to standard error and not to the engine log, so the two are
  // captured separately and both are checked.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(err, "conformer rel_pos_mhsa: rectangular pos_emb length 3 != T_q + T_kv - 1 = 7\n");
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "conformer block: attention could not be built; block refused"))
      << log.joined();
}

TEST(ConformerBlock, RefusedArgumentsGiveAnErrorLineAndNoTensor) {
  struct Case {
    const char* name;
    // Receives a copy of the fixture's weights and the case's own config, just before the block is
    // built.
    void (*spoil)(conformer::LayerWeights&, conformer::EncoderConfig&);
    std::int64_t width;
    const char* message;
  };
  // Slot numbers in the messages count LayerWeights, whose tail lies two below the family's
  // numbering: slot 37 here is family slot 39.
  const Case cases[] = {
      {"missing output norm",
       [](conformer::LayerWeights& w, conformer::EncoderConfig&) { w.norm_out_weight = nullptr; }, kD,
       "conformer block: missing weight slot 37 (norm_out.weight)"},
      {"missing second feed-forward",
       [](conformer::LayerWeights& w, conformer::EncoderConfig&) { w.ff2_down_weight = nullptr; }, kD,
       "conformer block: missing weight slot 35 (ff2.linear2.weight)"},
      {"no heads", [](conformer::LayerWeights&, conformer::EncoderConfig& c) { c.n_head = 0; }, kD,
       "conformer block: d_model 8 does not split into 0 heads"},
      {"hidden width", [](conformer::LayerWeights&, conformer::EncoderConfig&) {}, 4,
       "conformer block: input width 4 differs from d_model 8"},
      {"K cache without its weight",
       [](conformer::LayerWeights& w, conformer::EncoderConfig&) { w.attn_k_weight = nullptr; }, kD,
       "conformer block: missing weight slot 10 (attn.linear_k.weight)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transcribe::testing::LogCapture log;
    Rig rig;
    LayerFixture f(rig, {}, 1);
    conformer::EncoderConfig cfg = f.config();
    // The cache leaves need the rig, which `spoil` does not get, so they are made here. The case
    // is recognised by the start of its name: after a rename it would run without caches.
    if (std::string(c.name).starts_with("K cache")) {
      cfg.attn_input_cache = rig.leaf({kD, 2, 1}, std::vector<float>(16, 0.0f));
      cfg.k_cache = rig.leaf({kD, 2, 1}, std::vector<float>(16, 0.0f));
      cfg.v_cache = rig.leaf({kD, 2, 1}, std::vector<float>(16, 0.0f));
    }
    conformer::LayerWeights w = f.weights;
    c.spoil(w, cfg);
    // Three frames get the 5 positions of a plain call. The cache case would need 3 + 5 - 1 = 7,
    // but the missing weight has to be reported first.
    ggml_tensor* out =
        conformer::block(rig.ctx(), rig.leaf({c.width, 3}, random_values(static_cast<std::size_t>(c.width * 3), 1)),
                         rig.leaf({kD, 5}, random_values(40, 2)), w, cfg, nullptr);
    EXPECT_EQ(out, nullptr);
    // Stops the case here when nothing was logged, as the next lines index the first entry.
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines()[0].level, TRANSCRIBE_LOG_ERROR);
    EXPECT_EQ(log.lines()[0].text, c.message) << log.joined();
  }
}

TEST(FfnHalfStep, AddsHalfTheFeedForward) {
  Rig rig;
  LayerFixture f(rig, {}, 130);
  const Host x = random_host({kD, 3, 2, 1}, 131);
  const conformer::LayerWeights& w = f.weights;
  ggml_tensor* out = conformer::ffn_half_step(rig.ctx(), rig.leaf({kD, 3, 2}, x.v), w.norm_ff1_weight, w.norm_ff1_bias,
                                              w.ff1_up_weight, w.ff1_up_bias, w.ff1_down_weight, w.ff1_down_bias);
  // Without any bias the same formula holds with zero biases.
  ggml_tensor* bare = conformer::ffn_half_step(rig.ctx(), rig.leaf({kD, 3, 2}, x.v), w.norm_ff1_weight, nullptr,
                                               w.ff1_up_weight, nullptr, w.ff1_down_weight, nullptr);
  // Both variants run in one graph on equal inputs, so they differ only in the biases.
  ASSERT_TRUE(rig.compute({out, bare}));
  EXPECT_LE(worst_error(rig.read(out), ffn_half_step(x, f.ff1).v, 1e-4, 1e-4), 1.0);
  // The reference gets empty bias vectors, to match the null bias tensors of the second call.
  FfnRef no_bias = f.ff1;
  no_bias.norm_b.clear();
  no_bias.up_b.clear();
  no_bias.down_b.clear();
  EXPECT_LE(worst_error(rig.read(bare), ffn_half_step(x, no_bias).v, 1e-4, 1e-4), 1.0);
}

TEST(LayerWeightsFrom, TakesTheFoldedBatchNormAndShiftsTheTail) {
  // The last field is no_alloc: the tensors have no data, which is enough because the test
  // compares pointers only. The size leaves room for 64 tensors, so the family's slot count must
  // stay within that.
  ggml_init_params params{ggml_tensor_overhead() * 64, nullptr, true};
  ggml_context* ctx = ggml_init(params);
  conformer::FamilyLayerWeights source{};
  // A separate tensor per slot makes a swapped or shifted pointer visible.
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
  conformer::LayerWeights dest;
  dest.conv_ln_weight = source[0];  // stale values must not survive
  dest.conv_ln_bias = source[0];
  EXPECT_EQ(&conformer::layer_weights_from(dest, source), &dest);
  for (std::size_t slot = 0; slot < conformer::kLayerWeightSlots; ++slot) {
    // Slots 0 to 26 are taken as they are, 27 and 28 come from the folded scale and shift in
    // family slots 31 and 32, 29 and 30 must be null, and from 31 on the source lies two higher.
    // The raw batch-norm tensors in family slots 27 to 30 are therefore not carried over.
    ggml_tensor* expected = slot <= 26   ? source[slot]
                            : slot <= 28 ? source[slot + 4]
                            : slot <= 30 ? nullptr
                                         : source[slot + 2];
    EXPECT_EQ(dest.*conformer::kLayerWeightMembers[slot], expected) << "slot " << slot;
  }
  conformer::LayerWeights other;
  // The second entry point must fill a fresh LayerWeights with the same pointers as the first.
  conformer::encoder_config_from(other, source);
  for (std::size_t slot = 0; slot < conformer::kLayerWeightSlots; ++slot)
    EXPECT_EQ(other.*conformer::kLayerWeightMembers[slot], dest.*conformer::kLayerWeightMembers[slot]) << slot;
  ggml_free(ctx);
}

// A batched block on a back end whose default is the im2col pointwise form still computes
// correctly: batches take the direct form.
TEST(ConformerBlockOnGpu, BatchOnAVulkanNamedDeviceMatchesTheReference) {
  ggml_fake_devices::DeviceConfig config;
  config.name = "Vulkan0";
  config.registry_name = "FakeVulkan";
  ggml_backend_dev_t device = ggml_fake_devices::register_device(config);
  {
    // The rig lives in an inner scope so that it is gone before the fake devices are reset.
    Rig rig(device);
    LayerFixture f(rig, {}, 140);
    conformer::EncoderConfig cfg = f.config();
    cfg.direct_pointwise = transcribe_conv_direct_pw_enabled(ggml_backend_name(rig.primary()));
    // Checks the premise: if this device name did not select the im2col form, the test would no
    // longer cover a batch under that default.
    EXPECT_EQ(cfg.direct_pointwise, 0);
    cfg.flash = 1;
    const Host x = random_host({kD, 5, 2, 1}, 141);
    const Host pos = random_host({kD, 9, 1, 1}, 142);
    ggml_tensor* out =
        conformer::block(rig.ctx(), rig.leaf({kD, 5, 2}, x.v), rig.leaf({kD, 9}, pos.v), f.weights, cfg, nullptr);
    ASSERT_TRUE(rig.compute({out}));
    EXPECT_LE(worst_error(rig.read(out), block_reference(f, x, pos).v, 5e-3, 5e-3), 1.0);
    const ggml_fake_devices::DeviceStats stats = ggml_fake_devices::stats(device);
    // The reference comparison would also pass if another back end had done the work; these
    // counters show that the fake device ran nodes.
    EXPECT_GT(stats.graph_computes, 0);
    EXPECT_GT(stats.nodes_computed, 0);
  }
  ggml_fake_devices::reset();
}

}  // namespace
}  // namespace transcribe::conformer_test
