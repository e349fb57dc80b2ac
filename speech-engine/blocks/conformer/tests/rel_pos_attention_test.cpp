/*
 * Runs the conformer's relative-position attention on small random inputs and compares it with
 * plain loop computations of the same formula. For self-attention, one builder makes both the
 * graph output and the expected values from the same weights, inputs and masks; the test then
 * computes the graph and measures the largest scaled error. Other tests check which frames a
 * window lets through, calls whose query and key lengths differ, the exact messages of refused
 * calls, and the key/value type that reaches the flash operator. A tensor belongs to the rig whose
 * context made it, so it must be computed and read while that rig is alive.
 */
#include "speech-engine/blocks/conformer/encoder_blocks.h"

#include "speech-engine/blocks/conformer/tests/layer_fixture.h"
#include "speech-engine/core/testing/engine_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace transcribe::conformer_test {
namespace {

// Added to a score before the soft-max, minus infinity turns the weight of that key into exactly
// zero, while 0 leaves the score alone.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

struct AttentionCase {
  const char* name;
  std::int64_t t = 6;
  std::int64_t n = 1;
  int left = -1, right = -1;  // window when both are 0 or more
  bool chunked = false;       // kind 1 with mask A (the window fields are then ignored)
  std::vector<int> lengths;   // mask B from utterance lengths when not empty
};

// Positional embedding width for a self-attention call of T frames.
std::int64_t positions_for(const AttentionCase& c) {
  // A window needs one column per visible offset, so 2 left and 2 right give 5 whatever the frame
  // count. Without one, offsets run from -(t - 1) to t - 1, so 6 frames need 11. Chunked cases use
  // this full table too, because their limits come from mask A.
  const bool windowed = !c.chunked && c.left >= 0 && c.right >= 0;
  return windowed ? c.left + c.right + 1 : 2 * c.t - 1;
}

// With lengths {6, 4} and t = 6, the first utterance stays all zero and the second gets minus
// infinity at keys 4 and 5. The mask has no query dimension, so a padded key is hidden from all
// queries of its utterance. A length of t or more masks nothing.
Host key_padding_mask(const std::vector<int>& lengths, std::int64_t t) {
  Host m = Host::zeros({t, 1, 1, static_cast<std::int64_t>(lengths.size())});
  for (std::size_t n = 0; n < lengths.size(); ++n)
    for (std::int64_t j = lengths[n]; j < t; ++j) m.at(j, 0, 0, static_cast<std::int64_t>(n)) = kNegInf;
  return m;
}

// Query i sees keys of its own chunk of two frames and the chunk before it.
Host chunk_mask(std::int64_t t) {
  Host m = Host::zeros({t, t, 1, 1});
  for (std::int64_t i = 0; i < t; ++i)
    for (std::int64_t j = 0; j < t; ++j) {
      // For t = 6 the chunks are {0, 1}, {2, 3} and {4, 5}: query 2 sees keys 0 to 3, query 4 sees
      // keys 2 to 5, and query 0 sees keys 0 and 1.
      const std::int64_t ci = i / 2, cj = j / 2;
      // Keys run along the first dimension and queries along the second; swapping them would let
      // frames see the chunk after their own instead of the one before.
      if (cj > ci || cj < ci - 1) m.at(j, i) = kNegInf;
    }
  return m;
}

// The tensor is only a graph node until the rig computes it, while the expected values are
// complete as soon as the builder returns.
struct Built {
  ggml_tensor* out = nullptr;
  Host expected;
};

Built build_case(Rig& rig, const AttentionCase& c, bool flash, std::uint32_t seed) {
  // The fixture supplies matching parameters in two forms, weights for the graph and an attention
  // record for the loops, so each mask or window set below must be given to both sides.
  LayerFixture f(rig, {}, seed);
  conformer::EncoderConfig cfg = f.config();
  cfg.flash = flash ? 1 : 0;
  const std::int64_t d = f.dims.d_model;
  // The inputs use seeds offset from the fixture's, so frames and positions are drawn separately
  // from the weights and stay the same for a given case and seed.
  const Host x({d, c.t, c.n, 1}, random_values(static_cast<std::size_t>(d * c.t * c.n), seed + 100));
  const std::int64_t p = positions_for(c);
  const Host pos({d, p, 1, 1}, random_values(static_cast<std::size_t>(d * p), seed + 200));
  // The reference gets no window here, so it looks up offset r in column T_q - 1 + r, which
  // matches the 2t - 1 positions generated for this kind.
  if (c.chunked) {
    cfg.attention_kind = conformer::kAttentionChunked;
    cfg.context_left = 1;  // ignored for the chunked kind
    cfg.context_right = 1;
    f.attention.mask_a = chunk_mask(c.t);
    cfg.mask_a = rig.leaf({c.t, c.t}, f.attention.mask_a->v);
  } else if (c.left >= 0 && c.right >= 0) {
    cfg.context_left = c.left;
    cfg.context_right = c.right;
    f.attention.window = std::make_pair(c.left, c.right);
  }
  if (!c.lengths.empty()) {
    f.attention.mask_b = key_padding_mask(c.lengths, c.t);
    cfg.mask_b = rig.leaf({c.t, 1, 1, c.n}, f.attention.mask_b->v);
  }
  Built b;
  // With no separate query and no projected keys or values, the first input serves as query, key
  // and value alike, which is why the reference receives x twice.
  b.out = conformer::rel_pos_mhsa(rig.ctx(), rig.leaf({d, c.t, c.n}, x.v), rig.leaf({d, p}, pos.v), f.weights, cfg,
                                  nullptr, nullptr, nullptr);
  b.expected = rel_pos_attention(f.attention, x, x, pos);
  return b;
}

TEST(RelPosAttention, SoftmaxAndFlashMatchTheLoopReference) {
  const AttentionCase cases[] = {
      {"plain", 6, 1, -1, -1, false, {}},
      {"batch with padded keys", 6, 2, -1, -1, false, {6, 4}},
      {"window 2 and 2 over 10 frames", 10, 1, 2, 2, false, {}},
      {"causal window", 5, 1, 1, 0, false, {}},
      {"window wider than the chunk", 4, 1, 5, 5, false, {}},
      {"chunked mask", 6, 1, -1, -1, true, {}},
      {"chunked mask with padding", 6, 2, -1, -1, true, {6, 3}},
  };
  for (const AttentionCase& c : cases) {
    for (const bool flash : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (flash ? " (flash)" : " (soft-max)"));
      Rig rig;
      // Both attention paths use seed 7 and so share one set of expected values; the flash setting
      // changes only the graph.
      const Built b = build_case(rig, c, flash, 7);
      ASSERT_NE(b.out, nullptr);
      ASSERT_TRUE(rig.compute({b.out}));
      // The flash path carries the position scores as an F16 mask.
      const double tol = flash ? 4e-3 : 1e-4;
      // The error is divided by tol + tol * |expected|, so with 1e-4 an expected value of 2 may be
      // off by 3e-4.
      EXPECT_LE(worst_error(rig.read(b.out), b.expected.v, tol, tol), 1.0);
    }
  }
}

