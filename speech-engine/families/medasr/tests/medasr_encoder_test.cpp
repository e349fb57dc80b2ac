// The encoder graph against a plain-loop forward pass of the tiny model (subsampling, rotary
// attention, the batch-norm convolution module and the head written from their definitions), the
// equivalences of its alternative paths, and what the builder puts into the graph.
#include "speech-engine/blocks/conformer/tests/reference.h"
#include "speech-engine/families/medasr/medasr_encoder_graph.h"
#include "speech-engine/families/medasr/medasr_run.h"
#include "speech-engine/families/medasr/tests/medasr_fixture.h"

#include "ggml-compat/fake-devices/fake_devices.h"

#include <gtest/gtest.h>

#include <cmath>

namespace medasr_test {
namespace {

namespace ref = transcribe::conformer_test;
using ref::Host;
using test_medasr::Geometry;
using test_medasr::make_tiny_medasr;
using test_medasr::TinyMedAsr;
using transcribe::medasr::MedAsrEncoderGraph;
using transcribe::testing::LogCapture;
using transcribe::testing::ScopedEnv;
using transcribe::testing::TempDir;

// Wraps a named tensor's flat values in a Host of the shape the caller states. That shape comes
// from the Geometry and not from the tensor, so the reference forward pass has its own idea of
// each layout.
Host host(const TinyMedAsr& m, const std::string& name, std::array<std::int64_t, 4> ne) {
  return Host(ne, m.at(name).values);
}

// Returns a reference into the model, so the model has to outlive its use.
const std::vector<float>& values(const TinyMedAsr& m, const std::string& name) { return m.at(name).values; }

// Takes its argument by value, so the caller's tensor stays as it was; channel_bias does the same.
Host relu(Host x) {
  for (float& v : x.v) v = std::max(v, 0.0f);
  return x;
}

// Two dimensions only. The dense layers and norms want the features in ne0 while the convolutions
// want time there, so the reference switches between the two with this.
Host transpose(const Host& x) {
  Host y = Host::zeros({x.ne[1], x.ne[0], 1, 1});
  for (std::int64_t i = 0; i < x.ne[0]; ++i)
    for (std::int64_t j = 0; j < x.ne[1]; ++j) y.at(j, i) = x.at(i, j);
  return y;
}

// Adds bias[c] to every time step of channel c. The convolution helper is called without a bias,
// so the subsampling stages add theirs here.
Host channel_bias(Host x, const std::vector<float>& bias) {  // x [T, C]
  for (std::int64_t c = 0; c < x.ne[1]; ++c)
    for (std::int64_t t = 0; t < x.ne[0]; ++t) x.at(t, c) += bias[static_cast<std::size_t>(c)];
  return x;
}

// Layer norm over ne0 with the file's epsilon, weight only.
Host norm(const Host& x, const std::vector<float>& w, double eps) {
  // Each column t is normalised on its own. The variance divides by d and not d - 1, and eps sits
  // inside the square root: for the column [1, 3] the mean is 2 and the variance 1, giving about
  // -1 and 1 before the weights.
  Host y = x;
  const std::int64_t d = x.ne[0];
  for (std::int64_t t = 0; t < x.ne[1]; ++t) {
    // Sums run in double so that the reference's own rounding stays well below the tolerances it
    // is used with.
    double mean = 0.0, var = 0.0;
    for (std::int64_t i = 0; i < d; ++i) mean += x.at(i, t);
    mean /= static_cast<double>(d);
    for (std::int64_t i = 0; i < d; ++i) var += (x.at(i, t) - mean) * (x.at(i, t) - mean);
    var /= static_cast<double>(d);
    for (std::int64_t i = 0; i < d; ++i) {
      y.at(i, t) = static_cast<float>((x.at(i, t) - mean) / std::sqrt(var + eps) * w[static_cast<std::size_t>(i)]);
    }
  }
  return y;
}

// Weighted residual sum: both the carried value and the branch have a weight, so wx = 1 and wy =
// 0.5 gives x + y / 2. Both inputs must have the same number of elements.
Host mix(const Host& x, double wx, const Host& y, double wy) {
  Host out = x;
  for (std::size_t i = 0; i < out.v.size(); ++i) out.v[i] = static_cast<float>(wx * x.v[i] + wy * y.v[i]);
  return out;
}

// The pairs (i, i + hd/2) of every head turn by p x theta^(-2i/hd).
Host rotate(const Host& a, std::int64_t n_heads, double theta) {
  // With 16 features and 4 heads hd is 4, so each head turns the pairs (0, 2) and (1, 3) of its
  // own slice, by p and by p / sqrt(theta). Frame 0 has angle 0 and stays unchanged.
  const std::int64_t d = a.ne[0], hd = d / n_heads;
  Host r = a;
  for (std::int64_t p = 0; p < a.ne[1]; ++p)
    for (std::int64_t h = 0; h < n_heads; ++h)
      for (std::int64_t i = 0; i < hd / 2; ++i) {
        const double angle = static_cast<double>(p) * std::pow(theta, -2.0 * static_cast<double>(i) / hd);
        // Both halves are read from the untouched input a before r is written; reading from r
        // would feed the already turned first half into the second.
        const double x1 = a.at(h * hd + i, p), x2 = a.at(h * hd + i + hd / 2, p);
        r.at(h * hd + i, p) = static_cast<float>(x1 * std::cos(angle) - x2 * std::sin(angle));
        r.at(h * hd + i + hd / 2, p) = static_cast<float>(x2 * std::cos(angle) + x1 * std::sin(angle));
      }
  return r;
}

// Scaled dot-product attention written out per head. No mask is applied, so each frame attends to
// all t frames, which is right for a single utterance without padding.
Host attention(const TinyMedAsr& m, const std::string& p, const Host& a) {
  const Geometry& g = m.geometry;
  const std::int64_t d = g.hidden, hd = d / g.n_heads, t = a.ne[1];
  // The four projections are square and carry no bias, hence the empty bias argument.
  auto proj = [&](const char* name, const Host& x) {
    return ref::linear(host(m, p + name + ".weight", {d, d, 1, 1}), {}, x);
  };
  // Only queries and keys are rotated. The values stay unrotated, so position affects the weights
  // and not the content that is summed.
  const Host q = rotate(proj("attn_q", a), g.n_heads, g.rope_theta);
  const Host k = rotate(proj("attn_k", a), g.n_heads, g.rope_theta);
  const Host v = proj("attn_v", a);
  Host merged = Host::zeros({d, t, 1, 1});
  for (std::int64_t h = 0; h < g.n_heads; ++h)
    for (std::int64_t i = 0; i < t; ++i) {
      std::vector<double> w(static_cast<std::size_t>(t));
      // Starts below any score that can occur, so the first frame's score replaces it.
      double top = -1e300;
      for (std::int64_t j = 0; j < t; ++j) {
        double s = 0.0;
        for (std::int64_t e = 0; e < hd; ++e) s += static_cast<double>(q.at(h * hd + e, i)) * k.at(h * hd + e, j);
        // Scaled by the width of one head, not of the whole model: a 4-wide head divides by 2.
        w[static_cast<std::size_t>(j)] = s / std::sqrt(static_cast<double>(hd));
        top = std::max(top, w[static_cast<std::size_t>(j)]);
      }
      double sum = 0.0;
      // Replaces each score by its exponential and sums in the same step. With the largest score
      // subtracted first, the biggest term is exactly 1, so nothing overflows and the sum is at
      // least 1.
      for (double& x : w) sum += (x = std::exp(x - top));
      for (std::int64_t e = 0; e < hd; ++e) {
        double o = 0.0;
        for (std::int64_t j = 0; j < t; ++j) o += w[static_cast<std::size_t>(j)] / sum * v.at(h * hd + e, j);
        // Head h writes only features h * hd to h * hd + hd - 1, which joins the heads side by
        // side before the output projection mixes them.
        merged.at(h * hd + e, i) = static_cast<float>(o);
      }
    }
  return proj("attn_o", merged);
}

// What the plain-loop pass exposes for comparison. The four taps of block 0 are taken after the
// first feed-forward, the attention, the convolution module and the second feed-forward, in that
// order, so a mismatch points to the stage that caused it.
struct Reference {
  Host subsampling;          // [hidden, T2]
  std::array<Host, 4> taps;  // block 0
  Host logits;               // [vocab, T2]
};

// The whole encoder over frame-major features [num_mels, T] of one utterance.
Reference reference_encoder(const TinyMedAsr& m, const std::vector<float>& mel, std::int64_t n_frames) {
  const Geometry& g = m.geometry;
  const std::int64_t d = g.hidden, k = g.sub_kernel, ff = g.intermediate;
  const double eps = g.layer_norm_eps;
  Reference r;
  // The first dense layer works on single frames, with the mel bins in ne0, so it needs no
  // transpose.
  Host x = relu(ref::linear(host(m, "enc.subsampling.dense_0.weight", {g.n_mels, d, 1, 1}),
                            values(m, "enc.subsampling.dense_0.bias"), Host({g.n_mels, n_frames, 1, 1}, mel)));
  x = transpose(x);  // [T, hidden]
  // Stride 2 without padding: T frames become (T - k) / 2 + 1, rounded down. With k = 3, 98 frames
  // become 48 here and 23 after the second convolution.
  x = relu(channel_bias(ref::conv1d(host(m, "enc.subsampling.conv_0.weight", {k, d, d, 1}), x, 2, 0, 1),
                        values(m, "enc.subsampling.conv_0.bias")));
  x = relu(channel_bias(ref::conv1d(host(m, "enc.subsampling.conv_1.weight", {k, d, g.sub_channels, 1}), x, 2, 0, 1),
                        values(m, "enc.subsampling.conv_1.bias")));
  // Back to features in ne0, where the dense layer then brings sub_channels to the model width.
  x = ref::linear(host(m, "enc.subsampling.dense_1.weight", {g.sub_channels, d, 1, 1}),
                  values(m, "enc.subsampling.dense_1.bias"), transpose(x));
  r.subsampling = x;
  for (int l = 0; l < g.n_layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    // Normalises its input first, then widens, applies SiLU and narrows again. The residual is
    // left to the caller because its weights come from the geometry.
    auto ffn = [&](const Host& h, const std::string& which) {
      Host up = ref::linear(host(m, p + which + "_up.weight", {d, ff, 1, 1}), {},
                            norm(h, values(m, p + "norm_" + which + ".weight"), eps));
      for (float& e : up.v) e = ref::silu(e);
      return ref::linear(host(m, p + which + "_down.weight", {ff, d, 1, 1}), {}, up);
    };
    x = mix(x, g.ff_residual_w0, ffn(x, "ff1"), g.ff_residual_w1);
    if (l == 0) r.taps[0] = x;
    // The attention residual is a plain sum; only the feed-forward and convolution branches have
    // configurable weights.
    x = ref::add(x, attention(m, p, norm(x, values(m, p + "norm_attn.weight"), eps)));
    if (l == 0) r.taps[1] = x;
    ref::ConvModuleRef conv;
    conv.pw1 = host(m, p + "conv_pointwise1.weight", {d, 2 * d, 1, 1});
    conv.dw = host(m, p + "conv_depthwise.weight", {g.conv_kernel, d, 1, 1});
    conv.pw2 = host(m, p + "conv_pointwise2.weight", {d, d, 1, 1});
    const auto& w = values(m, p + "conv_bn.weight");
    const auto& b = values(m, p + "conv_bn.bias");
    const auto& mean = values(m, p + "conv_bn.running_mean");
    const auto& var = values(m, p + "conv_bn.running_var");
    // Inference-time batch norm as one scale and shift per channel: (x - mean) / sqrt(var + 1e-5)
    // * w + b equals x * scale + (b - mean * scale). With w = 2, var = 4, mean = 1 and b = 0.5 the
    // scale is about 1 and the shift about -0.5.
    for (std::size_t c = 0; c < w.size(); ++c) {
      const double scale = w[c] / std::sqrt(static_cast<double>(var[c]) + 1e-5);
      conv.scale.push_back(static_cast<float>(scale));
      conv.shift.push_back(static_cast<float>(b[c] - mean[c] * scale));
    }
    // The two paddings add up to kernel - 1, which keeps the frame count so the residual can be
    // added. A kernel of 4 gets 1 on the left and 2 on the right.
    conv.left = (g.conv_kernel - 1) / 2;
    conv.right = g.conv_kernel - 1 - conv.left;
    x = mix(x, g.conv_residual_w0, ref::conv_module(conv, norm(x, values(m, p + "norm_conv.weight"), eps)),
            g.conv_residual_w1);
    if (l == 0) r.taps[2] = x;
    x = mix(x, g.ff_residual_w0, ffn(x, "ff2"), g.ff_residual_w1);
    // Taken before norm_post, so the last tap is not yet the output of the block.
    if (l == 0) r.taps[3] = x;
    x = norm(x, values(m, p + "norm_post.weight"), eps);
  }
  x = norm(x, values(m, "enc.out_norm.weight"), eps);
  r.logits = ref::linear(host(m, "ctc.proj.weight", {d, g.vocab_size, 1, 1}), values(m, "ctc.proj.bias"), x);
  return r;
}

// The same quantities as Reference, but as the flat floats read back from the graph. If the
// builder returns no graph the vectors stay empty and t2 stays 0.
struct Computed {
  std::vector<float> subsampling;
  std::array<std::vector<float>, 4> taps;
  std::vector<float> logits;
  std::int64_t t2 = 0;
};

// Builds the family's graph for one utterance's features, keeps the taps as outputs, computes it
// on the model's back ends and reads the taps and the raw logits back.
Computed compute_graph(transcribe_model* loaded, const std::vector<float>& mel, std::int32_t n_frames) {
  const auto& m = as_medasr(loaded);
  Computed out;
  // The last argument turns allocation off: the 4 MiB hold only tensor and graph descriptions, and
  // the scheduler provides the memory for the data later.
  ggml_context* ctx = ggml_init(ggml_init_params{4u << 20, nullptr, true});
  MedAsrEncoderGraph g =
      transcribe::medasr::build_encoder_graph(ctx, m.tensors, m.hparams, n_frames, m.backend_name.c_str(), 1, false);
  EXPECT_NE(g.graph, nullptr);
  // An ASSERT cannot be used in a function that returns a value, so the early return is written
  // out and frees the context itself.
  if (g.graph == nullptr) {
    ggml_free(ctx);
    return out;
  }
  // Must come before the allocation. Without the output flag the allocator may give a tap's memory
  // to a later tensor, and the values read after the compute would be overwritten ones.
  ggml_set_output(g.subsampling_out);
  for (ggml_tensor* tap : g.block0_taps) ggml_set_output(tap);
  std::vector<ggml_backend_t> backends = m.backends.backends;
  ggml_backend_sched_t sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                                      transcribe::medasr::kEncoderGraphNodes, false, true);
  // The input tensors have no memory until this call, so filling them has to wait for it, and the
  // compute in turn has to wait for the filling.
  EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
  transcribe::medasr::fill_encoder_inputs(g, m, mel, {});
  EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
  // Copies a whole tensor out of back-end memory. It reads float elements, which fits the taps and
  // logits compared here.
  auto read = [](const ggml_tensor* t) {
    std::vector<float> v(static_cast<std::size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
  };
  out.subsampling = read(g.subsampling_out);
  for (std::size_t i = 0; i < 4; ++i) out.taps[i] = read(g.block0_taps[i]);
  out.logits = read(g.logits_raw);
  out.t2 = g.logits_raw->ne[1];
  // The tensors' data belongs to the scheduler's buffers, so this comes after the last read; the
  // context holding their descriptions goes after it.
  ggml_backend_sched_free(sched);
  ggml_free(ctx);
  return out;
}

// Compares two drivers of the graph with the reference: a normal run through the C entry, and
// compute_graph on the features that run left in the session. Sharing those features keeps
// front-end differences out of the comparison.
TEST(MedAsrEncoder, MatchesThePlainLoopForwardPass) {
  struct Case {
    const char* name;
    Geometry geometry;
    std::int32_t samples;
    double tolerance;
  };
  // An even kernel cannot be padded symmetrically, so this case shows which side gets the extra
  // frame; four heads make the per-head slicing matter.
  Geometry even_kernel;
  even_kernel.conv_kernel = 4;
  even_kernel.n_heads = 4;
  // Unequal weights for the two sides of a residual show up a swap or an omission that weights of
  // 1 would hide.
  Geometry weighted;
  weighted.ff_residual_w0 = 0.7f;
  weighted.conv_residual_w0 = 0.8f;
  weighted.conv_residual_w1 = 0.6f;
  weighted.sub_kernel = 5;
  weighted.rope_theta = 500.0f;
  Geometry half;
  half.matrix_type = GGML_TYPE_F16;
  half.conv_type = GGML_TYPE_F16;
  // Q8_0 packs values in blocks of 32, so row lengths must be multiples of 32; the default 16 mel
  // bins and 16 features would not fit.
  Geometry q8;
  q8.matrix_type = GGML_TYPE_Q8_0;
  q8.n_mels = 32;
  q8.hidden = 32;
  q8.sub_channels = 32;
  q8.intermediate = 64;
  // Quantised and half-precision weights lose accuracy against the float values the reference
  // uses, hence their wider tolerances. The one-frame case has 1360 samples, which give 7 feature
  // frames, then 3, then 1, the smallest output the subsampling can have.
  const Case cases[] = {
      {"two blocks", Geometry{}, kOneSecond, 1e-3},
      {"even depthwise kernel, four heads", even_kernel, 8000, 1e-3},
      {"residual weights, wider subsampling kernel", weighted, 8000, 1e-3},
      {"one encoder frame", Geometry{}, 400 + 6 * 160, 1e-3},
      {"f16 weights", half, 8000, 3e-2},
      {"q8_0 matrices", q8, 8000, 5e-2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TinyMedAsr model = make_tiny_medasr(c.geometry);
    TempDir dir;
    ModelPtr loaded = load_ok(dir, model);
    ASSERT_TRUE(loaded);
    SessionPtr session = open_session(loaded.get());
    const std::vector<float> audio = test_audio(c.samples, 8);
    // Fills the session's mel and logits, which the rest of the loop body reads, so it has to come
    // first.
    ASSERT_EQ(transcribe_run(session.get(), audio.data(), c.samples, nullptr), TRANSCRIBE_OK);
    const auto& s = as_medasr(session.get());
    const std::int32_t n_frames = static_cast<std::int32_t>(s.mel.size() / static_cast<std::size_t>(c.geometry.n_mels));
    // Counts the whole 400-sample windows that fit at steps of 160, without padding: 16000 samples
    // give 98 frames and 8000 give 48.
    ASSERT_EQ(n_frames, (c.samples - 400) / 160 + 1);
    const Reference expected = reference_encoder(model, s.mel, n_frames);
    EXPECT_LE(worst_error(s.logits, expected.logits.v, c.tolerance, c.tolerance), 1.0) << "the run's logits";
    const Computed got = compute_graph(loaded.get(), s.mel, n_frames);
    EXPECT_EQ(got.t2, expected.logits.ne[1]);
    EXPECT_LE(worst_error(got.subsampling, expected.subsampling.v, c.tolerance, c.tolerance), 1.0) << "subsampling";
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_LE(worst_error(got.taps[i], expected.taps[i].v, c.tolerance, c.tolerance), 1.0)
          << transcribe::medasr::kBlock0TapNames[i];
    }
    // Compared bit for bit, without tolerance: marking the taps as outputs may change the memory
    // layout but not the result.
    EXPECT_EQ(got.logits, s.logits) << "the graph computes the same whoever drives it";
  }
}

// Runs one utterance in a fresh session, so no state carries over between the compared runs. The
// logits are returned as a copy and remain valid after the session is gone.
std::vector<float> run_logits(transcribe_model* model, const std::vector<float>& audio, std::int32_t n_threads) {
  SessionPtr session = open_session(model, n_threads);
  const float* pcm[1] = {audio.data()};
  const std::int32_t counts[1] = {static_cast<std::int32_t>(audio.size())};
  transcribe_run_params params = default_run_params();
  EXPECT_EQ(session->run_batch(pcm, counts, 1, params), TRANSCRIBE_OK);
  return as_medasr(session.get()).logits;
}

TEST(MedAsrEncoder, AlternativePathsAgree) {
  Geometry g;
  g.seed = 6;
  g.n_layers = 3;
  const TinyMedAsr model = make_tiny_medasr(g);
  const std::vector<float> audio = test_audio(12000, 2);
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  const std::vector<float> flash = run_logits(loaded.get(), audio, 1);
  ASSERT_FALSE(flash.empty());
  // The thread count has to leave each bit alone, so this is an exact comparison; the other paths
  // use different operations and get a small tolerance.
  EXPECT_EQ(run_logits(loaded.get(), audio, 4), flash) << "four threads give the bits of one";
  {
    // The model is already loaded, so only what opening a session or running it reads can see the
    // variable. The block ends its effect before the next path is tried.
    ScopedEnv env({{"TRANSCRIBE_NO_FLASH", std::string("1")}});
    EXPECT_LE(worst_error(run_logits(loaded.get(), audio, 1), flash, 1e-4, 1e-4), 1.0) << "soft-max path";
  }
  {
    ScopedEnv env({{"TRANSCRIBE_CONV_NO_DIRECT_PW", std::string("1")}});
    EXPECT_LE(worst_error(run_logits(loaded.get(), audio, 1), flash, 1e-4, 1e-4), 1.0) << "im2col pointwise";
  }
  // The results in flash are a copy, so they can still be compared after the CPU model is
  // released.
  loaded.reset();
  ggml_fake_devices::DeviceConfig config;
  config.name = "MedAsrGpu0";
  config.registry_name = "MedAsrGpu";
  ggml_fake_devices::register_device(config);
  {
    transcribe_model_params params;
    transcribe_model_params_init(&params);
    // With automatic selection the loader has to pick the registered device by itself; the
    // backend_name check proves that it did, as otherwise the comparison would be CPU against CPU.
    params.backend = TRANSCRIBE_BACKEND_AUTO;
    TempDir gpu_dir;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr gpu = load(gpu_dir, model, status, nullptr, &params);
    ASSERT_EQ(status, TRANSCRIBE_OK);
    EXPECT_EQ(as_medasr(gpu.get()).backend_name, "MedAsrGpu0");
    EXPECT_LE(worst_error(run_logits(gpu.get(), audio, 1), flash, 1e-4, 1e-4), 1.0) << "on a GPU-kind device";
  }
  // Runs after the inner block has destroyed the model that used the device.
  ggml_fake_devices::reset();
}

// Looks only at nodes that are part of the graph, so a tensor created in the context but not
// reachable from the outputs is not counted.
int count_ops(ggml_cgraph* graph, ggml_op op) {
  int n = 0;
  for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) n += ggml_graph_node(graph, i)->op == op ? 1 : 0;
  return n;
}

// Checks the graph as built, without computing it: shapes, tensor names, when padding masks exist,
// how many scale operations there are, and which arguments are refused.
TEST(MedAsrEncoder, BuilderShapesMasksAndResidualScales) {
  struct Case {
    const char* name;
    std::int32_t batch;
    bool padded;
    bool masks;
  };
  // Masks need both a batch above one and the padded flag. A lone utterance has nothing to be
  // padded against, and equal lengths leave no padding to hide.
  const Case cases[] = {
      {"one utterance", 1, false, false},
      {"padded flag with one utterance", 1, true, false},
      {"padded batch", 3, true, true},
      {"batch of equal lengths", 3, false, false},
  };
  Geometry geometry;
  geometry.n_layers = 3;
  TempDir dir;
  ModelPtr loaded = load_ok(dir, make_tiny_medasr(geometry));
  ASSERT_TRUE(loaded);
  const auto& m = as_medasr(loaded.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context for each case, so the tensors of one graph cannot be mistaken for those of the
    // next.
    ggml_context* ctx = ggml_init(ggml_init_params{4u << 20, nullptr, true});
    // T = 29 with kernel 3: 14 frames after the first convolution, 6 after the second.
    const MedAsrEncoderGraph g =
        transcribe::medasr::build_encoder_graph(ctx, m.tensors, m.hparams, 29, "CPU", c.batch, c.padded);
    ASSERT_NE(g.graph, nullptr);
    // One position per encoder frame: (29 - 3) / 2 + 1 = 14, then (14 - 3) / 2 + 1 = 6.
    EXPECT_EQ(g.positions->ne[0], 6);
    EXPECT_EQ(g.mel_in->ne[0], 16);
    EXPECT_EQ(g.mel_in->ne[1], 29);
    EXPECT_EQ(g.mel_in->ne[3], c.batch);
    EXPECT_EQ(g.logits_raw->ne[0], 13);
    EXPECT_EQ(g.logits_raw->ne[1], 6);
    EXPECT_EQ(g.logits_raw->ne[2], c.batch);
    // The raw logits have the vocabulary in ne0 and time in ne1; this second view of them puts
    // time first.
    EXPECT_EQ(g.logits->ne[0], 6);
    EXPECT_STREQ(ggml_get_name(g.logits_raw), "enc.ctc_logits.raw");
    EXPECT_STREQ(ggml_get_name(g.logits), "enc.ctc_logits");
    EXPECT_TRUE(g.logits_raw->flags & GGML_TENSOR_FLAG_OUTPUT);
    EXPECT_EQ(g.bn_scale.size(), 3u);
    EXPECT_STREQ(ggml_get_name(g.bn_shift[2]), "enc.block.2.conv_bn.bias");
    EXPECT_EQ(g.block_outs.size(), 3u);
    EXPECT_STREQ(ggml_get_name(g.block_outs[1]), "enc.block.1.out");
    EXPECT_STREQ(ggml_get_name(g.block0_taps[2]), "enc.block.0.post_conv");
    EXPECT_EQ(g.attn_pad_mask != nullptr, c.masks);
    EXPECT_EQ(g.conv_pad_mask != nullptr, c.masks);
    if (c.masks) {
      // The batch index sits in a different dimension in each mask: the fourth for attention, the
      // third for convolution.
      EXPECT_EQ(g.attn_pad_mask->ne[3], c.batch);
      EXPECT_EQ(g.conv_pad_mask->ne[2], c.batch);
    }
    // Feed-forward weights 1 and 0.5, convolution weights 1 and 1: one scale per feed-forward.
    EXPECT_EQ(count_ops(g.graph, GGML_OP_SCALE), 2 * 3);
    ggml_free(ctx);
  }
  // Starts capturing after the accepted builds, so the exact counts below concern the refused
  // calls only.
  LogCapture log;
  ggml_context* ctx = ggml_init(ggml_init_params{4u << 20, nullptr, true});
  EXPECT_EQ(transcribe::medasr::build_encoder_graph(ctx, m.tensors, m.hparams, 0, "CPU", 1, false).mel_in, nullptr);
  EXPECT_EQ(log.count_containing("medasr encoder: invalid arg (ctx="), 1) << log.joined();
  EXPECT_EQ(log.count_containing(", n_mel_frames=0)"), 1) << log.joined();
  EXPECT_EQ(transcribe::medasr::build_encoder_graph(nullptr, m.tensors, m.hparams, 29, "CPU", 1, false).mel_in,
            nullptr);
  // A null pointer prints as (nil) with the C library's pointer format, and that text sets this
  // message apart from the one for zero frames.
  EXPECT_EQ(log.count_containing("medasr encoder: invalid arg (ctx=(nil), n_mel_frames=29)"), 1) << log.joined();
  // Six frames leave two after the first convolution and none after the second.
  EXPECT_EQ(transcribe::medasr::build_encoder_graph(ctx, m.tensors, m.hparams, 6, "CPU", 1, false).graph, nullptr);
  EXPECT_TRUE(log.has(3, "medasr encoder: 6 feature frames leave no encoder frame")) << log.joined();
  ggml_free(ctx);
}

// Left is (kernel - 1) / 2 rounded down and right is the rest of kernel - 1: for 32 that is 15 and
// 16, for 31 it is 15 on both sides, and a kernel of 1 needs none.
TEST(MedAsrEncoder, ConvolutionPaddingSplitsAnEvenKernelOneFrameRight) {
  struct Case {
    std::int32_t kernel, left, right;
  };
  const Case cases[] = {{32, 15, 16}, {31, 15, 15}, {4, 1, 2}, {3, 1, 1}, {1, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(transcribe::medasr::conv_pad_left(c.kernel), c.left) << c.kernel;
    EXPECT_EQ(transcribe::medasr::conv_pad_right(c.kernel), c.right) << c.kernel;
  }
}

}  // namespace
}  // namespace medasr_test
