// The encoder graph against a plain-loop forward pass of the tiny model (its own subsampling,
// positional table and masks, the conformer stages from their definitions), the equivalences of
// the graph's alternative paths, and the inputs the builder asks for.
#include "speech-engine/blocks/conformer/tests/reference.h"
#include "speech-engine/families/parakeet/parakeet_encoder_graph.h"
#include "speech-engine/families/parakeet/tests/parakeet_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace parakeet_test {
namespace {

namespace ref = transcribe::conformer_test;
using ref::Host;
using test_parakeet::Geometry;
using test_parakeet::make_tiny_parakeet;
using test_parakeet::TinyParakeet;
using transcribe::testing::LogCapture;
using transcribe::testing::ScopedEnv;
using transcribe::testing::TempDir;

// Missing trailing dimensions become 1, so a bias of shape {16} turns into {16, 1, 1, 1} and one
// Host type serves vectors, matrices and kernels. The tensor must have at most four dimensions,
// because ne has room for no more.
Host host(const TinyParakeet& m, const std::string& name) {
  const test_whisper::Tensor& t = m.at(name);
  std::array<std::int64_t, 4> ne{1, 1, 1, 1};
  for (std::size_t i = 0; i < t.ne.size(); ++i) ne[i] = t.ne[i];
  return Host(ne, t.values);
}

// Gives the stored values another shape without moving them, so the product of ne must equal the
// number of values. block uses it to hand the convolution weights over in the layout it names
// itself, whatever shape the model stores.
Host host_as(const TinyParakeet& m, const std::string& name, std::array<std::int64_t, 4> ne) {
  return Host(ne, m.at(name).values);
}

// The reference points into the model, so it must not outlive m; block holds several of them while
// it runs.
const std::vector<float>& values(const TinyParakeet& m, const std::string& name) { return m.at(name).values; }

// The third dimension is the channel and one bias value is spread over its whole plane, so bias
// needs at least x.ne[2] entries. Only the first batch entry is touched. x is taken by value, so
// the caller's copy stays as it was.
Host add_channel_bias(Host x, const std::vector<float>& bias) {
  for (std::int64_t c = 0; c < x.ne[2]; ++c)
    for (std::int64_t h = 0; h < x.ne[1]; ++h)
      for (std::int64_t w = 0; w < x.ne[0]; ++w) x.at(w, h, c) += bias[static_cast<std::size_t>(c)];
  return x;
}

Host relu(Host x) {
  for (float& v : x.v) v = std::max(v, 0.0f);
  return x;
}

// Two zero rows before and one after, in both spatial dimensions.
Host pad_causal(const Host& x) {
  // The extra 3 in width and height is the two leading zeros plus the trailing one. A kernel of 3
  // with stride 2 and no further padding then turns n frames into n / 2 + 1.
  Host y = Host::zeros({x.ne[0] + 3, x.ne[1] + 3, x.ne[2], x.ne[3]});
  // Writing at an offset of 2 leaves the leading and trailing borders at the zeros from
  // Host::zeros.
  for (std::int64_t c = 0; c < x.ne[2]; ++c)
    for (std::int64_t h = 0; h < x.ne[1]; ++h)
      for (std::int64_t w = 0; w < x.ne[0]; ++w) y.at(w + 2, h + 2, c) = x.at(w, h, c);
  return y;
}

// Runs three stages of stride 2, one full convolution and two depthwise plus pointwise pairs, so
// time and mel shrink about eightfold. The channels are then flattened and projected to the
// encoder width. The result has one column of d_model values for each encoder frame.
Host subsample(const TinyParakeet& m, const std::vector<float>& mel_bin_major, std::int64_t n_frames, bool causal) {
  const Geometry& g = m.geometry;
  Host x = Host::zeros({g.n_mels, n_frames, 1, 1});
  // The session stores the features bin after bin, so bin b of frame t sits at b * n_frames + t.
  // The Host keeps bins along dimension 0 and time along dimension 1, the orientation that the
  // convolutions and the flattening below rely on.
  for (std::int64_t b = 0; b < g.n_mels; ++b)
    for (std::int64_t t = 0; t < n_frames; ++t) x.at(b, t) = mel_bin_major[static_cast<std::size_t>(b * n_frames + t)];
  // The causal case pads by hand in stage_in, so the convolution itself must add nothing; with
  // both, the borders would be padded twice and the frame count would be wrong.
  const int pad = causal ? 0 : 1;
  auto stage_in = [&](const Host& h) { return causal ? pad_causal(h) : h; };
  const std::string p = "enc.pre_encode.conv.";
  x = relu(add_channel_bias(ref::conv2d(host(m, p + "0.weight"), stage_in(x), 2, pad), values(m, p + "0.bias")));
  // The names skip 1 and 4 because no weights are read for those positions. ReLU follows the
  // pointwise convolution only; the depthwise result goes on with just its bias added.
  for (const auto& [dw, pw] : {std::pair{"2", "3"}, std::pair{"5", "6"}}) {
    x = add_channel_bias(ref::conv2d_depthwise(host(m, p + dw + ".weight"), stage_in(x), 2, pad),
                         values(m, p + dw + ".bias"));
    // A pointwise convolution with stride 1 keeps the size, so it takes x directly and not through
    // stage_in, even in the causal case.
    x = relu(add_channel_bias(ref::conv2d(host(m, p + pw + ".weight"), x, 1, 0), values(m, p + pw + ".bias")));
  }
  const std::int64_t f = x.ne[0], t_enc = x.ne[1], c = x.ne[2];
  Host flat = Host::zeros({f * c, t_enc, 1, 1});
  // Within a frame all bins of channel 0 come first, then all of channel 1. With f = 2, bin 1 of
  // channel 3 lands at 3 * 2 + 1 = 7. Another order would pair the values with the wrong columns
  // of the output weight.
  for (std::int64_t t = 0; t < t_enc; ++t)
    for (std::int64_t ch = 0; ch < c; ++ch)
      for (std::int64_t i = 0; i < f; ++i) flat.at(ch * f + i, t) = x.at(i, t, ch);
  Host out = ref::linear(host(m, "enc.pre_encode.out.weight"), values(m, "enc.pre_encode.out.bias"), flat);
  // Scaling comes after the projection and its bias, so the bias is scaled too. A d_model of 16
  // gives a factor of 4.
  if (g.xscaling) {
    for (float& v : out.v) v *= std::sqrt(static_cast<float>(g.d_model));
  }
  return out;
}

// The relative sinusoidal table in double precision, first row at offset `first`.
Host positions(std::int64_t d, std::int64_t n, std::int64_t first) {
  // Offsets fall by one per row, from first down to first - n + 1. For three encoder frames the
  // caller passes n = 5 and first = 2, which gives 2, 1, 0, -1, -2.
  Host pos = Host::zeros({d, n, 1, 1});
  for (std::int64_t p = 0; p < n; ++p)
    for (std::int64_t i = 0; i < d / 2; ++i) {
      // The frequency starts at 1 for i = 0 and falls towards 1/10000. Sines take the even columns
      // and cosines the odd ones, so d has to be even for every column to be filled.
      const double angle = static_cast<double>(first - p) * std::pow(10000.0, -2.0 * i / static_cast<double>(d));
      pos.at(2 * i, p) = static_cast<float>(std::sin(angle));
      pos.at(2 * i + 1, p) = static_cast<float>(std::cos(angle));
    }
  return pos;
}

// One conformer layer: half-step feed-forward, attention, convolution, second half-step
// feed-forward and a closing norm. The first part only gathers weights into the records of the
// reference helpers; the arithmetic starts at x1. pos must cover the same offsets as the window or
// mask chosen here.
Host block(const TinyParakeet& m, int layer, const Host& x, const Host& pos, const std::optional<Host>& chunk_mask) {
  const Geometry& g = m.geometry;
  const std::int64_t d = g.d_model;
  const std::string p = "enc.blocks." + std::to_string(layer) + ".";
  // An empty vector stands for no bias. The norms do not go through this helper, so their biases
  // are used even when use_bias is off.
  auto bias = [&](const std::string& name) { return g.use_bias ? values(m, p + name) : std::vector<float>{}; };
  auto ffn = [&](const std::string& which) {
    return ref::FfnRef{values(m, p + "norm_" + which + ".weight"), values(m, p + "norm_" + which + ".bias"),
                       host(m, p + which + ".linear1.weight"),     bias(which + ".linear1.bias"),
                       host(m, p + which + ".linear2.weight"),     bias(which + ".linear2.bias")};
  };
  ref::AttentionRef a;
  a.n_head = g.n_heads;
  a.wq = host(m, p + "attn.linear_q.weight");
  a.wk = host(m, p + "attn.linear_k.weight");
  a.wv = host(m, p + "attn.linear_v.weight");
  a.wo = host(m, p + "attn.linear_out.weight");
  a.wpos = host(m, p + "attn.linear_pos.weight");
  a.bq = bias("attn.linear_q.bias");
  a.bk = bias("attn.linear_k.bias");
  a.bv = bias("attn.linear_v.bias");
  a.bo = bias("attn.linear_out.bias");
  a.pos_u = host(m, p + "attn.pos_bias_u");
  a.pos_v = host(m, p + "attn.pos_bias_v");
  // The chunk mask has to be tested first: a chunked geometry also has non-negative left and right
  // contexts, so the window branch would otherwise claim it.
  if (chunk_mask) {
    a.mask_a = chunk_mask;
  } else if (g.att_left >= 0 && g.att_right >= 0) {
    a.window = std::make_pair(g.att_left, g.att_right);
  }
  ref::ConvModuleRef conv;
  // The first pointwise convolution widens d channels to 2 * d, while the depthwise and second
  // pointwise weights expect d, so the module's gate has to halve them in between.
  conv.pw1 = host_as(m, p + "conv.pointwise1.weight", {d, 2 * d, 1, 1});
  conv.pw1_b = bias("conv.pointwise1.bias");
  conv.dw = host_as(m, p + "conv.depthwise.weight", {g.conv_kernel, d, 1, 1});
  conv.dw_b = bias("conv.depthwise.bias");
  conv.pw2 = host_as(m, p + "conv.pointwise2.weight", {d, d, 1, 1});
  conv.pw2_b = bias("conv.pointwise2.bias");
  conv.layer_norm = g.conv_layer_norm;
  const std::vector<float>& w = values(m, p + "conv.bn.weight");
  const std::vector<float>& b = values(m, p + "conv.bn.bias");
  if (g.conv_layer_norm) {
    conv.scale = w;
    conv.shift = b;
  } else {
    // Batch norm with fixed statistics is a scale and a shift: (x - mean) * w / sqrt(var + eps) +
    // b equals x * scale + (b - mean * scale). With w = 2, var = 4, mean = 3 and b = 1 the scale
    // is about 1 and the shift about -2.
    const std::vector<float>& mean = values(m, p + "conv.bn.running_mean");
    const std::vector<float>& var = values(m, p + "conv.bn.running_var");
    for (std::size_t c = 0; c < w.size(); ++c) {
      // The 1e-5 keeps the division finite for a channel of zero variance. The scale stays in
      // double until the shift is derived, so the shift does not pick up an extra rounding.
      const double scale = w[c] / std::sqrt(static_cast<double>(var[c]) + 1e-5);
      conv.scale.push_back(static_cast<float>(scale));
      conv.shift.push_back(static_cast<float>(b[c] - mean[c] * scale));
    }
  }
  // Equal padding on both sides keeps the number of frames for an odd kernel, for example 4 and 4
  // for a kernel of 9. It is used for the chunked geometry as well.
  conv.left = conv.right = (g.conv_kernel - 1) / 2;

  const Host x1 = ref::ffn_half_step(x, ffn("ff1"));
  // Attention and convolution get an input normalised here, but the residual is added to the
  // unnormalised x1 and x2. The feed-forward steps receive their norm inside FfnRef instead.
  const Host y = ref::layer_norm(x1, values(m, p + "norm_attn.weight"), values(m, p + "norm_attn.bias"));
  const Host x2 = ref::add(x1, ref::rel_pos_attention(a, y, y, pos));
  const Host normed = ref::layer_norm(x2, values(m, p + "norm_conv.weight"), values(m, p + "norm_conv.bias"));
  const Host x3 = ref::add(x2, ref::conv_module(conv, normed));
  const Host x4 = ref::ffn_half_step(x3, ffn("ff2"));
  return ref::layer_norm(x4, values(m, p + "norm_out.weight"), values(m, p + "norm_out.bias"));
}

// A frame sees its whole own chunk and a number of full chunks before it. With left 4 and right 1
// the chunk is 2 frames and 2 earlier chunks are visible, so frame 6 (chunk 3) sees frames 2 to 7.
// right must be at least 0, or the chunk length would be 0.
Host chunk_mask(std::int64_t n, std::int32_t left, std::int32_t right) {
  const std::int64_t chunk = right + 1;
  // The division rounds down, so a left context that is not a multiple of the chunk loses its
  // remainder: 5 frames with chunks of 2 give 2 chunks.
  const std::int64_t left_chunks = left / chunk;
  Host mask = Host::zeros({n, n, 1, 1});
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < n; ++j) {
      const std::int64_t qc = i / chunk, kc = j / chunk;
      const bool visible = kc <= qc && kc >= qc - left_chunks;
      // The mask is added to the attention scores, so 0 keeps a pair and minus infinity removes
      // it. A frame's own chunk stays visible, so no row is masked out entirely.
      mask.at(j, i) = visible ? 0.0f : -std::numeric_limits<float>::infinity();
    }
  return mask;
}