TEST(RelPosAttention, WindowOfTwoAndTwoSeesOnlyFramesThreeToSevenFromFrameFive) {
  const std::int64_t d = 8, t = 10;
  const std::vector<float> base = random_values(static_cast<std::size_t>(d * t), 5);
  // Five positions are the window's offsets -2 to 2.
  const std::vector<float> pos = random_values(static_cast<std::size_t>(d * 5), 6);
  // Each call rebuilds everything from the same seeds, so two results can differ only through the
  // changed frame. Passing -1 leaves the input as it was.
  auto frame5_after_changing = [&](int changed_frame) {
    Rig rig;
    LayerFixture f(rig, {}, 3);
    conformer::EncoderConfig cfg = f.config();
    cfg.context_left = 2;
    cfg.context_right = 2;
    std::vector<float> x = base;
    if (changed_frame >= 0)
      for (std::int64_t i = 0; i < d; ++i) x[static_cast<std::size_t>(changed_frame * d + i)] += 3.0f;
    ggml_tensor* out = conformer::rel_pos_mhsa(rig.ctx(), rig.leaf({d, t}, x), rig.leaf({d, 5}, pos), f.weights, cfg,
                                               nullptr, nullptr, nullptr);
    // The fatal ASSERT form returns without a value and would not compile in a lambda that returns
    // a vector.
    EXPECT_TRUE(rig.compute({out}));
    const std::vector<float> all = rig.read(out);
    // Frames lie one after another, d floats each, so frame 5 occupies elements 40 to 47.
    return std::vector<float>(all.begin() + 5 * d, all.begin() + 6 * d);
  };
  const std::vector<float> original = frame5_after_changing(-1);
  for (int frame = 0; frame < t; ++frame) {
    if (frame == 5) continue;
    const bool inside = frame >= 3 && frame <= 7;
    const std::vector<float> changed = frame5_after_changing(frame);
    // The comparison is exact on purpose: a frame outside 3 to 7 must not alter a single bit,
    // while one inside must change something. Frame 5 is skipped above because it is the query
    // itself.
    EXPECT_EQ(changed == original, !inside) << "frame " << frame;
  }
}

