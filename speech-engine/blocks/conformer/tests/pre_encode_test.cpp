/*
 * Tests the convolutional front that turns a mel spectrogram into encoder frames, checking its
 * shapes, values, tensor names and refusals. FrontFixture draws one set of weights for both sides:
 * the builder gets rig leaves, and front_reference() computes the same front with plain loops over
 * the host arrays. The value test feeds the valid masks, runs the graph and compares the two
 * results, while the other tests only build graphs and inspect them. A rig gathers its leaves and
 * graph over its lifetime, so each case builds its own.
 */
#include "speech-engine/blocks/conformer/pre_encode.h"

#include "speech-engine/blocks/conformer/tests/graph_rig.h"
#include "speech-engine/blocks/conformer/tests/reference.h"
#include "speech-engine/core/testing/engine_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace transcribe::conformer_test {
namespace {

constexpr std::int64_t kChannels = 2;
constexpr std::int64_t kModel = 8;

// The front's weights, on the rig and as host arrays.
struct FrontFixture {
  // out_width is the input width of the output projection. It is a parameter so that a test can
  // pass a width that does not fit the convolutions.
  FrontFixture(Rig& rig, std::int64_t out_width, std::uint32_t seed) {
    // Captures seed by reference, so each tensor gets its own seed and the values depend on the
    // order of the calls below.
    auto make = [&](Host& host, std::array<std::int64_t, 4> ne, float scale) {
      host = Host(ne, random_values(static_cast<std::size_t>(ne[0] * ne[1] * ne[2] * ne[3]), seed++, scale));
      return rig.leaf({ne[0], ne[1], ne[2], ne[3]}, host.v);
    };
    // Kernels are [width, height, input channels, output channels]. The first convolution reads
    // the single mel channel; for the depthwise conv2 and conv5 the third dimension is 1 because
    // each channel has its own filter.
    w.conv0_weight = make(conv0, {3, 3, 1, kChannels}, 0.5f);
    w.conv0_bias = make(conv0_b, {kChannels, 1, 1, 1}, 0.2f);
    w.conv2_weight = make(conv2, {3, 3, 1, kChannels}, 0.5f);
    w.conv2_bias = make(conv2_b, {kChannels, 1, 1, 1}, 0.2f);
    w.conv3_weight = make(conv3, {1, 1, kChannels, kChannels}, 0.7f);
    w.conv3_bias = make(conv3_b, {kChannels, 1, 1, 1}, 0.2f);
    w.conv5_weight = make(conv5, {3, 3, 1, kChannels}, 0.5f);
    w.conv5_bias = make(conv5_b, {kChannels, 1, 1, 1}, 0.2f);
    w.conv6_weight = make(conv6, {1, 1, kChannels, kChannels}, 0.7f);
    w.conv6_bias = make(conv6_b, {kChannels, 1, 1, 1}, 0.2f);
    w.out_weight = make(out, {out_width, kModel, 1, 1}, 0.5f);
    w.out_bias = make(out_b, {kModel, 1, 1, 1}, 0.2f);
  }