// The whole encoder by its definition, for the session's features; prompt id -1 = no prompt.
std::vector<float> reference_encoder(const TinyParakeet& m, const std::vector<float>& mel, std::int64_t n_frames,
                                     std::int32_t prompt_id) {
  const Geometry& g = m.geometry;
  const bool chunked = g.style == "chunked_limited";
  Host x = subsample(m, mel, n_frames, chunked);
  const std::int64_t t_enc = x.ne[1];
  const bool limited = !chunked && g.att_left >= 0 && g.att_right >= 0;
  // A limited window needs only the offsets from att_left down to -att_right. The chunked style
  // keeps the full table of 2 * t_enc - 1 rows, because there the mask alone does the limiting.
  const Host pos = limited ? positions(g.d_model, g.att_left + g.att_right + 1, g.att_left)
                           : positions(g.d_model, 2 * t_enc - 1, t_enc - 1);
  std::optional<Host> mask;
  if (chunked) mask = chunk_mask(t_enc, g.att_left, g.att_right);
  for (int layer = 0; layer < g.n_layers; ++layer) x = block(m, layer, x, pos, mask);
  if (prompt_id < 0) return x.v;
  Host joined = Host::zeros({g.d_model + g.num_prompts, t_enc, 1, 1});
  for (std::int64_t t = 0; t < t_enc; ++t) {
    for (std::int64_t i = 0; i < g.d_model; ++i) joined.at(i, t) = x.at(i, t);
    // The prompt is a one-hot block appended below the encoder values and repeated in every frame;
    // the other entries keep their zeros. prompt_id must therefore lie in [0, num_prompts).
    joined.at(g.d_model + prompt_id, t) = 1.0f;
  }
  const Host hidden = relu(ref::linear(host(m, "prompt.mlp.0.weight"), values(m, "prompt.mlp.0.bias"), joined));
  return ref::linear(host(m, "prompt.mlp.2.weight"), values(m, "prompt.mlp.2.bias"), hidden).v;
}