// With 2 queries over 6 keys the offsets need 2 + 6 - 1 = 7 positions.
TEST(RelPosAttention, RectangularCallsMatchTheReference) {
  const std::int64_t d = 8, t_q = 2, t_kv = 6, p = t_q + t_kv - 1;
  for (const bool projected : {false, true}) {
    for (const bool flash_requested : {false, true}) {
      SCOPED_TRACE(std::string(projected ? "projected keys" : "separate query") +
                   (flash_requested ? ", flash requested" : ""));
      Rig rig;
      LayerFixture f(rig, {}, 17);
      conformer::EncoderConfig cfg = f.config();
      cfg.flash = flash_requested ? 1 : 0;
      const Host q_in({d, t_q, 1, 1}, random_values(static_cast<std::size_t>(d * t_q), 1));
      const Host kv_in({d, t_kv, 1, 1}, random_values(static_cast<std::size_t>(d * t_kv), 2));
      const Host pos({d, p, 1, 1}, random_values(static_cast<std::size_t>(d * p), 3));
      ggml_tensor* out = nullptr;
      Host expected;
      // Keys and values that are already projected leave the first input to act as the query. In
      // the other form the first input is the key and value source, and the query comes in its own
      // argument.
      if (projected) {
        // The projection uses the fixture's own weights and biases, so the graph receives just
        // what the reference would have computed from kv_in.
        const Host keys = linear(f.attention.wk, f.attention.bk, kv_in);
        const Host values = linear(f.attention.wv, f.attention.bv, kv_in);
        out = conformer::rel_pos_mhsa(rig.ctx(), rig.leaf({d, t_q}, q_in.v), rig.leaf({d, p}, pos.v), f.weights, cfg,
                                      nullptr, rig.leaf({d, t_kv}, keys.v), rig.leaf({d, t_kv}, values.v));
        // The second q_in only fills the argument; keys and values are taken from the two
        // pointers.
        expected = rel_pos_attention(f.attention, q_in, q_in, pos, &keys, &values);
      } else {
        out = conformer::rel_pos_mhsa(rig.ctx(), rig.leaf({d, t_kv}, kv_in.v), rig.leaf({d, p}, pos.v), f.weights, cfg,
                                      rig.leaf({d, t_q}, q_in.v), nullptr, nullptr);
        expected = rel_pos_attention(f.attention, q_in, kv_in, pos);
      }
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(out->ne[1], t_q);
      ASSERT_TRUE(rig.compute({out}));
      // The bound stays at 1e-4 even when flash is requested, tighter than the 4e-3 that the
      // self-attention test grants to flash runs.
      EXPECT_LE(worst_error(rig.read(out), expected.v, 1e-4, 1e-4), 1.0);
    }
  }
}