  conformer::PreEncodeWeights w;
  Host conv0, conv0_b, conv2, conv2_b, conv3, conv3_b, conv5, conv5_b, conv6, conv6_b, out, out_b;
};

// Pads both time and frequency with two zeros in front and one behind. With a kernel of 3 and a
// stride of 2, n inputs then give n / 2 + 1 outputs, so 12 frames become 7, then 4, then 3.
Host pad_causal(const Host& x) {
  Host y = Host::zeros({x.ne[0] + 3, x.ne[1] + 3, x.ne[2], x.ne[3]});
  for (std::int64_t n = 0; n < x.ne[3]; ++n)
    for (std::int64_t c = 0; c < x.ne[2]; ++c)
      for (std::int64_t t = 0; t < x.ne[1]; ++t)
        for (std::int64_t f = 0; f < x.ne[0]; ++f) y.at(f + 2, t + 2, c, n) = x.at(f, t, c, n);
  return y;
}

// Adds the channel's bias, applies ReLU and then zeroes frames at or past the utterance's length.
// Masking comes last because a positive bias would otherwise leave non-zero values in the padding,
// which the next convolution would mix into real frames. Empty lengths mean no masking.
Host bias_relu_mask(Host x, const Host& bias, const std::vector<int>& lengths) {
  for (std::int64_t n = 0; n < x.ne[3]; ++n)
    for (std::int64_t c = 0; c < x.ne[2]; ++c)
      for (std::int64_t t = 0; t < x.ne[1]; ++t)
        for (std::int64_t f = 0; f < x.ne[0]; ++f) {
          float& e = x.at(f, t, c, n);
          e = std::max(0.0f, e + bias.v[static_cast<std::size_t>(c)]);
          if (!lengths.empty() && t >= lengths[static_cast<std::size_t>(n)]) e = 0.0f;
        }
  return x;
}

// Used between a depthwise convolution and its pointwise partner, where neither ReLU nor a mask
// applies.
Host add_bias(Host x, const Host& bias) {
  for (std::int64_t n = 0; n < x.ne[3]; ++n)
    for (std::int64_t c = 0; c < x.ne[2]; ++c)
      for (std::int64_t t = 0; t < x.ne[1]; ++t)
        for (std::int64_t f = 0; f < x.ne[0]; ++f) x.at(f, t, c, n) += bias.v[static_cast<std::size_t>(c)];
  return x;
}

// mel [T, n_mels, 1, N]; `lengths[s]` are the real frames of each utterance after stage s.
Host front_reference(const FrontFixture& fx, const Host& mel, bool causal,
                     const std::vector<std::vector<int>>& stage_lengths) {
  // Swaps time and frequency, so that frequency becomes the innermost dimension, the width of the
  // 2-D convolutions.
  Host x = Host::zeros({mel.ne[1], mel.ne[0], 1, mel.ne[3]});
  for (std::int64_t n = 0; n < mel.ne[3]; ++n)
    for (std::int64_t t = 0; t < mel.ne[0]; ++t)
      for (std::int64_t f = 0; f < mel.ne[1]; ++f) x.at(f, t, 0, n) = mel.at(t, f, 0, n);
  // Causal input is padded explicitly before each strided convolution, so the convolution itself
  // must add nothing.
  const int pad = causal ? 0 : 1;
  auto lengths = [&](int s) {
    return stage_lengths.empty() ? std::vector<int>{} : stage_lengths[static_cast<std::size_t>(s)];
  };
  if (causal) x = pad_causal(x);
  x = bias_relu_mask(conv2d(fx.conv0, x, 2, pad), fx.conv0_b, lengths(0));
  if (causal) x = pad_causal(x);
  x = bias_relu_mask(conv2d(fx.conv3, add_bias(conv2d_depthwise(fx.conv2, x, 2, pad), fx.conv2_b), 1, 0), fx.conv3_b,
                     lengths(1));
  if (causal) x = pad_causal(x);
  x = bias_relu_mask(conv2d(fx.conv6, add_bias(conv2d_depthwise(fx.conv5, x, 2, pad), fx.conv5_b), 1, 0), fx.conv6_b,
                     lengths(2));
  const std::int64_t f_n = x.ne[0], t_n = x.ne[1], c_n = x.ne[2], n_n = x.ne[3];
  // Joins channels and frequencies into one vector per frame, with frequency running fastest. With
  // two frequencies per channel, channel 1 at frequency 0 lands at index 2; another order would
  // pair the values with the wrong columns of the output weight.
  Host flat = Host::zeros({f_n * c_n, t_n, n_n, 1});
  for (std::int64_t n = 0; n < n_n; ++n)
    for (std::int64_t t = 0; t < t_n; ++t)
      for (std::int64_t c = 0; c < c_n; ++c)
        for (std::int64_t f = 0; f < f_n; ++f) flat.at(c * f_n + f, t, n) = x.at(f, t, c, n);
  return linear(fx.out, fx.out_b.v, flat);
}

// Lays out t values per utterance, 1 for real frames and 0 for padding. Lengths {3, 2} with t = 3
// give 1 1 1 1 1 0; a length above t is cut to t.
std::vector<float> stage_mask(const std::vector<int>& lengths, std::int64_t t) {
  std::vector<float> m(static_cast<std::size_t>(t) * lengths.size(), 0.0f);
  for (std::size_t n = 0; n < lengths.size(); ++n)
    for (std::int64_t f = 0; f < std::min<std::int64_t>(lengths[n], t); ++f)
      m[n * static_cast<std::size_t>(t) + static_cast<std::size_t>(f)] = 1.0f;
  return m;
}

// Checks shapes alone, which are known once the graph is built, so nothing is computed. Symmetric
// padding maps n frames to (n - 1) / 2 + 1, causal padding to n / 2 + 1, which gives the two rows
// of expected counts.
TEST(PreEncode, HundredFramesShrinkToFiftyTwentyFiveAndThirteen) {
  struct Case {
    const char* name;
    bool causal;
    std::array<std::int64_t, 3> frames;
  };
  const Case cases[] = {
      {"symmetric padding", false, {50, 25, 13}},
      {"causal", true, {51, 26, 14}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const std::int64_t mels = 16;
    // The 16 mel bins shrink in the same way as the frames: 8, 4, 2 with symmetric padding and 9,
    // 5, 3 with causal padding.
    const std::int64_t f_out = c.causal ? 3 : 2;
    FrontFixture fx(rig, f_out * kChannels, 1);
    conformer::ConvFlags flags;
    flags.causal = c.causal;
    conformer::PreEncodeValidMasks masks;
    ggml_tensor* mel = rig.leaf({100, mels, 1, 1}, std::vector<float>(100 * mels, 0.5f));
    ggml_tensor* out = conformer::pre_encode(rig.ctx(), fx.w, mel, flags, nullptr, nullptr, &masks);
    ASSERT_NE(out, nullptr);
    for (int s = 0; s < 3; ++s) {
      ASSERT_NE(masks.stage[static_cast<std::size_t>(s)], nullptr);
      EXPECT_EQ(masks.stage[static_cast<std::size_t>(s)]->ne[1], c.frames[static_cast<std::size_t>(s)])
          << "stage " << s;
    }
    EXPECT_EQ(out->ne[0], kModel);
    EXPECT_EQ(out->ne[1], c.frames[2]);
  }
}

// Compares each depthwise variant, padding mode and mask setting with the loops. The reference
// does not know about direct_dw, so both depthwise variants have to give the same values within
// the tolerance.
TEST(PreEncode, EveryPathMatchesTheLoopReference) {
  struct Case {
    const char* name;
    bool causal;
    bool direct_dw;
    bool with_masks;
  };
  const Case cases[] = {
      {"im2col depthwise", false, false, false},
      {"direct depthwise", false, true, false},
      {"causal", true, false, false},
      {"causal, direct depthwise", true, true, false},
      {"valid masks", false, false, true},
      {"causal with valid masks", true, true, true},
  };
  const std::int64_t t = 12, mels = 16, n = 2;
  // One mel input serves all cases; its two utterances hold different values, so mixing them up
  // would show.
  const Host mel({t, mels, 1, n}, random_values(static_cast<std::size_t>(t * mels * n), 9));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const std::int64_t f_out = c.causal ? 3 : 2;
    FrontFixture fx(rig, f_out * kChannels, 20);
    conformer::ConvFlags flags;
    flags.causal = c.causal;
    flags.pre_encode_direct_dw = c.direct_dw;
    conformer::PreEncodeValidMasks masks;
    ggml_tensor* out = conformer::pre_encode(rig.ctx(), fx.w, rig.leaf({t, mels, 1, n}, mel.v), flags, "enc.pre_encode",
                                             nullptr, c.with_masks ? &masks : nullptr);
    ASSERT_NE(out, nullptr);
    // Utterance 0 is 12 frames long, utterance 1 only 7 (4, then 2, then 1 after the stages).
    std::vector<std::vector<int>> lengths;
    if (c.with_masks) {
      // Row s holds the lengths after stage s, one per utterance. In the causal case 7 frames
      // become 7 / 2 + 1 = 4, then 3, then 2.
      lengths = c.causal ? std::vector<std::vector<int>>{{7, 4}, {4, 3}, {3, 2}}
                         : std::vector<std::vector<int>>{{6, 4}, {3, 2}, {2, 1}};
      // The builder creates the masks as graph inputs without values, so they must be fed before
      // compute(). The frame count is read from the mask itself, because upload() rejects a wrong
      // element count.
      for (std::size_t s = 0; s < 3; ++s) rig.feed(masks.stage[s], stage_mask(lengths[s], masks.stage[s]->ne[1]));
    }
    ASSERT_TRUE(rig.compute({out}));
    // The 3 x 3 and 1 x 1 convolutions gather their input in F16.
    EXPECT_LE(worst_error(rig.read(out), front_reference(fx, mel, c.causal, lengths).v, 1e-2, 1e-2), 1.0);
  }
}

TEST(PreEncode, NamesStepsOnlyUnderAPrefixAndMasksAlways) {
  for (const char* prefix : {"enc.pre_encode", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(prefix != nullptr ? prefix : "(no prefix)");
    Rig rig;
    FrontFixture fx(rig, 2 * kChannels, 1);
    conformer::PreEncodeValidMasks masks;
    ggml_tensor* out = conformer::pre_encode(rig.ctx(), fx.w, rig.leaf({12, 16, 1, 1}, random_values(192, 1)), {},
                                             prefix, nullptr, &masks);
    ASSERT_NE(out, nullptr);
    // Names are looked up in the graph, so the output has to be expanded into it first; no
    // computation is needed.
    ggml_build_forward_expand(rig.graph(), out);
    const bool named = prefix != nullptr;
    for (const char* step : {"mel_t", "conv0", "relu0", "conv2", "conv3", "relu3", "conv5", "conv6", "relu6",
                             "permuted", "flat_pre", "flat", "linear", "out"}) {
      EXPECT_EQ(ggml_graph_get_tensor(rig.graph(), (std::string("enc.pre_encode.") + step).c_str()) != nullptr, named)
          << step;
    }
    // Under a prefix the returned tensor itself must carry the last name; without one the
    // comparison holds trivially.
    EXPECT_EQ(out, named ? ggml_graph_get_tensor(rig.graph(), "enc.pre_encode.out") : out);
    EXPECT_STREQ(ggml_get_name(masks.stage[0]), "pre_encode.valid_mask.s1");
    EXPECT_STREQ(ggml_get_name(masks.stage[1]), "pre_encode.valid_mask.s2");
    EXPECT_STREQ(ggml_get_name(masks.stage[2]), "pre_encode.valid_mask.s3");
    EXPECT_TRUE(masks.stage[0]->flags & GGML_TENSOR_FLAG_INPUT);
  }
}

// Sixteen mel bins leave 2 frequencies times 2 channels, so 4 values per frame meet an output
// weight built for 5. A null encoder name must fall back to "conformer" in the message.
TEST(PreEncode, OutputWidthMismatchIsRefusedWithTheEncoderName) {
  struct Case {
    const char* encoder;
    const char* message;
  };
  const Case cases[] = {
      {nullptr, "conformer encoder: pre_encode_in mismatch: F'*C=4 but out_w expects 5"},
      {"parakeet", "parakeet encoder: pre_encode_in mismatch: F'*C=4 but out_w expects 5"},
  };
  for (const Case& c : cases) {
    // Declared ahead of the builder call, whose message it has to hold.
    transcribe::testing::LogCapture log;
    Rig rig;
    FrontFixture fx(rig, 5, 1);
    conformer::PreEncodeValidMasks masks;
    EXPECT_EQ(conformer::pre_encode(rig.ctx(), fx.w, rig.leaf({12, 16, 1, 1}, random_values(192, 1)), {}, nullptr,
                                    c.encoder, &masks),
              nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << log.joined();
    // Masks of a graph that will not be computed are not handed out.
    for (ggml_tensor* m : masks.stage) EXPECT_EQ(m, nullptr);
  }
}

TEST(PreEncode, MissingWeightIsRefused) {
  transcribe::testing::LogCapture log;
  Rig rig;
  // Width 4 matches the convolutions, so the missing weight is the only reason left to refuse.
  FrontFixture fx(rig, 4, 1);
  // Works on a copy of the weight pointers, which leaves the fixture's own set complete.
  conformer::PreEncodeWeights w = fx.w;
  w.conv3_weight = nullptr;
  EXPECT_EQ(conformer::pre_encode(rig.ctx(), w, rig.leaf({12, 16, 1, 1}, random_values(192, 1)), {}, nullptr, "gigaam",
                                  nullptr),
            nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "gigaam encoder: pre_encode: missing weight conv.3.weight"))
      << log.joined();
}

}  // namespace
}  // namespace transcribe::conformer_test
