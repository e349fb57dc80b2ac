// The encoder graph against a plain-loop forward pass of the tiny model (its subsampling, rotary
// attention and the conformer stages from their definitions), the equivalences of its alternative
// paths, and what the builder puts into the graph.
#include "speech-engine/blocks/conformer/tests/reference.h"
#include "speech-engine/families/gigaam/gigaam_encoder_graph.h"
#include "speech-engine/families/gigaam/tests/gigaam_fixture.h"

#include "ggml-compat/fake-devices/fake_devices.h"

#include "ggml-alloc.h"
#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <cmath>

namespace gigaam_test {
namespace {

namespace ref = transcribe::conformer_test;
using ref::Host;
using test_gigaam::Geometry;
using test_gigaam::make_tiny_gigaam;
using test_gigaam::TinyGigaam;
using transcribe::testing::LogCapture;
using transcribe::testing::ScopedEnv;
using transcribe::testing::TempDir;

// Only the values come from the model. The caller states the shape, so a shape written wrongly
// here would read the same numbers in another order.
Host host(const TinyGigaam& m, const std::string& name, std::array<std::int64_t, 4> ne) {
  return Host(ne, m.at(name).values);
}

const std::vector<float>& values(const TinyGigaam& m, const std::string& name) { return m.at(name).values; }

// Here x is [time, channel], so bias needs one entry for each of the ne[1] channels. The clamp at
// zero comes after the bias is added; the other order would let negative values through.
Host relu_with_bias(Host x, const std::vector<float>& bias) {
  for (std::int64_t c = 0; c < x.ne[1]; ++c)
    for (std::int64_t t = 0; t < x.ne[0]; ++t) {
      float& v = x.at(t, c);
      v = std::max(v + bias[static_cast<std::size_t>(c)], 0.0f);
    }
  return x;
}

// Rotate-half positions: the pair (i, i + hd/2) of every head turns by p x 5000^(-2i/hd).
Host rotate(const Host& a, std::int64_t n_heads) {
  // hd should be even: hd / 2 rounds down, so an odd head width would leave its last entry
  // unrotated. With d = 16 and two heads, hd is 8 and there are four pairs per head.
  const std::int64_t d = a.ne[0], hd = d / n_heads;
  // Starting from a copy gives the result its shape, while the pairs are read from the untouched
  // input.
  Host r = a;
  for (std::int64_t p = 0; p < a.ne[1]; ++p)
    for (std::int64_t h = 0; h < n_heads; ++h)
      for (std::int64_t i = 0; i < hd / 2; ++i) {
        // Position 0 has angle 0 and stays as it is. For hd = 4, pair 0 turns by p radians and
        // pair 1 by p x 5000^(-0.5), about 0.0141 p, so later pairs turn more slowly.
        const double angle = static_cast<double>(p) * std::pow(5000.0, -2.0 * static_cast<double>(i) / hd);
        const double x1 = a.at(h * hd + i, p), x2 = a.at(h * hd + i + hd / 2, p);
        r.at(h * hd + i, p) = static_cast<float>(x1 * std::cos(angle) - x2 * std::sin(angle));
        r.at(h * hd + i + hd / 2, p) = static_cast<float>(x2 * std::cos(angle) + x1 * std::sin(angle));
      }
  return r;
}

// The rotation is applied to the block input before the query and key projections, not to the
// projected heads. Values are projected from the unrotated input, so position influences the
// weights but not the content that is mixed.
Host attention(const TinyGigaam& m, const std::string& p, const Host& a) {
  const Geometry& g = m.geometry;
  const std::int64_t d = g.d_model, hd = d / g.n_heads, t = a.ne[1];
  const Host r = rotate(a, g.n_heads);
  auto proj = [&](const char* name, const Host& x) {
    return ref::linear(host(m, p + name + ".weight", {d, d, 1, 1}), values(m, p + name + ".bias"), x);
  };
  const Host q = proj("attn.linear_q", r), k = proj("attn.linear_k", r), v = proj("attn.linear_v", a);
  Host merged = Host::zeros({d, t, 1, 1});
  for (std::int64_t h = 0; h < g.n_heads; ++h)
    for (std::int64_t i = 0; i < t; ++i) {
      std::vector<double> w(static_cast<std::size_t>(t));
      // The start lies below any score that can occur, so the first key replaces it.
      double top = -1e300;
      for (std::int64_t j = 0; j < t; ++j) {
        double s = 0.0;
        // The offset h * hd keeps the product inside one head; heads meet again only in
        // linear_out.
        for (std::int64_t e = 0; e < hd; ++e) s += static_cast<double>(q.at(h * hd + e, i)) * k.at(h * hd + e, j);
        w[static_cast<std::size_t>(j)] = s / std::sqrt(static_cast<double>(hd));
        top = std::max(top, w[static_cast<std::size_t>(j)]);
      }
      double sum = 0.0;
      // Subtracting the largest score makes the largest exponential exactly 1. The sum is
      // therefore at least 1, and large scores cannot overflow. Scores 1000 and 999 become 1 and
      // 0.368, where exp(1000) alone would be infinite.
      for (double& x : w) sum += (x = std::exp(x - top));
      for (std::int64_t e = 0; e < hd; ++e) {
        double o = 0.0;
        // The division by sum finishes the softmax, so the weights of one query over the t keys
        // add up to 1.
        for (std::int64_t j = 0; j < t; ++j) o += w[static_cast<std::size_t>(j)] / sum * v.at(h * hd + e, j);
        merged.at(h * hd + e, i) = static_cast<float>(o);
      }
    }
  return proj("attn.linear_out", merged);
}

// The stages run in a fixed order: half-step feed-forward, attention, convolution, second
// half-step feed-forward, final norm. Attention and convolution receive a normalised copy, while
// the residual adds their result to the stream before that norm.
Host block(const TinyGigaam& m, int layer, const Host& x) {
  const Geometry& g = m.geometry;
  const std::int64_t d = g.d_model, ff = g.d_ff;
  const std::string p = "enc.blocks." + std::to_string(layer) + ".";
  // The feed-forward norm travels inside the FfnRef, so ffn_half_step is handed the stream without
  // a norm applied here.
  auto ffn = [&](const std::string& which) {
    return ref::FfnRef{values(m, p + "norm_" + which + ".weight"),
                       values(m, p + "norm_" + which + ".bias"),
                       host(m, p + which + ".linear1.weight", {d, ff, 1, 1}),
                       values(m, p + which + ".linear1.bias"),
                       host(m, p + which + ".linear2.weight", {ff, d, 1, 1}),
                       values(m, p + which + ".linear2.bias")};
  };
  auto norm = [&](const Host& h, const std::string& name) {
    return ref::layer_norm(h, values(m, p + name + ".weight"), values(m, p + name + ".bias"));
  };
  const Host y = ref::ffn_half_step(x, ffn("ff1"));
  const Host z = ref::add(y, attention(m, p, norm(y, "norm_attn")));
  ref::ConvModuleRef conv;
  // The first pointwise weight widens d to 2d, but the depthwise and second pointwise weights take
  // d, so the step between them has to halve the channels.
  conv.pw1 = host(m, p + "conv.pointwise1.weight", {d, 2 * d, 1, 1});
  conv.pw1_b = values(m, p + "conv.pointwise1.bias");
  // The shape {kernel, d, 1, 1} holds one filter per channel, which is what makes the convolution
  // depthwise.
  conv.dw = host(m, p + "conv.depthwise.weight", {g.conv_kernel, d, 1, 1});
  conv.dw_b = values(m, p + "conv.depthwise.bias");
  conv.pw2 = host(m, p + "conv.pointwise2.weight", {d, d, 1, 1});
  conv.pw2_b = values(m, p + "conv.pointwise2.bias");
  // With this flag the module's inner norm is a layer norm, whose weight and bias are passed as
  // scale and shift.
  conv.layer_norm = true;
  conv.scale = values(m, p + "conv.ln.weight");
  conv.shift = values(m, p + "conv.ln.bias");
  // Equal padding of (kernel - 1) / 2 keeps the length for an odd kernel: kernel 5 pads 2 on both
  // sides, so T + 4 - 5 + 1 = T. The residual sum with z needs that equal length.
  conv.left = conv.right = (g.conv_kernel - 1) / 2;
  const Host u = ref::add(z, ref::conv_module(conv, norm(z, "norm_conv")));
  return norm(ref::ffn_half_step(u, ffn("ff2")), "norm_out");
}

// The whole encoder over band-major features of one utterance: [D, T2] frames.
std::vector<float> reference_encoder(const TinyGigaam& m, const std::vector<float>& mel, std::int64_t n_frames) {
  const Geometry& g = m.geometry;
  const std::int64_t d = g.d_model, k = g.subs_kernel;
  // With this padding and stride 2, a stage turns T frames into (T - 1) / 2 + 1, whatever the odd
  // kernel. 98 frames become 49 and then 25.
  const int pad = static_cast<int>((k - 1) / 2);
  Host x({n_frames, g.n_mels, 1, 1}, mel);
  x = relu_with_bias(ref::conv1d(host(m, "enc.pre_encode.conv.0.weight", {k, g.n_mels, d, 1}), x, 2, pad, 1),
                     values(m, "enc.pre_encode.conv.0.bias"));
  x = relu_with_bias(ref::conv1d(host(m, "enc.pre_encode.conv.2.weight", {k, d, d, 1}), x, 2, pad, 1),
                     values(m, "enc.pre_encode.conv.2.bias"));
  // The convolutions keep time in dimension 0, but the blocks expect the features there, so the
  // result is transposed once before the first block.
  Host h = Host::zeros({d, x.ne[0], 1, 1});
  for (std::int64_t t = 0; t < x.ne[0]; ++t)
    for (std::int64_t c = 0; c < d; ++c) h.at(c, t) = x.at(t, c);
  for (int i = 0; i < g.n_layers; ++i) h = block(m, i, h);
  return h.v;
}

// Results are copied out of the session, because the session and its model are gone when encode
// returns.
struct Encoded {
  std::vector<float> frames;
  std::vector<float> mel;
  std::int32_t n_mel_frames = 0;
  // Starts as an error, so a model that failed to load is caught by the caller's status check
  // instead of passing as an empty result.
  transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
};

Encoded encode(const TinyGigaam& model, const std::vector<float>& audio,
               const transcribe_model_params* params = nullptr) {
  Encoded e;
  TempDir dir;
  transcribe_status status = TRANSCRIBE_OK;
  // Folder, model and session are declared in this order so that destruction runs backwards: the
  // session goes before the model it was opened on.
  ModelPtr loaded = load(dir, model, status, nullptr, params);
  if (!loaded) return e;
  SessionPtr session = open_session(loaded.get());
  e.status = transcribe_run(session.get(), audio.data(), static_cast<std::int32_t>(audio.size()), nullptr);
  const auto& s = as_gigaam(session.get());
  e.frames = s.encoded;
  e.mel = s.mel;
  // mel holds n_mels values per frame, so the frame count follows from its size.
  e.n_mel_frames = static_cast<std::int32_t>(s.mel.size() / static_cast<std::size_t>(model.geometry.n_mels));
  return e;
}

TEST(GigaamEncoder, MatchesThePlainLoopForwardPass) {
  struct Case {
    const char* name;
    Geometry geometry;
    std::int32_t samples;
    double tolerance;
  };
  Geometry one_layer;
  one_layer.n_layers = 1;
  Geometry wide_kernels;
  wide_kernels.n_layers = 3;
  wide_kernels.conv_kernel = 5;
  wide_kernels.subs_kernel = 5;
  wide_kernels.n_heads = 4;
  Geometry half;
  half.matrix_type = GGML_TYPE_F16;
  half.conv_type = GGML_TYPE_F16;
  Geometry q8;
  // Q8_0 stores rows in blocks of 32 values, so the widths of the quantised matrices are raised to
  // multiples of 32.
  q8.matrix_type = GGML_TYPE_Q8_0;
  q8.d_model = 32;
  q8.d_ff = 64;
  q8.pred_hidden = 32;
  q8.joint_hidden = 32;
  // The tolerance grows as the weights lose precision: 1e-3 for the default type, 3e-2 for F16 and
  // 5e-2 for Q8_0. The kernels of five check that padding follows the kernel size, and the
  // 400-sample case checks attention over a single position.
  const Case cases[] = {
      {"two blocks", Geometry{}, kOneSecond, 1e-3},
      {"one block", one_layer, 8000, 1e-3},
      {"odd kernels of five, four heads", wide_kernels, 6000, 1e-3},
      {"one mel frame", Geometry{}, 400, 1e-3},
      {"f16 weights", half, 8000, 3e-2},
      {"q8_0 matrices", q8, 8000, 5e-2},
  };
  for (const Case& c : cases) {
    const TinyGigaam model = make_tiny_gigaam(c.geometry);
    const Encoded e = encode(model, test_audio(c.samples, 8));
    ASSERT_EQ(e.status, TRANSCRIBE_OK) << c.name;
    // The reference starts from the features the session itself computed, so a difference in the
    // front end cannot show up here as an encoder error.
    const std::vector<float> expected = reference_encoder(model, e.mel, e.n_mel_frames);
    ASSERT_EQ(e.frames.size(), expected.size()) << c.name;
    // Two halvings that round up equal one division by four that rounds up: 98 mel frames give 97
    // / 4 + 1 = 25, and one gives 0 / 4 + 1 = 1.
    EXPECT_EQ(e.frames.size(), static_cast<std::size_t>(c.geometry.d_model * ((e.n_mel_frames - 1) / 4 + 1))) << c.name;
    // worst_error takes the tolerances as arguments and its result is held against 1.0, so it is
    // read as a multiple of the allowed error.
    EXPECT_LE(worst_error(e.frames, expected, c.tolerance, c.tolerance), 1.0) << c.name;
  }
}

TEST(GigaamEncoder, AlternativePathsAgree) {
  Geometry g;
  g.seed = 6;
  const TinyGigaam model = make_tiny_gigaam(g);
  const std::vector<float> audio = test_audio(12000, 2);
  const Encoded plain = encode(model, audio);
  ASSERT_EQ(plain.status, TRANSCRIBE_OK);
  {
    // The inner scope limits the variable to this run, so the device run below uses the default
    // pointwise path again.
    ScopedEnv env({{"TRANSCRIBE_CONV_NO_DIRECT_PW", std::string("1")}});
    const Encoded im2col = encode(model, audio);
    ASSERT_EQ(im2col.status, TRANSCRIBE_OK);
    EXPECT_LE(worst_error(im2col.frames, plain.frames, 1e-4, 1e-4), 1.0) << "im2col pointwise";
  }
  ggml_fake_devices::DeviceConfig config;
  config.name = "GigaamGpu0";
  config.registry_name = "GigaamGpu";
  // Registered after the first two runs, which must stay on the CPU to serve as the baseline.
  ggml_fake_devices::register_device(config);
  {
    transcribe_model_params params;
    transcribe_model_params_init(&params);
    // Automatic selection is what lets the loader pick the registered device; its name then counts
    // as non-CPU and switches the attention path.
    params.backend = TRANSCRIBE_BACKEND_AUTO;
    const Encoded gpu = encode(model, audio, &params);
    ASSERT_EQ(gpu.status, TRANSCRIBE_OK);
    EXPECT_LE(worst_error(gpu.frames, plain.frames, 2e-3, 2e-3), 1.0) << "flash attention on a non-CPU back end";
  }
  // The registration outlives the scope above, so it is undone here before other tests load
  // models.
  ggml_fake_devices::reset();
}

TEST(GigaamEncoder, BuilderTapsMasksAndRefusals) {
  struct Case {
    const char* name;
    std::int32_t n_layers;
    std::int32_t batch;
    bool masked;
    // The expected taps follow the block count: the middle is n / 2 - 1 and the last is n - 1.
    // Sixteen blocks give 7 and 15, two give 0 and 1, and one gives -1, meaning no middle tap.
    std::int32_t mid, last;
    // Masks are expected only when the masked flag is set and the batch has more than one
    // utterance; a single utterance has no padding to hide.
    bool masks;
  };
  const Case cases[] = {
      {"sixteen blocks", 16, 1, false, 7, 15, false}, {"one block", 1, 1, false, -1, 0, false},
      {"masked batch", 2, 3, true, 0, 1, true},       {"masked flag with one utterance", 2, 1, true, 0, 1, false},
      {"unmasked batch", 2, 3, false, 0, 1, false},
  };
  for (const Case& c : cases) {
    Geometry g;
    g.n_layers = c.n_layers;
    g.d_ff = 8;
    TempDir dir;
    ModelPtr loaded = load_ok(dir, make_tiny_gigaam(g));
    ASSERT_TRUE(loaded) << c.name;
    const auto& m = as_gigaam(loaded.get());
    // The last argument is no_alloc, so the context holds tensor descriptions without data. The
    // graph is inspected here and never computed.
    ggml_context* ctx = ggml_init(ggml_init_params{4u << 20, nullptr, true});
    const auto graph = transcribe::gigaam::build_encoder_graph(ctx, m.tensors, m.hparams, 37, "CPU", c.batch, c.masked);
    ASSERT_NE(graph.graph, nullptr) << c.name;
    EXPECT_EQ(graph.mid_index, c.mid) << c.name;
    EXPECT_EQ(graph.last_index, c.last) << c.name;
    EXPECT_EQ(graph.mid_out != nullptr, c.mid >= 0) << c.name;
    // With one block, block 0 is also the last, and the name of the final output replaces its
    // block name.
    EXPECT_STREQ(ggml_get_name(graph.block0_out), c.n_layers == 1 ? "rnnt.encoded" : "enc.block.0.out") << c.name;
    if (c.mid >= 0) {
      EXPECT_EQ(std::string(ggml_get_name(graph.mid_out)), "enc.block." + std::to_string(c.mid) + ".out") << c.name;
    }
    EXPECT_STREQ(ggml_get_name(graph.encoded), "rnnt.encoded") << c.name;
    // ggml's graph allocator may reuse the memory of a tensor without this flag once its last
    // consumer has run.
    EXPECT_TRUE(graph.encoded->flags & GGML_TENSOR_FLAG_OUTPUT) << c.name << ": the decoders read it after compute";
    // T = 37 mel frames: 19 after the first stage, 10 after the second.
    EXPECT_EQ(graph.encoded->ne[1], 10) << c.name;
    // enc_out has time in dimension 0, whereas encoded has it in dimension 1.
    EXPECT_EQ(graph.enc_out->ne[0], 10) << c.name;
    EXPECT_EQ(graph.positions->ne[0], 10) << c.name;
    // The four masks exist together or not at all.
    for (ggml_tensor* mask : {graph.attn_pad_mask, graph.conv_pad_mask, graph.stage1_mask, graph.stage2_mask}) {
      EXPECT_EQ(mask != nullptr, c.masks) << c.name;
    }
    if (c.masks) {
      EXPECT_EQ(graph.stage1_mask->ne[0], 19) << c.name;
      // The utterance index sits in dimension 3 of the attention mask but in dimension 2 of the
      // convolution mask.
      EXPECT_EQ(graph.attn_pad_mask->ne[3], c.batch) << c.name;
      EXPECT_EQ(graph.conv_pad_mask->ne[2], c.batch) << c.name;
    }
    ggml_free(ctx);
  }
  Geometry none;
  none.n_layers = 0;
  TempDir dir;
  ModelPtr loaded = load_ok(dir, make_tiny_gigaam(none));
  ASSERT_TRUE(loaded);
  const auto& m = as_gigaam(loaded.get());
  ggml_context* ctx = ggml_init(ggml_init_params{4u << 20, nullptr, true});
  // Also covers a null back-end name and the shortest input, one mel frame.
  const auto graph = transcribe::gigaam::build_encoder_graph(ctx, m.tensors, m.hparams, 1, nullptr, 1, false);
  EXPECT_EQ(graph.encoded, nullptr);
  EXPECT_EQ(graph.enc_out, graph.subsample_out) << "without blocks the subsampling output is the root";
  EXPECT_EQ(graph.subsample_out->ne[1], 1) << "one mel frame gives one encoder frame";
  // Capture starts after the valid build, so the one expected line comes from the refusal of zero
  // mel frames.
  LogCapture log;
  const auto refused = transcribe::gigaam::build_encoder_graph(ctx, m.tensors, m.hparams, 0, nullptr, 1, false);
  EXPECT_EQ(refused.mel_in, nullptr);
  EXPECT_EQ(refused.mid_index, -1);
  EXPECT_EQ(refused.last_index, -1);
  EXPECT_EQ(log.lines().size(), 1u);
  ggml_free(ctx);
}

TEST(GigaamEncoder, StageMasksFollowTheHalvedLengths) {
  ggml_context* ctx = ggml_init(ggml_init_params{ggml_tensor_overhead() * 2, nullptr, true});
  // Five stage frames for two utterances, stored one utterance after the other.
  ggml_tensor* mask = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 5, 1, 2);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_cpu_buffer_type());
  ASSERT_NE(buffer, nullptr);
  // 9 frames halve to 5 then 3; 3 frames to 2 then 1.
  struct Case {
    int halvings;
    std::vector<float> expected;
  };
  // The first five values belong to the utterance of 9 frames and the last five to the one of 3.
  // One halving leaves 5 and 2 ones; two leave 3 and 1.
  const Case cases[] = {{1, {1, 1, 1, 1, 1, 1, 1, 0, 0, 0}}, {2, {1, 1, 1, 0, 0, 1, 0, 0, 0, 0}}};
  for (const Case& c : cases) {
    // Both cases fill the same tensor, so the second also checks that ones left by the first are
    // overwritten with zeros.
    transcribe::gigaam::fill_stage_mask(mask, {9, 3}, c.halvings);
    std::vector<float> got(10);
    ggml_backend_tensor_get(mask, got.data(), 0, got.size() * sizeof(float));
    EXPECT_EQ(got, c.expected) << c.halvings;
  }
  ggml_backend_buffer_free(buffer);
  ggml_free(ctx);
}

TEST(GigaamEncoder, BackendKind) {
  struct Case {
    const char* name;
    bool non_cpu;
  };
  // The kind is decided from the name. "BLAS-CPU" must count as CPU, so an exact comparison with
  // "CPU" would not do.
  const Case cases[] = {{"CPU", false}, {"GigaamGpu0", true}, {"Vulkan0", true}, {"BLAS-CPU", false}, {"", true}};
  for (const Case& c : cases) EXPECT_EQ(transcribe::gigaam::is_non_cpu_backend(c.name), c.non_cpu) << c.name;
  // A null name counts as CPU; the builder test above passes one too.
  EXPECT_FALSE(transcribe::gigaam::is_non_cpu_backend(nullptr));
}

}  // namespace
}  // namespace gigaam_test