// language goes to the run and prompt_id to the reference, so the two must name the same prompt.
// Rows without prompts use nullptr and -1.
struct EncoderCase {
  const char* name;
  std::string style;
  std::int32_t left;
  std::int32_t right;
  bool conv_layer_norm;
  std::int32_t num_prompts;
  const char* language;
  std::int32_t prompt_id;
};

// The reference starts from the features the session kept after its run, so a difference points to
// the encoder and not to the front end.
TEST(ParakeetEncoder, MatchesThePlainLoopForwardPass) {
  const EncoderCase cases[] = {
      {"unlimited", "regular", -1, -1, false, 0, nullptr, -1},
      {"limited window", "regular", 3, 1, false, 0, nullptr, -1},
      {"chunked causal", "chunked_limited", 4, 1, true, 0, nullptr, -1},
      {"prompted", "regular", -1, -1, false, 2, "hi-IN", 1},
  };
  for (const EncoderCase& c : cases) {
    Geometry g;
    g.style = c.style;
    g.att_left = c.left;
    g.att_right = c.right;
    g.conv_layer_norm = c.conv_layer_norm;
    g.num_prompts = c.num_prompts;
    g.seed = 21;
    const TinyParakeet model = make_tiny_parakeet(g);
    TempDir dir;
    ModelPtr loaded = load_ok(dir, model);
    ASSERT_TRUE(loaded) << c.name;
    SessionPtr session = open_session(loaded.get(), 2);
    auto& s = as_parakeet(session.get());
    const std::vector<float> audio = test_audio(16000);
    transcribe_run_params params = default_run_params();
    params.language = c.language;
    ASSERT_EQ(s.run(audio.data(), 16000, params), TRANSCRIBE_OK) << c.name;
    const std::int64_t n_frames = static_cast<std::int64_t>(s.mel.size()) / g.n_mels;
    const std::vector<float> expected = reference_encoder(model, s.mel, n_frames, c.prompt_id);
    // The error is measured against the tolerances passed in, so 1.0 is the limit and not an
    // absolute difference.
    EXPECT_LE(worst_error(s.enc_host, expected, 2e-3, 2e-3), 1.0) << c.name;
  }
}

