/*
 * Tests the graph-building helpers for 1-D convolution, channel scaling and layer norm, along with
 * tensor naming and the environment switches that pick convolution forms. The numeric tests give
 * the same random values to a graph leaf and to a host-side calculation, compute the graph, and
 * compare within a tolerance. The remaining tests need no computation: they look at returned
 * pointers, log lines, or the choice made for a given environment.
 */
#include "speech-engine/blocks/common/graph_ops.h"
#include "speech-engine/blocks/conformer/graph_ops.h"

#include "speech-engine/blocks/conformer/conv_switches.h"
#include "speech-engine/blocks/conformer/tests/graph_rig.h"
#include "speech-engine/blocks/conformer/tests/reference.h"
#include "speech-engine/core/testing/engine_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace transcribe::conformer_test {
namespace {

// A round trip through half precision, leaving the values that an F16 kernel can really hold.
// Without it, the kernel's own rounding would be counted as an error of the convolution.
std::vector<float> rounded_to_f16(std::vector<float> values) {
  for (float& v : values) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
  return values;
}

TEST(Conv1d, MatchesLoopReference) {
  struct Case {
    const char* name;
    std::int64_t k, c_in, c_out, t, n;
    int stride, padding, dilation;
    ggml_type kernel_type;
    double tolerance;
  };
  // Output length is (t + 2 * padding - dilation * (k - 1) - 1) / stride + 1, rounded down before
  // the + 1. Stride two gives (10 - 2 - 1) / 2 + 1 = 4 frames, while dilation two gives 11 + 4 - 4
  // - 1 + 1 = 11 and keeps the length.
  const Case cases[] = {
      {"one utterance", 3, 4, 5, 9, 1, 1, 1, 1, GGML_TYPE_F32, 1e-5},
      {"batch of three", 3, 4, 5, 9, 3, 1, 1, 1, GGML_TYPE_F32, 1e-5},
      {"stride two, no padding", 3, 2, 3, 10, 2, 2, 0, 1, GGML_TYPE_F32, 1e-5},
      {"dilation two", 3, 3, 2, 11, 1, 1, 2, 2, GGML_TYPE_F32, 1e-5},
      {"width-one kernel", 1, 8, 16, 6, 2, 1, 0, 1, GGML_TYPE_F32, 1e-5},
      // An F16 kernel gathers the input in F16 too.
      {"F16 kernel", 3, 4, 5, 9, 1, 1, 1, 1, GGML_TYPE_F16, 3e-3},
      {"F16 kernel, batch", 3, 4, 5, 9, 2, 1, 1, 1, GGML_TYPE_F16, 3e-3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::vector<float> kv = random_values(static_cast<std::size_t>(c.k * c.c_in * c.c_out), 11);
    // Done before kv is used, so the graph's kernel and the reference's kernel start from the same
    // rounded numbers.
    if (c.kernel_type == GGML_TYPE_F16) kv = rounded_to_f16(kv);
    const std::vector<float> xv = random_values(static_cast<std::size_t>(c.t * c.c_in * c.n), 12);
    ggml_tensor* kernel = rig.leaf({c.k, c.c_in, c.c_out}, kv, c.kernel_type);
    ggml_tensor* x = rig.leaf({c.t, c.c_in, c.n}, xv);
    ggml_tensor* y = transcribe_conv1d(rig.ctx(), kernel, x, c.stride, c.padding, c.dilation);
    ASSERT_TRUE(rig.compute({y}));
    const Host expected =
        conv1d(Host({c.k, c.c_in, c.c_out, 1}, kv), Host({c.t, c.c_in, c.n, 1}, xv), c.stride, c.padding, c.dilation);
    // The expected length comes from the reference; a shape mismatch stops the case before values
    // are compared.
    ASSERT_EQ(y->ne[0], expected.ne[0]);
    ASSERT_EQ(y->ne[1], c.c_out);
    ASSERT_EQ(y->ne[2], c.n);
    EXPECT_LE(worst_error(rig.read(y), expected.v, c.tolerance, c.tolerance), 1.0);
  }
}

// Comparing with the reference shows the values are right; comparing with three single runs shows
// that utterances in a batch do not mix.
TEST(Conv1dBatched, BatchOfThreeMatchesThreeSingleRunsAndTheReference) {
  const std::int64_t k = 3, c = 4, t = 8, n = 3;
  const std::vector<float> kv = random_values(static_cast<std::size_t>(k * c), 21);
  const std::vector<float> xv = random_values(static_cast<std::size_t>(t * c * n), 22);
  Rig rig;
  // Depthwise layout: one filter of width k per channel, with 1 as the input-channel size. The
  // reference takes the same values as [k, c].
  ggml_tensor* kernel = rig.leaf({k, 1, c}, kv);
  ggml_tensor* batch = transcribe_conv1d_batched(rig.ctx(), kernel, rig.leaf({t, c, n}, xv), 1, 1, 1);
  std::vector<ggml_tensor*> singles;
  for (std::int64_t u = 0; u < n; ++u) {
    // An utterance is one contiguous run of t * c = 32 values, so utterance 1 covers indices 32 to
    // 63.
    const std::vector<float> one(xv.begin() + u * t * c, xv.begin() + (u + 1) * t * c);
    singles.push_back(transcribe_conv1d_batched(rig.ctx(), kernel, rig.leaf({t, c, 1}, one), 1, 1, 1));
  }
  ASSERT_TRUE(rig.compute({batch, singles[0], singles[1], singles[2]}));
  const std::vector<float> batched = rig.read(batch);
  const Host expected = conv1d_depthwise(Host({k, c, 1, 1}, kv), Host({t, c, n, 1}, xv), 1, 1, 1);
  EXPECT_LE(worst_error(batched, expected.v, 1e-5, 1e-5), 1.0);
  for (std::int64_t u = 0; u < n; ++u) {
    // The input's slice bounds also fit the output, because kernel 3 with padding 1 and stride 1
    // keeps all 8 frames.
    const std::vector<float> part(batched.begin() + u * t * c, batched.begin() + (u + 1) * t * c);
    EXPECT_LE(worst_error(part, rig.read(singles[static_cast<std::size_t>(u)]), 1e-5, 1e-5), 1.0) << "utterance " << u;
  }
}

// Dilation 2 stretches the width-3 kernel over 5 frames. With padding 2 and stride 2, 12 frames
// give (12 + 4 - 5) / 2 + 1 = 6, so a mix-up of the three settings is likely to show in the length
// too.
TEST(Conv1dBatched, StridedAndDilatedSingleUtterance) {
  const std::int64_t k = 3, c = 2, t = 12;
  const std::vector<float> kv = random_values(static_cast<std::size_t>(k * c), 31);
  const std::vector<float> xv = random_values(static_cast<std::size_t>(t * c), 32);
  Rig rig;
  ggml_tensor* y = transcribe_conv1d_batched(rig.ctx(), rig.leaf({k, 1, c}, kv), rig.leaf({t, c, 1}, xv), 2, 2, 2);
  ASSERT_TRUE(rig.compute({y}));
  const Host expected = conv1d_depthwise(Host({k, c, 1, 1}, kv), Host({t, c, 1, 1}, xv), 2, 2, 2);
  ASSERT_EQ(y->ne[0], expected.ne[0]);
  EXPECT_LE(worst_error(rig.read(y), expected.v, 1e-5, 1e-5), 1.0);
}

TEST(ChannelAffine, ScalesAndShiftsEveryChannel) {
  const std::int64_t t = 3, c = 4, n = 2;
  const std::vector<float> xv = random_values(static_cast<std::size_t>(t * c * n), 41);
  // Each channel has its own scale and shift, so a value applied along the wrong axis gives a
  // wrong result.
  const std::vector<float> scale = {1.0f, -2.0f, 0.5f, 3.0f};
  const std::vector<float> shift = {0.25f, 0.0f, -1.0f, 2.0f};
  Rig rig;
  ggml_tensor* y =
      transcribe_channel_affine(rig.ctx(), rig.leaf({t, c, n}, xv), rig.leaf({c}, scale), rig.leaf({c}, shift));
  ASSERT_TRUE(rig.compute({y}));
  const std::vector<float> got = rig.read(y);
  for (std::int64_t u = 0; u < n; ++u)
    for (std::int64_t ch = 0; ch < c; ++ch)
      for (std::int64_t f = 0; f < t; ++f) {
        // Frames run fastest, then channels, then utterances: f = 1, ch = 2, u = 1 gives 1 + 3 *
        // (2 + 4) = 19.
        const std::size_t i = static_cast<std::size_t>(f + t * (ch + c * u));
        EXPECT_FLOAT_EQ(got[i], xv[i] * scale[static_cast<std::size_t>(ch)] + shift[static_cast<std::size_t>(ch)]);
      }
}

// Each row of d values is normalised on its own. A missing bias is a null tensor for the graph
// helper and an empty vector for the reference.
TEST(LayerNorm, NormalisesEachRowWithAndWithoutBias) {
  const std::int64_t d = 8, t = 3;
  const std::vector<float> xv = random_values(static_cast<std::size_t>(d * t), 51, 3.0f);
  const std::vector<float> w = random_values(static_cast<std::size_t>(d), 52);
  const std::vector<float> b = random_values(static_cast<std::size_t>(d), 53);
  Rig rig;
  ggml_tensor* x = rig.leaf({d, t}, xv);
  ggml_tensor* with_bias = transcribe_layer_norm(rig.ctx(), x, rig.leaf({d}, w), rig.leaf({d}, b));
  ggml_tensor* without = transcribe_layer_norm(rig.ctx(), x, rig.leaf({d}, w), nullptr);
  ASSERT_TRUE(rig.compute({with_bias, without}));
  const Host hx({d, t, 1, 1}, xv);
  EXPECT_LE(worst_error(rig.read(with_bias), layer_norm(hx, w, b).v, 1e-5, 1e-5), 1.0);
  EXPECT_LE(worst_error(rig.read(without), layer_norm(hx, w, {}).v, 1e-5, 1e-5), 1.0);
}

// A null argument must produce a null result and a logged error instead of a crash, so a caller
// can test the returned pointer.
TEST(GraphOps, NullArgumentsAreRefusedWithAMessage) {
  transcribe::testing::LogCapture log;
  Rig rig;
  ggml_tensor* x = rig.leaf({4, 2}, random_values(8, 1));
  EXPECT_EQ(transcribe_layer_norm(rig.ctx(), x, nullptr, nullptr), nullptr);
  EXPECT_EQ(transcribe_conv1d(rig.ctx(), nullptr, x, 1, 0, 1), nullptr);
  EXPECT_EQ(transcribe_conv1d_batched(rig.ctx(), nullptr, x, 1, 0, 1), nullptr);
  EXPECT_EQ(transcribe_channel_affine(rig.ctx(), x, nullptr, nullptr), nullptr);
  EXPECT_EQ(log.count_containing("transcribe_layer_norm: null context, input or weight"), 1);
  // The colon after the name matters: it keeps the message of transcribe_conv1d_batched from being
  // counted here as well.
  EXPECT_EQ(log.count_containing("transcribe_conv1d: null context, kernel or input"), 1);
  EXPECT_EQ(log.count_containing("transcribe_conv1d_batched: null context, kernel or input"), 1);
  EXPECT_EQ(log.count_containing("transcribe_channel_affine:"), 1);
  for (const auto& line : log.lines()) EXPECT_EQ(line.level, TRANSCRIBE_LOG_ERROR) << line.text;
}

// Null passes straight through and a real tensor comes back as the same pointer, so the call can
// wrap a builder's result without a check of its own.
TEST(NameTensor, NamesOnlyRealTensors) {
  Rig rig;
  ggml_tensor* x = rig.leaf({2}, {1.0f, 2.0f});
  EXPECT_EQ(transcribe_name_tensor(nullptr, "ignored"), nullptr);
  EXPECT_EQ(transcribe_name_tensor(x, "enc.x"), x);
  EXPECT_STREQ(ggml_get_name(x), "enc.x");
}

// The on switch is looked at first, then the off switch, and only then the back end's name. With
// neither switch in force, a null name is treated like the CPU and gets the direct form, while
// Vulkan0 does not.
TEST(ConvSwitches, DirectPointwiseFollowsSwitchesThenBackendName) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* backend;
    bool expected;
  };
  const Case cases[] = {
      {"null name", {}, nullptr, true},
      {"CPU", {}, "CPU", true},
      {"Vulkan back end", {}, "Vulkan0", false},
      {"Vulkan forced direct", {{"TRANSCRIBE_CONV_DIRECT_PW", "1"}}, "Vulkan0", true},
      {"CPU forced off", {{"TRANSCRIBE_CONV_NO_DIRECT_PW", "1"}}, "CPU", false},
      {"both set: on wins",
       {{"TRANSCRIBE_CONV_DIRECT_PW", "1"}, {"TRANSCRIBE_CONV_NO_DIRECT_PW", "1"}},
       "Vulkan0",
       true},
      {"switch set to 0 is off", {{"TRANSCRIBE_CONV_DIRECT_PW", "0"}}, "Vulkan0", false},
      {"empty off switch is unset", {{"TRANSCRIBE_CONV_NO_DIRECT_PW", ""}}, "CPU", true},
  };
  for (const Case& c : cases) {
    // The variables have to be in place before the call below, and the object lives for one
    // iteration, so each case brings its own set.
    transcribe::testing::ScopedEnv env(c.env);
    EXPECT_EQ(transcribe_conv_direct_pw_enabled(c.backend), c.expected) << c.name;
  }
}

// A switch that is empty or starts with 0 counts as unset, so "0abc" does not switch off while
// "yes" does. Setting the on switch to 0 does not mean off either: it falls back to the default,
// here true. When both are set, on wins.
TEST(ConvSwitches, EnvFlagPair) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool default_value;
    bool expected;
  };
  const char* on = "TRANSCRIBE_CONV_DIRECT_DW";
  const char* off = "TRANSCRIBE_CONV_NO_DIRECT_DW";
  const Case cases[] = {
      {"neither, default false", {}, false, false},
      {"neither, default true", {}, true, true},
      {"on", {{on, "1"}}, false, true},
      {"off", {{off, "yes"}}, true, false},
      {"both set", {{on, "1"}, {off, "1"}}, false, true},
      {"on is 0", {{on, "0"}}, true, true},
      {"off is 0abc", {{off, "0abc"}}, true, true},
  };
  for (const Case& c : cases) {
    transcribe::testing::ScopedEnv env(c.env);
    EXPECT_EQ(transcribe_env_flag_pair(on, off, c.default_value), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace transcribe::conformer_test