TEST(RelPosAttention, RectangularCallWithTheWrongPositionCountIsRefused) {
  Rig rig;
  LayerFixture f(rig, {}, 1);
  const conformer::EncoderConfig cfg = f.config();
  ggml_tensor* kv = rig.leaf({8, 6}, random_values(48, 1));
  ggml_tensor* q = rig.leaf({8, 2}, random_values(16, 2));
  // One column short of the 7 that 2 queries over 6 keys require.
  ggml_tensor* pos = rig.leaf({8, 6}, random_values(48, 3));
  ::testing::internal::CaptureStderr();
  ggml_tensor* out = conformer::rel_pos_mhsa(rig.ctx(), kv, pos, f.weights, cfg, q, nullptr, nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(err, "conformer rel_pos_mhsa: rectangular pos_emb length 6 != T_q + T_kv - 1 = 7\n");
}

TEST(RelPosAttention, RefusedArgumentsGiveOneErrorLineAndNoTensor) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer, which keeps the case table
    // a simple array.
    void (*spoil)(conformer::LayerWeights&, conformer::EncoderConfig&);
    bool keys_without_values;
    std::int64_t positions;
    const char* message;
  };
  const Case cases[] = {
      {"missing query weight", [](conformer::LayerWeights& w, conformer::EncoderConfig&) { w.attn_q_weight = nullptr; },
       false, 11, "conformer rel_pos_mhsa: missing weight slot 8 (attn.linear_q.weight)"},
      {"missing bias u", [](conformer::LayerWeights& w, conformer::EncoderConfig&) { w.pos_bias_u = nullptr; }, false,
       11, "conformer rel_pos_mhsa: missing weight slot 17 (attn.pos_bias_u)"},
      {"heads do not divide d_model", [](conformer::LayerWeights&, conformer::EncoderConfig& c) { c.n_head = 3; },
       false, 11, "conformer rel_pos_mhsa: d_model 8 does not split into 3 heads"},
      {"keys without values", [](conformer::LayerWeights&, conformer::EncoderConfig&) {}, true, 11,
       "conformer rel_pos_mhsa: projected keys and values must be given together"},
      {"too few positions", [](conformer::LayerWeights&, conformer::EncoderConfig&) {}, false, 5,
       "conformer rel_pos_mhsa: 5 positions cannot cover 6 queries over 6 keys"},
      {"window too narrow for its positions",
       [](conformer::LayerWeights&, conformer::EncoderConfig& c) {
         // A left context of 9 and none to the right span 10 offsets, so the 3 positions given
         // cannot cover them.
         c.context_left = 9;
         c.context_right = 0;
       },
       false, 3, "conformer rel_pos_mhsa: 3 positions cannot cover 6 queries over 6 keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transcribe::testing::LogCapture log;
    Rig rig;
    LayerFixture f(rig, {}, 1);
    conformer::EncoderConfig cfg = f.config();
    // The spoiling works on local copies, made after the fixture has built a valid layer, so each
    // case has one defect.
    conformer::LayerWeights w = f.weights;
    c.spoil(w, cfg);
    ggml_tensor* x = rig.leaf({8, 6}, random_values(48, 1));
    ggml_tensor* pos = rig.leaf({8, c.positions}, random_values(static_cast<std::size_t>(8 * c.positions), 2));
    ggml_tensor* out =
        conformer::rel_pos_mhsa(rig.ctx(), x, pos, w, cfg, nullptr, c.keys_without_values ? x : nullptr, nullptr);
    EXPECT_EQ(out, nullptr);
    // This must be fatal, since the checks after it index the first line. The capture began before
    // the rig and fixture were built, so a line logged during setup would fail the case too.
    ASSERT_EQ(log.lines().size(), 1u) << log.joined();
    EXPECT_EQ(log.lines()[0].level, TRANSCRIBE_LOG_ERROR);
    EXPECT_EQ(log.lines()[0].text, c.message);
  }
}

TEST(RelPosAttention, FlashKeyValueTypeFollowsTheConfiguration) {
  struct Case {
    const char* name;
    // Held as an integer because it takes either a ggml type or the automatic marker.
    std::int32_t kv_type;
    ggml_type weights;
    ggml_type expected_k;
    double tolerance;
  };
  const Case cases[] = {
      {"F32 converts nothing", GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32, 4e-3},
      {"explicit F16", GGML_TYPE_F16, GGML_TYPE_F32, GGML_TYPE_F16, 1e-2},
      {"automatic with F32 weights", conformer::kFlashKvTypeAuto, GGML_TYPE_F32, GGML_TYPE_F32, 4e-3},
      {"automatic with F16 weights", conformer::kFlashKvTypeAuto, GGML_TYPE_F16, GGML_TYPE_F16, 1e-2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // The weight type matters to the automatic cases: the same setting must give F32 keys with F32
    // weights and F16 keys with F16 weights.
    LayerFixture f(rig, {}, 9, false, c.weights);
    conformer::EncoderConfig cfg = f.config();
    cfg.flash = 1;
    cfg.flash_kv_type = c.kv_type;
    const Host x({8, 5, 1, 1}, random_values(40, 1));
    const Host pos({8, 9, 1, 1}, random_values(72, 2));
    ggml_tensor* out = conformer::rel_pos_mhsa(rig.ctx(), rig.leaf({8, 5}, x.v), rig.leaf({8, 9}, pos.v), f.weights,
                                               cfg, nullptr, nullptr, nullptr);
    ASSERT_TRUE(rig.compute({out}));
    // Close numbers alone would not show which path ran, so the graph is searched for the flash
    // node itself.
    const ggml_tensor* flash = nullptr;
    for (int i = 0; i < ggml_graph_n_nodes(rig.graph()); ++i)
      if (ggml_graph_node(rig.graph(), i)->op == GGML_OP_FLASH_ATTN_EXT) flash = ggml_graph_node(rig.graph(), i);
    ASSERT_NE(flash, nullptr);
    // In ggml's flash attention node, source 1 is the keys and source 2 the values; both must have
    // the chosen type.
    EXPECT_EQ(flash->src[1]->type, c.expected_k);
    EXPECT_EQ(flash->src[2]->type, c.expected_k);
    EXPECT_LE(worst_error(rig.read(out), rel_pos_attention(f.attention, x, x, pos).v, c.tolerance, c.tolerance), 1.0);
  }
}

}  // namespace
}  // namespace transcribe::conformer_test