// Runs one second of audio under an environment and answers the encoder output.
std::vector<float> encode_with(const TinyParakeet& model, std::map<std::string, std::string> env,
                               std::int32_t precision = 0) {
  // Declared first, so the variables are in place for the load, the session and the run, and are
  // restored only after the session and the model are gone.
  ScopedEnv scoped(std::move(env));
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  if (!loaded) return {};
  SessionPtr session = open_session(loaded.get(), 2, precision);
  const std::vector<float> audio = test_audio(16000);
  EXPECT_EQ(transcribe_run(session.get(), audio.data(), 16000, nullptr), TRANSCRIBE_OK);
  return as_parakeet(session.get()).enc_host;
}

// Each row changes one setting against the same default run, so a failure names the path that
// drifted.
TEST(ParakeetEncoder, AlternativePathsAgree) {
  Geometry g;
  g.seed = 31;
  g.conv_type = GGML_TYPE_F16;
  const TinyParakeet model = make_tiny_parakeet(g);
  const std::vector<float> base = encode_with(model, {});
  ASSERT_FALSE(base.empty());
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::int32_t precision;
    double tolerance;
  };
  // Half-precision operands keep about 11 significant bits, so the last row is allowed ten times
  // the error of the others.
  const Case cases[] = {
      {"soft-max attention", {{"TRANSCRIBE_NO_FLASH", "1"}}, 0, 2e-3},
      {"im2col convolutions", {{"TRANSCRIBE_CONV_NO_DIRECT_DW", "1"}, {"TRANSCRIBE_CONV_NO_DIRECT_PW", "1"}}, 0, 2e-3},
      {"F32 attention operands", {}, 1, 2e-3},
      {"F16 attention operands", {}, 2, 2e-2},
  };
  for (const Case& c : cases) {
    EXPECT_LE(worst_error(encode_with(model, c.env, c.precision), base, c.tolerance, c.tolerance), 1.0) << c.name;
  }
}

