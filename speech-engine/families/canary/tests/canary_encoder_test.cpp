// The encoder against a plain-loop forward pass of the tiny model (its own subsampling, positional
// table and the raw batch norm), with and without the projection to the decoder width, the
// equivalences of the graph's alternative paths and stored types, and the graph's taps and
// refusals.
#include "speech-engine/families/canary/canary_encoder.h"
#include "speech-engine/blocks/conformer/tests/reference.h"
#include "speech-engine/families/canary/tests/canary_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

namespace canary_test {
namespace {

namespace ref = transcribe::conformer_test;
using ref::Host;
using test_canary::Geometry;
using test_canary::make_tiny_canary;
using test_canary::TinyCanary;
using test_canary::Vocab;
using transcribe::testing::LogCapture;
using transcribe::testing::ScopedEnv;
using transcribe::testing::TempDir;

// Copies a stored tensor into the reference's four-dimensional form. Dimensions keep their ggml
// order and missing ones become 1, so a [16, 32] matrix turns into [16, 32, 1, 1].
Host host(const TinyCanary& m, const std::string& name) {
  const test_whisper::Tensor& t = m.at(name);
  std::array<std::int64_t, 4> ne{1, 1, 1, 1};
  for (std::size_t i = 0; i < t.ne.size(); ++i) ne[i] = t.ne[i];
  return Host(ne, t.values);
}

// Returns a reference into the model, so the model must outlive its use.
const std::vector<float>& values(const TinyCanary& m, const std::string& name) { return m.at(name).values; }

// Adds one bias value per channel, the third dimension, and clamps at zero only after the bias is
// in. It works on its own copy of x.
Host channel_bias(Host x, const std::vector<float>& bias, bool relu) {
  for (std::int64_t c = 0; c < x.ne[2]; ++c)
    for (std::int64_t h = 0; h < x.ne[1]; ++h)
      for (std::int64_t w = 0; w < x.ne[0]; ++w) {
        float& v = x.at(w, h, c);
        v += bias[static_cast<std::size_t>(c)];
        if (relu) v = std::max(v, 0.0f);
      }
  return x;
}

Host subsample(const TinyCanary& m, const std::vector<float>& mel, std::int64_t n_frames) {
  const std::int64_t bins = m.geometry.n_mels;
  Host x = Host::zeros({bins, n_frames, 1, 1});
  // The session stores mel data bin by bin, with all frames of a bin together, while the
  // convolutions expect bins as the fastest dimension. This loop transposes between the two.
  for (std::int64_t b = 0; b < bins; ++b)
    for (std::int64_t t = 0; t < n_frames; ++t) x.at(b, t) = mel[static_cast<std::size_t>(b * n_frames + t)];
  const std::string p = "enc.pre_encode.conv.";
  // Kernel 3, stride 2 and padding 1 halve both axes, rounding up. Three such stages take 128 bins
  // to 64, 32 and 16, and 101 frames to 51, 26 and 13.
  x = channel_bias(ref::conv2d(host(m, p + "0.weight"), x, 2, 1), values(m, p + "0.bias"), true);
  // Each pair is a depthwise convolution that halves the size and a pointwise one that mixes
  // channels. The activation follows only the pointwise half, so the depthwise call passes false.
  for (const auto& [dw, pw] : {std::pair{"2", "3"}, std::pair{"5", "6"}}) {
    x = channel_bias(ref::conv2d_depthwise(host(m, p + dw + ".weight"), x, 2, 1), values(m, p + dw + ".bias"), false);
    x = channel_bias(ref::conv2d(host(m, p + pw + ".weight"), x, 1, 0), values(m, p + pw + ".bias"), true);
  }
  const std::int64_t f = x.ne[0], t_enc = x.ne[1], c = x.ne[2];
  // Joins channels and bins into one vector per frame with the bins innermost: channel 2, bin 3 of
  // 16 lands at 2 * 16 + 3 = 35. The order must match the one the output matrix was laid out for,
  // since a swapped order would have the same size but wrong values.
  Host flat = Host::zeros({f * c, t_enc, 1, 1});
  for (std::int64_t t = 0; t < t_enc; ++t)
    for (std::int64_t ch = 0; ch < c; ++ch)
      for (std::int64_t i = 0; i < f; ++i) flat.at(ch * f + i, t) = x.at(i, t, ch);
  return ref::linear(host(m, "enc.pre_encode.out.weight"), values(m, "enc.pre_encode.out.bias"), flat);
}

// Row l at relative position T - 1 - l, in double precision.
Host positions(std::int64_t d, std::int64_t t_enc) {
  // Relative distances run from T - 1 down to -(T - 1), so 13 frames need 25 rows, +12 to -12,
  // with distance 0 in row 12.
  const std::int64_t n = 2 * t_enc - 1;
  Host pos = Host::zeros({d, n, 1, 1});
  for (std::int64_t l = 0; l < n; ++l)
    for (std::int64_t i = 0; i < d / 2; ++i) {
      const double angle = static_cast<double>(t_enc - 1 - l) * std::pow(10000.0, -2.0 * i / static_cast<double>(d));
      pos.at(2 * i, l) = static_cast<float>(std::sin(angle));
      pos.at(2 * i + 1, l) = static_cast<float>(std::cos(angle));
    }
  return pos;
}

Host block(const TinyCanary& m, int layer, const Host& x, const Host& pos) {
  const Geometry& g = m.geometry;
  const std::int64_t d = g.enc_d_model;
  const std::string p = "enc.blocks." + std::to_string(layer) + ".";
  // Returns the values by copy, as the lambda's auto return type drops the reference.
  auto v = [&](const std::string& name) { return values(m, p + name); };
  auto ffn = [&](const std::string& which) {
    return ref::FfnRef{v("norm_" + which + ".weight"),         v("norm_" + which + ".bias"),
                       host(m, p + which + ".linear1.weight"), v(which + ".linear1.bias"),
                       host(m, p + which + ".linear2.weight"), v(which + ".linear2.bias")};
  };
  ref::AttentionRef a;
  a.n_head = g.enc_heads;
  a.wq = host(m, p + "attn.linear_q.weight");
  a.wk = host(m, p + "attn.linear_k.weight");
  a.wv = host(m, p + "attn.linear_v.weight");
  a.wo = host(m, p + "attn.linear_out.weight");
  a.wpos = host(m, p + "attn.linear_pos.weight");
  a.bq = v("attn.linear_q.bias");
  a.bk = v("attn.linear_k.bias");
  a.bv = v("attn.linear_v.bias");
  a.bo = v("attn.linear_out.bias");
  a.pos_u = host(m, p + "attn.pos_bias_u");
  a.pos_v = host(m, p + "attn.pos_bias_v");
  ref::ConvModuleRef conv;
  // The pointwise kernels are stored as [1, d, 2d]. Dropping the leading 1 leaves the element
  // order unchanged, so the same values can be read as a plain matrix; the depthwise kernel loses
  // its middle 1 in the same way.
  conv.pw1 = Host({d, 2 * d, 1, 1}, v("conv.pointwise1.weight"));
  conv.pw1_b = v("conv.pointwise1.bias");
  conv.dw = Host({g.conv_kernel, d, 1, 1}, v("conv.depthwise.weight"));
  conv.dw_b = v("conv.depthwise.bias");
  conv.pw2 = Host({d, d, 1, 1}, v("conv.pointwise2.weight"));
  conv.pw2_b = v("conv.pointwise2.bias");
  // Folds the batch norm into one scale and one shift per channel: (x - mean) / sqrt(var + eps) *
  // w + b equals x * scale + (b - mean * scale). With w = 2, var = 4, mean = 3 and b = 1, the
  // scale is about 1 and the shift about -2, so x = 5 gives 3 both ways.
  for (std::size_t c = 0; c < static_cast<std::size_t>(d); ++c) {
    const double scale = v("conv.bn.weight")[c] / std::sqrt(static_cast<double>(v("conv.bn.running_var")[c]) + 1e-5);
    conv.scale.push_back(static_cast<float>(scale));
    conv.shift.push_back(static_cast<float>(v("conv.bn.bias")[c] - v("conv.bn.running_mean")[c] * scale));
  }
  // Equal padding on both sides keeps the frame count for an odd kernel: a kernel of 9 pads 4 left
  // and 4 right.
  conv.left = conv.right = (g.conv_kernel - 1) / 2;
  // The order is feed-forward, attention, convolution, feed-forward, then a closing norm.
  // Attention and convolution read a normalised copy, but their results are added to the value
  // before normalisation.
  const Host x1 = ref::ffn_half_step(x, ffn("ff1"));
  const Host y = ref::layer_norm(x1, v("norm_attn.weight"), v("norm_attn.bias"));
  const Host x2 = ref::add(x1, ref::rel_pos_attention(a, y, y, pos));
  const Host normed = ref::layer_norm(x2, v("norm_conv.weight"), v("norm_conv.bias"));
  const Host x3 = ref::add(x2, ref::conv_module(conv, normed));
  const Host x4 = ref::ffn_half_step(x3, ffn("ff2"));
  return ref::layer_norm(x4, v("norm_out.weight"), v("norm_out.bias"));
}

// The positional table depends only on the frame count after subsampling, so it is built once and
// shared by the blocks. Without a projection the result keeps the encoder's width.
std::vector<float> reference_encoder(const TinyCanary& m, const std::vector<float>& mel, std::int64_t n_frames) {
  Host x = subsample(m, mel, n_frames);
  const Host pos = positions(m.geometry.enc_d_model, x.ne[1]);
  for (int layer = 0; layer < m.geometry.enc_layers; ++layer) x = block(m, layer, x, pos);
  if (!m.geometry.projection) return x.v;
  return ref::linear(host(m, "enc.proj.weight"), values(m, "enc.proj.bias"), x).v;
}

TEST(CanaryEncoder, MatchesThePlainLoopForwardPass) {
  struct Case {
    const char* name;
    std::int32_t layers;
    std::int32_t samples;
    bool projection;
  };
  for (const Case c :
       {Case{"two blocks, 1 s, projected", 2, 16000, true}, Case{"three blocks, odd length, projected", 3, 13333, true},
        Case{"two blocks, native width", 2, 16000, false}}) {
    Geometry g = rigged({Vocab::eos});
    g.enc_layers = c.layers;
    g.seed = 21;
    g.projection = c.projection;
    // Only the projected cases may change the decoder width: without enc.proj, cross-attention
    // reads the encoder output directly and the two widths must agree. Three heads divide 24 into
    // 8 each.
    if (c.projection) {
      g.dec_d_model = 24;  // the projection changes the width
      g.dec_heads = 3;
    }
    const TinyCanary model = make_tiny_canary(g);
    TempDir dir;
    ModelPtr loaded = load_ok(dir, model);
    ASSERT_TRUE(loaded) << c.name;
    SessionPtr session = open_session(loaded.get(), 2);
    const std::vector<float> audio = test_audio(c.samples);
    ASSERT_EQ(transcribe_run(session.get(), audio.data(), c.samples, nullptr), TRANSCRIBE_OK) << c.name;
    auto& s = as_canary(session.get());
    // The reference starts from the session's own mel data, so this test covers the encoder alone
    // and not the audio front end. The frame count is recovered from the buffer size.
    const std::int64_t n_frames = static_cast<std::int64_t>(s.mel.size()) / g.n_mels;
    const std::vector<float> expected = reference_encoder(model, s.mel, n_frames);
    ASSERT_EQ(s.enc_host.size() % static_cast<std::size_t>(g.dec_d_model), 0u) << c.name;
    EXPECT_LE(worst_error(s.enc_host, expected, 2e-3, 2e-3), 1.0) << c.name;
  }
}

// Loads, runs and returns the encoder output under the given environment settings. The settings
// are in place before the load and, being declared first, are undone last. The output is copied
// out before the session goes away. A failed load yields an empty vector, which is why callers
// check their baseline for emptiness.
std::vector<float> encode_with(const TinyCanary& model, std::map<std::string, std::string> env,
                               std::int32_t precision = 0) {
  ScopedEnv scoped(std::move(env));
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  if (!loaded) return {};
  SessionPtr session = open_session(loaded.get(), 2, precision);
  const std::vector<float> audio = test_audio(16000);
  EXPECT_EQ(transcribe_run(session.get(), audio.data(), 16000, nullptr), TRANSCRIBE_OK);
  return as_canary(session.get()).enc_host;
}

TEST(CanaryEncoder, AlternativePathsAgree) {
  Geometry g = rigged({Vocab::eos});
  g.seed = 31;
  g.conv_type = GGML_TYPE_F16;
  const TinyCanary model = make_tiny_canary(g);
  const std::vector<float> base = encode_with(model, {});
  ASSERT_FALSE(base.empty());
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::int32_t precision;
    double tolerance;
  };
  // Each case changes one thing against the baseline, so a failure points at one path.
  // Half-precision operands lose digits, hence ten times the tolerance of the other cases.
  const Case cases[] = {
      {"soft-max attention", {{"TRANSCRIBE_NO_FLASH", "1"}}, 0, 2e-3},
      {"im2col depthwise", {{"TRANSCRIBE_CONV_NO_DIRECT_DW", "1"}}, 0, 2e-3},
      {"im2col pointwise", {{"TRANSCRIBE_CONV_NO_DIRECT_PW", "1"}}, 0, 2e-3},
      {"F32 attention operands", {}, 1, 2e-3},
      {"F16 attention operands", {}, 2, 2e-2},
  };
  for (const Case& c : cases) {
    EXPECT_LE(worst_error(encode_with(model, c.env, c.precision), base, c.tolerance, c.tolerance), 1.0) << c.name;
  }
}

TEST(CanaryEncoder, StoredTypesStayCloseToF32) {
  Geometry g = rigged({Vocab::eos});
  // Q8_0 packs values in blocks of 32, so row lengths must be multiples of 32; the widths 32 and
  // 64 let the matrices be stored in that type.
  g.enc_d_model = 32;
  g.enc_d_ff = 64;
  g.dec_d_model = 32;
  g.dec_d_ff = 64;
  g.seed = 41;
  const std::vector<float> f32 = encode_with(make_tiny_canary(g), {});
  ASSERT_FALSE(f32.empty());
  struct Case {
    ggml_type type;
    double tolerance;
  };
  for (const Case c : {Case{GGML_TYPE_F16, 2e-2}, Case{GGML_TYPE_Q8_0, 8e-2}}) {
    // Copying the geometry keeps the seed and sizes, so only the stored types are set anew. The
    // kernels become F16 in both cases, as they cannot be quantized.
    Geometry typed = g;
    typed.matrix_type = c.type;
    typed.conv_type = GGML_TYPE_F16;
    EXPECT_LE(worst_error(encode_with(make_tiny_canary(typed), {}), f32, c.tolerance, c.tolerance), 1.0)
        << ggml_type_name(c.type);
  }
}

TEST(CanaryEncoder, EncoderFramesAndThePositionalTable) {
  struct Case {
    std::int32_t mel_frames;
    std::int32_t factor;
    std::int32_t expected;
  };
  // With factor 8 the expected counts match three halvings that round up: 1001 gives 501, 251 and
  // 126. The factor 6 case expects 100 / 6 rounded down to 16, so a plain rounded-up division
  // would not satisfy the whole table. Zero frames or a zero factor must give 0.
  const Case cases[] = {{1001, 8, 126}, {40001, 8, 5001}, {100, 6, 16}, {1, 8, 1}, {0, 8, 0}, {50, 0, 0}};
  for (const Case c : cases) {
    EXPECT_EQ(transcribe::canary::encoder_frames(c.mel_frames, c.factor), c.expected)
        << c.mel_frames << " / " << c.factor;
  }
  std::vector<float> inv_freq, table;
  // The second argument counts table rows, not encoder frames: 25 rows of width 4 stand for 13
  // frames. Row 24 therefore starts at element 96.
  transcribe::canary::encoder_positions(4, 25, inv_freq, table);
  ASSERT_EQ(table.size(), 100u);
  EXPECT_FLOAT_EQ(table[0], std::sin(12.0f));  // row 0 at +12
  EXPECT_FLOAT_EQ(table[1], std::cos(12.0f));
  EXPECT_FLOAT_EQ(table[96], std::sin(-12.0f));  // row 24 at -12
  // One encoder frame: a single row at position 0.
  transcribe::canary::encoder_positions(4, 1, inv_freq, table);
  EXPECT_EQ(table, (std::vector<float>{0.0f, 1.0f, 0.0f, 1.0f}));
}

// Builds the graph alone, for the tap names of a depth.
TEST(CanaryEncoder, TapsFollowTheDepth) {
  struct Case {
    std::int32_t layers;
    const char* mid;
    const char* last;
  };
  // The last block's output is the native output, whose name it then carries.
  for (const Case c : {Case{1, "enc.native", "enc.native"}, Case{2, "enc.native", "enc.native"},
                       Case{5, "enc.block.2.out", "enc.native"}}) {
    Geometry g = rigged({Vocab::eos});
    g.enc_layers = c.layers;
    TempDir dir;
    ModelPtr loaded = load_ok(dir, make_tiny_canary(g));
    ASSERT_TRUE(loaded);
    const auto& m = as_canary(loaded.get());
    // The last flag makes ggml record tensor descriptions without allocating their data, which is
    // enough to inspect names and shapes.
    ggml_context* ctx = ggml_init(ggml_init_params{8u << 20, nullptr, true});
    const auto graph = transcribe::canary::build_encoder_graph(ctx, m.tensors, m.hparams, 100, 42, true, "CPU");
    ASSERT_NE(graph.graph, nullptr) << c.layers;
    // 100 mel frames shrink to 50, 25 and 13, and 13 frames need 2 * 13 - 1 = 25 relative
    // positions.
    EXPECT_EQ(graph.out->ne[1], 13) << c.layers;
    EXPECT_EQ(graph.pos_in->ne[1], 25) << c.layers;
    // The expected middle block is layers / 2: block 2 for a depth of 5. For depths 1 and 2 this
    // is block 0 and block 1, which is also the last block, so both taps carry the native name.
    EXPECT_STREQ(ggml_get_name(graph.tap_block_mid), c.mid) << c.layers;
    EXPECT_STREQ(ggml_get_name(graph.tap_block_last), c.last) << c.layers;
    EXPECT_STREQ(ggml_get_name(graph.out), "enc.final") << c.layers;
    ggml_free(ctx);
  }
}

TEST(CanaryEncoder, UnsupportedGeometryLoadsButEveryRunFails) {
  struct Case {
    const char* name;
    std::uint32_t factor;
    std::int32_t mels;
    std::int64_t flat;  // input width of enc.pre_encode.out
    const char* message;
  };
  // The flat width is 4 channels times the bins left by integer division: 128 / 4 = 32 and 80 / 8
  // = 10.
  const Case cases[] = {
      {"factor 4", 4, 128, 4 * 32,
       "canary encoder: unsupported geometry subsampling_factor=4 num_mels=128 (only 8/128 implemented)"},
      {"80 bins", 8, 80, 4 * 10,
       "canary encoder: unsupported geometry subsampling_factor=8 num_mels=80 (only 8/128 implemented)"},
  };
  for (const Case& c : cases) {
    TinyCanary model = make_tiny_canary(rigged({Vocab::eos}));
    // The output matrix is replaced to match the altered geometry. Otherwise the shape check
    // during loading would reject the file, and the refusal in the encoder at run time would never
    // be reached.
    test_whisper::set_tensor(*model.find("enc.pre_encode.out.weight"), GGML_TYPE_F32, {c.flat, 16},
                             std::vector<float>(static_cast<std::size_t>(c.flat * 16), 0.01f));
    test_canary::GgufKeys keys = test_canary::canary_gguf_keys(model);
    // Overrides the keys derived from the model, so the file announces the unsupported geometry
    // that the replaced matrix was sized for.
    keys.set("stt.canary.encoder.subsampling_factor", c.factor)
        .set("stt.frontend.num_mels", static_cast<std::uint32_t>(c.mels));
    TempDir dir;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status, &keys);
    ASSERT_EQ(status, TRANSCRIBE_OK) << c.name;
    SessionPtr session = open_session(loaded.get());
    const std::vector<float> audio = test_audio(8000);
    LogCapture log;
    EXPECT_EQ(transcribe_run(session.get(), audio.data(), 8000, nullptr), TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    EXPECT_TRUE(log.has(kError, c.message)) << c.name << "\n" << log.joined();
  }
}

}  // namespace
}  // namespace canary_test