TEST(ParakeetEncoder, StoredTypesStayCloseToF32) {
  Geometry g;
  // Q8_0 stores rows in blocks of 32 values, so the widths are raised to multiples of 32; a row of
  // 16 could not be stored in that type.
  g.d_model = 32;
  g.d_ff = 64;
  g.channels = 16;  // 16 channels x 2 mel bins: whole Q8_0 blocks
  g.pred_hidden = 32;
  g.joint_hidden = 32;
  g.seed = 41;
  const std::vector<float> f32 = encode_with(make_tiny_parakeet(g), {});
  ASSERT_FALSE(f32.empty());
  struct Case {
    ggml_type type;
    double tolerance;
  };
  for (const Case c : {Case{GGML_TYPE_F16, 2e-2}, Case{GGML_TYPE_Q8_0, 8e-2}}) {
    Geometry typed = g;
    typed.matrix_type = c.type;
    // Convolution kernels stay F16 even in the Q8_0 case, since the loader takes only f32 or f16
    // for them.
    typed.conv_type = GGML_TYPE_F16;
    EXPECT_LE(worst_error(encode_with(make_tiny_parakeet(typed), {}), f32, c.tolerance, c.tolerance), 1.0)
        << ggml_type_name(c.type);
  }
}

// Builds the graph alone for a model's tensors with changed settings.
struct GraphProbe {
  // load_ok records a failure but still returns, so model can be null here; the tests assert on it
  // before they call build.
  explicit GraphProbe(const TinyParakeet& tiny) {
    model = load_ok(dir, tiny);
    // The last argument turns off data allocation, so the 64 MiB hold only tensor and graph
    // records and nothing can be computed from them.
    ctx = ggml_init(ggml_init_params{64u << 20, nullptr, true});
  }
  ~GraphProbe() { ggml_free(ctx); }
  transcribe::parakeet::EncoderGraph build(const transcribe::parakeet::ParakeetHParams& h, std::int32_t frames,
                                           const transcribe::parakeet::RcWindow* window = nullptr,
                                           std::int32_t batch = 1, bool padded = false) {
    // Drops everything the previous build made, so the pointers in an earlier EncoderGraph are
    // invalid after the next call. The tests finish with one graph before they build another.
    ggml_reset(ctx);
    return transcribe::parakeet::build_encoder_graph(ctx, as_parakeet(model.get()).tensors, h, frames, 42, "CPU",
                                                     window, batch, padded);
  }
  // Declared before model, so the folder with the file is removed only after the model has been
  // released.
  TempDir dir;
  ModelPtr model;
  ggml_context* ctx = nullptr;
};

TEST(ParakeetEncoderGraph, PositionalLengthAndMasksFollowTheAttentionSettings) {
  struct Case {
    const char* name;
    const char* style;
    std::int32_t left;
    std::int32_t right;
    std::int64_t positions;
    bool chunk_mask;
  };
  // With 100 encoder frames a full table has 2 * 100 - 1 = 199 rows. The limited window needs 70 +
  // 1 + 6 = 77.
  const Case cases[] = {
      {"unlimited", "regular", -1, -1, 199, false},
      {"limited", "regular", 70, 6, 77, false},
      {"chunked", "chunked_limited", 70, 6, 199, true},
  };
  for (const Case& c : cases) {
    Geometry geometry;
    geometry.style = c.style;
    geometry.att_left = c.left;
    geometry.att_right = c.right;
    GraphProbe probe(make_tiny_parakeet(geometry));
    ASSERT_TRUE(probe.model) << c.name;
    // 800 mel frames subsample to 100 encoder frames (792 when the subsampling is causal).
    const bool causal = std::string(c.style) == "chunked_limited";
    // Causal halving gives n / 2 + 1 frames: 792, 397, 199, 100. The symmetric one gives 800, 400,
    // 200, 100.
    const auto g = probe.build(as_parakeet(probe.model.get()).hparams, causal ? 792 : 800);
    ASSERT_NE(g.graph, nullptr) << c.name;
    EXPECT_EQ(g.enc_out->ne[1], 100) << c.name;
    EXPECT_EQ(g.pos_emb->ne[1], c.positions) << c.name;
    EXPECT_EQ(g.chunked_mask != nullptr, c.chunk_mask) << c.name;
    EXPECT_EQ(g.conv_pad_mask, nullptr) << c.name;
  }
  GraphProbe probe(make_tiny_parakeet(Geometry{}));
  ASSERT_TRUE(probe.model);
  const auto& base = as_parakeet(probe.model.get()).hparams;
  auto plain_rc = base;
  plain_rc.att_context_style = transcribe::parakeet::kStyleChunkedLimitedWithRc;
  auto plain = probe.build(plain_rc, 800);
  EXPECT_EQ(plain.pos_emb->ne[1], 199);
  EXPECT_EQ(plain.chunked_mask, nullptr) << "without a window the style runs as limited context";
  auto rc = plain_rc;
  // The last field counts the real frames. 100 covers the whole window, so no convolution mask is
  // needed; 97 below leaves three frames to be masked.
  transcribe::parakeet::RcWindow window{70, 2, 6, 100};
  auto g = probe.build(rc, 800, &window);
  EXPECT_NE(g.chunked_mask, nullptr);
  EXPECT_EQ(g.conv_pad_mask, nullptr) << "every frame is real";
  window.valid = 97;
  g = probe.build(rc, 800, &window);
  ASSERT_NE(g.conv_pad_mask, nullptr);
  EXPECT_EQ(g.conv_pad_mask->ne[0], 100);

  g = probe.build(base, 800, nullptr, 1, true);
  EXPECT_EQ(g.attn_pad_mask, nullptr) << "one utterance needs no padding masks";
  EXPECT_EQ(g.valid_masks.stage[0], nullptr);
  // The same padded flag as before, but with two utterances the lengths can differ, so the
  // attention mask and the subsampling stage masks must now exist.
  g = probe.build(base, 800, nullptr, 2, true);
  EXPECT_NE(g.attn_pad_mask, nullptr);
  EXPECT_NE(g.valid_masks.stage[2], nullptr);
  EXPECT_EQ(g.enc_out->ne[2], 2);
  EXPECT_EQ(g.mid_index, 1);
  EXPECT_EQ(g.layer_outs.size(), 2u);
}

// The settings are changed in a copy after a valid load, so the refusal comes from the graph
// builder itself. 84 mel bins leave a remainder of 4 when divided by 8.
TEST(ParakeetEncoderGraph, RefusesGeometryItCannotBuild) {
  GraphProbe probe(make_tiny_parakeet(Geometry{}));
  ASSERT_TRUE(probe.model);
  const auto& base = as_parakeet(probe.model.get()).hparams;
  struct Case {
    const char* name;
    std::int32_t mels;
    std::int32_t factor;
    std::int32_t frames;
    const char* message;
  };
  const Case cases[] = {
      {"mels not divisible", 84, 8, 100, "parakeet encoder: n_mels=84 not divisible by subsampling_factor=8"},
      {"factor 4", 16, 4, 100, "parakeet encoder: unsupported subsampling_factor=4 (only 8 implemented)"},
      {"no frames", 16, 8, 0, nullptr},
  };
  for (const Case& c : cases) {
    auto h = base;
    h.num_mels = c.mels;
    h.subsampling_factor = c.factor;
    LogCapture log;
    const auto g = probe.build(h, c.frames);
    EXPECT_EQ(g.graph, nullptr) << c.name;
    EXPECT_EQ(g.mel_in, nullptr) << c.name;
    // The row without frames has no message to look for; only the empty result is checked.
    if (c.message != nullptr) {
      EXPECT_TRUE(log.has(3, c.message)) << c.name << "\n" << log.joined();
    }
  }
}

TEST(ParakeetEncoderGraph, PromptedModelsStillComputeTheUnpromptedOutput) {
  Geometry g;
  g.num_prompts = 2;
  GraphProbe probe(make_tiny_parakeet(g));
  ASSERT_TRUE(probe.model);
  const auto graph = probe.build(as_parakeet(probe.model.get()).hparams, 200);
  ASSERT_NE(graph.prompted, nullptr);
  EXPECT_EQ(graph.enc_out, graph.prompted);
  EXPECT_STREQ(ggml_get_name(graph.enc_out), "enc.prompted");
  EXPECT_STREQ(ggml_get_name(graph.final), "enc.final");
  EXPECT_EQ(graph.prompt_one_hot->ne[0], 2);
  // A tensor can exist in the context without being part of the graph, and then it would not be
  // computed. Searching the nodes for the pointer proves that the unprompted output is still
  // evaluated.
  bool final_in_graph = false;
  for (int i = 0; i < ggml_graph_n_nodes(graph.graph); ++i) {
    final_in_graph = final_in_graph || ggml_graph_node(graph.graph, i) == graph.final;
  }
  EXPECT_TRUE(final_in_graph);
}

}  // namespace
}  // namespace parakeet_test
